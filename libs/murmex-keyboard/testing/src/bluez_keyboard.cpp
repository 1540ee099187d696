// The keyboard over the scripted BlueZ: its objects, its HID listing and the pump that
// follows the HID emulator's microphone runtime.
#include "murmex_keyboard/testing/bluez_keyboard.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "murmex_keyboard/testing/qv71640_adpcm_encoder.h"
#include "murmex_keyboard/testing/qv71640_microphone_emulator.h"

namespace murmex_keyboard::testing {

bool BluezKeyboard::start(platform::fake::FakeHidHost& host) {
  if (!bus.start()) return false;
  // The kernel's HID_UNIQ of a Bluetooth HID device: the address in lower case.
  std::string serial(kAddress);
  std::transform(serial.begin(), serial.end(), serial.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  hid.attach(host, std::string(kHidPath), platform::HidBusType::Bluetooth, serial);
  return true;
}

void BluezKeyboard::add_adapter_and_keyboard(bool powered) {
  bus.add_adapter(powered);
  const auto device = bus.add_device(kAddress, "QV71640 Keyboard", powered);
  const auto fff0 = bus.add_service(device, kFff0);
  fff1_ = bus.add_characteristic(fff0, kFff1, {"read", "notify"});
}

void BluezKeyboard::speak(std::vector<std::vector<std::uint8_t>> packets) {
  stop_speaking();
  stop_.store(false);
  pump_ = std::thread([this, packets = std::move(packets)] {
    bool on = false;
    while (!stop_.load()) {
      const bool running = hid.microphone_runtime() == 2;
      if (running && !on) bus.stream(fff1_, packets, Qv71640MicrophoneEmulator::kNominalRate);
      if (!running && on) bus.stop_stream();
      on = running;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling the emulator, not a time rule
    }
  });
}

void BluezKeyboard::stop_speaking() {
  stop_.store(true);
  if (pump_.joinable()) pump_.join();
}

std::vector<std::vector<std::uint8_t>> fixture_speech_packets(const std::string& wav_path, std::size_t count) {
  auto wav = read_wav(wav_path);
  if (!wav) return {};
  auto pcm = wav->pcm16();
  pcm.resize(std::min<std::size_t>(pcm.size(), 240 * count));
  Qv71640AdpcmEncoder encoder;
  return encoder.encode_all(pcm);
}

}  // namespace murmex_keyboard::testing
