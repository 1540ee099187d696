// Small builders of keyflow records for the tests (every field given, defaults as read).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_lib/keyflows/types.h"

namespace app_lib::keyflows::test {

inline ShortcutAppTarget app_named(std::optional<std::string> bundle_id, std::optional<std::string> display = std::nullopt) {
  return ShortcutAppTarget{std::move(bundle_id), std::nullopt, std::nullopt, std::nullopt, std::move(display)};
}
inline Keyflow keyflow(std::string id, std::string name, std::vector<KeyflowStep> steps) {
  return Keyflow{std::move(id), std::move(name), {}, std::nullopt, {}, false, std::move(steps), 0, 0};
}
inline KeyflowStep wake(ShortcutAppTarget app, std::uint64_t timeout_ms = 5000, std::optional<std::uint64_t> wait_ms = {}) {
  return WakeApp{std::move(app), timeout_ms, wait_ms};
}
inline KeyflowStep verify(ShortcutAppTarget app, std::vector<std::string> keywords, std::uint64_t timeout_ms = 1500) {
  return VerifyFrontmost{std::move(app), std::move(keywords), timeout_ms};
}
inline KeyflowStep hotkey(std::string shortcut, std::uint64_t debounce_ms = 120, std::uint64_t timeout_ms = 1000,
                          bool wait_for_release = true) {
  return SendSystemHotkey{std::nullopt, SystemHotkeyBehavior::SinglePress, std::move(shortcut), timeout_ms,
                          wait_for_release, debounce_ms};
}
inline KeyflowStep input_method(std::string id, std::uint64_t timeout_ms = 2000,
                                std::optional<std::uint64_t> wait_ms = std::nullopt) {
  return EnsureInputMethod{std::move(id), std::nullopt, timeout_ms, wait_ms};
}
inline KeyflowStep if_front(ShortcutAppTarget app, std::vector<KeyflowStep> then_steps,
                            std::vector<KeyflowStep> else_steps, std::uint64_t timeout_ms = 250,
                            std::vector<std::string> keywords = {}) {
  return IfFrontmost{std::move(app), std::move(keywords), timeout_ms, std::move(then_steps), std::move(else_steps)};
}
inline KeyflowStep key(const char* name, KeyflowKeyEvent event) { return KeyEvent{name, event}; }
inline KeyflowStep tap(const char* name) { return KeyEvent{name, KeyflowKeyEvent::Tap}; }

}  // namespace app_lib::keyflows::test
