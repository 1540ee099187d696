// In-process global shortcuts and a scriptable physical key state, for tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/shortcuts.h"

namespace platform::fake {

// Records registrations; `trigger` delivers a press or release to the handler on the
// calling thread (without holding the fake's lock). `refuse` scripts a registration
// failure for one text. Thread-safe.
class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  [[nodiscard]] base::Status register_shortcut(std::string_view shortcut, ShortcutHandler handler) override;
  [[nodiscard]] base::Status unregister_shortcut(std::string_view shortcut) override;
  [[nodiscard]] bool is_registered(std::string_view shortcut) const override;
  [[nodiscard]] std::vector<std::string> registered() const override;

  // Later registrations of `shortcut` fail with `message`.
  void refuse(std::string shortcut, std::string message);
  // Later unregistrations of `shortcut` fail with `message` (the registration stays).
  void refuse_unregister(std::string shortcut, std::string message);
  // False when the text is not registered.
  bool trigger(std::string_view shortcut, ShortcutState state) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, ShortcutHandler>> entries_;
  std::map<std::string, std::string, std::less<>> refusals_;
  std::map<std::string, std::string, std::less<>> unregister_refusals_;
};

// Keys are up unless set down; `set_unreadable` makes every read fail. Thread-safe.
class FakeKeyState final : public PhysicalKeyState {
 public:
  [[nodiscard]] base::Result<bool> is_key_down(std::uint16_t keycode) const override;
  void set_down(std::uint16_t keycode, bool down);
  void release_all();
  // An error text makes reads fail with it; nullopt makes them succeed again.
  void set_unreadable(std::optional<std::string> error);

 private:
  mutable std::mutex mu_;
  std::set<std::uint16_t> down_;
  std::optional<std::string> error_;
};

}  // namespace platform::fake
