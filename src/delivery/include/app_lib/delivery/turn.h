// The owner of what one voice or polish turn took: the shortcut gate token, the target
// lease by its revision, the surface by its generation (the three are the turn's
// `DeliveryOperationReceipt`, its key) and the text affixes kept for the turn. It gives
// them back in one place and one order when the turn ends, or when it is dropped without
// an end; an end path only says how the turn ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_lib/delivery/runtime.h"
#include "app_lib/ipc/events.h"

namespace app_lib::delivery {

// Clears the delivery text prefix and suffix when `gate` is the current gate token, or
// when no token is given and no shortcut process is current: while its gate is current
// the affixes a reader can see are that turn's.
void clear_active_delivery_text_affixes_if_owned(std::optional<ShortcutGateToken> gate);

// Whether a turn's end gives the text affixes back. A turn started by a shortcut action
// holds them (a keyflow step set them for its text); a session's own stop paths leave
// them to the action that holds them.
enum class TurnAffixes : std::uint8_t { Held, Left };

// How a turn ended.
enum class TurnEnd : std::uint8_t {
  Open,       // not ended yet
  Delivered,  // the delivery gave the gate and lease back (or keeps them for an agent)
  Staged,     // a staging decided what becomes of the gate and lease
  Cancelled,  // everything was given back here
  Failed,     // everything was given back here; `failure()` says why
  HandedOver  // the receipt went on to a new owner; nothing was given back here
};

// What the steps below a flow call back into the flow that started the turn: the floater
// of the turn's surface and the events bound to that surface. The flow implements it and
// hands it down when the turn starts, so nothing below reaches up for them.
class TurnCallbacks {
 public:
  virtual ~TurnCallbacks() = default;
  // The floater of `surface`, where the flow's target shows one.
  virtual void show_floater(VoiceSurfaceRevision surface) = 0;
  virtual void hide_floater(VoiceSurfaceRevision surface) = 0;
  // Emits `event` while `surface` is the current surface; true when it was sent.
  virtual bool emit_surface_event(VoiceSurfaceRevision surface, const ipc::DrevanEvent& event) = 0;
  // `message` as the error of `surface`, to the flow's target.
  virtual void emit_error(VoiceSurfaceRevision surface, std::string_view message) = 0;
};

// Move-only; not thread-safe (one flow owns it). Every give-back acts only while the turn
// is still the owner of that piece (the gate token current, the lease revision the
// slot's), so giving back after a newer turn took over does nothing to it.
class DeliveryTurn {
 public:
  DeliveryTurn() = default;  // owns nothing
  explicit DeliveryTurn(DeliveryOperationReceipt receipt, TurnAffixes affixes = TurnAffixes::Held)
      : receipt_(std::move(receipt)), affixes_(affixes), end_(TurnEnd::Open) {}
  DeliveryTurn(DeliveryTurn&& other) noexcept;
  DeliveryTurn& operator=(DeliveryTurn&& other) noexcept;
  DeliveryTurn(const DeliveryTurn&) = delete;
  DeliveryTurn& operator=(const DeliveryTurn&) = delete;
  // Dropped while open: gives everything back, as a cancel does.
  ~DeliveryTurn();

  [[nodiscard]] const DeliveryOperationReceipt& receipt() const noexcept { return receipt_; }
  [[nodiscard]] bool open() const noexcept { return end_ == TurnEnd::Open; }
  [[nodiscard]] TurnEnd end() const noexcept { return end_; }
  [[nodiscard]] const std::string& failure() const noexcept { return failure_; }

  // What taking the surface and the lease got: the surface begun (none when no surface
  // could be begun for the gate) and whether the lease was stored for it.
  struct Taken {
    std::optional<VoiceSurfaceRevision> surface{};
    bool stored = false;
  };
  // Locks the turn's target: `lease` (or, without one, the active target captured now),
  // a new voice surface begun and bound to the turn's gate for `action_id`, and the lease
  // stored for that surface. Once stored, the turn is keyed by the stored receipt; a
  // surface begun without its lease stays the caller's to hide before it ends the turn.
  // `starting`, where given, makes the event that announces the turn on its surface: it is
  // sent with the lease's store, under the one check of the surface that stores it.
  using StartingEvent = std::function<ipc::DrevanEvent(VoiceSurfaceRevision)>;
  [[nodiscard]] Taken take_surface_and_lease(const AppHandle& app, std::string_view action_id,
                                             std::optional<DeliveryTargetLease> lease, bool allow_frontmost,
                                             const StartingEvent& starting = {});

  // The text reached the target, or the delivery kept it. The delivery layer has
  // given back the gate and the lease (or keeps them for an agent conversation to
  // finish); the affixes go here.
  void delivered();
  // A staging took the turn over: it keeps the gate and lease for the pending result,
  // or gave them back itself when it refused the result.
  void staged();
  // The turn ends here with nothing delivered: the affixes, the gate, the lease.
  void cancelled();
  void failed(std::string message);
  // Stages a terminal state with `stage(receipt) -> bool` and ends the turn by what it
  // decided. The affixes go first: a staging that cannot stage ends the gate, after which
  // this turn is no longer recognised as their owner. Only when nothing was staged are the
  // gate and then the lease given back; a staged terminal keeps both until it is dismissed.
  template <class F>
  bool stage(F&& stage_terminal);
  // The receipt goes on to another owner (a session, a delivery, a pending result) and
  // this turn gives nothing back.
  [[nodiscard]] DeliveryOperationReceipt hand_over();

 private:
  void give_back_affixes();
  void give_back_gate_and_lease();
  void give_back_all();

  DeliveryOperationReceipt receipt_{};
  TurnAffixes affixes_ = TurnAffixes::Left;
  TurnEnd end_ = TurnEnd::HandedOver;
  std::string failure_{};
};

template <class F>
bool DeliveryTurn::stage(F&& stage_terminal) {
  if (!open()) return false;
  give_back_affixes();
  const bool staged_terminal = std::forward<F>(stage_terminal)(std::as_const(receipt_));
  if (!staged_terminal) give_back_gate_and_lease();
  end_ = staged_terminal ? TurnEnd::Staged : TurnEnd::Cancelled;
  return staged_terminal;
}

}  // namespace app_lib::delivery
