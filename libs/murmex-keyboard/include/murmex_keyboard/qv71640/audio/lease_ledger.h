// The process-wide record, per keyboard, of microphone stops still owed and of short
// reopen cool-downs, and the reconciliation that settles an owed stop before a new
// subscription is prepared.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/runtime/clock.h"
#include "murmex_keyboard/qv71640/audio/error.h"
#include "murmex_keyboard/qv71640/audio/host_control.h"

namespace murmex_keyboard::qv71640::audio {

enum class LeaseReconcileOutcome : std::uint8_t { AlreadyIdle, Released, TransportGone };
// "already_idle", "released", "transport_gone".
[[nodiscard]] std::string_view lease_reconcile_outcome_word(LeaseReconcileOutcome outcome) noexcept;

// The ledger key of a keyboard: its peripheral identifier trimmed, ASCII lower-cased.
[[nodiscard]] std::string lease_key(std::string_view peripheral_id);

// Thread-safe. Every operation takes a peripheral identifier and keys it with
// lease_key; an empty key is never stored (queries answer false or zero).
class LeaseLedger {
 public:
  static constexpr std::chrono::milliseconds kReopenCooldown{1000};
  static constexpr std::chrono::milliseconds kForceStopTimeout{500};
  static constexpr int kStopAttempts = 2;

  explicit LeaseLedger(base::rt::Clock& clock) noexcept : clock_(&clock) {}
  // The ledger of the process, on the machine's clock; created on first use.
  [[nodiscard]] static LeaseLedger& process();

  [[nodiscard]] bool is_outstanding(std::string_view id) const;
  void record_outstanding_stop(std::string_view id);
  void clear_outstanding_stop(std::string_view id);
  void record_reopen_cooldown(std::string_view id);
  [[nodiscard]] base::rt::Clock::Duration reopen_cooldown_remaining(std::string_view id);

  // Probes the keyboard once; when a stop is owed or it is not idle, at most two
  // force_stop attempts of 500 ms. Neither table lock is held while it talks to the keyboard.
  [[nodiscard]] std::expected<LeaseReconcileOutcome, Qv71640Error> reconcile_prepared_lease(std::string_view id,
                                                                                            MicrophoneControl& control);

 private:
  void remove_cooldown(const std::string& key);

  base::rt::Clock* clock_;
  mutable std::mutex outstanding_mutex_;
  std::set<std::string> outstanding_;
  std::mutex cooldown_mutex_;
  std::unordered_map<std::string, base::rt::Clock::TimePoint> cooldowns_;
};

}  // namespace murmex_keyboard::qv71640::audio
