// The tray item on the session bus: a StatusNotifierItem with a two-item menu over
// com.canonical.dbusmenu ("open" and "quit"), registered with the StatusNotifierWatcher
// when one is on the bus and again whenever a watcher appears later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// One ARGB32 image in network byte order, as StatusNotifierItem pixmaps carry them.
struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// The application's icon drawn at `size` pixels square (the same figure as the
// installed SVG icon): a disc with a microphone.
[[nodiscard]] TrayPixmap draw_tray_icon(int size, bool attention);

struct TrayItemOptions {
  std::string id = "murmex";
  std::string title = "Murmex";
  std::string icon_name = "murmex";
  std::string open_label = "Open Murmex";
  std::string quit_label = "Quit";
  // Called on the tray's own thread; they must not block for long, nor stop the tray.
  std::function<void()> on_open;
  std::function<void()> on_quit;
  // The registration with registration()'s text: once at the end of the start, then at
  // each change (a watcher appeared and took the item, or went away), one call at a time
  // in their order.
  std::function<void(bool registered, const std::string& text)> on_registration;
};

// A running tray item. Thread-safe: the setters queue a change that the tray's thread
// sends as the matching D-Bus signals.
class Tray {
 public:
  virtual ~Tray() = default;
  // LayoutUpdated follows with a new revision.
  virtual void relabel(std::string_view open_label, std::string_view quit_label) = 0;
  // NeedsAttention with a "Recording" tooltip while recording, else Active with "Idle".
  virtual void set_recording(bool recording) = 0;
  // "registered with the StatusNotifierWatcher" or "no StatusNotifierWatcher on the
  // session bus" (the item registers as soon as one appears).
  [[nodiscard]] virtual std::string registration() const = 0;
  // Ends the tray's thread and releases the bus name; the destructor does the same. Not
  // from the tray's own callbacks.
  virtual void stop() = 0;
};

// Connects to the user's session bus and exports the item. Error: "no session bus: ..."
// when there is none, else the failing step.
[[nodiscard]] base::Result<std::unique_ptr<Tray>> start_session_tray(TrayItemOptions options);

}  // namespace platform
