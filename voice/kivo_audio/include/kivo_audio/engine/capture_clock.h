// CaptureClock: when the samples of the microphone ring were captured. Its one writer
// (the capture callback) publishes, after each block, how many samples it has put into
// the ring in all and the steady-clock instant at which the last of them ended; any
// sample of the ring's stream is then placed in time by counting back from there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kivo_audio::engine {

class CaptureClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Stamp {
    std::uint64_t samples = 0;  // put into the ring since it was made
    TimePoint until{};          // when the capture of the last of them ended
  };

  explicit CaptureClock(std::uint32_t sample_rate) noexcept : rate_(sample_rate == 0 ? 1 : sample_rate) {}

  // Writer side only; never blocks.
  void publish(std::uint64_t samples, TimePoint until) noexcept {
    const std::uint32_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    samples_.store(samples, std::memory_order_relaxed);
    until_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
    sequence_.store(s + 2, std::memory_order_release);
  }

  // The last stamp published; nothing before the first. Retries while the writer is
  // halfway through one (a few stores).
  [[nodiscard]] std::optional<Stamp> latest() const noexcept {
    for (;;) {
      const std::uint32_t before = sequence_.load(std::memory_order_acquire);
      if (before == 0) return std::nullopt;
      if ((before & 1U) != 0) continue;
      const std::uint64_t samples = samples_.load(std::memory_order_relaxed);
      const auto until = until_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) != before) continue;
      return Stamp{samples, TimePoint(TimePoint::duration(until))};
    }
  }

  // How many samples of the ring's stream had begun before `instant`, by the stamp: all
  // of them when the capture had not yet got past it.
  [[nodiscard]] std::uint64_t begun_before(const Stamp& stamp, TimePoint instant) const noexcept {
    if (stamp.until <= instant) return stamp.samples;
    const std::chrono::duration<double> after = stamp.until - instant;
    // An instant on a sample's start (after * rate a whole number, which the division into
    // seconds may leave a hair below it) counts that sample as begun from it.
    const auto later = static_cast<std::uint64_t>(after.count() * rate_ + 1e-6);
    return later >= stamp.samples ? 0 : stamp.samples - later;
  }

  [[nodiscard]] std::uint32_t sample_rate() const noexcept { return rate_; }

 private:
  std::uint32_t rate_;
  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<std::uint64_t> samples_{0};
  std::atomic<std::chrono::steady_clock::rep> until_{0};
};

}  // namespace kivo_audio::engine
