// The event-tap controller: connects a remap engine to the keyboard event stream. A tap
// thread ("murmex-sw-remap") runs the keyboard event tap, lets every event through
// unless its key is a remap source, and posts the engine's events in its place; a macro
// thread ("murmex-sw-macro") plays macros step by step. Every posted event carries the
// own-event marker, and a process-wide set records the keys last posted down.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "app_lib/software_remap/config.h"
#include "base/error.h"

namespace platform {
class KeyboardEventTaps;
class KeyEventPoster;
}  // namespace platform

namespace app_lib::software_remap {

// Written into the source user-data field of every posted event, and compared on every
// incoming one ("MurmexSR").
inline constexpr std::int64_t kOwnEventMarker = 0x4d75726d65785352;

inline constexpr std::chrono::milliseconds kStartTimeout{2000};

// The services a controller runs on.
struct RemapPlatform {
  std::shared_ptr<platform::KeyboardEventTaps> taps;
  std::shared_ptr<platform::KeyEventPoster> poster;
};

struct EventTapContext;

// A running controller; stop() (or destruction) ends both threads. Not copyable; the
// owner serialises start and stop.
class MacosRemapController {
 public:
  // Starts both threads and waits at most 2 s for the tap to run. Errors: "Failed to
  // start software macro worker: <cause>", "Failed to start software remap runtime:
  // <cause>", "Unable to create the macOS event tap. Enable Accessibility permission for
  // Murmex and try again.", "Unable to create the software remap run-loop source",
  // "Timed out while starting software remap runtime: <cause>".
  [[nodiscard]] static base::Result<std::unique_ptr<MacosRemapController>> start(
      std::span<const ParsedRemapRule> rules, const RemapPlatform& platform);
  ~MacosRemapController();
  MacosRemapController(const MacosRemapController&) = delete;
  MacosRemapController& operator=(const MacosRemapController&) = delete;

  // Releases every synthetic key still held (key ups at the head of the stream), ends
  // both threads and waits for them. Idempotent.
  void stop();

 private:
  MacosRemapController(std::shared_ptr<EventTapContext> context, std::thread tap, std::thread macro);
  std::shared_ptr<EventTapContext> context_;
  std::thread tap_thread_;
  std::thread macro_thread_;
};

// True while the shortcut's chord (parsed as a remap target) is held down by the
// remapper: its key and every modifier were last posted down. False for a text that
// does not parse. Thread-safe.
[[nodiscard]] bool shortcut_is_synthetically_down(std::string_view shortcut);

}  // namespace app_lib::software_remap
