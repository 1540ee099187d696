// Posting synthetic hotkeys, single key events and mouse events into the frontmost
// application: the trigger-release wait and debounce of a hotkey, its presses and pauses
// on a blocking worker, and the process-wide held keys of single key events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/pre_actions.h"
#include "base/error.h"
#include "murmex_desktop/system_input.h"
#include "platform/input_synthesis.h"
#include "platform/key_events.h"

namespace base::rt {
class Clock;
class Runtime;
}  // namespace base::rt

namespace app_lib::shortcut::system_input {

enum class SystemKeyEvent : std::uint8_t { Tap, Down, Up };
[[nodiscard]] std::string_view debug_name(SystemKeyEvent event) noexcept;

// A held modifier between presses of a double press, and a modifier-alone press.
inline constexpr std::chrono::milliseconds kRepeatPause{120};
inline constexpr std::chrono::milliseconds kHoldPause{70};
// How often the trigger keys are looked at while waiting for their release.
inline constexpr std::chrono::milliseconds kReleasePoll{10};

// What posting goes through: the synthesis layer for keys, text and mouse events, and the
// direct key-event poster for a modifier posted alone.
struct SystemInputServices {
  std::shared_ptr<platform::InputSynthesis> synthesis;
  std::shared_ptr<platform::KeyEventPoster> keys;
};
// This machine's (on Linux both answer unsupported).
[[nodiscard]] SystemInputServices system_input_services();

// One keyboard event of a modifier with no event source, flags from the modifier table on
// a down event and 0 on an up event; "create macOS modifier event failed" when it cannot
// be created.
[[nodiscard]] base::Status post_macos_modifier_event(platform::KeyEventPoster& keys, SystemModifier modifier,
                                                     bool down);

// The presses themselves; blocks its thread for the pauses (on `clock`). Nothing stays
// pressed afterwards, whatever failed.
[[nodiscard]] base::Status send_system_hotkey_blocking(const SystemInputServices& services, base::rt::Clock& clock,
                                                       std::string_view shortcut, SystemHotkeyBehavior behavior);
// Taps, presses or releases one key. A pressed key joins the process-wide held keys
// until its release; every event carries the flags of the modifiers held at that moment.
[[nodiscard]] base::Status send_system_key_event_blocking(const SystemInputServices& services, std::string_view key,
                                                          SystemKeyEvent event);
// Mouse events carrying the held modifiers' flags.
[[nodiscard]] base::Status click_mouse_blocking(const SystemInputServices& services, platform::MouseButton button,
                                                std::uint32_t count);
[[nodiscard]] base::Status scroll_lines_blocking(const SystemInputServices& services, std::int32_t vertical,
                                                 std::int32_t horizontal);

// Ends once the trigger keys of the shortcut gesture in progress are released; the first
// look is at once, then every kReleasePoll on the runtime's clock.
[[nodiscard]] boost::asio::awaitable<void> wait_for_release(base::rt::Runtime& runtime);

// Validates the shortcut and posts it from the calling thread (a blocking worker), with
// no trigger wait and no debounce.
[[nodiscard]] base::Status send_system_hotkey_now(const SystemInputServices& services, base::rt::Clock& clock,
                                                  std::string_view shortcut, SystemHotkeyBehavior behavior);
// Validates the shortcut, waits for the trigger release when asked (at most `timeout_ms`:
// "Timed out waiting for shortcut trigger release", nothing posted), sleeps the debounce,
// then posts on a blocking worker.
[[nodiscard]] boost::asio::awaitable<base::Status> send_system_hotkey(
    base::rt::Runtime& runtime, SystemInputServices services, std::string shortcut, SystemHotkeyBehavior behavior,
    bool wait_for_trigger_release, std::uint64_t debounce_ms, std::uint64_t timeout_ms);
// Validates the key and posts the event on a blocking worker.
[[nodiscard]] boost::asio::awaitable<base::Status> send_system_key_event(base::rt::Runtime& runtime,
                                                                        SystemInputServices services, std::string key,
                                                                        SystemKeyEvent event);

// The keys now held by send_system_key_event, in the order pressed.
[[nodiscard]] std::vector<std::uint16_t> held_system_keys();

// The preparation steps' hotkey service over these functions.
[[nodiscard]] std::shared_ptr<SystemHotkeyService> make_system_hotkey_service(SystemInputServices services);

}  // namespace app_lib::shortcut::system_input
