// The process-wide delivery runtime: the one pending result, the active delivery target
// lease with its revision, the text affixes, delivery operation receipts and the start
// guard every gesture passes through.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/types.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_surface/voice_surface.h"

namespace app_lib::delivery {

using shortcut::ShortcutGateToken;
using voice_surface::VoiceSurfaceRevision;

enum class PendingDeliveryState : std::uint8_t { AwaitingConfirmation, Delivering, DeliveryFailed, ManualSendRequired };
[[nodiscard]] std::string_view debug_name(PendingDeliveryState state) noexcept;
// "pending", "failed", "manual_send_required"; none for Delivering.
[[nodiscard]] std::optional<std::string_view> wire_status(PendingDeliveryState state) noexcept;

struct PendingPolishConfirmation {
  std::string source_text;
  std::string text;
  std::optional<std::string> template_id{};
  std::string source_window;
  std::optional<DeliveryProfileContext> delivery_profile{};
  std::optional<FocusedAppProfileContext> focused_app{};
  std::optional<AgentConversationDelivery> agent_conversation{};
  std::optional<SessionDeliveryLease> session_lease{};
  VoiceSurfaceRevision surface_generation{};
  std::uint64_t generation = 0;
  std::optional<ShortcutGateToken> gate_token{};
  std::optional<std::uint64_t> lease_revision{};
  std::optional<VoiceResultLayerRevision> voice_result_layer{};
  bool allow_frontmost = false;
  PendingDeliveryState state = PendingDeliveryState::AwaitingConfirmation;
};

struct DeliveryTargetLease {
  std::optional<DeliveryProfileContext> delivery_profile{};
  std::optional<AgentConversationDelivery> agent_conversation{};
  std::optional<SessionDeliveryLease> session_lease{};
  std::optional<FocusedAppProfileContext> focused_app{};
  bool allow_frontmost = false;
  friend bool operator==(const DeliveryTargetLease&, const DeliveryTargetLease&) = default;
};

// The ownership of one delivery operation: the press's gate token, the lease revision it
// stored or took, and the floater surface. Copyable value.
struct DeliveryOperationReceipt {
  std::optional<ShortcutGateToken> gate_token{};
  std::optional<std::uint64_t> lease_revision{};
  std::optional<VoiceSurfaceRevision> surface_generation{};

  // The gate token is the current one (or both are none) and, with a lease revision, the
  // lease slot still has it.
  [[nodiscard]] bool owns_current_delivery_operation() const;
  // Runs `f` only when the receipt has a gate token and it is the current one.
  template <class F>
  [[nodiscard]] auto with_current_shortcut_gate(F&& f) const -> std::optional<std::invoke_result_t<F&>>;
  // With a gate token: runs `f` only while it is current. Without: only while no shortcut
  // process is active.
  template <class F>
  [[nodiscard]] auto with_current_delivery_operation(F&& f) const -> std::optional<std::invoke_result_t<F&>>;
  friend bool operator==(const DeliveryOperationReceipt&, const DeliveryOperationReceipt&) = default;
};

struct PendingNotAwaiting {
  std::string source_window;
  std::uint64_t text_chars = 0;
  PendingDeliveryState state = PendingDeliveryState::AwaitingConfirmation;
};
struct PendingMissing {};
// Taken (a deep copy, already reading Delivering), Missing, or NotAwaiting.
using PendingTake = std::variant<PendingPolishConfirmation, PendingMissing, PendingNotAwaiting>;

// The delivery runtime's state. Lock order, outermost first: `transition`, the shortcut
// locks (a finishing step runs inside them), the voice surface lock, the voice-process
// lock, `active_lease`, `pending`; the affix locks are taken alone. No path takes two of
// them in another order, so no two threads ever wait on each other's lock.
// Locks are scoped (RAII) and no exception is raised inside a critical section, so a
// lock never stays poisoned.
struct DeliveryRuntimeState {
  struct ActiveLease {
    std::optional<VoiceSurfaceRevision> surface{};
    std::optional<DeliveryTargetLease> lease{};
    std::uint64_t revision = 0;
  };
  std::mutex transition;
  std::mutex active_lease_mu;
  ActiveLease active_lease;
  std::mutex pending_mu;
  std::optional<PendingPolishConfirmation> pending;
  // The affixes a keyflow step set for one turn, with the shortcut gate token that was
  // current when it set them (none: no shortcut process): another turn never sees them.
  struct Affix {
    std::optional<std::string> text;
    std::optional<ShortcutGateToken> owner;
  };
  std::mutex prefix_mu;
  Affix text_prefix;
  std::mutex suffix_mu;
  Affix text_suffix;
  std::atomic<std::uint64_t> next_pending_generation{1};
};

// The process-wide runtime, created on first use.
[[nodiscard]] DeliveryRuntimeState& delivery_runtime();
namespace testing {
// Empties the runtime and restarts its counters (tests only).
void reset_delivery_runtime();
}  // namespace testing

// Puts a result into the pending slot with the next generation (replacing any); answers
// the generation. The staging steps of the confirmation flow build on it.
std::uint64_t store_pending_result(PendingPolishConfirmation result);

[[nodiscard]] PendingTake take_pending_awaiting_confirmation(std::optional<VoiceSurfaceRevision> expected_surface);

using StartGuardResult = shortcut::GuardedDecision;
// The only way gestures reach the voice-process state machine: retires a pending result
// whose surface is gone, ignores gestures while a result waits (or is being delivered)
// with no process active, and otherwise hands the gesture on. With no process active,
// Enter and Escape of the voice-result layer confirm and cancel a result that awaits
// confirmation (the decisions name its surface). The first form uses the installed
// shortcut runtime. Without `wait_for_transition` the guard does not wait for the
// transition lock: taken, it skips the retiring and decides on the pending slot as it is.
[[nodiscard]] StartGuardResult with_pending_delivery_start_guard(const shortcut::ShortcutGesture& input);
[[nodiscard]] StartGuardResult with_pending_delivery_start_guard(shortcut::ShortcutRuntime& runtime,
                                                                 const shortcut::ShortcutGesture& input,
                                                                 bool wait_for_transition = true);
// Makes the guard the gate of every gesture the shortcut runtime dispatches. It never
// waits for the transition lock there: the platform's shortcut thread delivers the
// gestures, and a holder of that lock may be unregistering a layer key, which waits for
// that thread's delivery of the key to end. A result the guard retires because another
// surface took the floater (a page's "llm.polish") is announced with `app`: its
// "manual-delivery-ready" names it "replaced" (announce_replaced).
void install_pending_delivery_start_guard();
void install_pending_delivery_start_guard(const AppHandle& app);
// The "manual-delivery-ready" status of a result that another surface replaced.
inline constexpr std::string_view kReplacedStatus = "replaced";
// Logs a retired result that held a text (awaiting confirmation, failed, or waiting for a
// manual send) and, with the guard's application, sends its "manual-delivery-ready" with
// status "replaced", not confirmable, for its own surface: never dropped unseen.
void announce_replaced(const PendingPolishConfirmation& result);

// True when nothing is left registered for `layer` (none: true).
[[nodiscard]] bool release_voice_result_revision_if_owned(std::optional<VoiceResultLayerRevision> layer);

// The active target lease.
[[nodiscard]] DeliveryTargetLease capture_active_delivery_target_lease(const AppHandle& app, bool allow_frontmost);
// Stores `lease` under `receipt` while the receipt's surface is current and its gate token
// is the current one; answers the receipt with the lease revision stored. `announce`, where
// given, runs once the lease is stored, inside the same check of the surface (the surface
// lock held, the voice-process lock not): what it sends is the stored surface's, and it must
// not take the surface lock itself.
[[nodiscard]] std::optional<DeliveryOperationReceipt> set_active_delivery_target_lease(
    DeliveryTargetLease lease, const DeliveryOperationReceipt& receipt,
    const std::function<void(VoiceSurfaceRevision)>& announce = {});
[[nodiscard]] std::pair<std::optional<DeliveryTargetLease>, DeliveryOperationReceipt>
take_active_delivery_target_lease(DeliveryOperationReceipt receipt);
bool clear_active_delivery_target_lease_if_revision(std::optional<std::uint64_t> revision);
bool clear_active_delivery_target_lease_for_surface(VoiceSurfaceRevision surface);
// Gives back the gate, then the lease by revision; defined beside the turn owner (turn.h),
// with the reason for that order.
bool finish_delivery_operation(const DeliveryOperationReceipt& receipt);
// The affixes belong to the shortcut process current when they are appended: an append
// or take under another process (or after it ended) finds nothing of the old turn.
void append_active_delivery_text_prefix(std::string_view text);
void append_active_delivery_text_suffix(std::string_view text);
[[nodiscard]] std::optional<std::string> take_active_delivery_text_prefix();
[[nodiscard]] std::optional<std::string> take_active_delivery_text_suffix();
void clear_active_delivery_text_prefix();
void clear_active_delivery_text_suffix();

// ---- templates ----

// Both checks run under the voice-process lock with `f`: the gate cannot end or change
// between the check and what `f` writes.
template <class F>
auto DeliveryOperationReceipt::with_current_shortcut_gate(F&& f) const -> std::optional<std::invoke_result_t<F&>> {
  if (!gate_token) return std::nullopt;
  const auto token = *gate_token;
  return shortcut::with_shortcut_process_if(
      [token](const std::optional<shortcut::VoiceProcessSnapshot>& process) { return process && process->token == token; },
      f);
}

template <class F>
auto DeliveryOperationReceipt::with_current_delivery_operation(F&& f) const
    -> std::optional<std::invoke_result_t<F&>> {
  const auto token = gate_token;
  return shortcut::with_shortcut_process_if(
      [token](const std::optional<shortcut::VoiceProcessSnapshot>& process) {
        return token ? process && process->token == *token : !process.has_value();
      },
      f);
}

}  // namespace app_lib::delivery
