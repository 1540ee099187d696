// The QV71640's microphone behind the fake Bluetooth LE central, for tests: a peripheral
// already connected to the system, offering FFF0 with FFF1 (Notify). Linked to the HID
// emulator: while the keyboard's microphone runs (0x45 until 0x46) and FFF1 notifies, it
// sends 123-byte IMA ADPCM packets of what it hears at 15625 / 240 packets per second
// of clock time, then silence; each 0x45 starts the speech and its timing anew. A driver runs a blocking call and moves the manual clock
// whenever every thread it drives has settled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/clock.h"
#include "murmex_keyboard/testing/qv71640_adpcm_encoder.h"
#include "murmex_keyboard/testing/qv71640_emulator.h"
#include "platform/fake/bluetooth_le.h"

namespace murmex_keyboard::testing {

class Qv71640MicrophoneEmulator {
 public:
  static constexpr std::string_view kPeripheralId = "5E1F6A2C-9B7D-4C3E-8F10-2A4B6C8D0E12";
  static constexpr double kNominalRate = 15625.0 / 240.0;

  struct Options {
    bool offer_fff0 = true;
    bool notify_property = true;
    std::string peripheral_id = std::string(kPeripheralId);
  };

  Qv71640MicrophoneEmulator(platform::fake::FakeBluetoothLeCentral& central, Qv71640Emulator& hid,
                            base::rt::ManualClock& clock, Options options);
  Qv71640MicrophoneEmulator(platform::fake::FakeBluetoothLeCentral& central, Qv71640Emulator& hid,
                            base::rt::ManualClock& clock)
      : Qv71640MicrophoneEmulator(central, hid, clock, Options{}) {}

  [[nodiscard]] const std::string& peripheral_id() const noexcept { return options_.peripheral_id; }

  // What the microphone hears from each start on (15625 Hz); silence after it.
  void set_speech(std::vector<std::int16_t> samples);
  // The speech is heard from `at` (the clock's) on, whether the microphone runs or not: a
  // stream that starts later begins at the packet heard then, as a live microphone
  // does. None (the default): each 0x45 starts the speech anew.
  void hear_from(std::optional<base::rt::Clock::TimePoint> at);
  void set_packet_rate(double packets_per_second);
  // Every packet cut (or padded) to this many bytes.
  void set_packet_size(std::size_t bytes);
  // After 0x45 the keyboard sends nothing.
  void go_silent(bool silent);

  // Sends every packet due by now. Called by the driver before it moves the clock.
  void pump();
  [[nodiscard]] std::size_t packets_sent() const;
  [[nodiscard]] std::size_t speech_packets() const;

 private:
  platform::fake::FakeBluetoothLeCentral& central_;
  Qv71640Emulator& hid_;
  base::rt::ManualClock& clock_;
  Options options_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> speech_packets_;
  std::vector<std::uint8_t> silence_packet_;
  double rate_ = kNominalRate;
  std::size_t packet_size_ = 123;
  bool silent_ = false;
  std::optional<base::rt::Clock::TimePoint> heard_from_;
  bool streaming_ = false;
  std::uint64_t stream_start_ = 0;  // the keyboard's 0x45 the running stream belongs to
  base::rt::Clock::TimePoint started_at_{};
  std::size_t index_ = 0;
  std::size_t sent_ = 0;
};

// Runs one blocking call on a thread of its own and moves the clock 1 ms at a time,
// only when `threads` waiters are parked on it, the callback queue is idle and the
// microphone has sent what was due.
class MicrophoneClockDriver {
 public:
  MicrophoneClockDriver(base::rt::ManualClock& clock, platform::fake::FakeBluetoothLeCentral& central,
                        Qv71640MicrophoneEmulator& microphone)
      : clock_(clock), central_(central), microphone_(&microphone) {}
  void set_microphone(Qv71640MicrophoneEmulator& microphone) noexcept { microphone_ = &microphone; }
  // Runs on the driving thread before every move of the clock (a test's scripted act).
  void before_advance(std::function<void()> act) { act_ = std::move(act); }

  template <class F>
  auto run(F call, std::size_t threads) {
    using Result = decltype(call());
    std::optional<Result> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result.emplace(call());
      done.store(true);
    });
    while (!done.load()) step(threads);
    worker.join();
    return std::move(*result);
  }

  // Moves the clock by `d` (1 ms steps) with `threads` parked waiters, e.g. while only the
  // stream's worker runs.
  void advance(base::rt::Clock::Duration d, std::size_t threads);
  // As advance, until `done` holds (checked between steps) or `limit` passed: whether it held.
  bool advance_until(const std::function<bool()>& done, base::rt::Clock::Duration limit, std::size_t threads);

 private:
  void step(std::size_t threads);
  base::rt::ManualClock& clock_;
  platform::fake::FakeBluetoothLeCentral& central_;
  Qv71640MicrophoneEmulator* microphone_;
  std::function<void()> act_;
};

}  // namespace murmex_keyboard::testing
