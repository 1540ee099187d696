// The keyboard microphone on the test bench: the HID emulator and the Bluetooth LE
// microphone emulator behind the fake hosts, a manual clock moved by the driver, the
// lease ledger, the services a PCM source uses, and the log capture at debug.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/log.h"
#include "base/log/testing/capture_sink.h"
#include "murmex_keyboard/qv71640/audio/central.h"
#include "murmex_keyboard/qv71640/audio/lease_ledger.h"
#include "murmex_keyboard/qv71640/audio/pcm_source.h"
#include "murmex_keyboard/testing/qv71640_emulator.h"
#include "murmex_keyboard/testing/qv71640_microphone_emulator.h"
#include "platform/fake/bluetooth_le.h"
#include "platform/fake/hid.h"

namespace murmex_keyboard::testing {

class MicrophoneFixture : public ::testing::Test {
 public:
  using Subscription = std::shared_ptr<qv71640::audio::Qv71640HostControlledPcmSubscription>;
  using Prepared = std::expected<Subscription, qv71640::audio::Qv71640Error>;

  void SetUp() override {
    previous_level_ = base::log::level();
    base::log::set_level(base::log::Level::debug);
    keyboard.attach(host);
  }
  void TearDown() override {
    while (!held_.empty()) close(held_.back());
    base::log::set_level(previous_level_);
    EXPECT_THAT(keyboard.violations(), ::testing::IsEmpty());
  }

  // A keyboard whose microphone peripheral differs (a new identifier on the same central).
  void use_microphone(Qv71640MicrophoneEmulator::Options o) {
    microphone = std::make_unique<Qv71640MicrophoneEmulator>(central, keyboard, clock, std::move(o));
    driver.set_microphone(*microphone);
  }

  [[nodiscard]] qv71640::audio::Qv71640AudioServices services() {
    return {&host, central_manager, &clock, &ledger};
  }
  [[nodiscard]] qv71640::audio::Qv71640HostControlledPcmInputOptions options() const {
    return {std::string(Qv71640Emulator::kDefaultPath),
            {microphone->peripheral_id(), "fff0", std::chrono::milliseconds(20), 16000}};
  }
  // Prepares on the driver (the caller and the worker on the clock).
  [[nodiscard]] Prepared prepare() {
    auto s = driver.run(
        [&] { return qv71640::audio::prepare_host_controlled_pcm_subscription(services(), options()); }, 2);
    if (s) held_.push_back(*s);  // closed on the driver at the latest by TearDown
    return s;
  }
  // Drops `subscription` (the source closes when it was the last handle): the closing
  // thread waits for the worker on the clock.
  void close(Subscription& subscription) {
    Subscription last = std::move(subscription);
    std::erase(held_, last);
    driver.run([&] {
      last.reset();
      return 0;
    }, 2);
  }

  // The handles TearDown closes; a test closing one itself takes it out first.
  std::vector<Subscription>& held_subscriptions() { return held_; }

  [[nodiscard]] bool logged(base::log::Level level, std::string_view text) const {
    for (const auto& line : logs.lines()) {
      if (line.level == level && line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  [[nodiscard]] std::size_t count_logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // HID commands the keyboard received since the last clear, e.g. {0x45, 0x46}.
  [[nodiscard]] std::vector<std::uint8_t> microphone_commands() const {
    std::vector<std::uint8_t> out;
    for (auto c : keyboard.commands()) {
      if (c >= 0x45 && c <= 0x47) out.push_back(c);
    }
    return out;
  }

  base::rt::ManualClock clock;
  platform::fake::FakeHidHost host;
  Qv71640Emulator keyboard{clock};
  platform::fake::FakeBluetoothLeCentral central{"MurmexQv71640CentralManager"};
  std::unique_ptr<Qv71640MicrophoneEmulator> microphone =
      std::make_unique<Qv71640MicrophoneEmulator>(central, keyboard, clock);
  std::shared_ptr<qv71640::audio::SharedCentralManager> central_manager =
      qv71640::audio::SharedCentralManager::create(
          std::shared_ptr<platform::ble::BluetoothLeCentral>(&central, [](auto*) {}), clock);
  qv71640::audio::LeaseLedger ledger{clock};
  MicrophoneClockDriver driver{clock, central, *microphone};
  base::log::testing::CaptureSink logs;

 private:
  std::vector<Subscription> held_;
  base::log::Level previous_level_ = base::log::Level::info;
};

}  // namespace murmex_keyboard::testing
