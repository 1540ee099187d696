// The turn owner: what each end gives back, in which order, and only once, against the
// real shortcut runtime, lease slot and affixes.
#include <gtest/gtest.h>

#include "app_lib/delivery/turn.h"
#include "shortcut_action_fixture.h"

namespace app_lib::delivery::test {
namespace {

using shortcut::DecisionKind;

class DeliveryTurnTest : public ShortcutActionTest {
 protected:
  // A started action with its lease stored and a keyflow's affixes set under its gate.
  DeliveryOperationReceipt start_turn() {
    auto stored = set_active_delivery_target_lease(DeliveryTargetLease{}, start_action());
    EXPECT_TRUE(stored);
    append_active_delivery_text_prefix("Note:");
    append_active_delivery_text_suffix("!");
    return stored.value_or(DeliveryOperationReceipt{});
  }
  static bool gate_held(const DeliveryOperationReceipt& receipt) {
    return shortcut::current_shortcut_gate_token() == receipt.gate_token;
  }
  static bool lease_held(const DeliveryOperationReceipt& receipt) {
    auto& rt = delivery_runtime();
    std::lock_guard lock(rt.active_lease_mu);
    return rt.active_lease.revision == receipt.lease_revision && rt.active_lease.lease.has_value();
  }
  // The affix texts themselves, whoever owns them: a give-back after the gate would leave
  // them in place, unreadable but not given back.
  static bool affixes_held() {
    auto& rt = delivery_runtime();
    std::scoped_lock lock(rt.prefix_mu, rt.suffix_mu);
    return rt.text_prefix.text.has_value() || rt.text_suffix.text.has_value();
  }
};

// What is still held after each end, and again after the ended turn is dropped: an end
// gives back once, and the drop of an ended turn gives back nothing more.
TEST_F(DeliveryTurnTest, EachEndGivesBackItsPiecesOnce) {
  struct Case {
    const char* name;
    void (*end)(DeliveryTurn&);
    bool affixes, gate, lease;  // still held after the end
    TurnEnd ended;
  };
  const Case cases[] = {
      {"dropped open", [](DeliveryTurn& turn) { DeliveryTurn gone = std::move(turn); }, false, false, false,
       TurnEnd::HandedOver},
      {"cancelled", [](DeliveryTurn& turn) { turn.cancelled(); }, false, false, false, TurnEnd::Cancelled},
      {"failed", [](DeliveryTurn& turn) { turn.failed("no target"); }, false, false, false, TurnEnd::Failed},
      {"delivered", [](DeliveryTurn& turn) { turn.delivered(); }, false, true, true, TurnEnd::Delivered},
      {"staged", [](DeliveryTurn& turn) { turn.staged(); }, true, true, true, TurnEnd::Staged},
      {"handed over", [](DeliveryTurn& turn) { (void)turn.hand_over(); }, true, true, true, TurnEnd::HandedOver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto receipt = start_turn();
    {
      DeliveryTurn turn{receipt};
      c.end(turn);
      EXPECT_FALSE(turn.open());
      EXPECT_EQ(turn.end(), c.ended);
      EXPECT_EQ(affixes_held(), c.affixes);
      EXPECT_EQ(gate_held(receipt), c.gate);
      EXPECT_EQ(lease_held(receipt), c.lease);
    }
    EXPECT_EQ(affixes_held(), c.affixes);
    EXPECT_EQ(gate_held(receipt), c.gate);
    EXPECT_EQ(lease_held(receipt), c.lease);
    (void)finish_delivery_operation(receipt);
    clear_active_delivery_text_prefix();
    clear_active_delivery_text_suffix();
  }
}

// A lease the turn stored goes even when its gate was already taken from it, and a
// turn whose lease was replaced leaves the newer turn's lease alone.
TEST_F(DeliveryTurnTest, TheLeaseGoesByRevisionWhateverBecameOfTheGate) {
  const auto receipt = start_turn();
  {
    DeliveryTurn turn{receipt};
    ASSERT_TRUE(shortcut::finish_shortcut_gate_if_token(*receipt.gate_token));  // a cancel took the gate
  }
  EXPECT_FALSE(lease_held(receipt));

  const auto older = start_turn();
  DeliveryTurn overtaken{older};
  (void)finish_delivery_operation(older);
  const auto newer = start_turn();
  overtaken.cancelled();
  EXPECT_TRUE(gate_held(newer));
  EXPECT_TRUE(lease_held(newer));
  EXPECT_TRUE(affixes_held()) << "the newer turn's affixes stay";
  (void)finish_delivery_operation(newer);
}

// A terminal staging sees the affixes already given back while the gate is still the
// turn's; the gate and lease go only when the staging refused.
TEST_F(DeliveryTurnTest, StagingATerminalDecidesTheGateAndLease) {
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "staged" : "refused");
    const auto receipt = start_turn();
    DeliveryTurn turn{receipt};
    const bool staged = turn.stage([&](const DeliveryOperationReceipt& key) {
      EXPECT_EQ(key, receipt);
      EXPECT_FALSE(affixes_held());
      EXPECT_TRUE(gate_held(key));
      return accepted;
    });
    EXPECT_EQ(staged, accepted);
    EXPECT_EQ(gate_held(receipt), accepted);
    EXPECT_EQ(lease_held(receipt), accepted);
    (void)finish_delivery_operation(receipt);
  }
}

// The turn locks its own target: the surface bound to its gate and the lease stored for
// it become its key, and are what its drop gives back. A turn whose gate another press
// took begins no surface and stores nothing.
TEST_F(DeliveryTurnTest, TheTurnTakesItsSurfaceAndLeaseAndGivesThemBack) {
  auto decision = shortcuts->handle_gesture(kActionTap);
  ASSERT_EQ(decision.kind, DecisionKind::Start);
  const DeliveryOperationReceipt pressed{decision.token, std::nullopt, std::nullopt};
  DeliveryOperationReceipt key;
  {
    DeliveryTurn turn{pressed};
    const auto taken = turn.take_surface_and_lease(app, "toggle", DeliveryTargetLease{}, false);
    ASSERT_TRUE(taken.stored);
    key = turn.receipt();
    EXPECT_EQ(key.gate_token, pressed.gate_token);
    EXPECT_EQ(key.surface_generation, taken.surface);
    EXPECT_TRUE(voice_surface::is_current_voice_surface(*taken.surface));
    EXPECT_TRUE(lease_held(key));
  }
  EXPECT_FALSE(gate_held(key));
  EXPECT_FALSE(lease_held(key));

  const auto newer = start_turn();
  DeliveryTurn stale{pressed};
  const auto taken = stale.take_surface_and_lease(app, "toggle", DeliveryTargetLease{}, false);
  EXPECT_FALSE(taken.surface);
  EXPECT_FALSE(taken.stored);
  EXPECT_EQ(stale.receipt(), pressed);
  stale.cancelled();
  EXPECT_TRUE(gate_held(newer));
  EXPECT_TRUE(lease_held(newer));
  (void)finish_delivery_operation(newer);
}

}  // namespace
}  // namespace app_lib::delivery::test
