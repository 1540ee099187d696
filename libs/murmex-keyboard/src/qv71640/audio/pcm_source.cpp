// The keyboard PCM source: preparation, the worker, capture bookkeeping, the close
// sequence, the capture start with its hand-off, and the capture handle.
#include "murmex_keyboard/qv71640/audio/pcm_source.h"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/runtime/blocking.h"
#include "base/text.h"

namespace murmex_keyboard::qv71640::audio {

namespace {

using namespace std::chrono_literals;
using Clock = base::rt::Clock;

constexpr base::log::Target kPcmSourceLog{"murmex_keyboard::qv71640::audio::pcm_source"};
constexpr auto kOpenTimeout = 9s;
constexpr std::size_t kFramesCapacity = 8;
constexpr int kSourceFirstStopAttempts = 2;
constexpr auto kHandoffStep = 10ms;
constexpr auto kHandoffLogAfter = 20ms;
constexpr auto kCooldownStep = 20ms;
constexpr auto kFirstPacketStep = 20ms;
constexpr std::string_view kFullServiceUuid = "0000fff0-0000-1000-8000-00805f9b34fb";

long long elapsed_ms(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A standard UUID text (hyphenated, 32 plain digits, braces or URN) in lower-case
// hyphenated form, or none.
std::optional<std::string> parse_uuid(std::string_view text) {
  std::string s = base::text::to_ascii_lower(text);
  if (s.starts_with("urn:uuid:")) s.erase(0, 9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) digits.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return std::nullopt;
  }
  for (const char c : digits) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
  }
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

bool flag_set(const StartCancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

}  // namespace

std::expected<void, Qv71640Error> validate_pcm_input_options(const Qv71640PcmInputOptions& options) {
  const auto invalid = [](std::string detail) {
    return std::unexpected(
        Qv71640Error(Qv71640FailureKind::InvalidConfiguration, Qv71640RecoveryAction::None, false, std::move(detail)));
  };
  if (base::text::trim(options.peripheral_uuid).empty()) return invalid("QV71640 peripheral UUID must not be empty");
  const std::string_view service = base::text::trim(options.service_uuid);
  const bool short_form = base::text::to_ascii_lower(service) == "fff0";
  const auto parsed = parse_uuid(service);
  if (!short_form && !(parsed && *parsed == kFullServiceUuid)) {
    return invalid(fmt::format("selected keyboard microphone service is {}; expected {}", service, kFullServiceUuid));
  }
  if (options.poll_timeout <= Clock::Duration::zero()) {
    return invalid("QV71640 PCM poll timeout must be greater than zero");
  }
  return {};
}

// ---------------------------------------------------------------------------------
// The source.

class Qv71640PcmSource {
 public:
  enum class StartOutcome : std::uint8_t { Ready, CancelledBeforeStart, CancelledBeforeFirstPacket, CancelledAfterReady };

  Qv71640PcmSource(const Qv71640AudioServices& services, const Qv71640PcmInputOptions& options,
                   std::unique_ptr<MicrophoneControl> host_control)
      : services_(services),
        clock_(*services.clock),
        lease_key_(lease_key(options.peripheral_uuid)),
        poll_timeout_(options.poll_timeout),
        flags_(std::make_shared<StreamFlags>()),
        host_control_(std::move(host_control)) {}

  Qv71640PcmSource(const Qv71640PcmSource&) = delete;
  Qv71640PcmSource& operator=(const Qv71640PcmSource&) = delete;
  ~Qv71640PcmSource() { close(); }

  // Starts the worker and waits for ready.
  std::expected<void, Qv71640Error> open(const Qv71640PcmInputOptions& options, bool refresh) {
    auto [frames_tx, frames_rx] = base::rt::channel<FrameItem>(kFramesCapacity);
    auto [ready_tx, ready_rx] = base::rt::channel<SignalItem>(1);
    auto [first_tx, first_rx] = base::rt::channel<SignalItem>(1);
    frames_.emplace(std::move(frames_rx));
    first_packet_.emplace(std::move(first_rx));
    worker_done_ = std::make_shared<std::atomic<bool>>(false);
    auto [ended_tx, ended_rx] = base::rt::channel<bool>(1);
    worker_ended_.emplace(std::move(ended_rx));
    try {
      worker_ = std::thread([central = services_.central, options, refresh, flags = flags_, done = worker_done_,
                             ended = std::move(ended_tx),
                             ends = StreamEnds{std::move(frames_tx), std::move(ready_tx), std::move(first_tx)}] {
        // The thread name is "murmex-qv71640-pcm" cut to the 15 bytes Linux keeps.
        pthread_setname_np(pthread_self(), std::string("murmex-qv71640-pcm").substr(0, 15).c_str());
        auto result = stream_connected_pcm(*central, options, ends, *flags, refresh);
        flags->notification_alive.store(false, std::memory_order_release);
        if (!result) {
          (void)ends.ready.try_send(SignalItem(std::unexpected(result.error())));
          (void)ends.first_packet.try_send(SignalItem(std::unexpected(result.error())));
          (void)ends.frames.try_send(FrameItem(std::unexpected(result.error())));
        }
        done->store(true, std::memory_order_release);
        (void)ended.try_send(true);
      });
    } catch (const std::system_error& e) {
      return std::unexpected(Qv71640Error(Qv71640FailureKind::Internal, Qv71640RecoveryAction::ReleaseSubscription,
                                          false, std::string("start QV71640 PCM worker: ") + e.what()));
    }
    auto ready = base::rt::blocking_recv_until(ready_rx, clock_, clock_.now() + kOpenTimeout);
    if (ready && *ready && **ready) return {};
    stop_worker();
    if (ready && *ready) return std::unexpected((*ready)->error());
    return std::unexpected(Qv71640Error::device_unavailable("timed out opening the selected QV71640 keyboard microphone",
                                                            Qv71640RecoveryAction::None));
  }

  [[nodiscard]] bool is_healthy() const {
    return !flags_->stop_requested.load(std::memory_order_acquire) && healthy_ &&
           flags_->notification_alive.load(std::memory_order_acquire) && worker_.joinable() &&
           !worker_done_->load(std::memory_order_acquire);
  }
  [[nodiscard]] bool has_active_input() const { return active_generation_.has_value(); }
  [[nodiscard]] base::rt::Clock& clock() const { return clock_; }

  // ---- capture bookkeeping (source lock held) ----
  void disarm_media_capture() {
    flags_->armed.store(false, std::memory_order_release);
    drain(*frames_);
    drain(*first_packet_);
    flags_->clear_interruption();
  }

  void finish_host_controlled_input(std::uint64_t generation) {
    if (active_generation_ != generation) return;
    disarm_media_capture();
    active_generation_.reset();
    const bool started = std::exchange(host_input_started_, false);
    if (started) {
      if (!host_control_) {
        healthy_ = false;
        kPcmSourceLog.warn("QV71640 prepared input expected host control during stop but none was available");
        return;
      }
      auto stopped = host_control_->stop();
      if (stopped) {
        stop_outstanding_ = false;
        services_.ledger->clear_outstanding_stop(lease_key_);
      } else {
        const bool transient = is_transient_connection_diagnostic(stopped.error().detail());
        if (transient) {
          healthy_ = false;
          stop_outstanding_ = false;
          services_.ledger->clear_outstanding_stop(lease_key_);
        } else {
          stop_outstanding_ = true;
          services_.ledger->record_outstanding_stop(lease_key_);
        }
        kPcmSourceLog.warn("QV71640 host control stop failed disconnected={} subscription_retained={}: {}; {}", transient,
                  !transient, stopped.error().display(), stopped.error().detail());
      }
    }
    kPcmSourceLog.debug("QV71640 prepared input stopped generation={} host_control={}{}", generation, started,
               is_healthy() ? "; FFF1 subscription retained"
                            : "; prepared FFF1 source invalidated for discovery replacement");
  }

  void defer_source_first_cleanup(std::uint64_t generation, std::string_view reason) {
    if (active_generation_ != generation) return;
    disarm_media_capture();
    active_generation_.reset();
    source_first_cleanup_pending_ = true;
    services_.ledger->record_outstanding_stop(lease_key_);
    kPcmSourceLog.debug(
        "QV71640 host-controlled input requires source-first close generation={} reason={}; deferring bounded 0x46 "
        "until FFF1 notification teardown completes",
        generation, reason);
  }

  // ---- capture start (source lock held) ----
  // The generation of the started capture, nothing when cancelled, or the error.
  std::expected<std::optional<std::uint64_t>, Qv71640Error> begin_host_controlled_input(
      Clock::Duration first_packet_timeout, const StartCancelFlag& cancel) {
    if (first_packet_timeout <= Clock::Duration::zero()) {
      return std::unexpected(Qv71640Error(Qv71640FailureKind::InvalidConfiguration, Qv71640RecoveryAction::None, false,
                                          "QV71640 first-packet timeout must be greater than zero"));
    }
    if (flag_set(cancel)) return std::optional<std::uint64_t>{};
    if (!is_healthy()) {
      return std::unexpected(Qv71640Error::device_unavailable("QV71640 prepared FFF1 subscription is not healthy",
                                                              Qv71640RecoveryAction::ReprepareSameDevice));
    }
    if (active_generation_) {
      return std::unexpected(Qv71640Error(Qv71640FailureKind::Busy, Qv71640RecoveryAction::None, false,
                                          "QV71640 prepared FFF1 subscription already has an active input"));
    }
    if (!host_control_) {
      return std::unexpected(Qv71640Error(Qv71640FailureKind::Internal, Qv71640RecoveryAction::ReleaseSubscription,
                                          false, "QV71640 prepared FFF1 subscription has no host control"));
    }
    LeaseLedger& ledger = *services_.ledger;
    if (ledger.is_outstanding(lease_key_)) {
      auto reconciled = ledger.reconcile_prepared_lease(lease_key_, *host_control_);
      if (!reconciled) return std::unexpected(reconciled.error());
    }
    if (auto cancelled = wait_reopen_cooldown(cancel); cancelled) {
      kPcmSourceLog.debug("QV71640 microphone open cancelled during reopen cooldown host_control=true control_accepted=false");
      return std::optional<std::uint64_t>{};
    }

    disarm_media_capture();
    flags_->diagnostics.reset();
    const std::uint64_t g = std::max<std::uint64_t>(next_generation_, 1);
    next_generation_ = g == UINT64_MAX ? g : g + 1;
    flags_->capture_generation.store(g, std::memory_order_release);
    active_generation_ = g;
    host_input_started_ = true;
    const auto armed_at = clock_.now();
    kPcmSourceLog.debug(
        "QV71640 microphone open requested generation={} host_control=true subscription_ready=true "
        "first_packet_timeout_ms={}",
        g, elapsed_ms(first_packet_timeout));

    auto outcome = start_media(first_packet_timeout, cancel);
    const auto d = flags_->diagnostics.snapshot();
    const long long elapsed = elapsed_ms(clock_.now() - armed_at);
    if (!outcome) {
      const Qv71640Error& e = outcome.error();
      kPcmSourceLog.debug(
          "QV71640 microphone open failed generation={} host_control=true microphone_ready=false "
          "post_command_packets={} valid_packets={} invalid_packets={} elapsed_ms={} failure_kind={} "
          "recovery_action={}",
          g, d.notifications, d.valid_packets, d.invalid_packets, elapsed, failure_kind_name(e.kind()),
          recovery_action_name(e.recovery()));
      if (e.recovery() != Qv71640RecoveryAction::None) healthy_ = false;
      if (e.media_source_stalled()) {
        defer_source_first_cleanup(g, "media_source_stalled");
      } else {
        finish_host_controlled_input(g);
      }
      return std::unexpected(e);
    }
    switch (*outcome) {
      case StartOutcome::Ready:
        kPcmSourceLog.debug(
            "QV71640 microphone open succeeded generation={} host_control=true control_accepted=true "
            "microphone_ready=true first_valid_fff1=true post_command_packets={} valid_packets={} invalid_packets={} "
            "elapsed_ms={}",
            g, d.notifications, d.valid_packets, d.invalid_packets, elapsed);
        return std::optional<std::uint64_t>(g);
      case StartOutcome::CancelledBeforeStart:
        kPcmSourceLog.debug("QV71640 microphone open cancelled before 0x45 generation={} host_control=true control_accepted=false",
                   g);
        host_input_started_ = false;  // no 0x45 went out, so no stop is owed for it
        finish_host_controlled_input(g);
        return std::optional<std::uint64_t>{};
      case StartOutcome::CancelledBeforeFirstPacket:
        kPcmSourceLog.debug(
            "QV71640 microphone open cancelled generation={} host_control=true microphone_ready=false "
            "post_command_packets={} valid_packets={} invalid_packets={} elapsed_ms={}",
            g, d.notifications, d.valid_packets, d.invalid_packets, elapsed);
        healthy_ = false;
        defer_source_first_cleanup(g, "activation_cancelled_before_first_packet");
        return std::optional<std::uint64_t>{};
      case StartOutcome::CancelledAfterReady:
        kPcmSourceLog.debug(
            "QV71640 microphone open cancelled after ready generation={} host_control=true microphone_ready=true "
            "post_command_packets={} valid_packets={} invalid_packets={} elapsed_ms={}",
            g, d.notifications, d.valid_packets, d.invalid_packets, elapsed);
        finish_host_controlled_input(g);
        healthy_ = false;
        services_.ledger->record_reopen_cooldown(lease_key_);
        kPcmSourceLog.debug(
            "QV71640 microphone source invalidated after CancelPending close generation={}; next activation must "
            "refresh FFF1",
            g);
        return std::optional<std::uint64_t>{};
    }
    return std::optional<std::uint64_t>{};
  }

  // ---- frame reads (source lock held) ----
  [[nodiscard]] std::shared_ptr<StreamFlags> shared_flags() const { return flags_; }

  std::expected<std::optional<std::vector<float>>, Qv71640Error> read_frame() {
    std::optional<FrameItem> got;
    if (auto ready = frames_->try_recv()) {
      got = std::move(*ready);
    } else if (auto kept = active_generation_ ? flags_->take_interruption(*active_generation_) : std::nullopt) {
      return std::unexpected(std::move(*kept));  // after every frame that came before it
    } else {
      auto item = base::rt::blocking_recv_until(*frames_, clock_, clock_.now() + poll_timeout_);
      if (!item) return std::optional<std::vector<float>>{};
      if (!*item) {
        if (flags_->stop_requested.load(std::memory_order_acquire)) return std::optional<std::vector<float>>{};
        return std::unexpected(Qv71640Error::stream_interrupted("QV71640 PCM subscription ended unexpectedly"));
      }
      got = std::move(**item);
    }
    if (!*got) return std::unexpected(got->error());
    return std::optional<std::vector<float>>(std::move(**got));
  }

  [[nodiscard]] std::optional<std::uint64_t> active_generation() const { return active_generation_; }

 private:
  template <class T>
  static void drain(base::rt::Receiver<T>& rx) {
    while (rx.try_recv()) {
    }
  }

  // Asks the worker to stop and waits for it: on the clock (it ends within its current
  // phase, a few seconds at most; the hour is only a backstop), then joins it.
  void stop_worker() {
    flags_->request_stop();
    if (!worker_.joinable()) return;
    (void)base::rt::blocking_recv_until(*worker_ended_, clock_, clock_.now() + std::chrono::hours(1));
    worker_.join();
  }

  // True when cancelled during (or at) the cool-down.
  bool wait_reopen_cooldown(const StartCancelFlag& cancel) {
    LeaseLedger& ledger = *services_.ledger;
    auto left = ledger.reopen_cooldown_remaining(lease_key_);
    if (left <= Clock::Duration::zero()) return flag_set(cancel);
    kPcmSourceLog.info("QV71640 microphone reopen delayed after CancelPending close remaining_ms={}", elapsed_ms(left));
    const auto started = clock_.now();
    for (;;) {
      if (flag_set(cancel)) {
        kPcmSourceLog.debug("QV71640 microphone reopen cooldown cancelled waited_ms={}", elapsed_ms(clock_.now() - started));
        return true;
      }
      left = ledger.reopen_cooldown_remaining(lease_key_);
      if (left <= Clock::Duration::zero()) break;
      base::rt::blocking_sleep(clock_, std::min<Clock::Duration>(left, kCooldownStep));
    }
    kPcmSourceLog.debug("QV71640 microphone reopen cooldown completed waited_ms={}", elapsed_ms(clock_.now() - started));
    return false;
  }

  void record_host_media_ready(const ExchangeTiming& timing, bool deadline_race, std::uint64_t valid) {
    kPcmSourceLog.info(
        "QV71640 microphone ready control_accepted=true microphone_ready=true first_valid_fff1=true "
        "command_response_ms={} open_command_to_first_packet_ms={} deadline_race={} valid_packets={}",
        elapsed_ms(timing.elapsed), elapsed_ms(clock_.now() - timing.sent_at), deadline_race, valid);
  }

  enum class FirstPacket : std::uint8_t { Received, TimedOut };

  std::expected<FirstPacket, Qv71640Error> receive_first_packet(Clock::Duration timeout, const StartCancelFlag& cancel) {
    const auto deadline = clock_.now() + timeout;
    bool noted = false;
    const auto worker_ended = [] {
      return Qv71640Error(Qv71640FailureKind::Internal, Qv71640RecoveryAction::ReleaseSubscription, false,
                          "QV71640 PCM worker ended before the first valid FFF1 packet");
    };
    for (;;) {
      if (flag_set(cancel)) {
        auto item = first_packet_->try_recv();
        if (item) {
          if (!*item) return std::unexpected(item->error());
          return FirstPacket::Received;
        }
        if (item.error() == base::rt::TryRecvError::kClosed) return std::unexpected(worker_ended());
        if (!noted) {
          kPcmSourceLog.debug("QV71640 microphone cancellation pending while Opening; waiting for first valid FFF1 packet before 0x46");
          noted = true;
        }
      }
      const auto now = clock_.now();
      if (now >= deadline) return FirstPacket::TimedOut;
      auto item = base::rt::blocking_recv_until(*first_packet_, clock_, std::min(deadline, now + kFirstPacketStep));
      if (!item) continue;
      if (!*item) return std::unexpected(worker_ended());
      if (!**item) return std::unexpected((*item)->error());
      return FirstPacket::Received;
    }
  }

  std::expected<StartOutcome, Qv71640Error> start_media(Clock::Duration timeout, const StartCancelFlag& cancel) {
    if (flag_set(cancel)) return StartOutcome::CancelledBeforeStart;
    auto started = host_control_->start();
    if (!started) {
      flags_->armed.store(false, std::memory_order_release);
      return std::unexpected(started.error());
    }
    flags_->armed.store(true, std::memory_order_release);
    auto first = receive_first_packet(timeout, cancel);
    if (!first) return std::unexpected(first.error());
    if (*first == FirstPacket::Received) {
      record_host_media_ready(*started, false, 1);
      host_control_->media_ready();
      if (flag_set(cancel)) {
        flags_->armed.store(false, std::memory_order_release);
        return StartOutcome::CancelledAfterReady;
      }
      return StartOutcome::Ready;
    }
    flags_->armed.store(false, std::memory_order_release);
    const auto d = flags_->diagnostics.snapshot();
    if (d.valid_packets > 0) {
      record_host_media_ready(*started, true, d.valid_packets);
      host_control_->media_ready();
      if (flag_set(cancel)) return StartOutcome::CancelledAfterReady;
      flags_->armed.store(true, std::memory_order_release);
      return StartOutcome::Ready;
    }
    if (flag_set(cancel)) return StartOutcome::CancelledBeforeFirstPacket;
    const double secs = std::chrono::duration<double>(timeout).count();
    if (d.notifications > 0) {
      std::string detail =
          d.last_packet_error
              ? fmt::format("received {} FFF1 notification(s), but none matched the QV71640 audio frame: {}",
                            d.invalid_packets, d.last_packet_error->display())
              : std::string("no FFF1 audio notification arrived after subscription");
      return std::unexpected(
          Qv71640Error(Qv71640FailureKind::IncompatibleMedia, Qv71640RecoveryAction::None, false, std::move(detail)));
    }
    const std::string disposition = host_control_->media_timeout_disposition();
    kPcmSourceLog.debug(
        "QV71640 host-controlled media received no post-command FFF1 notification after {:.1f}s; treating the "
        "prepared FFF1 source as stalled so it is rebuilt before the next activation; {}",
        secs, disposition);
    return std::unexpected(Qv71640Error(
        Qv71640FailureKind::MediaUnavailable, Qv71640RecoveryAction::ReprepareSameDevice, true,
        fmt::format("QV71640 0x45 was accepted but the device produced no audio notification within {:.1f}s; {}", secs,
                    disposition)));
  }

  // ---- close ----
  void close() {
    flags_->armed.store(false, std::memory_order_release);
    bool owed = source_first_cleanup_pending_;
    if (!owed) {
      owed = stop_outstanding_;
      if (active_generation_) {
        const std::uint64_t g = *active_generation_;
        active_generation_.reset();
        if (host_input_started_ && host_control_) {
          auto stopped = host_control_->stop();
          if (stopped) {
            owed = false;
          } else {
            kPcmSourceLog.warn("QV71640 host control stop failed during subscription teardown generation={}: {}; {}", g,
                      stopped.error().display(), stopped.error().detail());
            owed = !is_transient_connection_diagnostic(stopped.error().detail());
          }
        }
      }
      host_input_started_ = false;
    }
    stop_worker();
    LeaseLedger& ledger = *services_.ledger;
    if (!owed) {
      stop_outstanding_ = false;
      ledger.clear_outstanding_stop(lease_key_);
      return;
    }
    if (!host_control_) {
      stop_outstanding_ = true;
      ledger.record_outstanding_stop(lease_key_);
      return;
    }
    for (int attempt = 1; attempt <= kSourceFirstStopAttempts; ++attempt) {
      auto stopped = host_control_->stop_after_media_stall();
      if (stopped) {
        ledger.record_reopen_cooldown(lease_key_);
        if (attempt == 2) {
          kPcmSourceLog.info(
              "QV71640 source-first host control stop acknowledged attempt={} max_attempts={}; no intervening 0x45 "
              "was sent",
              attempt, kSourceFirstStopAttempts);
        }
        stop_outstanding_ = false;
        ledger.clear_outstanding_stop(lease_key_);
        return;
      }
      const Qv71640Error& e = stopped.error();
      if (is_transient_connection_diagnostic(e.detail())) {
        kPcmSourceLog.warn(
            "QV71640 source-first host control stop aborted after transport disconnect attempt={} max_attempts={}: "
            "{}; {}",
            attempt, kSourceFirstStopAttempts, e.display(), e.detail());
        stop_outstanding_ = false;
        ledger.clear_outstanding_stop(lease_key_);
        return;
      }
      if (attempt == 1) {
        kPcmSourceLog.warn(
            "QV71640 source-first host control stop was not acknowledged attempt=1 max_attempts={}; retrying bounded "
            "0x46 with no intervening 0x45: {}",
            kSourceFirstStopAttempts, e.display());
        continue;
      }
      kPcmSourceLog.warn("QV71640 source-first host control stop exhausted bounded attempts attempt=2 max_attempts={}: {}; {}",
                kSourceFirstStopAttempts, e.display(), e.detail());
      stop_outstanding_ = true;
      ledger.record_outstanding_stop(lease_key_);
    }
  }

  Qv71640AudioServices services_;
  base::rt::Clock& clock_;
  std::optional<std::uint64_t> active_generation_;
  std::optional<base::rt::Receiver<FrameItem>> frames_;
  std::optional<base::rt::Receiver<SignalItem>> first_packet_;
  std::string lease_key_;
  Clock::Duration poll_timeout_;
  std::shared_ptr<StreamFlags> flags_;
  std::shared_ptr<std::atomic<bool>> worker_done_;
  std::optional<base::rt::Receiver<bool>> worker_ended_;
  std::thread worker_;
  std::unique_ptr<MicrophoneControl> host_control_;
  std::uint64_t next_generation_ = 1;
  bool healthy_ = true;
  bool host_input_started_ = false;
  bool source_first_cleanup_pending_ = false;
  bool stop_outstanding_ = false;
};

// The source behind its mutex; the source closes when the cell goes.
struct SourceCell {
  std::mutex mu;
  std::unique_ptr<Qv71640PcmSource> source;
};

// ---------------------------------------------------------------------------------
// The capture handle.

namespace {

class PreparedPcmInput final : public Qv71640PcmInput {
 public:
  PreparedPcmInput(std::shared_ptr<SourceCell> cell, std::uint64_t generation, std::shared_ptr<StreamFlags> flags)
      : cell_(std::move(cell)), generation_(generation), flags_(std::move(flags)) {}
  PreparedPcmInput(const PreparedPcmInput&) = delete;
  PreparedPcmInput& operator=(const PreparedPcmInput&) = delete;

  ~PreparedPcmInput() override {
    finish_capture();
    std::lock_guard lock(cell_->mu);
    cell_->source->finish_host_controlled_input(generation_);
  }

  std::expected<std::optional<std::vector<float>>, Qv71640Error> next_frame() override {
    if (finished_) return std::optional<std::vector<float>>{};
    std::lock_guard lock(cell_->mu);
    return cell_->source->read_frame();
  }

  void finish_capture() override {
    if (finished_) return;
    std::lock_guard lock(cell_->mu);
    if (cell_->source->active_generation() == generation_) {
      cell_->source->disarm_media_capture();
      kPcmSourceLog.debug(
          "QV71640 prepared input capture released generation={}; host microphone remains owned until voice flow "
          "terminal cleanup",
          generation_);
    }
    finished_ = true;
  }

  std::function<void(std::chrono::steady_clock::time_point)> capture_end() override {
    return [flags = flags_, generation = generation_](std::chrono::steady_clock::time_point instant) {
      flags->end_at(generation, instant);
    };
  }

 private:
  std::shared_ptr<SourceCell> cell_;
  std::uint64_t generation_;
  std::shared_ptr<StreamFlags> flags_;
  bool finished_ = false;
};

}  // namespace

Qv71640HostControlledPcmSubscription::Qv71640HostControlledPcmSubscription(std::string peripheral_uuid,
                                                                           std::string service_uuid,
                                                                           std::shared_ptr<SourceCell> source)
    : peripheral_uuid_(std::move(peripheral_uuid)), service_uuid_(std::move(service_uuid)), source_(std::move(source)) {}

bool Qv71640HostControlledPcmSubscription::is_healthy() const {
  std::lock_guard lock(source_->mu);
  return source_->source->is_healthy();
}

bool Qv71640HostControlledPcmSubscription::has_active_input() const {
  std::lock_guard lock(source_->mu);
  return source_->source->has_active_input();
}

std::expected<std::unique_ptr<Qv71640PcmInput>, std::optional<Qv71640Error>>
Qv71640HostControlledPcmSubscription::start_input_cancellable(const StartCancelFlag& cancel) const {
  return start_input_cancellable(cancel, kFirstPacketTimeout, kHandoffDeadline);
}

std::expected<std::unique_ptr<Qv71640PcmInput>, std::optional<Qv71640Error>>
Qv71640HostControlledPcmSubscription::start_input_cancellable(const StartCancelFlag& cancel,
                                                              base::rt::Clock::Duration first_packet_timeout,
                                                              base::rt::Clock::Duration handoff_deadline) const {
  Clock& clock = source_->source->clock();
  const auto started = clock.now();
  const auto deadline = started + handoff_deadline;
  if (flag_set(cancel)) return std::unexpected(std::nullopt);
  bool waited = false;
  bool logged_wait = false;
  for (;;) {
    {
      std::unique_lock lock(source_->mu, std::try_to_lock);
      if (lock.owns_lock() && (!source_->source->has_active_input() || !source_->source->is_healthy())) {
        auto begun = source_->source->begin_host_controlled_input(first_packet_timeout, cancel);
        auto flags = source_->source->shared_flags();
        lock.unlock();
        if (!begun) return std::unexpected(std::optional<Qv71640Error>(std::move(begun.error())));
        if (!*begun) return std::unexpected(std::nullopt);
        if (waited && clock.now() - started >= kHandoffLogAfter) {
          kPcmSourceLog.debug("QV71640 PCM: prepared input handoff completed peripheral_uuid={} elapsed_ms={}", peripheral_uuid_,
                     elapsed_ms(clock.now() - started));
        }
        return std::unique_ptr<Qv71640PcmInput>(std::make_unique<PreparedPcmInput>(source_, **begun, std::move(flags)));
      }
    }
    waited = true;
    const auto now = clock.now();
    if (now >= deadline) {
      return std::unexpected(std::optional<Qv71640Error>(
          Qv71640Error(Qv71640FailureKind::Busy, Qv71640RecoveryAction::None, false,
                       "QV71640 prepared FFF1 subscription still has an active input after bounded cancellation "
                       "handoff")));
    }
    if (!logged_wait && now - started >= kHandoffLogAfter) {
      kPcmSourceLog.debug("QV71640 PCM: waiting for previous operation to release prepared input peripheral_uuid={} deadline_ms={}",
                 peripheral_uuid_, elapsed_ms(handoff_deadline));
      logged_wait = true;
    }
    base::rt::blocking_sleep(clock, std::min<Clock::Duration>(kHandoffStep, deadline - now));
    if (flag_set(cancel)) return std::unexpected(std::nullopt);
  }
}

std::expected<std::shared_ptr<Qv71640HostControlledPcmSubscription>, Qv71640Error> open_host_controlled_subscription(
    const Qv71640AudioServices& services, const Qv71640PcmInputOptions& options,
    std::unique_ptr<MicrophoneControl> host_control, bool refresh_notification) {
  auto cell = std::make_shared<SourceCell>();
  cell->source = std::make_unique<Qv71640PcmSource>(services, options, std::move(host_control));
  if (auto opened = cell->source->open(options, refresh_notification); !opened) return std::unexpected(opened.error());
  return std::make_shared<Qv71640HostControlledPcmSubscription>(options.peripheral_uuid, options.service_uuid,
                                                                std::move(cell));
}

std::expected<std::shared_ptr<Qv71640HostControlledPcmSubscription>, Qv71640Error>
prepare_host_controlled_pcm_subscription(const Qv71640AudioServices& services,
                                         const Qv71640HostControlledPcmInputOptions& options) {
  if (auto valid = validate_pcm_input_options(options.pcm); !valid) return std::unexpected(valid.error());
  auto control = Qv71640HostControl::prepare_with_mode_policy(*services.hid, *services.clock, options.hid_path, true);
  if (!control) return std::unexpected(control.error());
  auto owned = std::make_unique<Qv71640HostControl>(std::move(*control));
  auto reconciled = services.ledger->reconcile_prepared_lease(options.pcm.peripheral_uuid, *owned);
  if (!reconciled) return std::unexpected(reconciled.error());
  return open_host_controlled_subscription(services, options.pcm, std::move(owned), true);
}

}  // namespace murmex_keyboard::qv71640::audio
