// Lock-free single-producer single-consumer rings of 32-bit float samples with a fixed
// capacity: the engine's microphone, level, raw input, playback and analysis rings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace kivo_audio::engine {

namespace detail {

// Storage shared by the two ends; one slot is kept free to tell full from empty.
struct SampleRingState {
  explicit SampleRingState(std::size_t capacity)
      : slots(capacity + 1), data(std::make_unique<float[]>(capacity + 1)) {}
  const std::size_t slots;
  std::unique_ptr<float[]> data;
  alignas(64) std::atomic<std::size_t> head{0};  // next slot to read (consumer)
  alignas(64) std::atomic<std::size_t> tail{0};  // next slot to write (producer)
};

inline std::size_t ring_len(const SampleRingState& s) noexcept {
  const std::size_t head = s.head.load(std::memory_order_acquire);
  const std::size_t tail = s.tail.load(std::memory_order_acquire);
  return tail >= head ? tail - head : tail + s.slots - head;
}

}  // namespace detail

// The writing end. Owned by one thread at a time; push never blocks or allocates.
// A push on a full ring fails and the sample is dropped (nothing is overwritten).
class SampleProducer {
 public:
  explicit SampleProducer(std::shared_ptr<detail::SampleRingState> state)
      : state_(std::move(state)) {}

  [[nodiscard]] bool push(float sample) noexcept {
    auto& s = *state_;
    const std::size_t tail = s.tail.load(std::memory_order_relaxed);
    const std::size_t next = tail + 1 == s.slots ? 0 : tail + 1;
    if (next == s.head.load(std::memory_order_acquire)) return false;
    s.data[tail] = sample;
    s.tail.store(next, std::memory_order_release);
    return true;
  }

  // Pushes in order and stops at the first sample that does not fit; returns how many
  // were stored.
  std::size_t push_slice(std::span<const float> samples) noexcept {
    std::size_t n = 0;
    for (float x : samples) {
      if (!push(x)) break;
      ++n;
    }
    return n;
  }

  [[nodiscard]] std::size_t capacity() const noexcept { return state_->slots - 1; }
  [[nodiscard]] std::size_t free_slots() const noexcept {
    return capacity() - detail::ring_len(*state_);
  }

 private:
  std::shared_ptr<detail::SampleRingState> state_;
};

// The reading end. Owned by one thread at a time; pop never blocks or allocates.
class SampleConsumer {
 public:
  explicit SampleConsumer(std::shared_ptr<detail::SampleRingState> state)
      : state_(std::move(state)) {}

  // Nothing when the ring is empty.
  [[nodiscard]] std::optional<float> pop() noexcept {
    auto& s = *state_;
    const std::size_t head = s.head.load(std::memory_order_relaxed);
    if (head == s.tail.load(std::memory_order_acquire)) return std::nullopt;
    const float x = s.data[head];
    s.head.store(head + 1 == s.slots ? 0 : head + 1, std::memory_order_release);
    ++taken_;
    return x;
  }

  // Pops up to out.size() samples into out; returns how many.
  std::size_t pop_slice(std::span<float> out) noexcept {
    std::size_t n = 0;
    while (n < out.size()) {
      auto x = pop();
      if (!x) break;
      out[n++] = *x;
    }
    return n;
  }

  // Samples waiting now (a snapshot).
  [[nodiscard]] std::size_t len() const noexcept { return detail::ring_len(*state_); }
  [[nodiscard]] bool is_empty() const noexcept { return len() == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return state_->slots - 1; }
  // Samples popped through this end since the ring was made: the position in the
  // ring's stream of the next one.
  [[nodiscard]] std::uint64_t taken() const noexcept { return taken_; }

 private:
  std::shared_ptr<detail::SampleRingState> state_;
  std::uint64_t taken_ = 0;
};

// A new empty ring holding up to `capacity` samples; allocates only here.
[[nodiscard]] inline std::pair<SampleProducer, SampleConsumer> make_sample_ring(
    std::size_t capacity) {
  auto state = std::make_shared<detail::SampleRingState>(capacity);
  return {SampleProducer(state), SampleConsumer(state)};
}

}  // namespace kivo_audio::engine
