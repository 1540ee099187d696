// The FFF1 subscription stream: attach, subscribe, refresh, ready, the passes of the
// subscribed stream, the media path and the teardown that keeps the system's connection.
#include "murmex_keyboard/qv71640/audio/stream.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "base/log.h"
#include "base/runtime/blocking.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

namespace ble = platform::ble;
using namespace std::chrono_literals;
using Clock = base::rt::Clock;
using Kind = NativeEvent::Kind;

constexpr base::log::Target kStreamLog{"murmex_keyboard::qv71640::audio::stream"};
constexpr auto kNotifyWait = 8s;
constexpr auto kRefreshBudget = 2s;
constexpr auto kPassWait = 50ms;
constexpr auto kNoAudioNotice = 3s;
constexpr auto kFrameRetry = 2ms;
constexpr auto kSlowWindow = 2s;
// 85 % of the nominal 15625 / 240 packets per second.
constexpr double kNominalPacketRate = 15625.0 / 240.0;
constexpr double kSlowPacketRate = kNominalPacketRate * 0.85;

void saturating_increment(std::uint64_t& v) {
  if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}

long long whole_ms(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
double seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// Waits on the notification queue for NotificationState `wanted` until `deadline`,
// ignoring everything else: nothing, or the failure text.
std::expected<void, std::string> wait_notification_state(EventReceiver& queue, Clock& clock, Clock::TimePoint deadline,
                                                        bool wanted) {
  for (;;) {
    auto event = receive_before(queue, clock, deadline);
    if (!event) return std::unexpected(event.error());
    if (!*event) {
      return std::unexpected(fmt::format("timed out {} the QV71640 FFF1 notification", wanted ? "enabling" : "disabling"));
    }
    const NativeEvent& e = **event;
    if (e.kind == Kind::NotificationState && e.notifying == wanted) return {};
    if (e.kind == Kind::Disconnected || e.kind == Kind::Failed) return std::unexpected(e.text);
  }
}

// One stream's state; lives on the worker thread.
class Stream {
 public:
  Stream(SharedCentralManager& manager, const Qv71640PcmInputOptions& options, const StreamEnds& ends,
         StreamFlags& flags)
      : manager_(manager),
        central_(manager.central()),
        clock_(manager.clock()),
        options_(options),
        ends_(ends),
        flags_(flags),
        id_(options.peripheral_uuid),
        decoder_(Qv71640AudioDecoder::with_output_sample_rate(options.output_sample_rate)) {}

  std::expected<void, Qv71640Error> run(bool refresh) {
    if (auto attached = attach(); !attached) return attached;
    if (auto subscribed = subscribe(); !subscribed) return subscribed;
    if (refresh) {
      if (auto refreshed = refresh_route(); !refreshed) return refreshed;
    }
    kStreamLog.debug("QV71640 PCM: FFF1 subscribed peripheral_uuid={} notification_refresh_state={}", id_,
               refresh ? "refreshed" : "initial");
    flags_.notification_alive.store(true, std::memory_order_release);
    if (!ends_.ready.blocking_send(SignalItem{})) {
      (void)teardown(characteristic_);
      return std::unexpected(Qv71640Error(Qv71640FailureKind::Internal, Qv71640RecoveryAction::ReleaseSubscription,
                                          false, "QV71640 PCM input was cancelled while opening"));
    }
    ready_at_ = clock_.now();
    generation_started_at_ = ready_at_;
    std::expected<void, Qv71640Error> result;
    flags_.set_wake(wake_queue_);  // before the check: a stop from now on is seen or wakes
    if (!flags_.stop_requested.load(std::memory_order_acquire)) result = passes();
    flags_.set_wake(std::nullopt);
    return finish(std::move(result));
  }

 private:
  // ---- attach, subscribe, refresh ----
  std::expected<void, Qv71640Error> attach() {
    kStreamLog.debug("QV71640 PCM: attaching connected peripheral_uuid={} service_uuid={}", id_, options_.service_uuid);
    auto [tx, rx] = base::rt::channel<NativeEvent>(kNotificationQueueCapacity);
    notifications_.emplace(std::move(rx));
    wake_queue_.emplace(tx);
    dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    cadence_ = std::make_shared<Qv71640NotificationCadence>(clock_);
    delegate_ = ConnectedPeripheralDelegate::new_with_sender(NativeEventSender{std::move(tx), dropped_, cadence_});

    state_listener_.emplace(manager_.register_manager_state_listener());
    if (auto on = wait_until_powered_on(manager_, *state_listener_); !on) {
      return std::unexpected(Qv71640Error::device_unavailable(on.error(), Qv71640RecoveryAction::None));
    }
    bool found = false;
    for (const auto& p : central_.retrieve_connected_peripherals({std::string(kAudioServiceUuid)})) {
      if (p == id_) {
        found = true;
        break;
      }
    }
    if (!found) {
      return std::unexpected(Qv71640Error::device_unavailable(
          "selected QV71640 keyboard microphone " + id_ + " is not connected", Qv71640RecoveryAction::ReprepareSameDevice));
    }
    central_.set_peripheral_delegate(id_, delegate_);
    peripheral_listener_.emplace(manager_.register_peripheral_listener(id_));
    central_.connect(id_);
    if (auto connected = wait_until_client_connected(manager_, *peripheral_listener_); !connected) {
      (void)central_.clear_peripheral_delegate_if(id_, delegate_.get());
      return std::unexpected(Qv71640Error::device_unavailable(connected.error(), Qv71640RecoveryAction::None));
    }
    return {};
  }

  std::expected<void, Qv71640Error> subscribe() {
    central_.discover_services(id_, {std::string(kAudioServiceUuid)});
    const auto deadline = clock_.now() + kNotifyWait;
    std::expected<void, std::string> subscribed = wait_notification_state(*notifications_, clock_, deadline, true);
    if (!subscribed) {
      (void)central_.clear_peripheral_delegate_if(id_, delegate_.get());
      return std::unexpected(Qv71640Error::device_unavailable("QV71640 CoreBluetooth discovery: " + subscribed.error(),
                                                              Qv71640RecoveryAction::None));
    }
    auto characteristic = find_audio_characteristic(central_, id_);
    if (!characteristic) {
      (void)central_.clear_peripheral_delegate_if(id_, delegate_.get());
      return std::unexpected(Qv71640Error::device_unavailable(
          "QV71640 FFF1 characteristic disappeared after subscription", Qv71640RecoveryAction::None));
    }
    characteristic_ = std::move(*characteristic);
    return {};
  }

  [[nodiscard]] bool is_notifying() const {
    auto now = find_audio_characteristic(central_, id_);
    return now && now->characteristic.is_notifying;
  }

  std::expected<void, Qv71640Error> refresh_route() {
    const auto started = clock_.now();
    kStreamLog.debug("QV71640 PCM: refreshing initial FFF1 notification route peripheral_uuid={}", id_);
    // The opener hears of the failure before the teardown, whose disable may itself
    // wait for an acknowledgement longer than the opener waits for ready.
    auto failed = [&](std::string text) -> std::expected<void, Qv71640Error> {
      auto error = Qv71640Error::media_source_reprepare("refresh initial QV71640 FFF1 notification route: " + text);
      (void)ends_.ready.try_send(SignalItem(std::unexpected(error)));
      (void)teardown(characteristic_);
      return std::unexpected(std::move(error));
    };
    if (!is_notifying()) return failed("initial FFF1 enable acknowledgement did not leave isNotifying=true");
    const auto deadline = clock_.now() + kRefreshBudget;
    const auto& c = characteristic_;
    central_.set_notify_value(id_, c.service_uuid, c.characteristic.uuid, false);
    if (auto off = wait_notification_state(*notifications_, clock_, deadline, false); !off) {
      return failed("disable FFF1 notification during refresh: " + off.error());
    }
    central_.set_notify_value(id_, c.service_uuid, c.characteristic.uuid, true);
    if (auto on = wait_notification_state(*notifications_, clock_, deadline, true); !on) {
      return failed("re-enable FFF1 notification during refresh: " + on.error());
    }
    if (!is_notifying()) return failed("FFF1 refresh completed without leaving isNotifying=true");
    kStreamLog.debug("QV71640 PCM: initial FFF1 notification route refreshed elapsed_ms={}", whole_ms(clock_.now() - started));
    return {};
  }

  // ---- the subscribed stream ----
  void begin_generation() {
    generation_started_at_ = clock_.now();
    cadence_->clear();
    processed_for_generation_ = 0;
    no_audio_notice_ = false;
  }

  std::expected<void, Qv71640Error> take_dropped() {
    const std::uint64_t dropped = dropped_->exchange(0, std::memory_order_acq_rel);
    if (dropped == 0) return {};
    return std::unexpected(Qv71640Error::stream_interrupted(fmt::format(
        "QV71640 FFF1 notification queue overflow: dropped {} notification(s); host could not keep up with real-time "
        "audio",
        dropped)));
  }

  void check_delivery_rate() {
    const auto snap = cadence_->snapshot();
    slow_warned_ = false;
    if (std::chrono::duration_cast<std::chrono::seconds>(snap.span) < kSlowWindow || snap.burst_count < 2) return;
    const double span = seconds(snap.span);
    const double rate = static_cast<double>(snap.burst_count - 1) / span;
    if (rate >= kSlowPacketRate) return;
    kStreamLog.warn(
        "QV71640 PCM: QV71640 FFF1 delivery is slow: observed {:.1f} packet(s)/s over {:.2f}s ({} packets), expected "
        "{:.1f} packet(s)/s for {} Hz audio; continuing with surviving audio",
        rate, span, snap.burst_count, kNominalPacketRate, kQv71640SourceSampleRate);
    slow_warned_ = true;
  }

  std::expected<void, Qv71640Error> passes() {
    for (;;) {
      const std::uint64_t effective = flags_.armed.load(std::memory_order_acquire)
                                          ? flags_.capture_generation.load(std::memory_order_acquire)
                                          : 0;
      bool check_rate = true;
      if (previous_effective_ && *previous_effective_ == effective) {
        if (auto ok = take_dropped(); !ok) return ok;
        if (slow_warned_) check_rate = false;
      } else {
        begin_generation();
        if (auto ok = take_dropped(); !ok) return ok;
      }
      if (check_rate) check_delivery_rate();
      previous_effective_ = effective;

      std::optional<NativeEvent> event;
      if (auto e = peripheral_listener_->try_recv()) {
        event = std::move(*e);
      } else if (auto s = state_listener_->try_recv()) {
        event = std::move(*s);
      } else {
        auto got = receive_before(*notifications_, clock_, clock_.now() + kPassWait);
        if (!got) return std::unexpected(Qv71640Error::stream_interrupted(got.error()));
        event = std::move(*got);
      }
      if (event) {
        if (auto handled = handle(std::move(*event)); !handled) return handled;
        finish_late_capture();
      } else if (processed_for_generation_ == 0 && !no_audio_notice_ && effective != 0 &&
                 clock_.now() - generation_started_at_ >= kNoAudioNotice) {
        kStreamLog.debug(
            "QV71640 PCM: FFF1 is subscribed but no audio notification has arrived after {:.1f}s; waiting for "
            "microphone control or media recovery",
            seconds(clock_.now() - generation_started_at_));
        no_audio_notice_ = true;
      }
      if (!event) finish_late_capture();
      if (flags_.stop_requested.load(std::memory_order_acquire)) return {};
    }
  }

  // Disarms an armed capture and gives it `error` (first-packet and frames channels);
  // a full frames channel cannot take it, so it is kept for the reader.
  void interrupt_capture(const Qv71640Error& error) {
    if (!flags_.armed.exchange(false, std::memory_order_acq_rel)) return;
    (void)ends_.first_packet.try_send(SignalItem(std::unexpected(error)));
    if (!ends_.frames.try_send(FrameItem(std::unexpected(error)))) {
      flags_.keep_interruption(flags_.capture_generation.load(std::memory_order_acquire), error);
    }
  }

  std::expected<void, Qv71640Error> handle(NativeEvent event) {
    switch (event.kind) {
      case Kind::ManagerState:
        if (event.state == ble::kStatePoweredOn) {
          if (flags_.notification_alive.load(std::memory_order_acquire)) return {};
          kStreamLog.debug("QV71640 PCM: Bluetooth powered on; reattaching FFF1 subscription peripheral_uuid={}", id_);
          central_.connect(id_);
          return {};
        }
        flags_.notification_alive.store(false, std::memory_order_release);
        interrupt_capture(Qv71640Error::stream_interrupted("QV71640 CoreBluetooth became unavailable while subscribed: " +
                                                           manager_state_text(event.state)));
        return {};
      case Kind::Connected:
        if (flags_.notification_alive.load(std::memory_order_acquire)) return {};
        kStreamLog.debug("QV71640 PCM: CoreBluetooth reattached; rediscovering FFF1 subscription");
        central_.discover_services(id_, {std::string(kAudioServiceUuid)});
        return {};
      case Kind::NotificationState:
        if (event.notifying) {
          if (!flags_.notification_alive.exchange(true, std::memory_order_acq_rel)) {
            kStreamLog.debug("QV71640 PCM: FFF1 subscription ready after Bluetooth connection peripheral_uuid={}", id_);
          }
          return {};
        }
        return restore_notification();
      case Kind::Value:
        media(event.value, event.received);
        return {};
      case Kind::Disconnected:
        flags_.notification_alive.store(false, std::memory_order_release);
        interrupt_capture(Qv71640Error::stream_interrupted(event.text));
        kStreamLog.warn("QV71640 PCM: connection lost; waiting for CoreBluetooth reconnect and FFF1 resubscribe: {}",
                  event.text);
        if (!flags_.stop_requested.load(std::memory_order_acquire)) central_.connect(id_);
        return {};
      case Kind::Failed:
        return std::unexpected(Qv71640Error::stream_interrupted("QV71640 CoreBluetooth notification: " + event.text));
      case Kind::Wake:
        return {};
    }
    return {};
  }

  std::expected<void, Qv71640Error> restore_notification() {
    kStreamLog.warn("QV71640 PCM: FFF1 notification was disabled; restoring the same active subscription");
    auto characteristic = find_audio_characteristic(central_, id_);
    if (!characteristic) {
      return std::unexpected(
          Qv71640Error::stream_interrupted("QV71640 FFF1 characteristic disappeared while restoring notification"));
    }
    characteristic_ = *characteristic;
    flags_.notification_alive.store(false, std::memory_order_release);
    if (!flags_.stop_requested.load(std::memory_order_acquire)) {
      central_.set_notify_value(id_, characteristic_.service_uuid, characteristic_.characteristic.uuid, true);
      auto on = wait_notification_state(*notifications_, clock_, clock_.now() + kNotifyWait, true);
      if (!on) {
        return std::unexpected(Qv71640Error::stream_interrupted(
            "restore QV71640 FFF1 notification after unexpected disable: " + on.error()));
      }
      flags_.notification_alive.store(true, std::memory_order_release);
    }
    kStreamLog.debug("QV71640 PCM: FFF1 notification restored for the active subscription");
    return {};
  }

  void media(const std::vector<std::uint8_t>& value, std::chrono::steady_clock::time_point received) {
    saturating_increment(value_count_);
    bool replaced = false;
    auto result = process_armed_media_packet(decoder_, decoder_generation_, value, flags_.armed,
                                             flags_.capture_generation, options_.output_sample_rate, &replaced);
    if (!result) return;
    if (replaced) {
      first_valid_seen_ = false;
      no_audio_notice_ = false;
      slow_warned_ = false;
      line_ = {};
    }
    if (line_.ended) return;  // recorded after the capture's end
    ++processed_for_generation_;
    flags_.diagnostics.observe(*result);
    if (!*result) {
      saturating_increment(invalid_count_);
      if (invalid_count_ < 4 || invalid_count_ % 100 == 0) {
        kStreamLog.warn("QV71640 PCM: invalid FFF1 packet count={} packet_len={} error={}", invalid_count_, value.size(),
                  result->error().display());
      }
      return;
    }
    saturating_increment(valid_count_);
    if (!first_valid_seen_) {
      kStreamLog.debug("QV71640 PCM: first valid FFF1 packet arrived generation={} latency_ms={} packet_len={}",
                 decoder_generation_, whole_ms(clock_.now() - generation_started_at_), value.size());
      if (flags_.armed.load(std::memory_order_acquire)) {
        (void)ends_.first_packet.try_send(SignalItem{});
        first_valid_seen_ = true;
      }
    }
    // Packet k was recorded over [origin + k P, origin + (k + 1) P) on the line of the
    // earliest arrivals: none can have come before its recording ended.
    const std::uint64_t k = line_.packets++;
    const auto recorded_by = received - packet_span(k + 1);
    if (!line_.origin || recorded_by < *line_.origin) line_.origin = recorded_by;
    const auto end = flags_.end_instant(decoder_generation_);
    for (auto& frame : **result) {
      if (!send_until_end(std::move(frame), end)) return;
    }
    if (end && *line_.origin + packet_span(k + 1) >= *end) finish_capture_line(*end);
  }

  // ---- the capture's end ----
  static std::chrono::steady_clock::duration packet_span(std::uint64_t packets) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
        static_cast<double>(packets) * kQv71640PacketSamples / static_cast<double>(kQv71640SourceSampleRate)));
  }
  // Output samples recorded before `end` by the line (all of them before the first packet).
  [[nodiscard]] std::uint64_t output_before(std::chrono::steady_clock::time_point end) const {
    if (!line_.origin) return 0;
    if (end <= *line_.origin) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration<double>(end - *line_.origin).count() *
                                      static_cast<double>(options_.output_sample_rate));
  }
  // Sends the frame, cut where the recording passes `end`; false once it cannot.
  bool send_until_end(std::vector<float> frame, std::optional<std::chrono::steady_clock::time_point> end) {
    if (end) {
      const std::uint64_t limit = output_before(*end);
      const std::uint64_t room = limit > line_.sent ? limit - line_.sent : 0;
      if (frame.size() > room) frame.resize(room);
      if (frame.empty()) return true;
    }
    line_.sent += frame.size();
    return send_pcm_frame_while_armed(ends_.frames, clock_, flags_, decoder_generation_, std::move(frame));
  }
  // The last, shorter frame (the decoder's partial one, up to `end`), then the end.
  void finish_capture_line(std::chrono::steady_clock::time_point end) {
    line_.ended = true;
    if (!send_until_end(decoder_.take_pending_output(), end)) return;
    (void)send_pcm_frame_while_armed(ends_.frames, clock_, flags_, decoder_generation_, {});
    kStreamLog.debug("QV71640 PCM: capture ended generation={} packets={} samples={}", decoder_generation_,
                     line_.packets, line_.sent);
  }
  // A capture whose packets stopped coming before its end instant ends kEndWait after it.
  void finish_late_capture() {
    if (!flags_.armed.load(std::memory_order_acquire)) return;
    const std::uint64_t generation = flags_.capture_generation.load(std::memory_order_acquire);
    const auto end = flags_.end_instant(generation);
    if (!end || std::chrono::steady_clock::now() < *end + StreamFlags::kEndWait) return;
    if (generation == decoder_generation_) {
      if (!line_.ended) finish_capture_line(*end);
      return;
    }
    // Not one packet of this capture came.
    if (std::exchange(ended_without_packets_, generation) == generation) return;
    (void)send_pcm_frame_while_armed(ends_.frames, clock_, flags_, generation, {});
  }

  // ---- the end ----
  // Stops the notification and lets go of the delegate only while they are this
  // stream's: a newer stream on the same keyboard (a replacement prepared while an input
  // of this one was still held) keeps its notification and its delegate.
  std::expected<void, std::string> teardown(const AudioCharacteristic& fallback) {
    if (!central_.peripheral_delegate_is(id_, delegate_.get())) {
      kStreamLog.debug("QV71640 PCM: a newer FFF1 subscription owns peripheral_uuid={}; leaving its notification "
                       "and delegate",
                       id_);
      return {};
    }
    const int state = central_.peripheral_state(id_);
    if (state != ble::kPeripheralConnected) {
      (void)central_.clear_peripheral_delegate_if(id_, delegate_.get());
      kStreamLog.debug(
          "QV71640 PCM: peripheral is no longer connected (CBPeripheralState({})); releasing FFF1 without waiting for "
          "a disable acknowledgement",
          state);
      return {};
    }
    auto characteristic = find_audio_characteristic(central_, id_);
    const AudioCharacteristic& c = characteristic ? *characteristic : fallback;
    std::expected<void, std::string> result;
    if (c.characteristic.is_notifying) {
      central_.set_notify_value(id_, c.service_uuid, c.characteristic.uuid, false);
      result = wait_notification_state(*notifications_, clock_, clock_.now() + kNotifyWait, false);
    }
    (void)central_.clear_peripheral_delegate_if(id_, delegate_.get());
    if (result) kStreamLog.debug("QV71640 PCM: FFF1 notification disabled; preserving system HID connection");
    return result;
  }

  std::expected<void, Qv71640Error> finish(std::expected<void, Qv71640Error> result) {
    kStreamLog.debug("QV71640 PCM: stopping peripheral_uuid={} packets={} valid_packets={} invalid_packets={} elapsed={:.3f}s",
               id_, value_count_, valid_count_, invalid_count_, seconds(clock_.now() - ready_at_));
    flags_.notification_alive.store(false, std::memory_order_release);
    auto torn = teardown(characteristic_);
    if (!torn) {
      kStreamLog.warn("QV71640 PCM: FFF1 subscription teardown failed peripheral_uuid={}: {}", id_, torn.error());
      if (result) {
        result = std::unexpected(Qv71640Error::stream_interrupted("teardown QV71640 FFF1 subscription: " + torn.error()));
      }
    }
    return result;
  }

  SharedCentralManager& manager_;
  ble::BluetoothLeCentral& central_;
  Clock& clock_;
  const Qv71640PcmInputOptions& options_;
  const StreamEnds& ends_;
  StreamFlags& flags_;
  const std::string id_;

  std::optional<EventReceiver> notifications_;
  std::optional<base::rt::Sender<NativeEvent>> wake_queue_;  // a second sender into notifications_
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::shared_ptr<Qv71640NotificationCadence> cadence_;
  std::shared_ptr<ConnectedPeripheralDelegate> delegate_;
  std::optional<EventReceiver> state_listener_;
  std::optional<EventReceiver> peripheral_listener_;
  AudioCharacteristic characteristic_;

  Qv71640AudioDecoder decoder_;
  std::uint64_t decoder_generation_ = 0;
  // This capture's packets on the keyboard's recording line, what of its output went
  // out, and whether it ended at its end instant.
  struct Line {
    std::optional<std::chrono::steady_clock::time_point> origin;
    std::uint64_t packets = 0;
    std::uint64_t sent = 0;
    bool ended = false;
  } line_;
  std::uint64_t ended_without_packets_ = 0;  // the capture ended before its first packet
  std::uint64_t value_count_ = 0;
  std::uint64_t valid_count_ = 0;
  std::uint64_t invalid_count_ = 0;
  Clock::TimePoint ready_at_{};
  std::optional<std::uint64_t> previous_effective_;
  Clock::TimePoint generation_started_at_{};
  std::uint64_t processed_for_generation_ = 0;
  bool first_valid_seen_ = false;
  bool no_audio_notice_ = false;
  bool slow_warned_ = false;
};

}  // namespace

void FirstPacketDiagnostics::reset() {
  std::lock_guard lock(mu_);
  last_packet_error_.reset();
  notifications_.store(0);
  valid_packets_.store(0);
  invalid_packets_.store(0);
}

void FirstPacketDiagnostics::observe(
    const std::expected<std::vector<Qv71640AudioDecoder::Frame>, Qv71640PacketError>& result) {
  notifications_.fetch_add(1, std::memory_order_acq_rel);
  if (result) {
    valid_packets_.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  invalid_packets_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(mu_);
  last_packet_error_ = result.error();
}

FirstPacketDiagnostics::Snapshot FirstPacketDiagnostics::snapshot() const {
  std::lock_guard lock(mu_);
  return {last_packet_error_, notifications_.load(), valid_packets_.load(), invalid_packets_.load()};
}

std::optional<std::expected<std::vector<Qv71640AudioDecoder::Frame>, Qv71640PacketError>> process_armed_media_packet(
    Qv71640AudioDecoder& decoder, std::uint64_t& decoder_generation, std::span<const std::uint8_t> value,
    const std::atomic<bool>& armed, const std::atomic<std::uint64_t>& capture_generation,
    std::uint32_t output_sample_rate, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  const std::uint64_t generation = capture_generation.load(std::memory_order_acquire);
  if (!armed.load(std::memory_order_acquire) || generation == 0) return std::nullopt;
  if (generation != decoder_generation) {
    decoder = Qv71640AudioDecoder::with_output_sample_rate(output_sample_rate);
    decoder_generation = generation;
    if (replaced != nullptr) *replaced = true;
  }
  auto result = decoder.process_packet(value);
  if (!armed.load(std::memory_order_acquire) || capture_generation.load(std::memory_order_acquire) != generation) {
    return std::nullopt;
  }
  return result;
}

bool send_pcm_frame_while_armed(const base::rt::Sender<FrameItem>& frames, base::rt::Clock& clock,
                                const StreamFlags& flags, std::uint64_t generation, std::vector<float> frame) {
  FrameItem item(std::move(frame));
  for (;;) {
    if (!flags.armed.load(std::memory_order_acquire) ||
        flags.capture_generation.load(std::memory_order_acquire) != generation ||
        flags.stop_requested.load(std::memory_order_acquire)) {
      return false;
    }
    auto sent = frames.try_send(std::move(item));
    if (sent) return true;
    if (sent.error().is_closed()) return false;
    item = std::move(sent.error().value);
    base::rt::blocking_sleep(clock, kFrameRetry);
  }
}

std::expected<void, Qv71640Error> stream_connected_pcm(SharedCentralManager& manager,
                                                       const Qv71640PcmInputOptions& options, const StreamEnds& ends,
                                                       StreamFlags& flags, bool refresh_notification) {
  Stream stream(manager, options, ends, flags);
  return stream.run(refresh_notification);
}

}  // namespace murmex_keyboard::qv71640::audio
