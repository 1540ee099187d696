// The private bus, the permission store, the scripted backend and the real frontend as
// child processes, driven over the D-Bus layer.
#include "scripted_portal.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base/process/child.h"
#include "base/process/command.h"
#include "base/process/run.h"
#include "dbus/connection.h"

namespace platform::portal_testing {

namespace {
constexpr const char* kPortalPython = "/usr/bin/python3";
constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.murmextest";
constexpr const char* kDesktopName = "murmextest";
}  // namespace

struct ScriptedPortal::Peers {
  std::filesystem::path dir;
  std::string address;
  std::string skip;
  std::string error;
  std::optional<base::process::Child> daemon;
  std::optional<base::process::Child> store;
  std::optional<base::process::Child> backend;
  std::optional<base::process::Child> frontend;
  std::unique_ptr<dbus::Connection> control;
  std::string script_name = kBackendName;  // where the script's control interface is

  base::process::Environment env() const {
    auto e = base::process::Environment::inherit();
    e.set("DBUS_SESSION_BUS_ADDRESS", address)
        .set("HOME", (dir / "home").string())
        .set("XDG_DATA_HOME", (dir / "home/.local/share").string())
        .set("XDG_CONFIG_HOME", (dir / "home/.config").string())
        .set("XDG_RUNTIME_DIR", (dir / "run").string())
        .set("XDG_CURRENT_DESKTOP", kDesktopName)
        .set("XDG_DESKTOP_PORTAL_DIR", (dir / "portals").string())
        .set("SCRIPTED_PORTAL_DIR", (dir / "shots").string());
    return e;
  }

  std::optional<base::process::Child> spawn(std::vector<std::string> args) {
    args.insert(args.begin(), {"--pdeathsig", "KILL"});
    auto child = base::process::Child::start({.program = "/usr/bin/setpriv", .args = std::move(args), .env = env()},
                                             {.stderr_mode = base::process::ChildStderr::kCapture});
    if (!child) {
      error = child.error();
      return std::nullopt;
    }
    return std::move(*child);
  }

  bool has_owner(const char* name) {
    std::promise<bool> answer;
    auto future = answer.get_future();
    control->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                   [name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name); }},
                  [&](const dbus::Reply& reply) {
                    int owned = 0;
                    answer.set_value(reply.ok() && sd_bus_message_read_basic(reply.message, 'b', &owned) > 0 && owned);
                  });
    return future.get();
  }

  bool wait_for_owner(const char* name, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!has_owner(name)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  bool start_frontend() {
    frontend = spawn({kFrontend, "--replace"});
    if (!frontend) return false;
    if (!wait_for_owner("org.freedesktop.portal.Desktop", std::chrono::seconds(20))) {
      error = "the desktop portal frontend did not take its name: " + frontend->stderr_data();
      return false;
    }
    return true;
  }

  // Calls the script's control interface; `read` parses the reply.
  template <class T>
  T call(std::string member, std::function<int(sd_bus_message*)> append, std::function<T(sd_bus_message*)> read) {
    if (!control) return T{};  // the start failed (error says why): the test fails, it does not crash
    std::promise<T> answer;
    auto future = answer.get_future();
    control->call({script_name, "/script", "org.murmex.ScriptedPortal", member, std::move(append)},
                  [&](const dbus::Reply& reply) {
                    if (!reply.ok()) {
                      error = member + ": " + reply.error_name + " " + reply.error_message;
                      answer.set_value(T{});
                      return;
                    }
                    answer.set_value(read(reply.message));
                  });
    return future.get();
  }

  void call_void(std::string member, std::function<int(sd_bus_message*)> append = {}) {
    (void)call<int>(std::move(member), std::move(append), [](sd_bus_message*) { return 0; });
  }
};

ScriptedPortal::ScriptedPortal() : peers_(std::make_unique<Peers>()) {}

ScriptedPortal::~ScriptedPortal() {
  peers_->control.reset();
  peers_->frontend.reset();
  peers_->backend.reset();
  peers_->store.reset();
  peers_->daemon.reset();
  if (!peers_->address.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!peers_->dir.empty()) std::filesystem::remove_all(peers_->dir);
}

const std::string& ScriptedPortal::skip_reason() const { return peers_->skip; }
const std::string& ScriptedPortal::error() const { return peers_->error; }
const std::string& ScriptedPortal::address() const { return peers_->address; }
const std::filesystem::path& ScriptedPortal::directory() const { return peers_->dir; }

std::vector<std::pair<std::string, std::string>> ScriptedPortal::environment() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", peers_->address}};
}

bool ScriptedPortal::start(Options options) {
  Peers& p = *peers_;
  const char* path_env = std::getenv("PATH");
  if (!base::process::find_executable("dbus-daemon", path_env ? path_env : "")) {
    p.skip = "dbus-daemon is not installed";
    return false;
  }
  if (::access(kFrontend, X_OK) != 0 || ::access(kPermissionStore, X_OK) != 0) {
    p.skip = "xdg-desktop-portal is not installed";
    return false;
  }
  auto probe = base::process::run({.program = kPortalPython, .args = {"-c", "import dbus, gi"}}, {});
  if (!probe || !probe->status.success()) {
    p.skip = "python3-dbus or python3-gi is not installed";
    return false;
  }
  char dir_template[] = "/tmp/murmex-portal-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    p.error = "mkdtemp failed";
    return false;
  }
  p.dir = dir_template;
  for (const char* sub : {"home/.local/share", "home/.config", "run", "portals", "shots"}) {
    std::filesystem::create_directories(p.dir / sub);
  }
  ::chmod((p.dir / "run").c_str(), 0700);
  {
    std::ofstream portal(p.dir / "portals" / "murmextest.portal");
    portal << "[portal]\nDBusName=" << kBackendName << "\nInterfaces=";
    if (options.global_shortcuts) portal << "org.freedesktop.impl.portal.GlobalShortcuts;";
    if (options.remote_desktop) portal << "org.freedesktop.impl.portal.RemoteDesktop;";
    // The frontend offers screenshots only with an access dialog to ask.
    if (options.screenshot) portal << "org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.Access;";
    portal << "\nUseIn=" << kDesktopName << "\n";
  }
  const auto socket = p.dir / "bus";
  p.address = "unix:path=" + socket.string();
  {
    std::ofstream config(p.dir / "bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <type>session</type>\n  <listen>"
           << p.address
           << "</listen>\n  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
              "  </policy>\n</busconfig>\n";
  }
  // The daemon prints its address once it listens (its socket file exists from the bind
  // on, and a client connecting before the listen is refused).
  p.daemon = p.spawn({"dbus-daemon", "--nofork", "--nopidfile", "--print-address",
                      "--config-file=" + (p.dir / "bus.conf").string()});
  if (!p.daemon) return false;
  auto listening = p.daemon->read_line(std::chrono::seconds(20));
  if (!listening || !*listening || !(*listening)->starts_with(p.address)) {
    p.error = "the bus did not start listening: " + p.daemon->stderr_data();
    return false;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", p.address.c_str(), 1);
  auto control = dbus::Connection::open_session("portal-script", nullptr);
  if (!control) {
    p.error = control.error();
    return false;
  }
  p.control = std::move(*control);
  if (options.scripted_frontend) {
    p.script_name = "org.freedesktop.portal.Desktop";
    p.backend = p.spawn({kPortalPython, MURMEX_SCRIPTED_PORTAL, p.script_name, "frontend"});
    if (!p.backend) return false;
    auto ready = p.backend->read_line(std::chrono::seconds(20));
    if (!ready || !*ready || **ready != "ready") {
      p.error = "the scripted portal frontend did not start: " + p.backend->stderr_data();
      return false;
    }
    return true;
  }
  p.store = p.spawn({kPermissionStore, "--replace"});
  if (!p.store) return false;
  if (!p.wait_for_owner("org.freedesktop.impl.portal.PermissionStore", std::chrono::seconds(20))) {
    p.error = "the permission store did not take its name: " + p.store->stderr_data();
    return false;
  }
  p.backend = p.spawn({kPortalPython, MURMEX_SCRIPTED_PORTAL, kBackendName});
  if (!p.backend) return false;
  auto line = p.backend->read_line(std::chrono::seconds(20));
  if (!line || !*line || **line != "ready") {
    p.error = "the scripted portal backend did not start: " + p.backend->stderr_data();
    return false;
  }
  return p.start_frontend();
}

bool ScriptedPortal::restart_frontend(bool start_again) {
  Peers& p = *peers_;
  if (p.frontend) {
    (void)p.frontend->kill();
    (void)p.frontend->wait(std::chrono::seconds(5));
    p.frontend.reset();
  }
  return !start_again || p.start_frontend();
}

namespace {
std::function<int(sd_bus_message*)> one_text(std::string_view text) {
  return [t = std::string(text)](sd_bus_message* m) { return sd_bus_message_append(m, "s", t.c_str()); };
}
}  // namespace

void ScriptedPortal::activate(std::string_view shortcut_id) { peers_->call_void("Activate", one_text(shortcut_id)); }

void ScriptedPortal::deactivate(std::string_view shortcut_id) {
  peers_->call_void("Deactivate", one_text(shortcut_id));
}

void ScriptedPortal::choose_trigger(std::string_view shortcut_id, std::string_view trigger) {
  peers_->call_void("ChooseTrigger", [id = std::string(shortcut_id), t = std::string(trigger)](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", id.c_str(), t.c_str());
  });
}

void ScriptedPortal::close_sessions() { peers_->call_void("CloseSessions"); }

void ScriptedPortal::refuse_next(std::string_view member, std::uint32_t code) {
  peers_->call_void("RefuseNext", [m = std::string(member), code](sd_bus_message* msg) {
    return sd_bus_message_append(msg, "su", m.c_str(), code);
  });
}

void ScriptedPortal::answer_held() { peers_->call_void("AnswerHeld"); }

void ScriptedPortal::set_screenshot(std::uint32_t width, std::uint32_t height) {
  peers_->call_void("SetScreenshot",
                    [width, height](sd_bus_message* m) { return sd_bus_message_append(m, "uu", width, height); });
}

void ScriptedPortal::set_proxies(const std::vector<std::string>& proxies) {
  peers_->call_void("SetProxies", [proxies](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& p : proxies) {
      if (r >= 0) r = sd_bus_message_append(m, "s", p.c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
  });
}

void ScriptedPortal::set_clipboard(bool offered, bool allowed) {
  peers_->call_void("SetClipboard", [offered, allowed](sd_bus_message* m) {
    return sd_bus_message_append(m, "bb", static_cast<int>(offered), static_cast<int>(allowed));
  });
}

void ScriptedPortal::set_clipboard_manager(bool reads) {
  peers_->call_void("SetClipboardManager",
                    [reads](sd_bus_message* m) { return sd_bus_message_append(m, "b", static_cast<int>(reads)); });
}

void ScriptedPortal::set_other_selection(const std::vector<std::string>& types, std::string_view text, bool silent) {
  peers_->call_void("SetOtherSelection", [types, t = std::string(text), silent](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& type : types) {
      if (r >= 0) r = sd_bus_message_append(m, "s", type.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r < 0 ? r : sd_bus_message_append(m, "sb", t.c_str(), static_cast<int>(silent));
  });
}

std::vector<std::string> ScriptedPortal::calls() {
  return peers_->call<std::vector<std::string>>("Calls", {}, [](sd_bus_message* m) {
    std::vector<std::string> out;
    (void)dbus::read_strings(m, out);
    return out;
  });
}

}  // namespace platform::portal_testing
