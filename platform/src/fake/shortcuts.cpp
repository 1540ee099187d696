// The in-process global shortcuts and physical key state.
#include "platform/fake/shortcuts.h"

#include <algorithm>

namespace platform::fake {

base::Status FakeGlobalShortcuts::register_shortcut(std::string_view shortcut, ShortcutHandler handler) {
  std::lock_guard lock(mu_);
  if (auto it = refusals_.find(shortcut); it != refusals_.end()) return std::unexpected(it->second);
  for (const auto& e : entries_) {
    if (e.first == shortcut) return std::unexpected("register shortcut " + std::string(shortcut) + ": already registered");
  }
  entries_.emplace_back(std::string(shortcut), std::move(handler));
  return {};
}

base::Status FakeGlobalShortcuts::unregister_shortcut(std::string_view shortcut) {
  std::lock_guard lock(mu_);
  if (auto it = unregister_refusals_.find(shortcut); it != unregister_refusals_.end()) {
    return std::unexpected(it->second);
  }
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == shortcut; });
  if (it == entries_.end()) return std::unexpected("unregister shortcut " + std::string(shortcut) + ": not registered");
  entries_.erase(it);
  return {};
}

bool FakeGlobalShortcuts::is_registered(std::string_view shortcut) const {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == shortcut; });
}

std::vector<std::string> FakeGlobalShortcuts::registered() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

void FakeGlobalShortcuts::refuse(std::string shortcut, std::string message) {
  std::lock_guard lock(mu_);
  refusals_[std::move(shortcut)] = std::move(message);
}

void FakeGlobalShortcuts::refuse_unregister(std::string shortcut, std::string message) {
  std::lock_guard lock(mu_);
  unregister_refusals_[std::move(shortcut)] = std::move(message);
}

bool FakeGlobalShortcuts::trigger(std::string_view shortcut, ShortcutState state) const {
  ShortcutHandler handler;
  std::string text;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == shortcut; });
    if (it == entries_.end()) return false;
    handler = it->second;
    text = it->first;
  }
  if (handler) handler(text, state);
  return true;
}

base::Result<bool> FakeKeyState::is_key_down(std::uint16_t keycode) const {
  std::lock_guard lock(mu_);
  if (error_) return std::unexpected(*error_);
  return down_.contains(keycode);
}

void FakeKeyState::set_down(std::uint16_t keycode, bool down) {
  std::lock_guard lock(mu_);
  if (down) {
    down_.insert(keycode);
  } else {
    down_.erase(keycode);
  }
}

void FakeKeyState::release_all() {
  std::lock_guard lock(mu_);
  down_.clear();
}

void FakeKeyState::set_unreadable(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

}  // namespace platform::fake
