#include "accessibility_bus_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/process/command.h"

namespace platform::atspi::testing {
namespace {

constexpr std::string_view kLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr std::string_view kPython = "/usr/bin/python3";

std::string fresh_dir(std::string_view what) {
  static int count = 0;
  auto dir = std::filesystem::temp_directory_path() /
             (std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir.string();
}

// A session bus daemon on a socket in `dir`, up once it printed its address.
base::Result<base::process::Child> start_daemon(const std::string& dir, std::string& address) {
  address = "unix:path=" + dir + "/session-bus";
  auto daemon = base::process::Child::start(
      {.program = "dbus-daemon", .args = {"--session", "--nofork", "--print-address", "--address=" + address}});
  if (!daemon) return std::unexpected(daemon.error());
  auto listening = daemon->read_line(20s);
  if (!listening || !*listening) return base::fail("the session bus did not start listening");
  return std::move(*daemon);
}

// The address "org.a11y.Bus" hands out on the session bus; empty until it answers.
std::string a11y_address(const std::string& session) {
  sd_bus* bus = nullptr;
  std::string out;
  if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, session.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &error, &reply, "") >=
        0) {
      const char* value = nullptr;
      if (sd_bus_message_read(reply, "s", &value) > 0) out = value;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  sd_bus_flush_close_unref(bus);
  return out;
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace

bool skip_without_accessibility() {
  const char* ci = std::getenv("CI");
  return !(ci && std::string_view(ci) == "true");
}

base::Result<std::unique_ptr<AccessibilityBus>> AccessibilityBus::start() { return start_on({}); }

base::Result<std::unique_ptr<AccessibilityBus>> AccessibilityBus::start_on(const std::string& session_address) {
  if (!std::filesystem::exists(kLauncher)) return base::fail("at-spi2-core is not installed (no " + std::string(kLauncher) + ")");
  std::unique_ptr<AccessibilityBus> self(new AccessibilityBus());
  self->dir_ = fresh_dir("a11y");
  if (session_address.empty()) {
    auto daemon = start_daemon(self->dir_, self->session_address_);
    if (!daemon) return std::unexpected(daemon.error());
    self->daemon_ = std::move(*daemon);
  } else {
    self->session_address_ = session_address;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", self->session_address_.c_str(), 1);
  // The launcher puts the accessibility bus's socket below XDG_RUNTIME_DIR.
  auto env = base::process::Environment::inherit();
  env.set("XDG_RUNTIME_DIR", self->dir_);
  auto launcher = base::process::Child::start(
      {.program = std::string(kLauncher), .args = {"--launch-immediately"}, .working_dir = {}, .env = env, .input = {}});
  if (!launcher) return std::unexpected(launcher.error());
  self->launcher_ = std::move(*launcher);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((self->a11y_address_ = a11y_address(self->session_address_)).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return base::fail("the accessibility bus launcher did not answer within 20 s");
    std::this_thread::sleep_for(50ms);  // polling a peer that has no readiness signal
  }
  return self;
}

AccessibilityBus::~AccessibilityBus() {
  launcher_.reset();
  daemon_.reset();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::Result<std::unique_ptr<WedgedAccessibilityBus>> WedgedAccessibilityBus::start() {
  std::unique_ptr<WedgedAccessibilityBus> self(new WedgedAccessibilityBus());
  self->dir_ = fresh_dir("a11y-wedged");
  const std::string socket_path = self->dir_ + "/silent";
  self->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (self->listener_ < 0 || ::bind(self->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(self->listener_, 64) != 0) {
    return base::fail("listen on " + socket_path + ": " + std::strerror(errno));
  }
  std::string session;
  auto daemon = start_daemon(self->dir_, session);
  if (!daemon) return std::unexpected(daemon.error());
  self->daemon_ = std::move(*daemon);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
  auto service = base::process::Child::start(
      {.program = std::string(kPython), .args = {MURMEX_SCRIPTED_A11Y_BUS, "unix:path=" + socket_path}});
  if (!service) return std::unexpected(service.error());
  self->service_ = std::move(*service);
  auto ready = self->service_->read_line(20s);
  if (!ready || !*ready || **ready != "ready") return base::fail("the scripted org.a11y.Bus did not start");
  return self;
}

WedgedAccessibilityBus::~WedgedAccessibilityBus() {
  service_.reset();
  daemon_.reset();
  if (listener_ >= 0) ::close(listener_);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::Result<std::unique_ptr<GtkWindow>> GtkWindow::start(const std::map<std::string, std::string>& env_vars,
                                                          const std::string& program_name, const std::string& title) {
  auto env = base::process::Environment::inherit();
  env.remove("NO_AT_BRIDGE");
  for (const auto& [k, v] : env_vars) env.set(k, v);
  auto child = base::process::Child::start({.program = std::string(kPython),
                                            .args = {MURMEX_GTK_WINDOW, program_name, title},
                                            .working_dir = {},
                                            .env = env,
                                            .input = {}},
                                           {.stderr_mode = base::process::ChildStderr::kCapture});
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<GtkWindow> self(new GtkWindow());
  self->child_ = std::move(*child);
  auto ready = self->expect("ready ", 30s);
  if (!ready) return base::fail(ready.error() + " (" + self->child_->stderr_data() + ")");
  const auto space = ready->find(' ');
  self->pid_ = std::atoi(ready->substr(0, space).c_str());
  self->terminal_ = space != std::string::npos && ready->substr(space + 1) == "terminal";
  return self;
}

base::Result<std::string> GtkWindow::expect(std::string_view prefix, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return base::fail("the GTK window did not say \"" + std::string(prefix) + "\"");
    auto line = child_->read_line(left);
    if (!line) continue;
    if (!*line) return base::fail("the GTK window ended before saying \"" + std::string(prefix) + "\"");
    if ((*line)->starts_with(prefix)) return (*line)->substr(prefix.size());
  }
}

base::Status GtkWindow::focus(std::string_view widget) {
  if (auto sent = child_->write_stdin("focus " + std::string(widget) + "\n", 5s); !sent) return sent;
  auto done = expect("focused " + std::string(widget));
  if (!done) return std::unexpected(done.error());
  return {};
}

base::Result<std::string> GtkWindow::text(std::string_view widget) {
  if (auto sent = child_->write_stdin("text " + std::string(widget) + "\n", 5s); !sent) return std::unexpected(sent.error());
  auto hex = expect("text ");
  if (!hex) return hex;
  return unhex(*hex);
}

base::Result<std::string> GtkWindow::entry_activated(std::chrono::milliseconds bound) {
  auto hex = expect("activated ", bound);
  if (!hex) return hex;
  return unhex(*hex);
}

base::Status GtkWindow::select(std::string_view widget, int start, int end) {
  const std::string line =
      "select " + std::string(widget) + " " + std::to_string(start) + " " + std::to_string(end) + "\n";
  if (auto sent = child_->write_stdin(line, 5s); !sent) return sent;
  auto done = expect("selected " + std::string(widget));
  if (!done) return std::unexpected(done.error());
  return {};
}

base::Status GtkWindow::own_primary(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  if (auto sent = child_->write_stdin("primary " + hex + "\n", 5s); !sent) return sent;
  auto done = expect("primary");
  if (!done) return std::unexpected(done.error());
  return {};
}

base::Status GtkWindow::present() {
  if (auto sent = child_->write_stdin("present\n", 5s); !sent) return sent;
  auto done = expect("presented");
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace platform::atspi::testing
