// Staging a result on the voice floater (awaiting confirmation, failed with its text kept
// for copying, or waiting for a manual send), revising an awaiting result, showing it
// again, moving it to a new surface, and the pending-result accessors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/types.h"

namespace app_lib::delivery {

// What a staging stores besides the receipt's ownership.
struct StagingRequest {
  std::string source_text{};
  std::string text{};
  std::optional<std::string> template_id{};
  std::string source_window{};
  std::optional<DeliveryProfileContext> delivery_profile{};
  std::optional<FocusedAppProfileContext> focused_app{};
  std::optional<AgentConversationDelivery> agent_conversation{};
  std::optional<SessionDeliveryLease> session_lease{};
  bool allow_frontmost = false;
  bool emit_pending_event = false;
  bool copy_to_clipboard = false;
  PendingDeliveryState state = PendingDeliveryState::AwaitingConfirmation;
  // The caller already holds the transition lock.
  bool transition_held = false;
};

// StagedOnFloater (AwaitingConfirmation, DeliveryFailed), ManualSendRequired, or
// Discarded when the receipt lost its surface, operation or lease; every refusal
// finishes the receipt's gate and clears its lease.
[[nodiscard]] TextDeliveryOutcome stage_pending_delivery(const AppHandle& app, StagingRequest request,
                                                         const DeliveryOperationReceipt& receipt);

// True when `revised_text` replaced `previous` (still awaiting confirmation).
[[nodiscard]] bool stage_revised_pending_delivery_if_current(const AppHandle& app,
                                                             const PendingPolishConfirmation& previous,
                                                             std::string revised_text);
// True when the floater was told the pending result again.
[[nodiscard]] bool refresh_pending_floater_confirmation(const AppHandle& app);
// Moves an awaiting result to `surface`.
[[nodiscard]] bool rebind_pending_voice_surface(VoiceSurfaceRevision surface);

[[nodiscard]] std::optional<std::string> pending_polish_template_id();
[[nodiscard]] bool has_pending_floater_confirmation();
[[nodiscard]] std::optional<VoiceSurfaceRevision> pending_floater_surface_revision();
[[nodiscard]] bool pending_revision_is_current(std::uint64_t generation);

}  // namespace app_lib::delivery
