// The window registry: web-view windows and panels by label, their geometry and
// visibility, the displays they sit on, and named events sent to their pages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// Desktop coordinates in physical pixels (top-left origin).
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// A size in logical points; pixels = points x the display's scale factor.
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// A display as the window system describes it.
struct Monitor {
  std::optional<std::string> name;
  PhysicalSize size;
  PhysicalPosition position;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// How a window is created.
struct WindowOptions {
  std::string url;                          // page of the application or an absolute URL
  std::string title;
  LogicalSize size{800, 600};               // inner size
  std::optional<PhysicalPosition> position; // none: centred on the primary display
  bool visible = true;
  bool focus = true;                        // take focus when shown at creation
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool panel = false;                       // non-activating panel (never takes focus)
};

// A window's frame as the native window system keeps it: logical points, the origin at
// the bottom-left corner of the primary display, y growing upwards.
struct NativeFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const NativeFrame&, const NativeFrame&) = default;
};

// What turns a window into a floating, non-activating panel: style-mask bits added to the
// window's own (128: non-activating panel), the collection behaviour (257: joins all
// spaces, full-screen auxiliary), whether it hides when the application deactivates,
// whether it floats, works while a modal window is open, and its window level.
struct PanelProperties {
  std::uint64_t style_mask_bits = 128;
  std::uint64_t collection_behavior = 257;
  bool hides_on_deactivate = false;
  bool floating_panel = true;
  bool works_when_modal = true;
  std::int64_t level = 1000;
  friend bool operator==(const PanelProperties&, const PanelProperties&) = default;
};

// What happens when the user asks to close a window.
enum class CloseAction { Close, Hide };

// Decides each user close request; runs on the main thread.
using CloseHandler = std::function<CloseAction(std::string_view label)>;

// The window registry.
//
// Every operation is safe from any thread; a backend that needs the main thread marshals
// the call there itself and blocks until it is done. Windows are owned by the registry
// and named by their label (ASCII letters, digits, '-', '/', ':', '_'). Operations on a
// label that names no window fail with "window not found: <label>". A window closed by
// the user is hidden or destroyed as the close handler decides (no handler: destroyed).
// What the backend cannot do on this machine fails with an "unsupported" error.
class Windows {
 public:
  virtual ~Windows() = default;

  // Creates a window; fails with "window already exists: <label>" or an invalid label.
  [[nodiscard]] virtual base::Status create(std::string_view label, const WindowOptions& options) = 0;
  [[nodiscard]] virtual bool exists(std::string_view label) const = 0;
  // Labels of the existing windows, in creation order.
  [[nodiscard]] virtual std::vector<std::string> labels() const = 0;

  [[nodiscard]] virtual base::Status show(std::string_view label) = 0;
  [[nodiscard]] virtual base::Status hide(std::string_view label) = 0;
  // Brings the window to the front and gives it keyboard focus (a panel only comes to
  // the front).
  [[nodiscard]] virtual base::Status focus(std::string_view label) = 0;
  // Destroys the window without asking the close handler.
  [[nodiscard]] virtual base::Status destroy(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<bool> is_visible(std::string_view label) const = 0;
  [[nodiscard]] virtual base::Result<bool> is_focused(std::string_view label) const = 0;

  // Outer top-left corner, physical pixels.
  [[nodiscard]] virtual base::Result<PhysicalPosition> position(std::string_view label) const = 0;
  [[nodiscard]] virtual base::Status set_position(std::string_view label, PhysicalPosition position) = 0;
  // Inner size, physical pixels.
  [[nodiscard]] virtual base::Result<PhysicalSize> size(std::string_view label) const = 0;
  [[nodiscard]] virtual base::Status set_size(std::string_view label, PhysicalSize size) = 0;
  // Sets the inner size in logical points (scaled by the window's display).
  [[nodiscard]] virtual base::Status set_logical_size(std::string_view label, LogicalSize size) = 0;
  // Centres the window in the work area of its display.
  [[nodiscard]] virtual base::Status center(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<double> scale_factor(std::string_view label) const = 0;

  // The native window behind a web view: its frame, set in one step (`display`: redraw
  // now; `animate`: animate the change), ordering it to the front without focus, and the
  // panel properties. A backend without native windows answers "unsupported" (the
  // defaults below), and callers fall back to the portable operations above.
  [[nodiscard]] virtual base::Result<NativeFrame> native_frame(std::string_view label) const;
  [[nodiscard]] virtual base::Status set_native_frame(std::string_view label, NativeFrame frame, bool display,
                                                      bool animate);
  [[nodiscard]] virtual base::Status order_front(std::string_view label);
  [[nodiscard]] virtual base::Status set_panel_properties(std::string_view label, const PanelProperties& properties);
  // Whether the window lets mouse events through to what lies below it (a click-through
  // overlay) or takes them itself.
  [[nodiscard]] virtual base::Status set_ignore_cursor_events(std::string_view label, bool ignore);

  // Installs the handler consulted on every user close request (replaces the last one).
  virtual void set_close_handler(CloseHandler handler) = 0;

  // Displays, in the window system's order; the primary one, if any.
  [[nodiscard]] virtual base::Result<std::vector<Monitor>> available_monitors() const = 0;
  [[nodiscard]] virtual base::Result<std::optional<Monitor>> primary_monitor() const = 0;
  // The mouse pointer in desktop coordinates, physical pixels.
  [[nodiscard]] virtual base::Result<PhysicalPosition> cursor_position() const = 0;

  // Sends the event `event` with the JSON text `payload` to the page of one window.
  [[nodiscard]] virtual base::Status emit_to(std::string_view label, std::string_view event,
                                             std::string_view payload) = 0;
  // Sends it to every window (no window at all is not an error).
  [[nodiscard]] virtual base::Status emit_all(std::string_view event, std::string_view payload) = 0;
};

// True for a label or an event name the window system accepts: not empty, only ASCII
// letters, digits, '-', '/', ':' and '_'.
[[nodiscard]] bool is_valid_name(std::string_view name);

// "unsupported: <what> has no native window on this machine".
[[nodiscard]] std::string no_native_window(std::string_view what);

// "window not found: <label>".
[[nodiscard]] std::string window_not_found(std::string_view label);

}  // namespace platform
