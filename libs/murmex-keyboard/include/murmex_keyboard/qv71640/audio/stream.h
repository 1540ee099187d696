// The FFF1 subscription stream, the body of a PCM source's worker thread: attaches to
// the keyboard the system has connected, subscribes to FFF1 and refreshes the route
// once, reports ready, then keeps the subscription alive across disconnections,
// unexpected disables and power changes, and turns notifications into frames while the
// source has a capture armed. It never cancels the system's connection to the keyboard.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/clock.h"
#include "base/runtime/mpsc.h"
#include "murmex_keyboard/qv71640/audio/central.h"
#include "murmex_keyboard/qv71640/audio/decoder.h"
#include "murmex_keyboard/qv71640/audio/error.h"

namespace murmex_keyboard::qv71640::audio {

// What one keyboard PCM source captures.
struct Qv71640PcmInputOptions {
  std::string peripheral_uuid;  // as the system reports it
  std::string service_uuid;     // "fff0" or the full 128-bit form
  base::rt::Clock::Duration poll_timeout{};
  std::uint32_t output_sample_rate = 16000;
};

// The packets seen since the current capture armed. Thread-safe.
class FirstPacketDiagnostics {
 public:
  struct Snapshot {
    std::optional<Qv71640PacketError> last_packet_error;
    std::uint64_t notifications = 0;
    std::uint64_t valid_packets = 0;
    std::uint64_t invalid_packets = 0;
  };
  void reset();
  void observe(const std::expected<std::vector<Qv71640AudioDecoder::Frame>, Qv71640PacketError>& result);
  [[nodiscard]] Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  std::optional<Qv71640PacketError> last_packet_error_;
  std::atomic<std::uint64_t> notifications_{0};
  std::atomic<std::uint64_t> valid_packets_{0};
  std::atomic<std::uint64_t> invalid_packets_{0};
};

using FrameItem = std::expected<std::vector<float>, Qv71640Error>;
using SignalItem = std::expected<void, Qv71640Error>;

// Shared between a PCM source and its worker. Read with acquire ordering at every decision.
struct StreamFlags {
  std::atomic<bool> stop_requested{false};
  // Sets stop_requested and wakes the stream where it waits for the keyboard's next
  // notification, so the stop is seen at once rather than when that wait ends on the
  // stream's clock. Never blocks: a full queue has events that end the wait anyway.
  void request_stop() {
    stop_requested.store(true, std::memory_order_release);
    std::lock_guard lock(wake_mu_);
    if (wake_) (void)wake_->try_send(NativeEvent::wake());
  }
  // The queue request_stop wakes, set by the stream while its passes run.
  void set_wake(std::optional<base::rt::Sender<NativeEvent>> queue) {
    std::lock_guard lock(wake_mu_);
    wake_ = std::move(queue);
  }
  std::atomic<bool> notification_alive{false};
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> capture_generation{0};  // 0: no capture
  FirstPacketDiagnostics diagnostics;

  // The instant capture `generation` ends at, set once by its reader: from then on the
  // stream sends what the keyboard recorded before that instant and then an empty frame
  // (the capture's end), nothing after it. The keyboard records 240 samples a packet at
  // its own rate, so a packet's recording time is its place on the line that the
  // earliest arrivals of the capture draw; a capture whose packets stop coming ends
  // kEndWait after the instant with what it has.
  static constexpr std::chrono::milliseconds kEndWait{100};
  void end_at(std::uint64_t generation, std::chrono::steady_clock::time_point instant) {
    end_instant_.store(instant.time_since_epoch().count(), std::memory_order_relaxed);
    end_generation_.store(generation, std::memory_order_release);
  }
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> end_instant(std::uint64_t generation) const {
    if (generation == 0 || end_generation_.load(std::memory_order_acquire) != generation) return std::nullopt;
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(end_instant_.load(std::memory_order_relaxed)));
  }

  // The error that ended a capture whose frames channel was full when it came: kept
  // for the reader to find once it has read the frames before it.
  void keep_interruption(std::uint64_t generation, Qv71640Error error) {
    std::lock_guard lock(interruption_mu_);
    interruption_.emplace(generation, std::move(error));
  }
  [[nodiscard]] std::optional<Qv71640Error> take_interruption(std::uint64_t generation) {
    std::lock_guard lock(interruption_mu_);
    if (!interruption_ || interruption_->first != generation) return std::nullopt;
    auto error = std::move(interruption_->second);
    interruption_.reset();
    return error;
  }
  void clear_interruption() {
    std::lock_guard lock(interruption_mu_);
    interruption_.reset();
  }

 private:
  std::mutex wake_mu_;
  std::optional<base::rt::Sender<NativeEvent>> wake_;
  std::mutex interruption_mu_;
  std::optional<std::pair<std::uint64_t, Qv71640Error>> interruption_;
  std::atomic<std::uint64_t> end_generation_{0};
  std::atomic<std::chrono::steady_clock::rep> end_instant_{0};
};

// The sending ends the stream fills: frames (capacity 8), ready and first packet (1 each).
struct StreamEnds {
  base::rt::Sender<FrameItem> frames;
  base::rt::Sender<SignalItem> ready;
  base::rt::Sender<SignalItem> first_packet;
};

// Runs the stream on the calling thread until it ends: success after a requested stop,
// or the error that ended it.
[[nodiscard]] std::expected<void, Qv71640Error> stream_connected_pcm(SharedCentralManager& manager,
                                                                     const Qv71640PcmInputOptions& options,
                                                                     const StreamEnds& ends, StreamFlags& flags,
                                                                     bool refresh_notification);

// The decode of one value for the armed capture, or nothing when no capture wants it
// (or it ended or changed while decoding). A new generation gets a fresh decoder.
[[nodiscard]] std::optional<std::expected<std::vector<Qv71640AudioDecoder::Frame>, Qv71640PacketError>>
process_armed_media_packet(Qv71640AudioDecoder& decoder, std::uint64_t& decoder_generation,
                           std::span<const std::uint8_t> value, const std::atomic<bool>& armed,
                           const std::atomic<std::uint64_t>& capture_generation, std::uint32_t output_sample_rate,
                           bool* replaced = nullptr);

// Puts one frame into the frames channel while its capture stays armed, retrying every
// 2 ms while the channel is full: whether it was delivered.
[[nodiscard]] bool send_pcm_frame_while_armed(const base::rt::Sender<FrameItem>& frames, base::rt::Clock& clock,
                                              const StreamFlags& flags, std::uint64_t generation,
                                              std::vector<float> frame);

}  // namespace murmex_keyboard::qv71640::audio
