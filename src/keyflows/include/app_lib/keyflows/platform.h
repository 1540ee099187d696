// What keyflows reach on the desktop: the services bundle (clipboard, input sources,
// URL opener, input synthesis, the local zone, the screen capture), the main-thread
// runner, and the main-thread operations on clipboard text and keyboard input sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle.h"
#include "app_lib/shortcut_core/system_input.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "platform/main_thread.h"

namespace base::rt {
class Clock;
}  // namespace base::rt

namespace platform {
class AppIconRenderer;
class BundleReader;
class Clipboard;
class InputSources;
class UrlOpener;
}  // namespace platform

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::keyflows {

// The offset from UTC of local time at an instant.
using UtcOffsetFn = std::function<std::chrono::minutes(std::chrono::system_clock::time_point)>;
// The system's local zone (the TZ rules of the C library).
[[nodiscard]] UtcOffsetFn system_local_zone();

inline constexpr std::string_view kCaptureUnsupported = "Desktop capture is unsupported on Linux";

// What keyflow steps run on; managed state (register_keyflows_module fills empty members
// with this machine's backends). Every member is thread-safe.
struct KeyflowServices {
  std::shared_ptr<::platform::Clipboard> clipboard;
  std::shared_ptr<::platform::InputSources> input_sources;
  std::shared_ptr<::platform::UrlOpener> urls;
  shortcut::system_input::SystemInputServices input;  // key events and mouse input
  UtcOffsetFn local_zone;                             // the zone of {{date}} and {{time}}
  // Captures the current screen as PNG onto the clipboard; blocks (run on the blocking
  // pool). None: the capture layer over this machine's families (on Linux "Desktop
  // capture is unsupported on Linux").
  std::function<base::Status()> capture_current_screen_to_clipboard;
  // Lets the user choose an area of the screen and puts it as PNG on the clipboard; an
  // error when the user cancels or nothing was captured. Blocks while the user chooses.
  // None: the desktop portal's Screenshot, interactive. What macOS's area screenshot to
  // the clipboard (Ctrl+Shift+Cmd+4) does there, on Linux.
  std::function<base::Status()> capture_area_to_clipboard;
  // The application picker's installed applications: bundles, icons and the system
  // applications folder (empty: "/Applications").
  std::shared_ptr<::platform::BundleReader> bundles;
  std::shared_ptr<::platform::AppIconRenderer> app_icons;
  std::filesystem::path applications_folder;
  // The desktop entry folders (none: this machine's XDG application folders).
  std::optional<std::vector<std::filesystem::path>> entry_folders;
};

// The application's services (this machine's when none are managed).
[[nodiscard]] std::shared_ptr<KeyflowServices> keyflow_services(const AppHandle& app);

// The module: manages the services built from `parts` (empty members get this machine's
// backends); services already managed are kept.
void register_keyflows_module(AppOptions& options, KeyflowServices parts = {});

// One keyboard input source as offered to keyflows: {"id": ..., "name": ...}.
struct KeyflowInputMethod {
  std::string id;
  std::string name;  // the localized name, else the id
  friend bool operator==(const KeyflowInputMethod&, const KeyflowInputMethod&) = default;
};
constexpr auto json_record(base::json::Tag<KeyflowInputMethod>) {
  using namespace base::json;
  return record<KeyflowInputMethod>("KeyflowInputMethod", field("id", &KeyflowInputMethod::id),
                                    field("name", &KeyflowInputMethod::name));
}

// Runs `work` on the application's main thread and blocks the calling thread until its
// result (in place on the main thread; no time limit). Refused posts and lost results
// give "<label> main-thread dispatch failed: <cause>" / "<label> main-thread result
// failed: <cause>". Never call it from an async worker: run it in a blocking-pool job.
template <class F>
[[nodiscard]] ::platform::SyncResultOf<F> run_on_main_thread_sync(const AppHandle& app, std::string_view label,
                                                                  F work) {
  auto* main = app.main_thread();
  if (main == nullptr) return std::unexpected(std::string(label) + " main-thread dispatch failed: no main thread");
  return ::platform::run_on_main_thread_sync(*main, label, std::move(work));
}

}  // namespace app_lib::keyflows

// The main-thread operations; each must run on the main thread (through
// run_on_main_thread_sync), returns one message on failure and changes nothing else.
namespace app_lib::keyflows::platform {

// The clipboard's plain text: empty when it holds none, invalid UTF-8 replaced; "Failed
// to access system clipboard" when it cannot be read.
[[nodiscard]] base::Result<std::string> get_clipboard_text(::platform::Clipboard& clipboard);
// Replaces the clipboard's content with the text; "Failed to set system clipboard text".
[[nodiscard]] base::Status set_clipboard_text(::platform::Clipboard& clipboard, std::string_view text);
// The selectable enabled sources with a non-blank id, sorted by name then id (bytes),
// each id once; "Failed to list input methods".
[[nodiscard]] base::Result<std::vector<KeyflowInputMethod>> list_input_methods(::platform::InputSources& sources);
// Makes the source current and waits (50 ms polls on `clock`, at most the smaller of the
// timeout and 30 s) until it is; blocks the calling (main) thread meanwhile.
[[nodiscard]] base::Status ensure_input_method(::platform::InputSources& sources, base::rt::Clock& clock,
                                               std::string_view input_source_id, std::uint64_t timeout_ms);

}  // namespace app_lib::keyflows::platform
