// The frontmost application of an X11 session: the window manager's active window, its
// process (the window's pid property, else its client's pid from the server, and /proc),
// its WM_CLASS class as its name and the paste chord of that class;
// activation through a _NET_ACTIVE_WINDOW request to the window manager, starting the
// desktop entry the identity names when none of its windows is there and waiting for the
// started process's window (or one of the identity's).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "platform/desktop_entries.h"
#include "platform/x11/terminals.h"
#include "x11/services.h"

namespace platform::x11::detail {
namespace {

constexpr std::string_view kPlatform = "Linux";

struct WindowApp {
  FocusedApp app;
  std::vector<std::string> names;  // executable file name, WM_CLASS class and instance
};

}  // namespace

std::string property(Connection& conn, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(conn.xcb(), xcb_get_property(conn.xcb(), 0, window, name, type, 0, 16384), nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return {};
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  return std::string(data, static_cast<std::size_t>(std::max(length, 0)));
}

std::optional<std::string> title_of(Connection& conn, xcb_window_t window) {
  auto title = property(conn, window, conn.atom("_NET_WM_NAME"), conn.atom("UTF8_STRING"));
  if (title.empty()) title = property(conn, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
  if (title.empty()) return std::nullopt;
  return title;
}

std::pair<std::string, std::string> wm_class(Connection& conn, xcb_window_t window) {
  // WM_CLASS: the instance name, a NUL, the class name, a NUL.
  const auto raw = property(conn, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  const auto cut = raw.find('\0');
  std::string instance = raw.substr(0, cut);
  std::string klass = cut == std::string::npos ? std::string() : raw.substr(cut + 1);
  if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
  return {std::move(instance), std::move(klass)};
}

std::vector<xcb_window_t> windows_property(Connection& conn, std::string_view name) {
  const auto raw = property(conn, conn.root(), conn.atom(name), XCB_ATOM_WINDOW);
  std::vector<xcb_window_t> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

std::optional<xcb_window_t> active_window(Connection& conn) {
  const auto windows = windows_property(conn, "_NET_ACTIVE_WINDOW");
  if (windows.empty() || windows.front() == XCB_NONE) return std::nullopt;
  return windows.front();
}

std::optional<std::uint32_t> window_pid(Connection& conn, xcb_window_t window) {
  const auto pid = property(conn, window, conn.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
  std::uint32_t value = 0;
  if (pid.size() >= 4) std::memcpy(&value, pid.data(), 4);
  if (value > 0) return value;
  // Tk and older toolkits set no _NET_WM_PID: the server knows which local client made it.
  return conn.client_pid(window);
}

namespace {

// Whether `window` is `front` or inside it, or a window of the same process (a
// selection is often owned by a window of the application other than the active one).
bool of_application(Connection& conn, xcb_window_t window, xcb_window_t front) {
  const auto front_pid = window_pid(conn, front);
  for (xcb_window_t at = window; at != XCB_NONE && at != conn.root();) {
    if (at == front) return true;
    if (const auto pid = window_pid(conn, at); pid && front_pid && *pid == *front_pid) return true;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn.xcb(), xcb_query_tree(conn.xcb(), at), nullptr));
    if (!tree) return false;
    at = tree->parent;
  }
  return false;
}

WindowApp app_of(Connection& conn, xcb_window_t window) {
  WindowApp out;
  out.app.platform_name = std::string(kPlatform);
  if (const auto pid = window_pid(conn, window)) {
    const auto value = *pid;
    out.app.process_id = value;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(value) + "/exe", ec);
    if (!ec) {
      out.app.executable_path = exe.string();
      out.names.push_back(exe.filename().string());
    }
  }
  const auto [instance, klass] = wm_class(conn, window);
  out.app.display_name = !klass.empty() ? klass : instance;
  out.app.window_id = window;
  out.app.window_title = title_of(conn, window);
  auto chords = chords_for_window_class(klass, instance);
  out.app.paste_chord = PasteChord{std::move(chords.paste), chords.paste_takes_primary};
  if (!klass.empty()) out.names.push_back(klass);
  if (!instance.empty()) out.names.push_back(instance);
  return out;
}

std::vector<std::string> identity_names(const DesktopAppIdentity& identity) {
  std::vector<std::string> out;
  for (const auto* list : {&identity.windows_exes, &identity.macos_app_names, &identity.macos_bundle_ids}) {
    for (const auto& name : *list) {
      const std::string trimmed(base::text::trim(name));
      if (!trimmed.empty() && std::find(out.begin(), out.end(), trimmed) == out.end()) out.push_back(trimmed);
    }
  }
  return out;
}

std::optional<std::string> matching_name(const WindowApp& app, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (std::find(app.names.begin(), app.names.end(), name) != app.names.end()) return name;
  }
  return std::nullopt;
}

// The processes of this machine as a tree: each one's children and executable file name
// (empty where /proc does not tell, another user's process).
struct ProcessTree {
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::map<std::uint32_t, std::string> names;
  std::map<std::uint32_t, std::uint32_t> parents;
  // Each process's session and controlling terminal (the device number, 0 for none).
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> sessions;

  static ProcessTree read() {
    ProcessTree tree;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<std::uint32_t>(std::stoul(name));
      // stat: "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
      std::ifstream stat_file(it->path() / "stat");
      std::string line;
      if (!std::getline(stat_file, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      unsigned long parent = 0;
      long group = 0;
      long session = 0;
      long long tty = 0;
      char state = 0;
      std::istringstream rest(line.substr(close + 1));
      if (!(rest >> state >> parent)) continue;
      tree.children[static_cast<std::uint32_t>(parent)].push_back(pid);
      tree.parents[pid] = static_cast<std::uint32_t>(parent);
      if (rest >> group >> session >> tty) {
        tree.sessions[pid] = {static_cast<std::uint32_t>(session), static_cast<std::uint64_t>(tty)};
      }
      std::error_code link_error;
      const auto exe = std::filesystem::read_symlink(it->path() / "exe", link_error);
      if (!link_error) tree.names[pid] = exe.filename().string();
    }
    return tree;
  }
  // `pid` and its ancestors, nearest first (at most 64: a loop cannot hold it).
  [[nodiscard]] std::vector<std::uint32_t> up_from(std::uint32_t pid) const {
    std::vector<std::uint32_t> out;
    for (auto at = pid; at > 1 && out.size() < 64; ) {
      if (std::find(out.begin(), out.end(), at) != out.end()) break;
      out.push_back(at);
      auto parent = parents.find(at);
      if (parent == parents.end()) break;
      at = parent->second;
    }
    return out;
  }
  // The leader of the session whose controlling terminal is `device`; none when no
  // process has it.
  [[nodiscard]] std::optional<std::uint32_t> session_on(std::uint64_t device) const {
    std::optional<std::uint32_t> any;
    for (const auto& [pid, facts] : sessions) {
      if (facts.second != device || device == 0) continue;
      if (pid == facts.first) return pid;
      if (!any) any = facts.first;
    }
    return any;
  }
  // The first of `wanted` that a process below `pid` runs as its executable.
  [[nodiscard]] std::optional<std::string> runs(std::uint32_t pid, const std::vector<std::string>& wanted) const {
    std::vector<std::uint32_t> stack{pid};
    std::vector<std::uint32_t> seen;
    while (!stack.empty()) {
      const auto at = stack.back();
      stack.pop_back();
      if (std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
      seen.push_back(at);
      auto found = children.find(at);
      if (found == children.end()) continue;
      for (auto child : found->second) {
        auto name = names.find(child);
        if (name != names.end() && std::find(wanted.begin(), wanted.end(), name->second) != wanted.end()) {
          return name->second;
        }
        stack.push_back(child);
      }
    }
    return std::nullopt;
  }
};

// The first client window (in the window manager's list) that is the application named by
// `names`; when none is, the first whose process runs a program of those names below it:
// a terminal running tmux is where a session in tmux shows.
std::optional<std::pair<xcb_window_t, std::string>> find_client(Connection& conn,
                                                                const std::vector<std::string>& names) {
  const auto clients = windows_property(conn, "_NET_CLIENT_LIST");
  for (auto window : clients) {
    if (auto name = matching_name(app_of(conn, window), names)) return std::pair{window, *name};
  }
  std::optional<ProcessTree> tree;
  for (auto window : clients) {
    const auto app = app_of(conn, window);
    if (!app.app.process_id) continue;
    if (!tree) tree = ProcessTree::read();
    if (auto name = tree->runs(*app.app.process_id, names)) return std::pair{window, *name};
  }
  return std::nullopt;
}

// The name of `names` that `window` answers to: its own, else a program its process runs.
std::optional<std::string> window_answers(Connection& conn, xcb_window_t window, const std::vector<std::string>& names) {
  const auto app = app_of(conn, window);
  if (auto name = matching_name(app, names)) return name;
  if (!app.app.process_id) return std::nullopt;
  return ProcessTree::read().runs(*app.app.process_id, names);
}

FocusError error(std::string message) { return FocusError{false, std::move(message)}; }

// Whether the process has ended (gone, or a zombie its new parent has not reaped yet).
bool process_ended(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) return line.find('Z') != std::string::npos || line.find('X') != std::string::npos;
  }
  return true;
}

// The client window a started program showed: the first one (in the window manager's
// list) of its process or of a process below it, as _NET_WM_PID or the server names it;
// else one that is the application named by `names` (a program that hands its start to a
// running instance and exits shows its window from that instance's process).
std::optional<std::pair<xcb_window_t, std::string>> launched_client(Connection& conn, std::uint32_t pid,
                                                                    const std::vector<std::string>& names) {
  std::optional<ProcessTree> tree;
  for (auto window : windows_property(conn, "_NET_CLIENT_LIST")) {
    const auto app = app_of(conn, window);
    if (!app.app.process_id) continue;
    bool started = *app.app.process_id == pid;
    if (!started) {
      if (!tree) tree = ProcessTree::read();
      const auto line = tree->up_from(*app.app.process_id);
      started = std::find(line.begin(), line.end(), pid) != line.end();
    }
    if (started) return std::pair{window, app.app.display_name.empty() ? std::to_string(pid) : app.app.display_name};
  }
  return find_client(conn, names);
}

class X11Focus final : public DesktopFocus {
 public:
  explicit X11Focus(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  FocusResult<FocusedApp> current_app() override {
    FocusResult<FocusedApp> result = std::unexpected(error("Current frontmost app is unavailable"));
    auto job = [&] {
      auto window = active_window(*core_->conn);
      if (window) result = app_of(*core_->conn, *window).app;
    };
    (void)core_->conn->run(job);
    return result;
  }

  // A window of this program is known by its process, and a window of its helpers (a
  // page shown as a window of its own) by its class; with one of them in front no other
  // application is.
  FocusResult<FocusedApp> current_app_excluding_current_process() override {
    FocusResult<FocusedApp> result = std::unexpected(error("Current frontmost app is unavailable"));
    auto job = [&] {
      auto& conn = *core_->conn;
      auto window = active_window(conn);
      if (!window) return;
      auto found = app_of(conn, *window);
      if (found.app.process_id && *found.app.process_id == current_process_id()) return;
      const auto [instance, klass] = wm_class(conn, *window);
      for (const auto& own : core_->options.own_app_ids) {
        if (!own.empty() && (base::text::equals_ignore_ascii_case(own, klass) ||
                             base::text::equals_ignore_ascii_case(own, instance))) {
          return;
        }
      }
      result = std::move(found.app);
    };
    (void)core_->conn->run(job);
    return result;
  }

  // X11 has no accessibility facts of the focused field.
  FocusResult<TextInputFocusSnapshot> current_text_input_focus() override {
    return std::unexpected(unsupported_focus_error(kPlatform));
  }
  FocusResult<TextInputFocusSnapshot> current_text_input_focus_with_value() override {
    return std::unexpected(unsupported_focus_error(kPlatform));
  }
  // The desktop layer reads the selection itself (the accessibility bus's, PRIMARY).
  FocusResult<TextSelectionSnapshot> current_text_selection() override {
    return std::unexpected(unsupported_focus_error(kPlatform));
  }

  FocusResult<std::optional<std::string>> frontmost_selection_text() override {
    FocusResult<std::optional<std::string>> result = std::unexpected(error("Current frontmost app is unavailable"));
    auto job = [&] {
      auto& conn = *core_->conn;
      const auto front = active_window(conn);
      if (!front) return;
      result = std::nullopt;
      Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
          conn.xcb(), xcb_get_selection_owner(conn.xcb(), XCB_ATOM_PRIMARY), nullptr));
      if (!owner || owner->owner == XCB_NONE || !of_application(conn, owner->owner, *front)) return;
      auto text = read_selection_text(*core_, "PRIMARY");
      if (!text) {
        result = std::unexpected(error("Selected text is unavailable: " + text.error()));
        return;
      }
      result = std::move(*text);
    };
    (void)core_->conn->run(job);
    return result;
  }

  FocusResult<FocusOutcome> activate_app(const DesktopAppIdentity& identity) override {
    const auto label = identity.label();
    const auto names = identity_names(identity);
    if (names.empty()) return std::unexpected(error("Desktop app target " + label + " has no Linux identity"));
    auto activated = activate_running(label, names);
    if (activated || !activated.error().message.ends_with(" is not running (" + names.front() + ")")) return activated;
    // Not running: an installed desktop entry named by the identity is started, and its
    // first window activated once the window manager lists it.
    std::optional<std::filesystem::path> entry;
    for (const auto& id : identity.macos_bundle_ids) {
      if (!id.empty() && (entry = find_desktop_entry(desktop_entry_folders(), base::text::trim(id)))) break;
    }
    if (!entry) return activated;
    const std::string prefix = "Failed to activate " + label + ": ";
    auto started = launch_desktop_entry(*entry);
    if (!started) return std::unexpected(error(prefix + started.error()));
    // The started program's window, or one of the application's, once the window manager
    // lists it; what the activation of that window answers is the answer.
    const auto pid = static_cast<std::uint32_t>(*started);
    const std::string entry_name = entry->filename().string();
    const auto bound = core_->options.launch_bound;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      activated = activate_running(label, [&](Connection& conn) { return launched_client(conn, pid, names); }, "");
      if (activated || activated.error().message != label + " is not running") return activated;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    const std::string within = " within " + std::to_string(bound.count()) + " ms";
    const std::string process = "process " + std::to_string(pid);
    if (process_ended(static_cast<int>(pid))) {
      return std::unexpected(
          error(prefix + entry_name + " started (" + process + "), which ended without showing a window" + within));
    }
    return std::unexpected(error(prefix + entry_name + " started (" + process + ") but showed no window" + within));
  }

  FocusResult<FocusOutcome> frontmost_matches(const DesktopAppIdentity& identity) override {
    const auto label = identity.label();
    const auto names = identity_names(identity);
    if (names.empty()) return std::unexpected(error("Desktop app target " + label + " has no Linux identity"));
    FocusResult<FocusOutcome> result = std::unexpected(error("Current frontmost app is unavailable"));
    auto job = [&] {
      auto& conn = *core_->conn;
      auto window = active_window(conn);
      if (!window) return;
      if (auto name = window_answers(conn, *window, names)) {
        result = FocusOutcome{*name};
        return;
      }
      const auto front = app_of(conn, *window);
      if (!find_client(conn, names)) {
        result = std::unexpected(error(label + " is not running (" + names.front() + ")"));
        return;
      }
      std::string expected;
      for (const auto& n : names) expected += (expected.empty() ? "" : " | ") + n;
      const std::string got = front.app.display_name.empty() ? "unknown" : front.app.display_name;
      result = std::unexpected(error("Frontmost app mismatch: expected " + expected + ", got " + got));
    };
    (void)core_->conn->run(job);
    return result;
  }

  std::uint32_t current_process_id() const override { return static_cast<std::uint32_t>(::getpid()); }

  FocusResult<FocusOutcome> activate_terminal_window(std::optional<std::uint32_t> process_id,
                                                     const std::optional<std::string>& tty) override {
    const auto tree = ProcessTree::read();
    std::optional<std::uint32_t> start = process_id;
    std::string what = process_id ? "process " + std::to_string(*process_id) : "";
    if (!start && tty) {
      what = *tty;
      struct stat facts{};
      if (::stat(tty->c_str(), &facts) != 0 || !S_ISCHR(facts.st_mode)) {
        return std::unexpected(error("Failed to activate the terminal of " + *tty + ": no such terminal device"));
      }
      // /proc's tty_nr: the major number in bits 8 to 15, the minor in 0 to 7 and 20 to 31.
      const std::uint64_t device = (std::uint64_t{major(facts.st_rdev)} << 8) | (minor(facts.st_rdev) & 0xff) |
                                   ((std::uint64_t{minor(facts.st_rdev)} & ~0xffULL) << 12);
      start = tree.session_on(device);
      if (!start) return std::unexpected(error("Failed to activate the terminal of " + *tty + ": no process runs on it"));
    }
    if (!start) return std::unexpected(error("Failed to activate a terminal: no process or terminal named"));
    const auto line = tree.up_from(*start);
    const std::string label = "the terminal of " + what;
    return activate_running(label, [line](Connection& conn) -> std::optional<std::pair<xcb_window_t, std::string>> {
      // The nearest process up the line that owns a client window (the first of its
      // windows in the manager's list).
      std::vector<std::pair<xcb_window_t, WindowApp>> clients;
      for (auto window : windows_property(conn, "_NET_CLIENT_LIST")) clients.emplace_back(window, app_of(conn, window));
      for (const auto pid : line) {
        for (const auto& [window, app] : clients) {
          if (app.app.process_id == pid) {
            return std::pair{window, app.app.display_name.empty() ? std::to_string(pid) : app.app.display_name};
          }
        }
      }
      return std::nullopt;
    }, "no window belongs to " + what + " or a process above it");
  }

 private:
  using Finder = std::function<std::optional<std::pair<xcb_window_t, std::string>>(Connection&)>;

  // Activates a window of the named application that is there already.
  FocusResult<FocusOutcome> activate_running(const std::string& label, const std::vector<std::string>& names) {
    auto found = activate_running(label, [&names](Connection& conn) -> std::optional<std::pair<xcb_window_t, std::string>> {
      if (const auto front = active_window(conn)) {
        if (auto name = window_answers(conn, *front, names)) return std::pair{*front, *name};
      }
      return find_client(conn, names);
    }, "");
    if (!found && found.error().message == label + " is not running") {
      return std::unexpected(error(label + " is not running (" + names.front() + ")"));
    }
    return found;
  }

  // Activates the window `find` names (the active one is asked for again, as the
  // manager may keep it below others). `missing` empty: "<label> is not running
  // (<first name>)" is the caller's; else "Failed to activate <label>: <missing>".
  FocusResult<FocusOutcome> activate_running(const std::string& label, const Finder& find, const std::string& missing) {
    FocusResult<FocusOutcome> result = std::unexpected(error("Failed to activate " + label + ": the X connection is gone"));
    auto job = [&] {
      auto& conn = *core_->conn;
      if (windows_property(conn, "_NET_SUPPORTING_WM_CHECK").empty()) {
        result = std::unexpected(error("Failed to activate " + label + ": no window manager is running"));
        return;
      }
      const auto ask = [&](xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = conn.atom("_NET_ACTIVE_WINDOW");
        message.data.data32[0] = 2;  // source: a pager, which window managers obey
        message.data.data32[1] = conn.last_time();
        xcb_send_event(conn.xcb(), 0, conn.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(conn.xcb());
      };
      const auto target = find(conn);
      if (!target) {
        result = std::unexpected(error(missing.empty() ? label + " is not running"
                                                       : "Failed to activate " + label + ": " + missing));
        return;
      }
      // Already active: its active window stays, though another of its windows may come
      // first in the list (a reactivation must not move to another window). It is asked
      // for again all the same: the active window can lie below others (a window manager
      // focuses before it raises, or gave it the focus without raising it), and the
      // request raises it.
      if (active_window(conn) == target->first) {
        ask(target->first);
        result = FocusOutcome{target->second};
        return;
      }
      const std::uint32_t root_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(conn.xcb(), conn.root(), XCB_CW_EVENT_MASK, &root_mask);
      ask(target->first);
      const auto deadline = std::chrono::steady_clock::now() + core_->options.activation_bound;
      const xcb_atom_t active = conn.atom("_NET_ACTIVE_WINDOW");
      while (active_window(conn) != target->first) {
        auto changed = conn.wait_event(
            [&](const xcb_generic_event_t& e) {
              if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
              const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
              return p.window == conn.root() && p.atom == active;
            },
            deadline);
        if (!changed) {
          result = std::unexpected(error("Failed to activate " + label + ": the window manager did not activate " +
                                         target->second + " within " +
                                         std::to_string(core_->options.activation_bound.count()) + " ms"));
          return;
        }
      }
      result = FocusOutcome{target->second};
    };
    (void)core_->conn->run(job);
    return result;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<DesktopFocus> make_focus(std::shared_ptr<Core> core) {
  return std::make_shared<X11Focus>(std::move(core));
}

}  // namespace platform::x11::detail
