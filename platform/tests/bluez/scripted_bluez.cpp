// The private bus and the scripted BlueZ as child processes, driven over the D-Bus layer.
#include "scripted_bluez.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/process/child.h"
#include "base/process/command.h"
#include "base/process/run.h"
#include "dbus/connection.h"

namespace platform::bluez_testing {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
}  // namespace

struct ScriptedBluez::Peers {
  std::filesystem::path dir;
  std::string address;
  std::string skip;
  std::string error;
  std::optional<base::process::Child> daemon;
  std::optional<base::process::Child> bluez;
  std::unique_ptr<dbus::Connection> control;

  // Calls the script; `read` parses the reply. Failures land in `error`.
  template <class T>
  T call(std::string member, std::function<int(sd_bus_message*)> append, std::function<T(sd_bus_message*)> read) {
    std::promise<T> answer;
    auto future = answer.get_future();
    control->call({"org.bluez", "/script", "org.murmex.ScriptedBluez", member, std::move(append)},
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

  std::string call_path(std::string member, std::function<int(sd_bus_message*)> append) {
    return call<std::string>(std::move(member), std::move(append), [](sd_bus_message* m) {
      const char* path = nullptr;
      return sd_bus_message_read_basic(m, 'o', &path) > 0 ? std::string(path) : std::string();
    });
  }

  void call_void(std::string member, std::function<int(sd_bus_message*)> append) {
    (void)call<int>(std::move(member), std::move(append), [](sd_bus_message*) { return 0; });
  }
};

ScriptedBluez::ScriptedBluez() : peers_(std::make_unique<Peers>()) {}

ScriptedBluez::~ScriptedBluez() {
  peers_->control.reset();
  peers_->bluez.reset();
  peers_->daemon.reset();
  if (!peers_->address.empty()) ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!peers_->dir.empty()) std::filesystem::remove_all(peers_->dir);
}

std::string ScriptedBluez::skip_reason() const { return peers_->skip; }
const std::string& ScriptedBluez::error() const { return peers_->error; }
const std::string& ScriptedBluez::address() const { return peers_->address; }

bool ScriptedBluez::start(Options options) {
  Peers& p = *peers_;
  const char* path_env = std::getenv("PATH");
  if (!base::process::find_executable("dbus-daemon", path_env ? path_env : "")) {
    p.skip = "dbus-daemon is not installed";
    return false;
  }
  auto probe = base::process::run({.program = kPython, .args = {"-c", "import dbus, gi"}}, {});
  if (!probe || !probe->status.success()) {
    p.skip = "python3-dbus or python3-gi is not installed";
    return false;
  }
  char dir_template[] = "/tmp/murmex-bluez-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    p.error = "mkdtemp failed";
    return false;
  }
  p.dir = dir_template;
  const auto socket = p.dir / "bus";
  p.address = "unix:path=" + socket.string();
  {
    std::ofstream config(p.dir / "bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <listen>"
           << p.address
           << "</listen>\n  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n";
    if (options.deny_object_manager) {
      config << "    <deny send_destination=\"org.bluez\" send_interface=\"org.freedesktop.DBus.ObjectManager\"/>\n";
    }
    config << "  </policy>\n</busconfig>\n";
  }
  // Both peers die with this process, even when it crashes. The daemon prints its address
  // once it listens: its socket file exists from the bind on, and a client connecting
  // before the listen is refused.
  auto daemon = base::process::Child::start(
      {.program = "/usr/bin/setpriv",
       .args = {"--pdeathsig", "KILL", "dbus-daemon", "--nofork", "--nopidfile", "--print-address",
                "--config-file=" + (p.dir / "bus.conf").string()},
       .env = base::process::Environment::inherit()});
  if (!daemon) {
    p.error = daemon.error();
    return false;
  }
  p.daemon = std::move(*daemon);
  auto listening = p.daemon->read_line(std::chrono::seconds(20));
  if (!listening || !*listening || !(*listening)->starts_with(p.address)) {
    p.error = "the bus did not start listening";
    return false;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", p.address.c_str(), 1);
  auto control = dbus::Connection::open_system("bluez-script", nullptr);
  if (!control) {
    p.error = control.error();
    return false;
  }
  p.control = std::move(*control);
  return !options.run_bluez || start_bluez();
}

bool ScriptedBluez::start_bluez() {
  Peers& p = *peers_;
  auto bluez = base::process::Child::start(
      {.program = "/usr/bin/setpriv",
       .args = {"--pdeathsig", "KILL", kPython, MURMEX_SCRIPTED_BLUEZ},
       .env = base::process::Environment::inherit().set("DBUS_SYSTEM_BUS_ADDRESS", p.address)},
      {.stderr_mode = base::process::ChildStderr::kInherit});
  if (!bluez) {
    p.error = bluez.error();
    return false;
  }
  p.bluez = std::move(*bluez);
  auto line = p.bluez->read_line(std::chrono::seconds(20));
  if (!line || !*line || **line != "ready") {
    p.error = "the scripted BlueZ did not start";
    return false;
  }
  return true;
}

void ScriptedBluez::stop_bluez() {
  if (peers_->bluez) {
    (void)peers_->bluez->kill();
    (void)peers_->bluez->wait(std::chrono::seconds(5));
  }
}

void ScriptedBluez::add_adapter(bool powered) {
  peers_->call_void("AddAdapter", [powered](sd_bus_message* m) { return sd_bus_message_append(m, "b", powered); });
}

std::string ScriptedBluez::add_device(std::string_view address, std::string_view alias, bool connected) {
  return peers_->call_path("AddDevice", [a = std::string(address), n = std::string(alias), connected](sd_bus_message* m) {
    return sd_bus_message_append(m, "ssb", a.c_str(), n.c_str(), connected);
  });
}

std::string ScriptedBluez::add_service(const std::string& device, std::string_view uuid) {
  return peers_->call_path("AddService", [device, u = std::string(uuid)](sd_bus_message* m) {
    return sd_bus_message_append(m, "os", device.c_str(), u.c_str());
  });
}

namespace {
int append_strings(sd_bus_message* m, const std::vector<std::string>& texts) {
  int r = sd_bus_message_open_container(m, 'a', "s");
  if (r < 0) return r;
  for (const auto& t : texts) {
    if ((r = sd_bus_message_append_basic(m, 's', t.c_str())) < 0) return r;
  }
  return sd_bus_message_close_container(m);
}
}  // namespace

std::string ScriptedBluez::add_characteristic(const std::string& service, std::string_view uuid,
                                              const std::vector<std::string>& flags) {
  return peers_->call_path("AddCharacteristic", [service, u = std::string(uuid), flags](sd_bus_message* m) {
    const int r = sd_bus_message_append(m, "os", service.c_str(), u.c_str());
    return r < 0 ? r : append_strings(m, flags);
  });
}

void ScriptedBluez::add_advertiser(std::string_view address, std::string_view name,
                                   const std::vector<std::string>& uuids) {
  peers_->call_void("AddAdvertiser", [a = std::string(address), n = std::string(name), uuids](sd_bus_message* m) {
    const int r = sd_bus_message_append(m, "ss", a.c_str(), n.c_str());
    return r < 0 ? r : append_strings(m, uuids);
  });
}

void ScriptedBluez::set_powered(bool powered) {
  peers_->call_void("SetPowered", [powered](sd_bus_message* m) { return sd_bus_message_append(m, "b", powered); });
}

void ScriptedBluez::script(std::string_view member, std::optional<std::string> argument) {
  peers_->call_void(std::string(member), [argument](sd_bus_message* m) {
    return argument ? sd_bus_message_append(m, "s", argument->c_str()) : 0;
  });
}

bool ScriptedBluez::notify(const std::string& characteristic, const std::vector<std::uint8_t>& value) {
  return peers_->call<bool>(
      "Notify",
      [characteristic, value](sd_bus_message* m) {
        const int r = sd_bus_message_append(m, "o", characteristic.c_str());
        return r < 0 ? r : sd_bus_message_append_array(m, 'y', value.data(), value.size());
      },
      [](sd_bus_message* m) {
        int sent = 0;
        return sd_bus_message_read_basic(m, 'b', &sent) > 0 && sent != 0;
      });
}

void ScriptedBluez::stream(const std::string& characteristic, const std::vector<std::vector<std::uint8_t>>& packets,
                           double rate) {
  peers_->call_void("Stream", [characteristic, packets, rate](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "o", characteristic.c_str());
    if (r < 0 || (r = sd_bus_message_open_container(m, 'a', "ay")) < 0) return r;
    for (const auto& p : packets) {
      if ((r = sd_bus_message_append_array(m, 'y', p.data(), p.size())) < 0) return r;
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_append(m, "d", rate);
  });
}

void ScriptedBluez::set_notifying(const std::string& characteristic, bool notifying) {
  peers_->call_void("PeripheralSetsNotifying", [characteristic, notifying](sd_bus_message* m) {
    return sd_bus_message_append(m, "os", characteristic.c_str(), notifying ? "true" : "false");
  });
}

void ScriptedBluez::stream_stamped(const std::string& characteristic, std::uint32_t size, double rate,
                                   double seconds) {
  peers_->call_void("StreamStamped", [characteristic, size, rate, seconds](sd_bus_message* m) {
    return sd_bus_message_append(m, "oudd", characteristic.c_str(), size, rate, seconds);
  });
}

void ScriptedBluez::stop_stream() { peers_->call_void("StopStream", nullptr); }

ScriptedBluez::StreamProgress ScriptedBluez::stream_progress() {
  return peers_->call<StreamProgress>("StreamProgress", nullptr, [](sd_bus_message* m) {
    std::uint32_t sent = 0;
    std::int64_t micros = 0;
    if (sd_bus_message_read(m, "ux", &sent, &micros) < 0) return StreamProgress{};
    // GLib's monotonic time is CLOCK_MONOTONIC, as the steady clock is here.
    return StreamProgress{sent, std::chrono::steady_clock::time_point(std::chrono::microseconds(micros))};
  });
}

std::vector<std::string> ScriptedBluez::calls() {
  return peers_->call<std::vector<std::string>>("Calls", nullptr, [](sd_bus_message* m) {
    std::vector<std::string> out;
    (void)dbus::read_strings(m, out);
    return out;
  });
}

}  // namespace platform::bluez_testing
