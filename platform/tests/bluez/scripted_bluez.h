// A private system bus (dbus-daemon) with a scripted BlueZ on it (scripted_bluez.py), for
// tests: DBUS_SYSTEM_BUS_ADDRESS points at it while it runs, so every D-Bus client of the
// process meets this BlueZ. The script's objects are made and moved with the calls below.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::bluez_testing {

class ScriptedBluez {
 public:
  struct Options {
    bool run_bluez = true;
    // The bus refuses this process's GetManagedObjects to org.bluez (access denied).
    bool deny_object_manager = false;
  };

  ScriptedBluez();
  ~ScriptedBluez();
  ScriptedBluez(const ScriptedBluez&) = delete;
  ScriptedBluez& operator=(const ScriptedBluez&) = delete;

  // Starts the bus (and BlueZ); false with skip_reason() when dbus-daemon or python3-dbus
  // is missing, or with error() when a peer did not come up.
  bool start(Options options);
  bool start() { return start(Options{}); }
  [[nodiscard]] std::string skip_reason() const;
  [[nodiscard]] const std::string& error() const;
  [[nodiscard]] const std::string& address() const;

  // BlueZ goes away (its process is killed) and comes back empty.
  void stop_bluez();
  bool start_bluez();

  void add_adapter(bool powered);
  // Object paths of what was added.
  std::string add_device(std::string_view address, std::string_view alias, bool connected);
  std::string add_service(const std::string& device, std::string_view uuid);
  std::string add_characteristic(const std::string& service, std::string_view uuid,
                                 const std::vector<std::string>& flags);
  // A device nearby advertising `name` and `uuids`, found by the adapter's next discovery.
  void add_advertiser(std::string_view address, std::string_view name, const std::vector<std::string>& uuids);
  // Powering off takes every connected device down first; powering on brings the paired
  // ones back.
  void set_powered(bool powered);
  // A call of the script with one text argument (TakeAway, BringBack, SetPowerState,
  // RemoveAdapter with none).
  void script(std::string_view member, std::optional<std::string> argument = std::nullopt);
  // The keyboard switches a characteristic's notifications by itself.
  void set_notifying(const std::string& characteristic, bool notifying);
  // Whether the value went out (the characteristic notifies).
  bool notify(const std::string& characteristic, const std::vector<std::uint8_t>& value);
  // Notifies `packets` at `rate` per second while the characteristic notifies.
  void stream(const std::string& characteristic, const std::vector<std::vector<std::uint8_t>>& packets, double rate);
  // Notifies `size`-byte packets at `rate` for `seconds`, each starting with the
  // CLOCK_MONOTONIC microsecond it was sent at (8 bytes, little-endian).
  void stream_stamped(const std::string& characteristic, std::uint32_t size, double rate, double seconds);
  void stop_stream();
  // How many packets the last `stream` notified, and when the last of them went out.
  struct StreamProgress {
    std::uint32_t sent = 0;
    std::chrono::steady_clock::time_point last{};
  };
  StreamProgress stream_progress();
  // "Connect A4:...", "StartNotify 0000fff1-...", "StopNotify ...", in order.
  std::vector<std::string> calls();

  struct Peers;

 private:
  std::unique_ptr<Peers> peers_;
};

}  // namespace platform::bluez_testing
