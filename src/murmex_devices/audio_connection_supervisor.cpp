// The keyboard-audio connection supervisor: watches for the QV71640 keyboard over
// Bluetooth and prepares its microphone subscription before the first voice key press,
// backing off after failed preparations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <algorithm>
#include <limits>
#include <mutex>

#include "app_lib/murmex_devices/devices.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "base/log.h"
#include "base/on_change.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "murmex_keyboard/driver/scan.h"

namespace app_lib::murmex_devices::audio_connection_supervisor {
namespace {

constexpr base::log::Target kAudioConnectionSupervisorLog{"app_lib::murmex_devices::audio_connection_supervisor"};
using namespace std::chrono_literals;
using Clock = base::rt::Clock;
namespace ka = voice_input::keyboard_audio;

constexpr auto kInitialRetryDelay = std::chrono::milliseconds(1000);
constexpr auto kMaxRetryDelay = std::chrono::milliseconds(16000);
constexpr auto kPreparedRound = 2s;
constexpr auto kRound = 1s;
constexpr std::uint32_t kHoldAfterFailures = 2;

struct LoopState {
  std::chrono::milliseconds retry_delay = kInitialRetryDelay;
  std::uint32_t failures_since_ready = 0;
  // The failure logged while held at the longest delay: only a different one is logged.
  base::OnChange held_failure;
  Clock::TimePoint next_attempt_at{};
  base::OnChange observation_failure;

  void reset(Clock::TimePoint now) {
    retry_delay = kInitialRetryDelay;
    failures_since_ready = 0;
    held_failure.clear();
    next_attempt_at = now;
  }
};

// Whether the listed HID devices include a QV71640 keyboard over Bluetooth (28E9:3000).
// The caller holds the enumeration lock.
base::Result<bool> qv71640_hid_listed(const kb::KeyboardPlatform& platform) {
  auto scanned = kb::scan_keyboards(platform, kb::KeyboardProtocol::Qv71640);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return std::any_of(scanned->begin(), scanned->end(), [](const kb::KeyboardCandidate& c) {
    return c.protocol == kb::KeyboardProtocol::Qv71640 && c.vendor_id == 0x28E9 && c.product_id == 0x3000 &&
           base::text::equals_ignore_ascii_case(c.transport, "bluetooth");
  });
}

// The presence check lists the HID devices (hidraw entries read from sysfs, no device
// I/O), which on Linux needs neither the main thread nor a thread of its own: it runs
// where the supervisor runs, so an idle round wakes no other thread. Only while another
// enumeration holds the lock (a discovery's scan may wait on Bluetooth) does it wait for
// it on the blocking pool instead of holding up a worker.
boost::asio::awaitable<base::Result<bool>> observe_presence(AppHandle app, std::shared_ptr<KeyboardDrivers> drivers) {
  {
    std::unique_lock lock(murmex_hid_enumeration_lock(), std::try_to_lock);
    if (lock) co_return qv71640_hid_listed(drivers->platform());
  }
  auto job = [drivers] { return scan_connected_qv71640_hid_blocking(drivers->platform()); };
  auto observed = co_await app.runtime().spawn_blocking(std::move(job));
  if (!observed) co_return std::unexpected(std::move(observed.error()));
  co_return std::move(*observed);
}

// One failed preparation: the new delay and the warning.
void note_failure(LoopState& loop, const std::string& error, Clock::TimePoint now) {
  if (loop.failures_since_ready < std::numeric_limits<std::uint32_t>::max()) ++loop.failures_since_ready;
  if (loop.failures_since_ready > kHoldAfterFailures) {
    const bool first_held = loop.failures_since_ready == kHoldAfterFailures + 1;
    loop.retry_delay = kMaxRetryDelay;
    if (!loop.held_failure.changed(error)) {
      // Held, failing the same way every 16 s: already logged.
    } else if (first_held) {
      kAudioConnectionSupervisorLog.warn(
          "[MurmexKeyboard] QV71640 keyboard microphone did not come back after {} subscription preparations; "
          "holding at retry_delay_ms={} until it recovers. Reconnect or power-cycle the keyboard if voice input stays "
          "unavailable. last_error={}",
          kHoldAfterFailures + 1, kMaxRetryDelay.count(), error);
    } else {
      kAudioConnectionSupervisorLog.warn(
          "[MurmexKeyboard] QV71640 connection-scoped subscription prepare failed; retry_delay_ms={} "
          "failures_since_ready={} error={}",
          loop.retry_delay.count(), loop.failures_since_ready, error);
    }
  } else {
    loop.retry_delay = std::min(loop.retry_delay * 2, kMaxRetryDelay);
    kAudioConnectionSupervisorLog.warn(
        "[MurmexKeyboard] QV71640 connection-scoped subscription prepare failed; retry_delay_ms={} "
        "failures_since_ready={} error={}",
        loop.retry_delay.count(), loop.failures_since_ready, error);
  }
  loop.next_attempt_at = now + loop.retry_delay;
}

}  // namespace

base::Result<bool> scan_connected_qv71640_hid_blocking(const kb::KeyboardPlatform& platform) {
  std::lock_guard lock(murmex_hid_enumeration_lock());
  return qv71640_hid_listed(platform);
}

boost::asio::awaitable<void> run(AppHandle app) {
  Clock& clock = app.runtime().clock();
  LoopState loop;
  loop.reset(clock.now());
  for (;;) {
    auto keyboard = app.state_ptr<ka::KeyboardAudioSubscriptionState>();
    std::shared_ptr<Qv71640SubscriptionRegistry> registry = keyboard->registry;
    if ((co_await registry->prepared_target()).has_value()) {
      loop.reset(clock.now());
      co_await base::rt::sleep(clock, kPreparedRound);
      continue;
    }
    base::Result<bool> present = co_await observe_presence(app, devices_state(app).drivers);
    if (!present) {
      if (loop.observation_failure.changed(present.error())) {
        kAudioConnectionSupervisorLog.warn("[MurmexKeyboard] QV71640 connection observation failed; subscription prepare will retry: {}",
                  present.error());
      }
      loop.reset(clock.now());
      co_await base::rt::sleep(clock, kRound);
      continue;
    }
    if (loop.observation_failure.clear()) {
      kAudioConnectionSupervisorLog.info("[MurmexKeyboard] QV71640 connection observation works again");
    }
    if (!*present) {
      loop.reset(clock.now());
      co_await base::rt::sleep(clock, kRound);
      continue;
    }
    if (co_await registry->has_active_input()) {
      co_await base::rt::sleep(clock, kRound);
      continue;
    }
    const auto now = clock.now();
    if (now < loop.next_attempt_at) {
      co_await base::rt::sleep(clock, std::min<Clock::Duration>(loop.next_attempt_at - now, kRound));
      continue;
    }

    auto repair = co_await ka::lock_repair(app);
    if ((co_await registry->prepared_target()).has_value() || co_await registry->has_active_input()) continue;
    kAudioConnectionSupervisorLog.debug(
        "[MurmexKeyboard] QV71640 Bluetooth HID present; preparing connection-scoped FFF1 subscription before Voice "
        "activation");
    auto discovered = co_await discover_murmex_devices_safe(app, KeyboardAudioRoutingMode::ConnectionPrepare,
                                                            murmex_keyboard::driver::RemoteSearch::ConnectedOnly);
    if (discovered) {
      kAudioConnectionSupervisorLog.info("[VoiceInput] Keyboard audio connection prepare completed scanned_devices={} effective_input={}",
                discovered->size(), app_settings::describe(app_settings::get_preferred_audio_input(app)));
    }
    const bool prepared = (co_await registry->prepared_target()).has_value();
    if (discovered && prepared) {
      if (loop.failures_since_ready > 0) {
        kAudioConnectionSupervisorLog.info(
            "[MurmexKeyboard] QV71640 connection-scoped subscription prepared after failures_since_ready={}",
            loop.failures_since_ready);
      }
      kAudioConnectionSupervisorLog.debug(
          "[MurmexKeyboard] QV71640 connection supervisor prepared FFF1 subscription ready=true microphone_open=false");
      loop.next_attempt_at = clock.now();
    } else {
      note_failure(loop, discovered ? std::string("verified QV71640 subscription is still not ready") : discovered.error(),
                   clock.now());
    }
    repair.unlock();
  }
}

void spawn(const AppHandle& app) {
  // Detached: the task runs until the runtime stops.
  (void)app.runtime().spawn(run(app));
}

}  // namespace app_lib::murmex_devices::audio_connection_supervisor
