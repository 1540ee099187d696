// FakeTerminalScripting: the scripted application model and its command log.
#include "platform/fake/terminal_scripting.h"

#include <string>
#include <utility>

namespace platform::fake {

void FakeTerminalScripting::add_application(const std::string& bundle_id, App app) {
  std::scoped_lock lock(mutex_);
  apps_[bundle_id] = std::move(app);
}

void FakeTerminalScripting::add_running_application(std::uint32_t pid, bool accepts) {
  std::scoped_lock lock(mutex_);
  running_[pid] = accepts;
}

std::vector<std::string> FakeTerminalScripting::log() const {
  std::scoped_lock lock(mutex_);
  return log_;
}

void FakeTerminalScripting::note(std::string entry) { log_.push_back(std::move(entry)); }

FakeTerminalScripting::Tab* FakeTerminalScripting::tab_at(std::string_view bundle_id, std::size_t window,
                                                          std::size_t tab) {
  const auto it = apps_.find(bundle_id);
  if (it == apps_.end() || window >= it->second.windows.size()) return nullptr;
  auto& tabs = it->second.windows[window].tabs;
  return tab < tabs.size() ? &tabs[tab] : nullptr;
}

bool FakeTerminalScripting::has_application(std::string_view bundle_id) {
  std::scoped_lock lock(mutex_);
  note("application " + std::string(bundle_id));
  return apps_.contains(bundle_id);
}

std::size_t FakeTerminalScripting::window_count(std::string_view bundle_id) {
  std::scoped_lock lock(mutex_);
  const auto it = apps_.find(bundle_id);
  return it == apps_.end() ? 0 : it->second.windows.size();
}

std::size_t FakeTerminalScripting::tab_count(std::string_view bundle_id, std::size_t window) {
  std::scoped_lock lock(mutex_);
  const auto it = apps_.find(bundle_id);
  if (it == apps_.end() || window >= it->second.windows.size()) return 0;
  return it->second.windows[window].tabs.size();
}

std::size_t FakeTerminalScripting::session_count(std::string_view bundle_id, std::size_t window,
                                                 std::size_t tab) {
  std::scoped_lock lock(mutex_);
  const Tab* t = tab_at(bundle_id, window, tab);
  return t == nullptr ? 0 : t->sessions.size();
}

std::optional<std::string> FakeTerminalScripting::session_id(std::string_view bundle_id, std::size_t window,
                                                             std::size_t tab, std::size_t session) {
  std::scoped_lock lock(mutex_);
  const Tab* t = tab_at(bundle_id, window, tab);
  if (t == nullptr || session >= t->sessions.size()) return std::nullopt;
  return t->sessions[session];
}

std::optional<std::string> FakeTerminalScripting::current_session_id(std::string_view bundle_id,
                                                                     std::size_t window, std::size_t tab) {
  std::scoped_lock lock(mutex_);
  note("current_session " + std::string(bundle_id) + " " + std::to_string(window) + " " + std::to_string(tab));
  const Tab* t = tab_at(bundle_id, window, tab);
  if (t == nullptr || !t->current || *t->current >= t->sessions.size()) return std::nullopt;
  return t->sessions[*t->current];
}

void FakeTerminalScripting::select_window(std::string_view bundle_id, std::size_t window) {
  std::scoped_lock lock(mutex_);
  note("select_window " + std::string(bundle_id) + " " + std::to_string(window));
}

void FakeTerminalScripting::select_tab(std::string_view bundle_id, std::size_t window, std::size_t tab) {
  std::scoped_lock lock(mutex_);
  note("select_tab " + std::string(bundle_id) + " " + std::to_string(window) + " " + std::to_string(tab));
}

void FakeTerminalScripting::select_session(std::string_view bundle_id, std::size_t window, std::size_t tab,
                                           std::size_t session) {
  std::scoped_lock lock(mutex_);
  note("select_session " + std::string(bundle_id) + " " + std::to_string(window) + " " + std::to_string(tab) +
       " " + std::to_string(session));
  Tab* t = tab_at(bundle_id, window, tab);
  if (t != nullptr && !t->sticky_current) t->current = session;
}

void FakeTerminalScripting::activate_application(std::string_view bundle_id) {
  std::scoped_lock lock(mutex_);
  note("activate " + std::string(bundle_id));
}

std::optional<std::string> FakeTerminalScripting::tab_tty(std::string_view bundle_id, std::size_t window,
                                                          std::size_t tab) {
  std::scoped_lock lock(mutex_);
  const Tab* t = tab_at(bundle_id, window, tab);
  return t == nullptr ? std::nullopt : t->tty;
}

void FakeTerminalScripting::set_selected_tab(std::string_view bundle_id, std::size_t window, std::size_t tab) {
  std::scoped_lock lock(mutex_);
  note("set_selected_tab " + std::string(bundle_id) + " " + std::to_string(window) + " " + std::to_string(tab));
}

void FakeTerminalScripting::set_window_index(std::string_view bundle_id, std::size_t window, long index) {
  std::scoped_lock lock(mutex_);
  note("set_index " + std::string(bundle_id) + " " + std::to_string(window) + " " + std::to_string(index));
}

bool FakeTerminalScripting::open_application(std::string_view bundle_id) {
  std::scoped_lock lock(mutex_);
  note("open " + std::string(bundle_id));
  const auto it = apps_.find(bundle_id);
  return it != apps_.end() && it->second.has_url;
}

std::optional<bool> FakeTerminalScripting::activate_running_application(std::uint32_t pid, unsigned options) {
  std::scoped_lock lock(mutex_);
  note("activate_pid " + std::to_string(pid) + " " + std::to_string(options));
  const auto it = running_.find(pid);
  if (it == running_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::fake
