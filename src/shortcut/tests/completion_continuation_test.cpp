// Completion continuations: the store's transitions and its expiry on a manual clock,
// arm validation and the vibe-coding finding, the two commands through the real command
// table, and the failure event with the release of what the press holds.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/completion_continuation.h"

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/shortcut/activation_target.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/json/codec.h"
#include "base/runtime/clock.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::shortcut {
namespace {

using namespace std::chrono_literals;

ArmCompletionContinuationRequest request(std::string key = "done-1", std::string provider = "codex") {
  return {std::move(key), "feed-1", std::move(provider), "session-1", "7"};
}

ClaimedCompletionContinuation claimed_of(std::string key = "done-1") {
  return {std::move(key), "feed-1", "codex", "session-1", "7"};
}

class ContinuationStore : public ::testing::Test {
 protected:
  base::Result<ArmCompletionContinuationResult> arm(ArmCompletionContinuationRequest r = request(), bool vibe = true) {
    return store.arm(vibe, r);
  }
  base::rt::ManualClock clock;
  CompletionContinuationStore store{clock};
};

constexpr ArmCompletionContinuationResult kArmed{true, true};
constexpr ArmCompletionContinuationResult kRefusedClaimed{false, true};
constexpr ArmCompletionContinuationResult kDisabled{false, false};

TEST_F(ContinuationStore, WalksItsStatesAsArmedClaimedAndUnwanted) {
  // armed -> claimed -> re-armed -> claimed -> finished
  ASSERT_EQ(arm(), kArmed);
  auto claimed = store.claim();
  ASSERT_EQ(claimed, claimed_of());
  EXPECT_FALSE(store.claim()) << "a claim is exclusive";
  EXPECT_EQ(arm(request("done-2")), kRefusedClaimed);
  EXPECT_FALSE(store.finish(claimed_of("other")));
  EXPECT_TRUE(store.rearm_after_cancellation(*claimed));
  EXPECT_FALSE(store.rearm_after_cancellation(*claimed)) << "no longer claimed";
  ASSERT_TRUE(store.claim());
  EXPECT_TRUE(store.finish(*claimed));
  EXPECT_FALSE(store.peek());
  EXPECT_FALSE(store.finish(*claimed));

  // claimed, then cleared by the window: unwanted, never re-armed, finished later.
  ASSERT_EQ(arm(), kArmed);
  ASSERT_TRUE(store.claim());
  EXPECT_FALSE(store.clear("done-1", "7"));
  EXPECT_FALSE(store.rearm_after_cancellation(claimed_of()));
  EXPECT_EQ(arm(request("done-2")), kRefusedClaimed);
  EXPECT_FALSE(store.claim()) << "claimed and unwanted";
  EXPECT_TRUE(store.finish(claimed_of()));

  // armed, cleared with the padded keys of the window.
  ASSERT_EQ(arm(), kArmed);
  EXPECT_FALSE(store.clear("done-1", "8"));
  EXPECT_TRUE(store.clear("  done-1\t", " 7 "));
  EXPECT_FALSE(store.peek());

  // A second arm replaces an unclaimed one whatever its key.
  ASSERT_EQ(arm(), kArmed);
  ASSERT_EQ(arm(request("done-2")), kArmed);
  EXPECT_EQ(store.claim()->completion_key, "done-2");
}

TEST_F(ContinuationStore, AnArmWithoutAVibeCodingShortcutDropsOnlyAnUnclaimedIntent) {
  ASSERT_EQ(arm(), kArmed);
  EXPECT_EQ(arm(request("done-2"), false), kDisabled);
  EXPECT_FALSE(store.peek());

  ASSERT_EQ(arm(), kArmed);
  ASSERT_TRUE(store.claim());
  EXPECT_EQ(arm(request("done-2"), false), kDisabled);
  ASSERT_TRUE(store.peek());
  EXPECT_TRUE(store.peek()->claimed);
}

TEST_F(ContinuationStore, ExpiresNinetySecondsAfterTheArmWithoutATimer) {
  ASSERT_EQ(arm(), kArmed);
  clock.advance(90s - 1ns);
  auto claimed = store.claim();
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(store.rearm_after_cancellation(*claimed));  // the expiry is not extended
  clock.advance(1ns);
  EXPECT_TRUE(store.peek()) << "nothing removes it until an operation looks";
  EXPECT_FALSE(store.claim());
  EXPECT_FALSE(store.peek());

  struct Op {
    const char* name;
    std::function<bool(CompletionContinuationStore&)> run;
  };
  const Op ops[] = {
      {"clear", [](CompletionContinuationStore& s) { return s.clear("done-1", "7"); }},
      {"finish", [](CompletionContinuationStore& s) { return s.finish(claimed_of()); }},
      {"rearm", [](CompletionContinuationStore& s) { return s.rearm_after_cancellation(claimed_of()); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    ASSERT_EQ(arm(), kArmed);
    ASSERT_TRUE(store.claim());
    clock.advance(90s);
    EXPECT_FALSE(op.run(store));
    EXPECT_FALSE(store.peek());
  }

  // A claimed intent blocks arms only until it expires.
  ASSERT_EQ(arm(), kArmed);
  ASSERT_TRUE(store.claim());
  EXPECT_EQ(arm(request("done-2")), kRefusedClaimed);
  clock.advance(90s);
  EXPECT_EQ(arm(request("done-2")), kArmed);
  EXPECT_EQ(store.peek()->expires_at, clock.now() + 90s);
}

TEST_F(ContinuationStore, ArmValidatesInOrderAndNormalises) {
  struct Case {
    ArmCompletionContinuationRequest request;
    const char* error;
  };
  const Case refused[] = {
      {{" ", "", "bogus", "", ""}, "completionKey is required"},
      {{"k", "\t", "bogus", "", ""}, "feedItemId is required"},
      {{"k", "f", "gemini", "", ""}, "Unsupported continuation provider"},
      {{"k", "f", "codex", " ", ""}, "sessionId is required"},
      {{"k", "f", "codex", "s", "  "}, "surfaceGeneration is required"},
  };
  ASSERT_EQ(arm(), kArmed);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    auto armed = arm(c.request);
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error(), c.error);
    EXPECT_EQ(store.peek()->completion_key, "done-1") << "the store is left unchanged";
  }

  for (const auto& [written, key] : {std::pair{"Claude", "claude-code"}, std::pair{"claude_code", "claude-code"},
                                     std::pair{"Codex", "codex"}}) {
    ASSERT_EQ(arm(request("k", written)), kArmed);
    EXPECT_EQ(store.peek()->provider, key);
  }
  ASSERT_EQ(arm({" k ", " f ", " codex ", " s ", " 9 "}), kArmed);
  EXPECT_EQ(store.claim(), (ClaimedCompletionContinuation{"k", "f", "codex", "s", "9"}));
}

ShortcutAction action(std::string shortcut, VoiceShortcutActivationMode mode, std::vector<ShortcutWorkflowStep> steps,
                      std::optional<ShortcutActionTarget> legacy = std::nullopt) {
  return ShortcutAction{"a", std::move(shortcut), mode, std::move(steps), std::move(legacy)};
}

TEST(VibeCodingShortcut, OnlyALongPressVibeCodingActionWithAShortcutCounts) {
  using enum VoiceShortcutActivationMode;
  const SystemVoiceActionTarget vibe{SystemVoiceActionScenario::VibeCoding, std::nullopt, std::nullopt};
  const SystemVoiceActionTarget dictation{SystemVoiceActionScenario::Dictation, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    ShortcutAction action;
    bool enabled;
  };
  const Case cases[] = {
      {"vibe coding", action("Cmd+J", LongPress, {WaitStep{10}, vibe}), true},
      {"legacy target", action("Cmd+J", LongPress, {}, vibe), true},
      {"blank shortcut", action("  ", LongPress, {vibe}), false},
      {"short press", action("Cmd+J", ShortPress, {vibe}), false},
      {"dictation", action("Cmd+J", LongPress, {dictation}), false},
      {"first delivery step wins", action("Cmd+J", LongPress, {dictation}, vibe), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vibe_coding_shortcut_enabled({c.action}), c.enabled);
  }
  EXPECT_FALSE(vibe_coding_shortcut_enabled({}));
}

class ContinuationCommands : public testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    register_pre_actions_module(options);
    options.modules.emplace_back([](const AppHandle& shell) {
      auto actions = std::make_shared<ShortcutActionsState>();
      actions->replace({action("Cmd+J", VoiceShortcutActivationMode::LongPress,
                               {SystemVoiceActionTarget{SystemVoiceActionScenario::VibeCoding, std::nullopt,
                                                        std::nullopt}})});
      (void)shell.manage<ShortcutActionsState>(actions);
    });
    start(std::move(options));
    delivery::testing::reset_delivery_runtime();
    install_shortcut_runtime(shortcuts);
  }
  void TearDown() override { install_shortcut_runtime(nullptr); }

  base::rt::ManualClock gesture_clock;
  std::shared_ptr<ShortcutRuntime> shortcuts = std::make_shared<ShortcutRuntime>(
      gesture_clock, std::make_shared<platform::fake::FakeKeyState>(), nullptr, [] { return base::Status{}; });
};

TEST_F(ContinuationCommands, ArmAndClearThroughTheCommandTable) {
  const char* arm_args =
      R"({"request":{"completionKey":"done-1","feedItemId":"feed-1","provider":"Claude","sessionId":"s","surfaceGeneration":"7","extra":1}})";
  auto armed = invoke("arm_completion_continuation", arm_args);
  ASSERT_TRUE(armed) << armed.error();
  EXPECT_EQ(base::json::write(*armed), R"({"armed":true,"vibeCodingEnabled":true})");

  auto missing = invoke("arm_completion_continuation", R"({"request":{"completionKey":"k"}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `feedItemId`");
  auto blank = invoke("arm_completion_continuation",
                      R"({"request":{"completionKey":"","feedItemId":"f","provider":"codex","sessionId":"s","surfaceGeneration":"7"}})");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "completionKey is required");

  auto no_generation = invoke("clear_completion_continuation", R"({"completionKey":"done-1"})");
  ASSERT_FALSE(no_generation);
  EXPECT_EQ(no_generation.error(), "missing field `surfaceGeneration`");
  auto cleared = invoke("clear_completion_continuation", R"({"completionKey":" done-1 ","surfaceGeneration":"7"})");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(base::json::write(*cleared), "true");
  auto again = invoke("clear_completion_continuation", R"({"completionKey":"done-1","surfaceGeneration":"7"})");
  EXPECT_EQ(base::json::write(*again), "false");
}

TEST_F(ContinuationCommands, AFailureIsAnnouncedAndReleasesTheGateAndTheLease) {
  const auto decision = shortcuts->handle_gesture(
      ShortcutGesture{GestureKind::Hold, "reply", VoiceShortcutActivationMode::LongPress});
  ASSERT_TRUE(decision.token);
  const auto surface = shortcuts->begin_and_bind_voice_surface("reply", *decision.token);
  ASSERT_TRUE(surface);
  auto receipt = delivery::set_active_delivery_target_lease(
      delivery::DeliveryTargetLease{{}, {}, delivery::SessionDeliveryLease{"route"}, {}, false},
      delivery::DeliveryOperationReceipt{decision.token, std::nullopt, surface});
  ASSERT_TRUE(receipt);

  emit_failure(handle(), "done-1", "7", "setup_required", "applications", *receipt);
  emit_state(handle(), "done-2", "8", "preparing");

  const auto events = emitted("completion-continuation-state");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload,
            R"({"status":"failed","completionKey":"done-1","surfaceGeneration":"7","outcome":"setup_required","settingsTarget":"applications"})");
  EXPECT_EQ(events[1].payload,
            R"({"status":"preparing","completionKey":"done-2","surfaceGeneration":"8","outcome":null,"settingsTarget":null})");
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(delivery::clear_active_delivery_target_lease_if_revision(receipt->lease_revision))
      << "the lease was already cleared";

  // A receipt of an older press releases nothing of the current one.
  const auto newer = shortcuts->handle_gesture(
      ShortcutGesture{GestureKind::Hold, "reply", VoiceShortcutActivationMode::LongPress});
  emit_failure(handle(), "done-1", "7", "cancelled", std::nullopt, *receipt);
  EXPECT_EQ(current_shortcut_gate_token(), newer.token);
}

}  // namespace
}  // namespace app_lib::shortcut
