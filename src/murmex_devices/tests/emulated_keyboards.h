// The keyboards of the device management tests: a QV71640 over Bluetooth (28E9:3000,
// its physical id the peripheral UUID of its microphone behind the fake Bluetooth LE
// central), a QV71640 over USB (28E9:3297), a ZMK keyboard and an Android-TV remote on
// the fake HID host. The keyboards and their microphone run on a clock of their own
// (scans and name look-ups in real time). A pacer thread moves that clock a
// millisecond at a time whenever two threads wait on it (the microphone stream's worker
// and a reader, a preparation or a stop), so every keyboard deadline counts clock time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "murmex_keyboard/driver/keyboard_driver.h"
#include "murmex_keyboard/qv71640/audio/central.h"
#include "murmex_keyboard/qv71640/audio/lease_ledger.h"
#include "murmex_keyboard/qv71640/audio/subscription_registry.h"
#include "murmex_keyboard/testing/qv71640_emulator.h"
#include "murmex_keyboard/testing/qv71640_microphone_emulator.h"
#include "platform/fake/bluetooth_le.h"
#include "platform/fake/hid.h"

namespace app_lib::murmex_devices::test {

class EmulatedKeyboards {
 public:
  static constexpr const char* kBluetoothPath = "DevSrvsID:42";
  static constexpr const char* kUsbPath = "/dev/hidraw-qv71640";
  static constexpr const char* kBluetoothDeviceId =
      "28e9:3000:bluetooth:physical:5e1f6a2c-9b7d-4c3e-8f10-2a4b6c8d0e12";
  static constexpr const char* kUsbDeviceId = "28e9:3297:usb:singleton";
  static constexpr const char* kRemoteDeviceId = "2717:32b8:bluetooth:physical:3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  static constexpr const char* kZmkDeviceId = "1d50:615e:usb:serial:ABC123";

  EmulatedKeyboards() {
    hid_registry.set_entry(42, microphone.peripheral_id());
    hid_registry.set_entry(77, "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    centrals.add_peripheral({microphone.peripheral_id(), {}, true, std::string("Veltrane Keys")});
  }
  ~EmulatedKeyboards() {
    stop_pacing();
    close_prepared();
  }
  EmulatedKeyboards(const EmulatedKeyboards&) = delete;
  EmulatedKeyboards& operator=(const EmulatedKeyboards&) = delete;

  // ---- devices on the HID host ----
  // At another registry entry the keyboard has no physical identity.
  void plug_bluetooth_qv71640(const char* path = kBluetoothPath) {
    bluetooth.attach(host, path, platform::HidBusType::Bluetooth);
  }
  void unplug_bluetooth_qv71640(const char* path = kBluetoothPath) { host.remove_device(path); }
  void plug_usb_qv71640() { usb.attach(host, kUsbPath, platform::HidBusType::Usb); }
  void plug_zmk(std::string path = "/dev/hidraw3", platform::HidBusType bus = platform::HidBusType::Usb) {
    platform::HidDeviceInfo d;
    d.path = std::move(path);
    d.vendor_id = 0x1D50;
    d.product_id = 0x615E;
    d.serial_number = "ABC123";
    d.manufacturer = "ZMK Project";
    d.product = "Corne";
    d.usage_page = 0x0001;
    d.usage = 0x0006;
    d.bus_type = bus;
    host.add_device(d, nullptr);
  }
  void plug_remote() {
    platform::HidDeviceInfo d;
    d.path = "DevSrvsID:77";
    d.vendor_id = 0x2717;
    d.product_id = 0x32B8;
    d.product = "Xiaomi Bluetooth Remote";
    d.usage_page = 0x000C;
    d.usage = 0x0001;
    d.bus_type = platform::HidBusType::Bluetooth;
    host.add_device(d, nullptr);
  }

  // The microphone services of the registry, over these emulators.
  [[nodiscard]] murmex_keyboard::qv71640::audio::Qv71640AudioServices audio() {
    return {&host, central_manager, &clock, &ledger};
  }
  // The registry to close at the end (on `runtime`).
  void track(base::rt::Runtime& runtime, std::shared_ptr<murmex_keyboard::qv71640::audio::Qv71640SubscriptionRegistry> r) {
    runtime_ = &runtime;
    registry_ = std::move(r);
  }
  // A prepared subscription closes on the driver while the emulators and the runtime
  // still exist; the pacing goes on afterwards. Once only: the registry is let go.
  void close_prepared() {
    if (runtime_ == nullptr || registry_ == nullptr) return;
    const bool paced = pacer_.joinable();
    stop_pacing();
    (void)driver.run([&] { return runtime_->block_on(registry_->sync_target(std::nullopt)); }, 2);
    registry_.reset();
    runtime_ = nullptr;
    if (paced) start_pacing();
  }

  void start_pacing() {
    if (pacer_.joinable()) return;
    stop_.store(false);
    pacer_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) {
        driver.advance_until([this] { return stop_.load(std::memory_order_acquire); }, std::chrono::hours(1), 2);
      }
    });
  }
  void stop_pacing() {
    stop_.store(true, std::memory_order_release);
    if (pacer_.joinable()) pacer_.join();
  }

  base::rt::ManualClock clock;
  // Scans, name look-ups and driver deadlines run in real time: the name look-up waits for
  // a central's state that another thread reports.
  base::rt::RealClock scan_clock;
  platform::fake::FakeHidHost host;
  platform::fake::FakeHidRegistry hid_registry;
  platform::fake::FakeCentralFactory centrals;
  platform::fake::FakeAdapterManager adapters;
  murmex_keyboard::testing::Qv71640Emulator bluetooth{clock};
  murmex_keyboard::testing::Qv71640Emulator usb{clock};
  platform::fake::FakeBluetoothLeCentral central{"MurmexQv71640CentralManager"};
  murmex_keyboard::testing::Qv71640MicrophoneEmulator microphone{central, bluetooth, clock};
  std::shared_ptr<murmex_keyboard::qv71640::audio::SharedCentralManager> central_manager =
      murmex_keyboard::qv71640::audio::SharedCentralManager::create(
          std::shared_ptr<platform::ble::BluetoothLeCentral>(&central, [](auto*) {}), clock);
  murmex_keyboard::qv71640::audio::LeaseLedger ledger{clock};
  murmex_keyboard::testing::MicrophoneClockDriver driver{clock, central, microphone};
  murmex_keyboard::driver::KeyboardPlatform platform{.hid = &host,
                                                     .hid_registry = &hid_registry,
                                                     .serial = nullptr,
                                                     .centrals = &centrals,
                                                     .adapters = &adapters,
                                                     .clock = &scan_clock};

 private:
  base::rt::Runtime* runtime_ = nullptr;
  std::shared_ptr<murmex_keyboard::qv71640::audio::Qv71640SubscriptionRegistry> registry_;
  std::atomic<bool> stop_{false};
  std::thread pacer_;
};

}  // namespace app_lib::murmex_devices::test
