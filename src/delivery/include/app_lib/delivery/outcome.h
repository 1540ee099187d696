// The outcome of one delivery and its one finalisation: the claim an agent desktop
// conversation leaves behind, the caller's finishing step (run at most once) and
// `TextDeliveryOutcome::finalize_with`, which closes a claim against the attempt registry,
// the voice-result layer and the floater.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/types.h"

namespace app_lib::delivery {

struct TargetAgentOutcome;

// The agent's result carried by a claim.
struct AgentDeliveryResult {
  enum class Kind : std::uint8_t { Delivered, ManualSendRequired, Failed };
  Kind kind = Kind::Delivered;
  std::string message{};  // ManualSendRequired: the reason; Failed: the error
};

// The claim's result for what the agent route reported.
[[nodiscard]] AgentDeliveryResult agent_delivery_result(const TargetAgentOutcome& agent);

// A delivery claimed by an agent desktop conversation, waiting to be finalised.
struct PendingAgentTextDelivery {
  std::optional<std::uint64_t> pending_generation{};  // set when it came from a confirmation
  std::optional<ShortcutGateToken> gate_token{};
  std::optional<std::uint64_t> lease_revision{};
  AgentDeliveryResult agent_result{};
  std::string source_text{};
  std::string text{};
  std::optional<std::string> template_id{};
  std::string source_window{};
  std::optional<DeliveryProfileContext> delivery_profile{};
  std::optional<FocusedAppProfileContext> focused_app{};
  std::optional<AgentConversationDelivery> agent_conversation{};
  std::optional<SessionDeliveryLease> session_lease{};
  bool allow_frontmost = false;
  std::uint64_t attempt_generation = 0;
  LayerRevision voice_result_layer{};
  VoiceSurfaceRevision surface_generation{};
  bool emit_events = false;
};

// The caller's finishing step, taken by value; `run` calls it at most once (later calls
// do nothing). Move-only.
class FinishingStep {
 public:
  FinishingStep() = default;
  template <class F>
    requires std::is_invocable_v<F&, bool> && (!std::is_same_v<std::remove_cvref_t<F>, FinishingStep>)
  explicit FinishingStep(F step) : step_(std::move(step)) {}
  FinishingStep(FinishingStep&&) noexcept = default;
  FinishingStep& operator=(FinishingStep&&) noexcept = default;
  FinishingStep(const FinishingStep&) = delete;
  FinishingStep& operator=(const FinishingStep&) = delete;

  void run(bool delivered);
  [[nodiscard]] bool ran() const noexcept { return ran_; }

 private:
  std::move_only_function<void(bool)> step_;
  bool ran_ = false;
};

class TextDeliveryOutcome {
 public:
  enum class Kind : std::uint8_t { Delivered, StagedOnFloater, ManualSendRequired, AgentComposerClaimed, Discarded };

  [[nodiscard]] static TextDeliveryOutcome delivered() { return TextDeliveryOutcome(Kind::Delivered); }
  [[nodiscard]] static TextDeliveryOutcome staged_on_floater() { return TextDeliveryOutcome(Kind::StagedOnFloater); }
  [[nodiscard]] static TextDeliveryOutcome manual_send_required() {
    return TextDeliveryOutcome(Kind::ManualSendRequired);
  }
  [[nodiscard]] static TextDeliveryOutcome discarded() { return TextDeliveryOutcome(Kind::Discarded); }
  [[nodiscard]] static TextDeliveryOutcome agent_composer_claimed(PendingAgentTextDelivery claim) {
    TextDeliveryOutcome outcome(Kind::AgentComposerClaimed);
    outcome.claim_ = std::move(claim);
    return outcome;
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::optional<PendingAgentTextDelivery>& claim() const noexcept { return claim_; }

  // The one finalisation of a delivery: runs the finishing step with whether the text was
  // delivered (not for Discarded) and closes a claim; never answers AgentComposerClaimed.
  // A claim is finalised holding the delivery runtime's transition lock and, around
  // `finalize_claimed`, the shortcut reconcile and registry locks: the step must take
  // neither (debug builds stop the program naming the offending call).
  template <class F>
  [[nodiscard]] TextDeliveryOutcome finalize_with(const AppHandle& app, F step) && {
    return finalize(std::move(*this), app, FinishingStep(std::move(step)));
  }

  friend bool operator==(const TextDeliveryOutcome& a, const TextDeliveryOutcome& b) { return a.kind_ == b.kind_; }

 private:
  explicit TextDeliveryOutcome(Kind kind) : kind_(kind) {}
  static TextDeliveryOutcome finalize(TextDeliveryOutcome outcome, const AppHandle& app, FinishingStep step);

  Kind kind_;
  std::optional<PendingAgentTextDelivery> claim_{};
};
[[nodiscard]] std::string_view debug_name(TextDeliveryOutcome::Kind kind) noexcept;

// Finishes a claim by its agent result (delivered, kept on the floater for copying, or
// left for a manual send). Only for finalize_with, which calls it inside the shortcut locks
// with the transition lock held.
[[nodiscard]] TextDeliveryOutcome finalize_claimed(PendingAgentTextDelivery claim, const AppHandle& app,
                                                   FinishingStep& step);

// The lock check behind finalize_with's contract: while a finishing step runs inside the
// shortcut locks, calls that would take them (or the transition lock) again are stopped
// with a message naming them. On in debug builds; tests may switch it on.
namespace lock_check {
[[nodiscard]] bool enabled() noexcept;
void set_enabled(bool on) noexcept;
// Stops the program when called from a finishing step that runs inside the shortcut locks.
void outside_finishing_step(std::string_view operation);
}  // namespace lock_check

}  // namespace app_lib::delivery
