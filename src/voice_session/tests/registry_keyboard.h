// Keyboard device management over the real subscription registry and the QV71640
// emulators: the HID keyboard behind the fake HID host and its microphone behind the
// fake Bluetooth LE central, on a clock of their own. A pacer thread moves that clock a
// millisecond at a time whenever two threads wait on it (the stream's worker and a
// reader, a capture start or a stop), so the microphone talks only while somebody
// listens and every keyboard deadline counts clock time, not the machine's speed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app_lib/app_settings.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "murmex_keyboard/qv71640/audio/central.h"
#include "murmex_keyboard/qv71640/audio/lease_ledger.h"
#include "murmex_keyboard/qv71640/audio/subscription_registry.h"
#include "murmex_keyboard/testing/qv71640_emulator.h"
#include "murmex_keyboard/testing/qv71640_microphone_emulator.h"
#include "platform/fake/bluetooth_le.h"
#include "platform/fake/hid.h"

namespace app_lib::voice_input::test {

class RegistryKeyboard final : public keyboard_audio::KeyboardDeviceManagement {
 public:
  using Target = murmex_keyboard::qv71640::audio::KeyboardAudioTarget;

  // `speech` is what the microphone hears from each start on.
  RegistryKeyboard(base::rt::Runtime& runtime, std::weak_ptr<app_settings::AudioInputRoutingState> routing,
                   const std::vector<float>& speech)
      : runtime_(&runtime), routing_(std::move(routing)) {
    keyboard_.attach(host_);
    std::vector<std::int16_t> pcm(speech.size());
    std::transform(speech.begin(), speech.end(), pcm.begin(), [](float s) {
      return static_cast<std::int16_t>(std::clamp(s, -1.0F, 1.0F) * 32767.0F);
    });
    microphone_.set_speech(std::move(pcm));
  }
  ~RegistryKeyboard() override {
    stop_pacing();
    // The prepared subscription closes on the driver (its teardown waits on the clock).
    (void)driver_.run([&] { return runtime_->block_on(registry_.sync_target(std::nullopt)); }, 2);
  }
  RegistryKeyboard(const RegistryKeyboard&) = delete;
  RegistryKeyboard& operator=(const RegistryKeyboard&) = delete;

  // The identity a keyboard preference names, the peripheral in upper case as a stored
  // choice may carry it.
  [[nodiscard]] keyboard_audio::KeyboardAudioIdentity identity() const {
    std::string upper(microphone_.peripheral_id());
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {"kb-1", upper, "FFF0"};
  }

  // Prepares the subscription as discovery would, then starts the pacer.
  [[nodiscard]] base::Status prepare() {
    auto synced = driver_.run([&] { return runtime_->block_on(registry_.sync_target(target())); }, 2);
    if (synced) start_pacing();
    return synced;
  }

  // Microphone commands the keyboard received (0x45 start, 0x46 stop, 0x47 probe).
  [[nodiscard]] std::vector<std::uint8_t> microphone_commands() const {
    std::vector<std::uint8_t> out;
    for (auto c : keyboard_.commands()) {
      if (c >= 0x45 && c <= 0x47) out.push_back(c);
    }
    return out;
  }
  [[nodiscard]] bool has_active_input() { return runtime_->block_on(registry_.has_active_input()); }

  boost::asio::awaitable<keyboard_audio::StartedCapture> start_prepared_input(
      keyboard_audio::KeyboardAudioIdentity identity, keyboard_audio::StartCancelFlag cancel) override {
    co_return co_await registry_.start_prepared(std::move(identity), std::move(cancel));
  }
  boost::asio::awaitable<bool> keyboard_audio_subscription_ready(
      keyboard_audio::KeyboardAudioIdentity identity) override {
    co_return co_await registry_.is_ready(std::move(identity));
  }
  boost::asio::awaitable<base::Result<bool>> release_unhealthy_input(
      keyboard_audio::KeyboardAudioIdentity identity) override {
    co_return co_await registry_.release_unhealthy(std::move(identity));
  }
  // Discovery finds the one keyboard again and synchronises the registry with it.
  boost::asio::awaitable<base::Status> resynchronize_keyboard_audio_routing_for_voice() override {
    co_return co_await registry_.sync_target(target());
  }
  boost::asio::awaitable<base::Status> initialize_keyboard_audio_routing_for_voice() override {
    auto synced = co_await registry_.sync_target(target());
    if (synced) {
      if (auto state = routing_.lock()) {
        std::lock_guard lock(state->mu);
        state->initialized = true;
      }
    }
    co_return synced;
  }

 private:
  [[nodiscard]] Target target() const {
    return {"kb-1", std::string(murmex_keyboard::testing::Qv71640Emulator::kDefaultPath),
            microphone_.peripheral_id(), "fff0"};
  }
  void start_pacing() {
    if (pacer_.joinable()) return;
    pacer_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) {
        driver_.advance_until([this] { return stop_.load(std::memory_order_acquire); }, std::chrono::hours(1), 2);
      }
    });
  }
  void stop_pacing() {
    stop_.store(true, std::memory_order_release);
    if (pacer_.joinable()) pacer_.join();
  }

  base::rt::Runtime* runtime_;
  std::weak_ptr<app_settings::AudioInputRoutingState> routing_;
  base::rt::ManualClock clock_;
  platform::fake::FakeHidHost host_;
  murmex_keyboard::testing::Qv71640Emulator keyboard_{clock_};
  platform::fake::FakeBluetoothLeCentral central_{"MurmexQv71640CentralManager"};
  murmex_keyboard::testing::Qv71640MicrophoneEmulator microphone_{central_, keyboard_, clock_};
  std::shared_ptr<murmex_keyboard::qv71640::audio::SharedCentralManager> central_manager_ =
      murmex_keyboard::qv71640::audio::SharedCentralManager::create(
          std::shared_ptr<platform::ble::BluetoothLeCentral>(&central_, [](auto*) {}), clock_);
  murmex_keyboard::qv71640::audio::LeaseLedger ledger_{clock_};
  murmex_keyboard::testing::MicrophoneClockDriver driver_{clock_, central_, microphone_};
  murmex_keyboard::qv71640::audio::Qv71640SubscriptionRegistry registry_{
      *runtime_, {&host_, central_manager_, &clock_, &ledger_}};
  std::atomic<bool> stop_{false};
  std::thread pacer_;
};

}  // namespace app_lib::voice_input::test
