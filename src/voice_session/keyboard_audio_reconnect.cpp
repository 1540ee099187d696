// Opening the selected keyboard microphone within its budget: waiting for the prepared
// source, revalidating the same microphone, bounded retries and releases under the repair
// lock, and the proactive source repair after each session.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app_lib/voice_session/keyboard_audio.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::voice_input::keyboard_audio {
namespace {

constexpr base::log::Target kKeyboardAudioReconnectLog{"app_lib::voice_input::keyboard_audio"};
constexpr base::log::Target kReconnectLog{"app_lib::voice_input::keyboard_audio::reconnect"};

using Clock = base::rt::Clock;
using T = RecoveryTimings;

bool is_cancelled(const StartCancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

std::string cancelled_text() { return std::string(kActivationCancelled); }

Clock::Duration left_until(const Clock& clock, Clock::TimePoint end) {
  const auto now = clock.now();
  return end > now ? end - now : Clock::Duration::zero();
}

std::string_view reason_of(bool media_unavailable) {
  return media_unavailable ? "media_activation_stall" : "connection";
}

}  // namespace

namespace reconnect {

boost::asio::awaitable<std::optional<KeyboardAudioIdentity>> ready_prepared_identity(AppHandle app,
                                                                                   KeyboardAudioIdentity identity) {
  std::shared_ptr<KeyboardDeviceManagement> devices = subscription_state(app).devices;
  if (co_await devices->keyboard_audio_subscription_ready(identity)) co_return identity;
  auto refreshed = keyboard_identity(get_preferred_audio_input(app));
  if (!refreshed) co_return std::nullopt;
  if (!co_await devices->keyboard_audio_subscription_ready(*refreshed)) co_return std::nullopt;
  if (uuids_differ(identity, *refreshed)) {
    kReconnectLog.info(
        "[VoiceInput] Keyboard microphone identity changed during prepared-source repair previous_peripheral_uuid={} "
        "refreshed_peripheral_uuid={}",
        identity.peripheral_uuid, refreshed->peripheral_uuid);
  }
  co_return refreshed;
}

base::Result<KeyboardAudioIdentity> recovered_identity(const KeyboardAudioIdentity& previous,
                                                       std::optional<KeyboardAudioIdentity> candidate) {
  if (!candidate) return std::unexpected(std::string("discovery found no unique verified keyboard microphone"));
  if (uuids_differ(previous, *candidate)) {
    kReconnectLog.info(
        "[VoiceInput] Keyboard microphone identity changed during recovery previous_peripheral_uuid={} "
        "refreshed_peripheral_uuid={}",
        previous.peripheral_uuid, candidate->peripheral_uuid);
  }
  return std::move(*candidate);
}

boost::asio::awaitable<base::Result<std::optional<KeyboardAudioIdentity>>> await_prepared_source(
    AppHandle app, KeyboardAudioIdentity identity, StartCancelFlag cancel) {
  Clock& clock = voice_clock(app);
  std::shared_ptr<KeyboardDeviceManagement> devices = subscription_state(app).devices;
  const auto window_end = clock.now() + T::kPreparedWait;
  for (;;) {
    if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
    if (auto ready = co_await ready_prepared_identity(app, identity)) co_return ready;
    const auto left = left_until(clock, window_end);
    if (left == Clock::Duration::zero()) break;
    co_await base::rt::sleep(clock, std::min<Clock::Duration>(left, T::kPreparedPollStep));
  }
  if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
  auto guard = co_await lock_repair(app);
  if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
  if (auto ready = co_await ready_prepared_identity(app, identity)) co_return ready;
  auto released = co_await devices->release_unhealthy_input(identity);
  if (!released) co_return std::unexpected("release unhealthy keyboard microphone before resync: " + released.error());
  kReconnectLog.debug(
      "[VoiceInput] Prepared QV71640 subscription not ready; running source-first discovery resync "
      "peripheral_uuid={} released_unhealthy={}",
      identity.peripheral_uuid, *released);
  auto resync = co_await devices->resynchronize_keyboard_audio_routing_for_voice();
  if (!resync) {
    kReconnectLog.warn("[VoiceInput] Keyboard microphone source-first resync failed peripheral_uuid={} error={}",
                       identity.peripheral_uuid, resync.error());
    if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
    co_return std::optional<KeyboardAudioIdentity>{};
  }
  if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
  co_return co_await ready_prepared_identity(app, identity);
}

boost::asio::awaitable<base::Result<KeyboardAudioIdentity>> await_revalidated_identity(Clock::TimePoint deadline,
                                                                                      AppHandle app,
                                                                                      KeyboardAudioIdentity identity,
                                                                                      StartCancelFlag cancel) {
  Clock& clock = voice_clock(app);
  std::shared_ptr<KeyboardDeviceManagement> devices = subscription_state(app).devices;
  const auto started = clock.now();
  auto guard = co_await lock_repair(app);
  if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
  if (auto ready = co_await ready_prepared_identity(app, identity)) co_return std::move(*ready);
  auto released = co_await devices->release_unhealthy_input(identity);
  if (!released) {
    co_return std::unexpected("release unhealthy keyboard microphone before recovery: " + released.error());
  }
  kReconnectLog.debug(
      "[VoiceInput] Keyboard microphone source recovery owns source-first transaction peripheral_uuid={} "
      "released_unhealthy={}",
      identity.peripheral_uuid, *released);
  std::uint32_t attempts = 0;
  std::string last_error = "shared discovery has not completed";
  for (;;) {
    if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
    if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
    kReconnectLog.debug("[VoiceInput] Keyboard microphone source recovery discovery attempt={} peripheral_uuid={}",
                        attempts, identity.peripheral_uuid);
    auto resync = co_await devices->resynchronize_keyboard_audio_routing_for_voice();
    if (!resync) {
      last_error = "shared keyboard discovery failed: " + resync.error();
    } else {
      if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
      auto recovered = recovered_identity(identity, keyboard_identity(get_preferred_audio_input(app)));
      if (!recovered) {
        last_error = recovered.error();
      } else if (co_await devices->keyboard_audio_subscription_ready(*recovered)) {
        co_return std::move(*recovered);
      } else {
        last_error =
            fmt::format("discovered keyboard microphone peripheral_uuid={} is not yet ready", recovered->peripheral_uuid);
      }
    }
    if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
    const auto left = left_until(clock, deadline);
    if (left == Clock::Duration::zero()) {
      const double waited = std::chrono::duration<double>(clock.now() - started).count();
      co_return std::unexpected(fmt::format(
          "keyboard microphone reconnect timed out after {:.1f}s waiting for peripheral_uuid={} service_uuid={} "
          "attempts={}; last={}",
          waited, identity.peripheral_uuid, identity.service_uuid, attempts, last_error));
    }
    const auto next_attempt = clock.now() + std::min<Clock::Duration>(left, T::kDiscoverySpacing);
    for (;;) {
      const auto remaining = left_until(clock, next_attempt);
      if (remaining == Clock::Duration::zero()) break;
      if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
      co_await base::rt::sleep(clock, std::min<Clock::Duration>(remaining, T::kDiscoveryWaitStep));
    }
  }
}

boost::asio::awaitable<void> source_health_repair(AppHandle app, KeyboardAudioIdentity identity, std::string trigger) {
  if (co_await ready_prepared_identity(app, identity)) co_return;
  kReconnectLog.debug("[VoiceInput] Proactive QV71640 source repair started trigger={} device_id={} peripheral_uuid={}",
                      trigger, identity.device_id, identity.peripheral_uuid);
  Clock& clock = voice_clock(app);
  auto never = std::make_shared<std::atomic<bool>>(false);
  auto result = co_await await_revalidated_identity(clock.now() + T::kRepairBudget, app, identity, never);
  if (result) {
    kReconnectLog.info(
        "[VoiceInput] Proactive QV71640 source repair completed ready=true trigger={} previous_device_id={} "
        "refreshed_device_id={} peripheral_uuid={}",
        trigger, identity.device_id, result->device_id, result->peripheral_uuid);
  } else {
    kReconnectLog.warn(
        "[VoiceInput] Proactive QV71640 source repair completed ready=false trigger={} device_id={} peripheral_uuid={} "
        "error={}",
        trigger, identity.device_id, identity.peripheral_uuid, result.error());
  }
}

void schedule_source_health_repair(const AppHandle& app, KeyboardAudioIdentity identity, std::string trigger) {
  (void)app.runtime().spawn(source_health_repair(app, std::move(identity), std::move(trigger)));
}

}  // namespace reconnect

namespace {

// Release of an unhealthy source under the repair lock after a failed start.
// Returns the failure text to report.
boost::asio::awaitable<std::string> release_after_failure(AppHandle app, KeyboardAudioIdentity identity,
                                                          std::string failure, bool after_retry) {
  std::shared_ptr<KeyboardDeviceManagement> devices = subscription_state(app).devices;
  auto guard = co_await lock_repair(app);
  auto released = co_await devices->release_unhealthy_input(identity);
  guard.unlock();
  if (!released) {
    if (after_retry) {
      kKeyboardAudioReconnectLog.error("[VoiceInput] Failed to release keyboard microphone after activation retry: {}", released.error());
    } else {
      kKeyboardAudioReconnectLog.error("[VoiceInput] Failed to release unhealthy keyboard microphone source: {}", released.error());
    }
    co_return failure + "; keyboard microphone release failed";
  }
  if (!*released) {
    if (after_retry) {
      kKeyboardAudioReconnectLog.warn("[VoiceInput] Failed retry source was already absent device_id={} peripheral_uuid={}",
                identity.device_id, identity.peripheral_uuid);
    } else {
      kKeyboardAudioReconnectLog.warn("[VoiceInput] Unhealthy keyboard microphone source was already absent device_id={} peripheral_uuid={}",
                identity.device_id, identity.peripheral_uuid);
    }
  }
  co_return failure;
}

}  // namespace

boost::asio::awaitable<base::Result<OpenedKeyboardMicrophone>> recover_and_retry(
    Clock::TimePoint deadline, AppHandle app, KeyboardAudioIdentity identity, KeyboardAudioInputError error,
    StartCancelFlag cancel, std::uint32_t attempts_used, bool media_unavailable) {
  Clock& clock = voice_clock(app);
  for (;;) {
    kKeyboardAudioReconnectLog.warn(
        "[VoiceInput] Keyboard microphone activation is recoverable; revalidating the same verified BLE microphone "
        "reason={} attempts_used={} device_id={} peripheral_uuid={} error={}",
        reason_of(media_unavailable), attempts_used, identity.device_id, identity.peripheral_uuid, error.display());
    auto revalidated = co_await reconnect::await_revalidated_identity(deadline, app, identity, cancel);
    if (!revalidated) {
      if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
      kKeyboardAudioReconnectLog.warn("[VoiceInput] Keyboard microphone source recovery failed device_id={} peripheral_uuid={} error={}",
                identity.device_id, identity.peripheral_uuid, revalidated.error());
      co_return std::unexpected(error.display() + "; keyboard microphone recovery failed");
    }
    KeyboardAudioIdentity next = std::move(*revalidated);
    kKeyboardAudioReconnectLog.debug(
        "[VoiceInput] Keyboard microphone identity revalidated; retrying prepared-source activation reason={} "
        "attempts_used={} previous_device_id={} refreshed_device_id={} peripheral_uuid={}",
        reason_of(media_unavailable), attempts_used, identity.device_id, next.device_id, next.peripheral_uuid);
    if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
    auto retried = co_await open_once(next, app, cancel);
    if (retried) co_return std::move(*retried);
    const KeyboardAudioInputError retry_error = retried.error();
    if (attempts_used != std::numeric_limits<std::uint32_t>::max()) ++attempts_used;
    if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
    kKeyboardAudioReconnectLog.warn("[VoiceInput] Keyboard microphone activation retry failed attempts_used={} device_id={} "
              "peripheral_uuid={} error={}",
              attempts_used, next.device_id, next.peripheral_uuid, retry_error.display());
    const auto left = left_until(clock, deadline);
    if (retry_error.action() == Qv71640RecoveryAction::ReprepareSameDevice) {
      if (left >= T::kMinBudgetForRetry && attempts_used <= T::kMaxAttemptsForRetry) {
        media_unavailable = retry_error.failure_kind() == Qv71640FailureKind::MediaUnavailable;
        identity = std::move(next);
        error = retry_error;
        continue;
      }
      kKeyboardAudioReconnectLog.warn(
          "[VoiceInput] Keyboard microphone activation budget spent attempts_used={} remaining_ms={} device_id={} "
          "peripheral_uuid={}",
          attempts_used, std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), next.device_id,
          next.peripheral_uuid);
    }
    std::string text = retry_error.display() + "; keyboard microphone activation retry failed";
    if (retry_error.action() == Qv71640RecoveryAction::None) co_return std::unexpected(std::move(text));
    co_return std::unexpected(co_await release_after_failure(app, std::move(next), std::move(text), true));
  }
}

boost::asio::awaitable<base::Result<OpenedKeyboardMicrophone>> open(AppHandle app, KeyboardAudioIdentity identity,
                                                                    StartCancelFlag cancel) {
  if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
  Clock& clock = voice_clock(app);
  const auto deadline = clock.now() + T::kOpenBudget;
  auto first = co_await open_once(identity, app, cancel);
  if (first) co_return std::move(*first);
  const KeyboardAudioInputError error = first.error();
  if (is_cancelled(cancel)) co_return std::unexpected(cancelled_text());
  if (!error.is_device()) {
    auto prepared = co_await reconnect::await_prepared_source(app, identity, cancel);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (!*prepared) co_return std::unexpected(error.display());
    KeyboardAudioIdentity ready = std::move(**prepared);
    auto second = co_await open_once(ready, app, cancel);
    if (second) co_return std::move(*second);
    const KeyboardAudioInputError second_error = second.error();
    if (second_error.action() == Qv71640RecoveryAction::ReprepareSameDevice) {
      co_return co_await recover_and_retry(deadline, app, std::move(ready), second_error, cancel, 2,
                                           second_error.failure_kind() == Qv71640FailureKind::MediaUnavailable);
    }
    co_return std::unexpected(second_error.display());
  }
  switch (error.action()) {
    case Qv71640RecoveryAction::ReprepareSameDevice:
      co_return co_await recover_and_retry(deadline, app, std::move(identity), error, cancel, 1,
                                           error.failure_kind() == Qv71640FailureKind::MediaUnavailable);
    case Qv71640RecoveryAction::ReleaseSubscription:
      co_return std::unexpected(co_await release_after_failure(app, std::move(identity), error.display(), false));
    case Qv71640RecoveryAction::None: break;
  }
  co_return std::unexpected(error.display());
}

}  // namespace app_lib::voice_input::keyboard_audio
