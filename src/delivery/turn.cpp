// The turn owner's give-back, in its one order.
#include "app_lib/delivery/turn.h"

namespace app_lib::delivery {

void clear_active_delivery_text_affixes_if_owned(std::optional<ShortcutGateToken> gate) {
  const auto current = shortcut::current_shortcut_gate_token();
  const bool owned = gate ? current == gate : !current.has_value();
  if (!owned) return;
  clear_active_delivery_text_prefix();
  clear_active_delivery_text_suffix();
}

// The gate first, then, always, the lease by the receipt's revision: a turn whose gate was
// already taken from it (a newer press, a cancel) still stored the lease, and leaving it
// would send the next turn's text to this turn's target. The clear by revision cannot touch
// a lease a newer turn stored, since every store raised the revision.
bool finish_delivery_operation(const DeliveryOperationReceipt& receipt) {
  bool acted = false;
  if (receipt.gate_token) acted = shortcut::finish_shortcut_gate_if_token(*receipt.gate_token);
  acted = clear_active_delivery_target_lease_if_revision(receipt.lease_revision) || acted;
  return acted;
}

DeliveryTurn::DeliveryTurn(DeliveryTurn&& other) noexcept
    : receipt_(other.receipt_),
      affixes_(other.affixes_),
      end_(std::exchange(other.end_, TurnEnd::HandedOver)),
      failure_(std::move(other.failure_)) {}

DeliveryTurn& DeliveryTurn::operator=(DeliveryTurn&& other) noexcept {
  if (this == &other) return *this;
  if (open()) give_back_all();
  receipt_ = other.receipt_;
  affixes_ = other.affixes_;
  end_ = std::exchange(other.end_, TurnEnd::HandedOver);
  failure_ = std::move(other.failure_);
  return *this;
}

DeliveryTurn::~DeliveryTurn() {
  if (open()) give_back_all();
}

void DeliveryTurn::delivered() {
  if (!open()) return;
  give_back_affixes();
  end_ = TurnEnd::Delivered;
}

void DeliveryTurn::staged() {
  if (!open()) return;
  end_ = TurnEnd::Staged;
}

void DeliveryTurn::cancelled() {
  if (!open()) return;
  give_back_all();
  end_ = TurnEnd::Cancelled;
}

void DeliveryTurn::failed(std::string message) {
  if (!open()) return;
  give_back_all();
  failure_ = std::move(message);
  end_ = TurnEnd::Failed;
}

DeliveryTurn::Taken DeliveryTurn::take_surface_and_lease(const AppHandle& app, std::string_view action_id,
                                                         std::optional<DeliveryTargetLease> lease, bool allow_frontmost,
                                                         const StartingEvent& starting) {
  DeliveryTargetLease target = lease ? std::move(*lease) : capture_active_delivery_target_lease(app, allow_frontmost);
  if (!receipt_.gate_token) return {};
  const auto surface = shortcut::begin_and_bind_shortcut_voice_surface(action_id, *receipt_.gate_token);
  if (!surface) return {};
  DeliveryOperationReceipt with_surface = receipt_;
  with_surface.surface_generation = *surface;
  std::function<void(VoiceSurfaceRevision)> announce;
  if (starting) announce = [&](VoiceSurfaceRevision begun) { (void)ipc::emit_event(app, starting(begun)); };
  const auto stored = set_active_delivery_target_lease(std::move(target), with_surface, announce);
  if (!stored) return {surface, false};
  receipt_ = *stored;
  return {surface, true};
}

DeliveryOperationReceipt DeliveryTurn::hand_over() {
  end_ = TurnEnd::HandedOver;
  return receipt_;
}

// The affixes are recognised by the gate token that is current while the turn runs, so
// they go while the turn still holds its gate.
void DeliveryTurn::give_back_affixes() {
  if (affixes_ == TurnAffixes::Held) clear_active_delivery_text_affixes_if_owned(receipt_.gate_token);
}

void DeliveryTurn::give_back_gate_and_lease() { (void)finish_delivery_operation(receipt_); }

void DeliveryTurn::give_back_all() {
  give_back_affixes();
  give_back_gate_and_lease();
}

}  // namespace app_lib::delivery
