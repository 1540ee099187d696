// The QV71640 keyboard over Bluetooth as Linux shows it, for tests: a scripted BlueZ on a
// private system bus (DBUS_SYSTEM_BUS_ADDRESS) with one adapter and the keyboard, which
// offers FFF0 with FFF1 (Notify), and its HID command interface on the fake HID host on
// the Bluetooth bus with its address as serial number, as the kernel lists it. While the
// keyboard's microphone runs (its 0x45 until its 0x46) FFF1 notifies the given packets in
// real time at the keyboard's packet rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/runtime/clock.h"
#include "murmex_keyboard/testing/qv71640_emulator.h"
#include "platform/fake/hid.h"
#include "scripted_bluez.h"

namespace murmex_keyboard::testing {

class BluezKeyboard {
 public:
  static constexpr std::string_view kAddress = "A4:C1:38:5E:1F:6A";
  // The identifier the central and the physical identity give the keyboard.
  static constexpr std::string_view kPeripheralId = "00000000-0000-0000-0000-a4c1385e1f6a";
  static constexpr std::string_view kHidPath = "/dev/hidraw4";
  static constexpr std::string_view kFff0 = "0000fff0-0000-1000-8000-00805f9b34fb";
  static constexpr std::string_view kFff1 = "0000fff1-0000-1000-8000-00805f9b34fb";

  // `clock` drives the HID emulator.
  explicit BluezKeyboard(base::rt::Clock& clock) : hid(clock) {}
  ~BluezKeyboard() { stop_speaking(); }
  BluezKeyboard(const BluezKeyboard&) = delete;
  BluezKeyboard& operator=(const BluezKeyboard&) = delete;

  // Starts the bus and BlueZ and lists the HID interface on `host`: false with
  // bus.skip_reason() when the tools are missing, or with bus.error().
  bool start(platform::fake::FakeHidHost& host);
  // The adapter and the keyboard, connected while the adapter is powered.
  void add_adapter_and_keyboard(bool powered);
  // From now on each microphone start notifies `packets` (then nothing) until its stop.
  void speak(std::vector<std::vector<std::uint8_t>> packets);
  void stop_speaking();

  platform::bluez_testing::ScriptedBluez bus;
  Qv71640Emulator hid;

 private:
  std::string fff1_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// The microphone fixture's speech (15625 Hz) as the keyboard's packets (240 samples
// each), at most `count` of them; none when the fixture is missing.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> fixture_speech_packets(const std::string& wav_path,
                                                                           std::size_t count);

}  // namespace murmex_keyboard::testing
