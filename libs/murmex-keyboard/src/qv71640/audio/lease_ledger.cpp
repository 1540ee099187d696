// The microphone lease ledger and the reconciliation of an owed stop.
#include "murmex_keyboard/qv71640/audio/lease_ledger.h"

#include <optional>

#include <fmt/core.h>

#include "base/log.h"
#include "base/text.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

constexpr base::log::Target kLeaseLedgerLog{"murmex_keyboard::qv71640::audio::lease_ledger"};

}  // namespace

std::string_view lease_reconcile_outcome_word(LeaseReconcileOutcome outcome) noexcept {
  switch (outcome) {
    case LeaseReconcileOutcome::AlreadyIdle: return "already_idle";
    case LeaseReconcileOutcome::Released: return "released";
    case LeaseReconcileOutcome::TransportGone: return "transport_gone";
  }
  return "released";
}

std::string lease_key(std::string_view peripheral_id) {
  return base::text::to_ascii_lower(base::text::trim(peripheral_id));
}

LeaseLedger& LeaseLedger::process() {
  static base::rt::RealClock clock;
  static LeaseLedger ledger(clock);
  return ledger;
}

bool LeaseLedger::is_outstanding(std::string_view id) const {
  const std::string key = lease_key(id);
  if (key.empty()) return false;
  std::lock_guard lock(outstanding_mutex_);
  return outstanding_.contains(key);
}

void LeaseLedger::record_outstanding_stop(std::string_view id) {
  const std::string key = lease_key(id);
  if (key.empty()) return;
  bool inserted = false;
  {
    std::lock_guard lock(outstanding_mutex_);
    inserted = outstanding_.insert(key).second;
  }
  if (inserted) kLeaseLedgerLog.debug("QV71640 microphone lease recorded as outstanding for the next preparation key={}", key);
}

void LeaseLedger::clear_outstanding_stop(std::string_view id) {
  const std::string key = lease_key(id);
  if (key.empty()) return;
  bool erased = false;
  {
    std::lock_guard lock(outstanding_mutex_);
    erased = outstanding_.erase(key) != 0;
  }
  if (erased) kLeaseLedgerLog.debug("QV71640 microphone lease cleared key={}", key);
}

void LeaseLedger::record_reopen_cooldown(std::string_view id) {
  const std::string key = lease_key(id);
  if (key.empty()) return;
  const auto deadline = clock_->now() + kReopenCooldown;
  {
    std::lock_guard lock(cooldown_mutex_);
    auto [it, inserted] = cooldowns_.try_emplace(key, deadline);
    if (!inserted && it->second < deadline) it->second = deadline;
  }
  kLeaseLedgerLog.debug("QV71640 microphone reopen cooldown recorded key={} cooldown_ms={}", key, kReopenCooldown.count());
}

base::rt::Clock::Duration LeaseLedger::reopen_cooldown_remaining(std::string_view id) {
  const std::string key = lease_key(id);
  if (key.empty()) return base::rt::Clock::Duration::zero();
  const auto now = clock_->now();
  std::lock_guard lock(cooldown_mutex_);
  auto it = cooldowns_.find(key);
  if (it == cooldowns_.end()) return base::rt::Clock::Duration::zero();
  if (it->second <= now) {
    cooldowns_.erase(it);
    return base::rt::Clock::Duration::zero();
  }
  return it->second - now;
}

void LeaseLedger::remove_cooldown(const std::string& key) {
  std::lock_guard lock(cooldown_mutex_);
  cooldowns_.erase(key);
}

std::expected<LeaseReconcileOutcome, Qv71640Error> LeaseLedger::reconcile_prepared_lease(std::string_view id,
                                                                                         MicrophoneControl& control) {
  const std::string key = lease_key(id);
  const bool outstanding = is_outstanding(key);
  const MicrophoneRuntimeProbe initial = control.microphone_runtime();
  const std::string initial_diagnostic = initial.diagnostic();

  std::optional<LeaseReconcileOutcome> outcome;
  if (!outstanding && initial.kind() == MicrophoneRuntimeProbe::Kind::Idle) outcome = LeaseReconcileOutcome::AlreadyIdle;
  std::optional<std::string> last;
  for (int attempt = 1; !outcome && attempt <= kStopAttempts; ++attempt) {
    auto stopped = control.force_stop(kForceStopTimeout);
    if (stopped) {
      const MicrophoneRuntimeProbe after = control.microphone_runtime();
      if (after.kind() != MicrophoneRuntimeProbe::Kind::Working) {
        outcome = LeaseReconcileOutcome::Released;
      } else {
        last = fmt::format("QV71640 acknowledged 0x46 on attempt {} but still reports a working microphone; {}", attempt,
                           after.diagnostic());
      }
    } else if (is_transient_connection_diagnostic(stopped.error().detail())) {
      outcome = LeaseReconcileOutcome::TransportGone;
    } else {
      last = stopped.error().detail();
    }
  }

  if (!outcome) {
    Qv71640Error error(Qv71640FailureKind::MicrophoneBusy, Qv71640RecoveryAction::ReleaseSubscription, false,
                       fmt::format("QV71640 firmware microphone was still held after {} bounded 0x46 attempts; initial "
                                   "{}; last {}",
                                   kStopAttempts, initial_diagnostic,
                                   last.value_or("no reconciliation attempt was made")));
    record_outstanding_stop(key);
    kLeaseLedgerLog.warn(
        "QV71640 firmware microphone is still held before FFF1 preparation key={}; the keyboard kept recording after "
        "bounded 0x46 retries: {}",
        key, error.detail());
    return std::unexpected(std::move(error));
  }
  clear_outstanding_stop(key);
  if (*outcome == LeaseReconcileOutcome::Released) record_reopen_cooldown(key);
  if (*outcome == LeaseReconcileOutcome::TransportGone && !key.empty()) remove_cooldown(key);
  kLeaseLedgerLog.debug("QV71640 microphone lease reconciled before FFF1 preparation key={} outcome={}", key,
             lease_reconcile_outcome_word(*outcome));
  return *outcome;
}

}  // namespace murmex_keyboard::qv71640::audio
