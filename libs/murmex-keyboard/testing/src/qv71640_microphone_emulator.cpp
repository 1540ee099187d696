// The QV71640 microphone peripheral and the clock driver of the microphone tests.
#include "murmex_keyboard/testing/qv71640_microphone_emulator.h"

#include <cmath>

namespace murmex_keyboard::testing {

namespace ble = platform::ble;
using namespace std::chrono_literals;

Qv71640MicrophoneEmulator::Qv71640MicrophoneEmulator(platform::fake::FakeBluetoothLeCentral& central,
                                                     Qv71640Emulator& hid, base::rt::ManualClock& clock,
                                                     Options options)
    : central_(central), hid_(hid), clock_(clock), options_(std::move(options)) {
  std::vector<ble::GattService> services;
  services.push_back({"1812", std::vector<ble::GattCharacteristic>{{"2A4D", ble::kPropertyNotify, false}}});
  if (options_.offer_fff0) {
    services.push_back(
        {"FFF0", std::vector<ble::GattCharacteristic>{
                     {"FFF2", 0x08, false},
                     {"FFF1", static_cast<std::uint8_t>(options_.notify_property ? ble::kPropertyNotify : 0x02), false}}});
  }
  central_.add_peripheral({options_.peripheral_id, std::move(services), true});
  Qv71640AdpcmEncoder encoder;
  silence_packet_ = encoder.encode_packet(std::vector<std::int16_t>(240, 0));
}

void Qv71640MicrophoneEmulator::set_speech(std::vector<std::int16_t> samples) {
  Qv71640AdpcmEncoder encoder;
  auto packets = encoder.encode_all(samples);
  std::lock_guard lock(mu_);
  speech_packets_ = std::move(packets);
}

void Qv71640MicrophoneEmulator::hear_from(std::optional<base::rt::Clock::TimePoint> at) {
  std::lock_guard lock(mu_);
  heard_from_ = at;
}

void Qv71640MicrophoneEmulator::set_packet_rate(double packets_per_second) {
  std::lock_guard lock(mu_);
  rate_ = packets_per_second;
}

void Qv71640MicrophoneEmulator::set_packet_size(std::size_t bytes) {
  std::lock_guard lock(mu_);
  packet_size_ = bytes;
}

void Qv71640MicrophoneEmulator::go_silent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

std::size_t Qv71640MicrophoneEmulator::packets_sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::size_t Qv71640MicrophoneEmulator::speech_packets() const {
  std::lock_guard lock(mu_);
  return speech_packets_.size();
}

void Qv71640MicrophoneEmulator::pump() {
  const bool running = hid_.microphone_runtime() == 2 && central_.notifying(options_.peripheral_id, "FFF1");
  // A new 0x45 starts a new recording even when no pump saw the previous one stop.
  const std::uint64_t start = hid_.microphone_starts();
  const auto now = clock_.now();
  std::vector<std::vector<std::uint8_t>> due;
  {
    std::lock_guard lock(mu_);
    if (!running) {
      streaming_ = false;
      return;
    }
    if (!streaming_ || start != stream_start_) {
      streaming_ = true;
      stream_start_ = start;
      started_at_ = now;
      index_ = 0;
      if (heard_from_ && *heard_from_ <= now) {
        // What was said before the stream started is not sent.
        started_at_ = *heard_from_;
        index_ = static_cast<std::size_t>(std::chrono::duration<double>(now - *heard_from_).count() * rate_);
      }
    }
    if (silent_) return;
    for (;;) {
      const auto at = started_at_ + std::chrono::duration_cast<base::rt::Clock::Duration>(
                                        std::chrono::duration<double>(static_cast<double>(index_) / rate_));
      if (at > now) break;
      auto packet = index_ < speech_packets_.size() ? speech_packets_[index_] : silence_packet_;
      packet.resize(packet_size_, 0);
      due.push_back(std::move(packet));
      ++index_;
    }
  }
  for (auto& packet : due) {
    if (central_.notify(options_.peripheral_id, "FFF1", std::move(packet))) {
      std::lock_guard lock(mu_);
      ++sent_;
    }
  }
}

void MicrophoneClockDriver::step(std::size_t threads) {
  if (clock_.parked() < threads) {
    std::this_thread::yield();
    return;
  }
  central_.wait_idle();
  if (clock_.parked() < threads) return;
  if (act_) act_();
  microphone_->pump();
  central_.wait_idle();
  if (clock_.parked() < threads) return;
  clock_.advance(1ms);
}

void MicrophoneClockDriver::advance(base::rt::Clock::Duration d, std::size_t threads) {
  const auto until = clock_.now() + d;
  while (clock_.now() < until) step(threads);
}

}  // namespace murmex_keyboard::testing

namespace murmex_keyboard::testing {

bool MicrophoneClockDriver::advance_until(const std::function<bool()>& done, base::rt::Clock::Duration limit,
                                          std::size_t threads) {
  const auto until = clock_.now() + limit;
  while (!done()) {
    if (clock_.now() >= until) return false;
    step(threads);
  }
  return true;
}

}  // namespace murmex_keyboard::testing
