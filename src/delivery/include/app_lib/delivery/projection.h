// Projection of delivery results onto the floater and the voice UI: clipboard writes, the
// claimed-result consumers, the terminal projection, the failure and success finishers,
// the two clean-up helpers and the UI event emitters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/types.h"

namespace app_lib::delivery {

// Writes plain text to the clipboard; a failure is logged and answers false.
[[nodiscard]] bool write_clipboard_text(std::string_view text);

// Moves the claimed (Delivering) result of `generation` out of the pending slot.
[[nodiscard]] std::optional<PendingPolishConfirmation> consume_claimed_pending_delivery(std::uint64_t generation);

// Turns the claimed result of `generation` into DeliveryFailed or ManualSendRequired (any
// other state answers false) and announces it. Must run holding the transition lock.
[[nodiscard]] bool project_claimed_pending_terminal(const AppHandle& app, std::uint64_t generation,
                                                    PendingDeliveryState state,
                                                    const std::optional<std::string>& message);

// The end of a claimed result's delivery; each takes the transition lock. With
// `during_confirmation` / `confirmation_sent`, `layer_revision` is the revision the
// delivery reported after releasing the layer for Enter; otherwise the result's own layer
// is released here.
[[nodiscard]] bool finish_pending_delivery_failure(const AppHandle& app, std::uint64_t generation,
                                                   const std::optional<std::string>& message,
                                                   bool during_confirmation, LayerRevision layer_revision);
[[nodiscard]] bool finish_pending_delivery_success(const AppHandle& app, std::uint64_t generation,
                                                   bool confirmation_sent, LayerRevision layer_revision);

// Gives up the claimed result of `generation`: slot emptied, layer (`layer`, else the
// result's own) released if still owned, floater hidden unless an agent delivery is active,
// gate finished, lease cleared. False (and nothing done) when no such claim is left. Must
// run holding the transition lock.
bool abandon_claimed_pending_delivery(const AppHandle& app, std::uint64_t generation,
                                      std::optional<LayerRevision> layer);

// Ends an agent projection that a dismissal overtook: the pending result of
// `expected_generation` (when `match_pending`) with its own gate and lease, else the given
// ones; the floater of `surface` is hidden. Side effects run after the pending lock is
// released. Must run holding the transition lock.
void dismiss_finalizing_agent_projection(const AppHandle& app, VoiceSurfaceRevision surface, bool match_pending,
                                         std::uint64_t expected_generation, std::optional<ShortcutGateToken> gate_token,
                                         std::optional<std::uint64_t> lease_revision);

// What "manual-delivery-ready" says of a result beside its text.
struct ManualDeliveryReadyNote {
  bool copied_to_clipboard = false;
  std::optional<std::string> template_id{};
  bool confirmable = false;
  std::string_view delivery_status{};
};

// UI events, sent only while `surface` is current. A staged result's announcement: its
// text as "voice-input-done" with committedToTarget false (with `pending_event`), then
// "manual-delivery-ready" (with `ready`); one check of the surface covers both, so they
// are sent together or not at all.
void emit_staged_result(const AppHandle& app, VoiceSurfaceRevision surface, std::string_view text,
                        std::string_view source_window, bool pending_event,
                        const std::optional<ManualDeliveryReadyNote>& ready);
// "voice-input-done" with committedToTarget false / true, and "manual-delivery-ready", each
// alone.
void emit_delivery_pending(const AppHandle& app, VoiceSurfaceRevision surface, std::string_view text,
                           std::string_view source_window);
void emit_delivery_completed(const AppHandle& app, VoiceSurfaceRevision surface, std::string_view text,
                             std::string_view source_window);
void emit_manual_delivery_ready(const AppHandle& app, VoiceSurfaceRevision surface, std::string_view text,
                                std::string_view source_window, bool copied_to_clipboard,
                                const std::optional<std::string>& template_id, bool confirmable,
                                std::string_view delivery_status);

}  // namespace app_lib::delivery
