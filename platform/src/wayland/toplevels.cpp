// The foreign-toplevel list: every toplevel's title, app id and state as the compositor
// last reported them (applied at each "done"), the activated one as the frontmost
// application. The protocol names no process, so the snapshots carry none and this
// program's own toplevels are known by their app ids; the toplevel's number (ours, never
// reused while the connection lives) stands for its window and tells two toplevels of
// one application apart.
#include "wayland/toplevels.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/desktop_entries.h"
#include "platform/x11/terminals.h"
#include "wayland/connection.h"
#include "wayland/families.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace platform::wayland::detail {
namespace {

constexpr std::string_view kToplevelPlatform = "Linux";
constexpr std::string_view kToplevelProtocol = "zwlr_foreign_toplevel_manager_v1";
constexpr std::uint32_t kToplevelVersion = 3;
// How long a started application has to show a toplevel.
constexpr std::chrono::milliseconds kLaunchBound{5000};

struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::uint32_t number = 0;
  std::string title, app_id;
  bool activated = false, minimized = false;
  bool announced = false;          // a first "done" came
  std::uint64_t activated_at = 0;  // when it was last activated, in our order; 0 never
  // What the compositor sent since the last "done".
  std::optional<std::string> next_title, next_app_id;
  std::optional<std::vector<std::uint32_t>> next_state;
};

FocusError focus_error(std::string message) { return FocusError{false, std::move(message)}; }

bool same_app_id(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return base::text::ascii_lower(x) == base::text::ascii_lower(y);
         });
}

// The names an identity answered_name to on Wayland, matched against app ids: its
// executables, application names and bundle identifiers, trimmed, each once.
std::vector<std::string> app_id_names(const DesktopAppIdentity& identity) {
  std::vector<std::string> out;
  for (const auto* list : {&identity.windows_exes, &identity.macos_app_names, &identity.macos_bundle_ids}) {
    for (const auto& name : *list) {
      std::string trimmed(base::text::trim(name));
      if (trimmed.empty()) continue;
      if (std::none_of(out.begin(), out.end(), [&](const auto& n) { return n == trimmed; })) {
        out.push_back(std::move(trimmed));
      }
    }
  }
  return out;
}

std::optional<std::string> answered_name(const Toplevel& toplevel, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (same_app_id(toplevel.app_id, name)) return name;
  }
  return std::nullopt;
}

// The programs that run, below them, a program named by `names` (by executable file
// name): the ancestors of each such process, nearest first, by their executable's and
// their own name. A terminal running tmux's client is where a session in tmux shows;
// the compositor names toplevels by app id, which is the terminal's program name where
// it gives none of its own.
std::vector<std::string> carrier_names(const std::vector<std::string>& names) {
  std::map<std::uint32_t, std::uint32_t> parents;
  std::map<std::uint32_t, std::vector<std::string>> known_as;
  std::vector<std::uint32_t> running;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto file = it->path().filename().string();
    if (file.empty() || file.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(file));
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    unsigned long parent = 0;
    if (!(rest >> state >> parent)) continue;
    parents[pid] = static_cast<std::uint32_t>(parent);
    auto& as = known_as[pid];
    std::error_code link_error;
    const auto exe = std::filesystem::read_symlink(it->path() / "exe", link_error);
    if (!link_error) as.push_back(exe.filename().string());
    as.push_back(line.substr(open + 1, close - open - 1));
    if (!link_error && std::ranges::any_of(names, [&](const auto& n) { return same_app_id(as.front(), n); })) {
      running.push_back(pid);
    }
  }
  std::vector<std::string> out;
  for (const auto pid : running) {
    std::vector<std::uint32_t> seen;
    for (auto at = parents[pid]; at > 1 && seen.size() < 64; at = parents[at]) {
      if (std::ranges::find(seen, at) != seen.end()) break;
      seen.push_back(at);
      for (const auto& name : known_as[at]) {
        if (!name.empty() && std::ranges::none_of(out, [&](const auto& n) { return n == name; })) out.push_back(name);
      }
    }
  }
  return out;
}

FocusedApp app_of_toplevel(const Toplevel& toplevel) {
  FocusedApp app;
  app.platform_name = std::string(kToplevelPlatform);
  if (!toplevel.app_id.empty()) app.bundle_id = toplevel.app_id;
  app.display_name = toplevel.app_id;
  app.window_id = toplevel.number;
  if (!toplevel.title.empty()) app.window_title = toplevel.title;
  auto chords = x11::chords_for_app_id(toplevel.app_id);
  app.paste_chord = PasteChord{std::move(chords.paste), chords.paste_takes_primary};
  return app;
}

class ToplevelCore {
 public:
  ToplevelCore(std::shared_ptr<Connection> connection, std::chrono::milliseconds activation_bound)
      : connection_(std::move(connection)), activation_bound_(activation_bound) {}
  ~ToplevelCore() {
    connection_->forget(removal_);
    connection_->release([&] { release(); });
  }
  ToplevelCore(const ToplevelCore&) = delete;
  ToplevelCore& operator=(const ToplevelCore&) = delete;

  base::Status start() {
    manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        connection_->bind(zwlr_foreign_toplevel_manager_v1_interface, kToplevelVersion));
    if (!manager_) return base::fail(std::string(kFocusFamily) + ": cannot bind " + std::string(kToplevelProtocol));
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &kManagerListener, this);
    // The manager lists the toplevels there already at once.
    if (!connection_->roundtrip()) return base::fail(kFocusFamily, "the compositor did not answer");
    return {};
  }
  void watch_removal(int id) { removal_ = id; }

  void fail(std::string reason) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(reason);
    cv_.notify_all();
  }

  // Runs `job` over the current toplevels on the connection's thread; `prefix` and the
  // failure once the list is gone or the connection broke.
  template <class T>
  T with_list(const std::function<T(const std::vector<Toplevel>&)>& job, std::string_view prefix) {
    std::optional<T> result;
    (void)connection_->run([&] {
      const bool answered = connection_->roundtrip();
      if (auto reason = failure()) {
        result = failed<T>(std::string(prefix) + *reason);
      } else if (!answered) {
        result = failed<T>(std::string(prefix) + "the compositor did not answer");
      } else {
        result = job(toplevels_);
      }
    });
    if (!result) return failed<T>(std::string(prefix) + connection_->error());
    return std::move(*result);
  }

  // Asks the compositor to activate the toplevel of `number` (connection thread).
  bool request_activation(std::uint32_t number) {
    if (!connection_->seat()) return false;
    for (const auto& t : toplevels_) {
      if (t.number != number) continue;
      zwlr_foreign_toplevel_handle_v1_activate(t.handle, connection_->seat());
      (void)wl_display_flush(connection_->display());
      return true;
    }
    return false;
  }

  // Waits (on the caller's thread) until `number` is the activated toplevel; false after
  // the activation bound, or once the list failed.
  bool wait_activated(std::uint32_t number) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, activation_bound_, [&] { return failure_ || front_ == number; }) && !failure_;
  }
  [[nodiscard]] std::chrono::milliseconds activation_bound() const { return activation_bound_; }

  std::optional<std::string> failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  template <class T>
  static T failed(std::string message) {
    if constexpr (std::is_same_v<T, base::Result<std::vector<WindowListEntry>>>) {
      return base::fail(std::move(message));
    } else {
      return std::unexpected(focus_error(std::move(message)));
    }
  }

  // `stop` first unless the compositor ended the list itself: the connection stays (other
  // families use it) and needs no more toplevel events.
  void release(bool finished = false) {
    for (auto& t : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(t.handle);
    toplevels_.clear();
    if (manager_ && !finished) zwlr_foreign_toplevel_manager_v1_stop(manager_);
    if (manager_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    manager_ = nullptr;
  }

  Toplevel* find(zwlr_foreign_toplevel_handle_v1* handle) {
    for (auto& t : toplevels_) {
      if (t.handle == handle) return &t;
    }
    return nullptr;
  }

  void on_toplevel(zwlr_foreign_toplevel_handle_v1* handle) {
    Toplevel t;
    t.handle = handle;
    t.number = ++numbers_;
    toplevels_.push_back(std::move(t));
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, this);
  }
  void on_done(zwlr_foreign_toplevel_handle_v1* handle) {
    auto* t = find(handle);
    if (!t) return;
    if (t->next_title) t->title = std::move(*std::exchange(t->next_title, std::nullopt));
    if (t->next_app_id) t->app_id = std::move(*std::exchange(t->next_app_id, std::nullopt));
    if (t->next_state) {
      const auto& states = *t->next_state;
      const auto has = [&](std::uint32_t s) { return std::find(states.begin(), states.end(), s) != states.end(); };
      const bool was_active = t->activated;
      t->activated = has(ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED);
      t->minimized = has(ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED);
      if (t->activated && !was_active) t->activated_at = ++activations_;
      t->next_state.reset();
    }
    t->announced = true;
    update_front();
  }
  void on_closed(zwlr_foreign_toplevel_handle_v1* handle) {
    std::erase_if(toplevels_, [&](const Toplevel& t) { return t.handle == handle; });
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
    update_front();
  }
  void on_finished() {
    fail("the compositor ended the toplevel list");
    release(true);
    update_front();
  }

  // The activated toplevel for the waits of other threads.
  void update_front() {
    std::optional<std::uint32_t> front;
    for (const auto& t : toplevels_) {
      if (t.announced && t.activated) front = t.number;
    }
    std::lock_guard lock(mu_);
    front_ = front;
    cv_.notify_all();
  }

  static ToplevelCore* self(void* data) { return static_cast<ToplevelCore*>(data); }
  static constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener{
      [](void* d, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* h) { self(d)->on_toplevel(h); },
      [](void* d, zwlr_foreign_toplevel_manager_v1*) { self(d)->on_finished(); },
  };
  static constexpr zwlr_foreign_toplevel_handle_v1_listener kHandleListener{
      [](void* d, zwlr_foreign_toplevel_handle_v1* h, const char* title) {
        if (auto* t = self(d)->find(h)) t->next_title = title ? title : "";
      },
      [](void* d, zwlr_foreign_toplevel_handle_v1* h, const char* app_id) {
        if (auto* t = self(d)->find(h)) t->next_app_id = app_id ? app_id : "";
      },
      [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
      [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
      [](void* d, zwlr_foreign_toplevel_handle_v1* h, wl_array* state) {
        auto* t = self(d)->find(h);
        if (!t) return;
        std::vector<std::uint32_t> states(state->size / sizeof(std::uint32_t));
        if (!states.empty()) std::memcpy(states.data(), state->data, states.size() * sizeof(std::uint32_t));
        t->next_state = std::move(states);
      },
      [](void* d, zwlr_foreign_toplevel_handle_v1* h) { self(d)->on_done(h); },
      [](void* d, zwlr_foreign_toplevel_handle_v1* h) { self(d)->on_closed(h); },
      [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
  };

  std::shared_ptr<Connection> connection_;
  std::chrono::milliseconds activation_bound_;
  int removal_ = 0;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  std::vector<Toplevel> toplevels_;  // in the order the compositor announced them
  std::uint32_t numbers_ = 0;
  std::uint64_t activations_ = 0;

  std::mutex mu_;  // what other threads read
  std::condition_variable cv_;
  std::optional<std::uint32_t> front_;
  std::optional<std::string> failure_;
};

const Toplevel* front_toplevel(const std::vector<Toplevel>& toplevels) {
  for (const auto& t : toplevels) {
    if (t.announced && t.activated) return &t;
  }
  return nullptr;
}

class WaylandFocus final : public DesktopFocus {
 public:
  WaylandFocus(std::shared_ptr<ToplevelCore> core, std::vector<std::string> own_app_ids)
      : core_(std::move(core)), own_app_ids_(std::move(own_app_ids)) {}

  FocusResult<FocusedApp> current_app() override {
    using R = FocusResult<FocusedApp>;
    return core_->with_list<R>([](const std::vector<Toplevel>& list) -> R {
      const auto* front = front_toplevel(list);
      if (!front) return unavailable();
      return app_of_toplevel(*front);
    }, "Current frontmost app is unavailable: ");
  }
  // The protocol names no process: a toplevel of this program is known by its app id, and
  // with one of them in front no other application is (as on X11).
  FocusResult<FocusedApp> current_app_excluding_current_process() override {
    auto app = current_app();
    if (app && std::ranges::any_of(own_app_ids_, [&](const std::string& own) {
          return same_app_id(app->bundle_id.value_or(""), own);
        })) {
      return unavailable();
    }
    return app;
  }

  FocusResult<TextInputFocusSnapshot> current_text_input_focus() override {
    return std::unexpected(unsupported_focus_error(kToplevelPlatform));
  }
  FocusResult<TextInputFocusSnapshot> current_text_input_focus_with_value() override {
    return std::unexpected(unsupported_focus_error(kToplevelPlatform));
  }
  FocusResult<TextSelectionSnapshot> current_text_selection() override {
    return std::unexpected(unsupported_focus_error(kToplevelPlatform));
  }

  // A toplevel of the application is activated; when none is there, the first of the
  // identity's bundle identifiers that names an installed desktop entry (app ids are
  // desktop entry ids) is started and its first toplevel activated once it shows.
  FocusResult<FocusOutcome> activate_app(const DesktopAppIdentity& identity) override {
    const auto label = identity.label();
    const auto names = app_id_names(identity);
    if (names.empty()) return std::unexpected(focus_error("Desktop app target " + label + " has no Linux identity"));
    auto activated = activate_running(label, names);
    if (activated || !activated.error().message.ends_with(" is not running (" + names.front() + ")")) return activated;
    std::optional<std::filesystem::path> entry;
    for (const auto& id : identity.macos_bundle_ids) {
      if (!base::text::is_blank(id) && (entry = find_desktop_entry(desktop_entry_folders(), base::text::trim(id)))) break;
    }
    if (!entry) return activated;
    const std::string prefix = "Failed to activate " + label + ": ";
    if (auto started = launch_desktop_entry(*entry); !started) {
      return std::unexpected(focus_error(prefix + started.error()));
    }
    const auto deadline = std::chrono::steady_clock::now() + kLaunchBound;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      activated = activate_running(label, names);
    } while (!activated && activated.error().message.ends_with(" is not running (" + names.front() + ")") &&
             std::chrono::steady_clock::now() < deadline);
    if (!activated && activated.error().message.ends_with(" is not running (" + names.front() + ")")) {
      return std::unexpected(focus_error(prefix + entry->filename().string() + " showed no window within " +
                                         std::to_string(kLaunchBound.count()) + " ms"));
    }
    return activated;
  }

  FocusResult<FocusOutcome> frontmost_matches(const DesktopAppIdentity& identity) override {
    using R = FocusResult<FocusOutcome>;
    const auto label = identity.label();
    const auto names = app_id_names(identity);
    if (names.empty()) return std::unexpected(focus_error("Desktop app target " + label + " has no Linux identity"));
    return core_->with_list<R>([&](const std::vector<Toplevel>& list) -> R {
      const auto* front = front_toplevel(list);
      if (!front) return unavailable();
      if (auto n = answered_name(*front, names)) return FocusOutcome{*n};
      const bool running = std::any_of(list.begin(), list.end(), [&](const Toplevel& t) { return answered_name(t, names); });
      if (!running) return std::unexpected(focus_error(label + " is not running (" + names.front() + ")"));
      std::string expected;
      for (const auto& n : names) expected += (expected.empty() ? "" : " | ") + n;
      return std::unexpected(focus_error("Frontmost app mismatch: expected " + expected + ", got " +
                                   (front->app_id.empty() ? "unknown" : front->app_id)));
    }, "Current frontmost app is unavailable: ");
  }

  std::uint32_t current_process_id() const override { return static_cast<std::uint32_t>(::getpid()); }

 private:
  // Activates a toplevel of the named application that is there already.
  // Activates a toplevel of the named application that is there already; where none
  // is, one of a program that runs the application below it (see carrier_names).
  FocusResult<FocusOutcome> activate_running(const std::string& label, const std::vector<std::string>& names) {
    using R = FocusResult<FocusOutcome>;
    std::uint32_t target = 0;
    std::string name;
    const std::string prefix = "Failed to activate " + label + ": ";
    std::optional<std::vector<std::string>> carriers;
    auto asked = core_->with_list<R>([&](const std::vector<Toplevel>& list) -> R {
      // In front already: its activated toplevel stays, though another of its toplevels
      // may come first in the list.
      if (const auto* front = front_toplevel(list)) {
        if (auto n = answered_name(*front, names)) return FocusOutcome{*n};
      }
      for (const auto& t : list) {
        auto n = t.announced ? answered_name(t, names) : std::nullopt;
        if (!n) continue;
        if (!core_->request_activation(t.number)) {
          return std::unexpected(focus_error(prefix + "the compositor offers no seat to activate with"));
        }
        target = t.number;
        name = *n;
        return FocusOutcome{name};
      }
      if (std::ranges::any_of(list, [](const Toplevel& t) { return t.announced; })) carriers = carrier_names(names);
      for (const auto& carrier : carriers.value_or(std::vector<std::string>{})) {
        for (const auto& t : list) {
          if (!t.announced || !same_app_id(t.app_id, carrier) || is_own(t)) continue;
          if (!core_->request_activation(t.number)) {
            return std::unexpected(focus_error(prefix + "the compositor offers no seat to activate with"));
          }
          target = t.number;
          name = t.app_id;
          return FocusOutcome{names.front()};
        }
      }
      return std::unexpected(focus_error(label + " is not running (" + names.front() + ")"));
    }, prefix);
    if (!asked || target == 0) return asked;
    if (!core_->wait_activated(target)) {
      if (auto reason = core_->failure()) return std::unexpected(focus_error(prefix + *reason));
      return std::unexpected(focus_error(prefix + "the compositor did not activate " + name + " within " +
                                         std::to_string(core_->activation_bound().count()) + " ms"));
    }
    return asked;
  }

  [[nodiscard]] bool is_own(const Toplevel& t) const {
    return std::ranges::any_of(own_app_ids_, [&](const std::string& own) { return same_app_id(t.app_id, own); });
  }
  static std::unexpected<FocusError> unavailable() { return std::unexpected(focus_error("Current frontmost app is unavailable")); }
  std::shared_ptr<ToplevelCore> core_;
  std::vector<std::string> own_app_ids_;
};

class WaylandWindowList final : public WindowList {
 public:
  explicit WaylandWindowList(std::shared_ptr<ToplevelCore> core) : core_(std::move(core)) {}

  // The toplevels not minimised, the activated first, then by their last activation
  // (the protocol gives no stacking order), never activated ones last. No bounds and no
  // process: the protocol gives neither.
  base::Result<std::vector<WindowListEntry>> on_screen_windows() override {
    using R = base::Result<std::vector<WindowListEntry>>;
    return core_->with_list<R>([](const std::vector<Toplevel>& list) -> R {
      std::vector<const Toplevel*> shown;
      for (const auto& t : list) {
        if (t.announced && !t.minimized) shown.push_back(&t);
      }
      std::stable_sort(shown.begin(), shown.end(), [](const Toplevel* a, const Toplevel* b) {
        if (a->activated != b->activated) return a->activated;
        return a->activated_at > b->activated_at;
      });
      std::vector<WindowListEntry> out;
      for (const auto* t : shown) {
        WindowListEntry entry;
        entry.layer = 0;
        entry.window_number = static_cast<std::int32_t>(t->number);
        if (!t->app_id.empty()) entry.owner_name = t->app_id;
        entry.title = t->title;
        out.push_back(std::move(entry));
      }
      return out;
    }, "window list: ");
  }

 private:
  std::shared_ptr<ToplevelCore> core_;
};

}  // namespace

base::Result<Toplevels> open_toplevels(std::shared_ptr<Connection> connection, std::chrono::milliseconds activation_bound,
                                       std::vector<std::string> own_app_ids) {
  if (!connection->global(kToplevelProtocol)) {
    return base::fail(missing_protocol(kFocusFamily, kToplevelProtocol, "wlr-foreign-toplevel-management-unstable-v1"));
  }
  auto core = std::make_shared<ToplevelCore>(connection, activation_bound);
  base::Status started = base::fail(kFocusFamily, connection->error());
  (void)connection->run([&] { started = core->start(); });
  if (!started) return std::unexpected(started.error());
  // The core forgets the callback before it goes.
  core->watch_removal(connection->on_global_removed(std::string(kToplevelProtocol), [raw = core.get()] {
    raw->fail("the compositor withdrew " + std::string(kToplevelProtocol));
  }));
  return Toplevels{std::make_shared<WaylandFocus>(core, std::move(own_app_ids)),
                   std::make_shared<WaylandWindowList>(core)};
}

base::Status open_toplevels_family(const std::shared_ptr<Connection>& connection, const DesktopOptions& options,
                                   Desktop& desktop) {
  auto toplevels = open_toplevels(connection, options.activation_bound, options.own_app_ids);
  if (!toplevels) return std::unexpected(toplevels.error());
  desktop.focus = std::move(toplevels->focus);
  desktop.windows = std::move(toplevels->windows);
  return {};
}

}  // namespace platform::wayland::detail
