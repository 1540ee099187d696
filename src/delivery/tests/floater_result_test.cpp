// The floater results: staging for confirmation, confirm, copy, cancel and dismiss through
// the command table, immediate delivery and its staged failures, the claimed agent
// finalisation table, the lock check of finishing steps, affix joining, and races.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <gtest/gtest.h>

#include <random>

#include "app_lib/delivery/agent_attempt.h"
#include "app_lib/delivery/confirmation.h"
#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/focused_target.h"
#include "app_lib/delivery/immediate.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/projection.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/ipc/command_table.h"
#include "base/log/testing/capture_sink.h"
#include "delivery_fixture.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::delivery::test {
namespace {

using shortcut::DecisionKind;
using shortcut::GestureKind;
using shortcut::ShortcutGesture;
using shortcut::VoiceShortcutActivationMode;
using Kind = TextDeliveryOutcome::Kind;

const ShortcutGesture kTap{GestureKind::Tap, "toggle", VoiceShortcutActivationMode::ShortPress};
const std::string kText = "ship the fix";

class FloaterResult : public DeliveryTest {
 protected:
  FloaterResult() {
    shortcut::install_shortcut_runtime(shortcuts);
    register_delivery_commands(table);
    focus->set_own_process_id(7);
    focus->set_focus(focused_input(notes_app));
  }
  ~FloaterResult() override { shortcut::install_shortcut_runtime(nullptr); }

  // A shortcut process on a new current surface whose lease locked TextEdit and was taken
  // back at the stop; the receipt after the take.
  DeliveryOperationReceipt start_action(std::optional<FocusedAppProfileContext> locked = std::nullopt) {
    auto decision = shortcuts->handle_gesture(kTap);
    EXPECT_EQ(decision.kind, DecisionKind::Start);
    auto surface = shortcuts->begin_and_bind_voice_surface("toggle", *decision.token);
    EXPECT_TRUE(surface);
    DeliveryOperationReceipt receipt{decision.token, std::nullopt, surface};
    auto stored = set_active_delivery_target_lease(
        DeliveryTargetLease{{}, {}, {}, locked.value_or(FocusedAppProfileContext::from(notes_app)), false}, receipt);
    EXPECT_TRUE(stored);
    return take_active_delivery_target_lease(*stored).second;
  }
  StagingRequest awaiting(std::optional<FocusedAppProfileContext> locked = std::nullopt) {
    return StagingRequest{.source_text = "raw", .text = kText, .template_id = "tpl", .source_window = "floater",
                          .focused_app = locked.value_or(FocusedAppProfileContext::from(notes_app))};
  }
  // Dispatches a command and moves the clock until it answers.
  ipc::CommandReply call(std::string_view name, std::string_view args_json) {
    auto args = base::json::parse(args_json);
    EXPECT_TRUE(args) << args.error();
    std::promise<ipc::CommandReply> answered;
    auto future = answered.get_future();
    table.dispatch(app, name, "floater", *args, [&answered](ipc::CommandReply reply) { answered.set_value(reply); });
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
      if (clock->pending() > 0) {
        clock->advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    return future.get();
  }
  static std::string surface_arg(VoiceSurfaceRevision surface) {
    return R"({"expectedSurfaceGeneration":")" + surface.as_wire() + R"("})";
  }
  std::vector<base::json::Value> events(std::string_view name) const {
    std::vector<base::json::Value> out;
    for (const auto& e : fake_windows->emitted()) {
      if (e.event == name) out.push_back(*base::json::parse(e.payload));
    }
    return out;
  }
  // Nothing of a result is left: slot, layer, gate and lease.
  void expect_nothing_left() const {
    auto& state = delivery_runtime();
    {
      std::lock_guard lock(state.pending_mu);
      EXPECT_FALSE(state.pending) << debug_name(state.pending->state);
    }
    {
      std::lock_guard lock(state.active_lease_mu);
      EXPECT_FALSE(state.active_lease.lease);
    }
    EXPECT_FALSE(layer->registered());
    EXPECT_FALSE(shortcut::current_shortcut_gate_token());
  }
  std::optional<PendingPolishConfirmation> pending() const {
    auto& state = delivery_runtime();
    std::lock_guard lock(state.pending_mu);
    return state.pending;
  }
  std::size_t returns_posted() const {
    std::size_t n = 0;
    for (const auto& p : keys->posted()) n += p.event.code == kReturnKeyCode && p.event.down ? 1 : 0;
    return n;
  }

  const platform::FocusedApp notes_app = mac_app("com.apple.TextEdit", 42, "TextEdit");
  base::rt::ManualClock gesture_clock;
  std::shared_ptr<shortcut::ShortcutRuntime> shortcuts = std::make_shared<shortcut::ShortcutRuntime>(
      gesture_clock, std::make_shared<platform::fake::FakeKeyState>(), nullptr, [] { return base::Status{}; });
  ipc::CommandTable table;
};

TEST_F(FloaterResult, AStagedResultIsConfirmedIntoTheFocusedInputWithEnter) {
  const auto receipt = start_action();
  const auto surface = *receipt.surface_generation;
  auto staged = stage_pending_delivery(app, awaiting(), receipt);
  EXPECT_EQ(staged.kind(), Kind::StagedOnFloater);

  auto ready = events("manual-delivery-ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], *base::json::parse(R"({"surfaceGeneration":")" + surface.as_wire() +
                                         R"(","text":"ship the fix","sourceWindow":"floater","copiedToClipboard":false,)"
                                         R"("templateId":"tpl","confirmable":true,"deliveryStatus":"pending"})"));
  EXPECT_TRUE(layer->registered());
  EXPECT_EQ(shortcuts->process()->phase, shortcut::VoiceProcessPhase::ResultReady);
  EXPECT_TRUE(has_pending_floater_confirmation());
  EXPECT_EQ(pending_floater_surface_revision(), surface);
  EXPECT_EQ(pending()->gate_token, receipt.gate_token);

  auto confirmed = call("confirm_pending_floater_result", surface_arg(surface));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, base::json::Value(true));
  ASSERT_FALSE(clipboard->changes().empty());
  EXPECT_EQ(clipboard->changes()[0].content.text(), kText);
  EXPECT_EQ(returns_posted(), 1u);
  auto done = events("voice-input-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["committedToTarget"], true);
  EXPECT_EQ(done[0]["surfaceGeneration"], surface.as_wire());
  EXPECT_EQ(neighbours->calls(), (std::vector<std::string>{"backlight " + surface.as_wire(),
                                                           "voice-done " + surface.as_wire() + " " + kText,
                                                           "hide " + surface.as_wire()}));
  expect_nothing_left();
}

TEST_F(FloaterResult, StagingRefusesStaleOwnershipAndEndsTheOperation) {
  base::log::testing::CaptureSink logs;
  // A lease revision that moved on.
  auto receipt = start_action();
  auto old = receipt;
  old.lease_revision = *receipt.lease_revision - 1;
  EXPECT_EQ(stage_pending_delivery(app, awaiting(), old).kind(), Kind::Discarded);
  EXPECT_TRUE(logs.contains("[VoiceDelivery] stale Voice surface result was not staged"));
  EXPECT_FALSE(shortcut::current_shortcut_gate_token());

  // No surface at all.
  receipt = start_action();
  receipt.surface_generation.reset();
  EXPECT_EQ(stage_pending_delivery(app, awaiting(), receipt).kind(), Kind::Discarded);
  EXPECT_TRUE(logs.contains("[VoiceDelivery] delivery result is missing Voice surface ownership"));

  // A tokenless receipt is refused while a process runs, and staged (without token,
  // warned) once none does.
  receipt = start_action();
  DeliveryOperationReceipt tokenless{std::nullopt, std::nullopt, receipt.surface_generation};
  EXPECT_EQ(stage_pending_delivery(app, awaiting(), tokenless).kind(), Kind::Discarded);
  shortcut::finish_shortcut_gate_if_token(*receipt.gate_token);
  EXPECT_EQ(stage_pending_delivery(app, awaiting(), tokenless).kind(), Kind::StagedOnFloater);
  EXPECT_FALSE(pending()->gate_token);
  EXPECT_TRUE(logs.contains("[Shortcut] Pending voice result staged without active shortcut session; registered "
                            "voice-result keyboard layer"));
  EXPECT_TRUE(layer->registered());
  EXPECT_EQ(events("manual-delivery-ready").size(), 1u);  // only the staged one was announced
}

TEST_F(FloaterResult, AnImmediateFailureIsKeptForCopyAndCanBeCopiedButNotConfirmed) {
  base::log::testing::CaptureSink logs;
  const auto receipt = start_action();
  const auto surface = *receipt.surface_generation;
  // Nothing was locked: "No locked focused text input".
  auto outcome = drive(deliver_polished_text(app, receipt,
                                             PolishedDelivery{.source_text = "raw", .text = kText,
                                                              .source_window = "floater", .emit_events = true}));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind(), Kind::StagedOnFloater);
  EXPECT_TRUE(logs.contains(
      "[VoiceDelivery] delivery failed; staging failed delivery result: No locked focused text input"));
  EXPECT_EQ(clipboard->content().text(), kText);
  auto ready = events("manual-delivery-ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["deliveryStatus"], "failed");
  EXPECT_EQ(ready[0]["copiedToClipboard"], true);
  EXPECT_EQ(ready[0]["confirmable"], false);
  ASSERT_EQ(events("voice-input-done").size(), 1u);
  EXPECT_EQ(events("voice-input-done")[0]["committedToTarget"], false);
  EXPECT_FALSE(shortcut::current_shortcut_gate_token());  // the operation ended with the staging
  EXPECT_FALSE(layer->registered());

  clipboard->set_content(platform::ClipboardContent{});
  auto copied = call("copy_pending_floater_result", surface_arg(surface));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, base::json::Value(true));
  EXPECT_EQ(clipboard->content().text(), kText);
  ASSERT_EQ(events("manual-delivery-ready").size(), 2u);
  EXPECT_EQ(events("manual-delivery-ready")[1]["deliveryStatus"], "failed");

  auto refused = call("confirm_pending_floater_result", "{}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, base::json::Value(false));
  EXPECT_TRUE(logs.contains("[VoiceDelivery] Ignored confirm for terminal delivery result state=DeliveryFailed "
                            "source_window=floater text_chars=12"));

  auto cancelled = call("cancel_pending_floater_result", surface_arg(surface));
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, base::json::Value(true));
  EXPECT_EQ(neighbours->calls(), (std::vector<std::string>{"hide " + surface.as_wire(), "backlight " + surface.as_wire()}));
  expect_nothing_left();
  EXPECT_EQ(*call("cancel_pending_floater_result", "{}"), base::json::Value(false));
}

TEST_F(FloaterResult, AConfirmedResultWhoseInputLostFocusTurnsFailedWithTheHint) {
  base::log::testing::CaptureSink logs;
  const auto receipt = start_action();
  const auto surface = *receipt.surface_generation;
  ASSERT_EQ(stage_pending_delivery(app, awaiting(), receipt).kind(), Kind::StagedOnFloater);
  focus->set_focus(std::unexpected(platform::FocusError{false, "read focused accessibility element: AXError -25212"}));

  auto confirmed = call("confirm_pending_floater_result", surface_arg(surface));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, base::json::Value(false));
  EXPECT_TRUE(logs.contains("[VoiceDelivery] delivery failed; result kept for copy: "
                            "没有找到可投递的目标。请先聚焦输入框后再投递，或复制后粘贴。"));
  EXPECT_EQ(pending()->state, PendingDeliveryState::DeliveryFailed);
  EXPECT_FALSE(pending()->voice_result_layer);
  EXPECT_EQ(clipboard->content().text(), kText);
  auto ready = events("manual-delivery-ready");
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[1]["deliveryStatus"], "failed");
  EXPECT_EQ(ready[1]["copiedToClipboard"], true);
  EXPECT_FALSE(layer->registered());
  EXPECT_FALSE(shortcut::current_shortcut_gate_token());
  EXPECT_TRUE(keys->posted().empty());

  // The floater is replaced: its dismissal answers false and changes nothing.
  (void)voice_surface::begin_voice_surface();
  auto stale = call("dismiss_voice_floater_lifecycle", surface_arg(surface));
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(*stale, base::json::Value(false));
  EXPECT_TRUE(pending());
  EXPECT_TRUE(neighbours->calls().empty());
}

TEST_F(FloaterResult, CommandArgumentsAndDismissal) {
  struct Case {
    std::string name, command, args, error;
  };
  const std::vector<Case> cases{
      {"missing generation", "dismiss_voice_floater_lifecycle", "{}",
       "Voice Floater dismissal requires expectedSurfaceGeneration"},
      {"letters", "dismiss_voice_floater_lifecycle", R"({"expectedSurfaceGeneration":"abc"})",
       "Invalid Voice surface generation"},
      {"zero", "dismiss_voice_floater_lifecycle", R"({"expectedSurfaceGeneration":"0"})",
       "Invalid Voice surface generation"},
      {"unknown reason", "dismiss_voice_floater_lifecycle", R"({"expectedSurfaceGeneration":"1","reason":"swipe"})",
       "unknown variant `swipe`, expected one of `escape`, `close_button`, `timeout`, `replaced`, `lifecycle`"},
      {"confirm with a bad generation", "confirm_pending_floater_result", R"({"expectedSurfaceGeneration":"-1"})",
       "Invalid Voice surface generation"},
      {"copy with a bad generation", "copy_pending_floater_result", R"({"expectedSurfaceGeneration":""})",
       "Invalid Voice surface generation"},
      {"cancel with a bad generation", "cancel_pending_floater_result", R"({"expectedSurfaceGeneration":"x"})",
       "Invalid Voice surface generation"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_NE(reply.error().find(c.error), std::string::npos) << c.name << ": " << reply.error();
  }

  // A current surface with only residual ownership: released, lease cleared, hidden,
  // and a missing reason counts as "lifecycle".
  base::log::testing::CaptureSink logs;
  auto receipt = start_action();
  const auto surface = *receipt.surface_generation;
  auto stored = set_active_delivery_target_lease(DeliveryTargetLease{}, {receipt.gate_token, {}, surface});
  ASSERT_TRUE(stored);
  auto dismissed = call("dismiss_voice_floater_lifecycle", surface_arg(surface));
  ASSERT_TRUE(dismissed) << dismissed.error();
  EXPECT_EQ(*dismissed, base::json::Value(true));
  EXPECT_EQ(neighbours->calls(), (std::vector<std::string>{"dismiss " + surface.as_wire() + " lifecycle",
                                                           "hide " + surface.as_wire()}));
  EXPECT_TRUE(logs.contains("[Shortcut] Released residual Voice shortcut ownership for dismissed surface_generation=" +
                            surface.as_wire()));
  EXPECT_TRUE(logs.contains("[Shortcut] Voice floater lifecycle dismissed cancelled_pending_result=false "
                            "dismissed_terminal=false released_residual_ownership=true"));
  expect_nothing_left();

  // A terminal state dismissed by the flows with a pending result: both acted.
  receipt = start_action();
  ASSERT_EQ(stage_pending_delivery(app, awaiting(), receipt).kind(), Kind::StagedOnFloater);
  neighbours->clear();
  neighbours->dismiss_answer = true;
  auto both = call("dismiss_voice_floater_lifecycle",
                   R"({"expectedSurfaceGeneration":" +)" + receipt.surface_generation->as_wire() + R"(","reason":"escape"})");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, base::json::Value(true));
  EXPECT_EQ(neighbours->calls().front(), "dismiss " + receipt.surface_generation->as_wire() + " escape");
  EXPECT_TRUE(logs.contains("[Shortcut] Voice floater lifecycle dismissed cancelled_pending_result=true "
                            "dismissed_terminal=true released_residual_ownership=false"));
  expect_nothing_left();
}

TEST_F(FloaterResult, RevisionRefreshRebindAndAccessors) {
  const auto receipt = start_action();
  const auto surface = *receipt.surface_generation;
  ASSERT_EQ(stage_pending_delivery(app, awaiting(), receipt).kind(), Kind::StagedOnFloater);
  const auto first = *pending();
  EXPECT_EQ(pending_polish_template_id(), "tpl");
  EXPECT_TRUE(pending_revision_is_current(first.generation));

  ASSERT_TRUE(stage_revised_pending_delivery_if_current(app, first, "ship the fix today"));
  const auto revised = *pending();
  EXPECT_NE(revised.generation, first.generation);
  EXPECT_EQ(revised.text, "ship the fix today");
  EXPECT_EQ(revised.gate_token, receipt.gate_token);
  EXPECT_EQ(revised.voice_result_layer, layer->revision());
  EXPECT_FALSE(pending_revision_is_current(first.generation));
  EXPECT_FALSE(stage_revised_pending_delivery_if_current(app, first, "older"));  // superseded
  EXPECT_EQ(events("manual-delivery-ready").back()["text"], "ship the fix today");
  EXPECT_EQ(events("voice-input-done").back()["committedToTarget"], false);

  EXPECT_TRUE(refresh_pending_floater_confirmation(app));
  EXPECT_EQ(pending()->voice_result_layer, layer->revision());
  EXPECT_EQ(events("manual-delivery-ready").size(), 3u);

  // Once it is being delivered nothing of this touches it.
  ASSERT_TRUE(std::holds_alternative<PendingPolishConfirmation>(take_pending_awaiting_confirmation(surface)));
  const auto announced = fake_windows->emitted().size();
  EXPECT_FALSE(refresh_pending_floater_confirmation(app));
  EXPECT_FALSE(stage_revised_pending_delivery_if_current(app, revised, "late"));
  EXPECT_FALSE(rebind_pending_voice_surface(VoiceSurfaceRevision{99}));
  EXPECT_FALSE(copy_pending_floater_result(app, std::nullopt));
  EXPECT_FALSE(has_pending_floater_confirmation());
  EXPECT_EQ(fake_windows->emitted().size(), announced);
  EXPECT_EQ(pending()->text, "ship the fix today");
}

TEST_F(FloaterResult, ImmediateDeliveryPaths) {
  base::log::testing::CaptureSink logs;
  // Delivered: events, backlight, hand-over, operation ended.
  auto receipt = start_action();
  auto surface = *receipt.surface_generation;
  auto delivered = drive(deliver_polished_text(
      app, receipt,
      PolishedDelivery{.source_text = "raw", .text = kText, .source_window = "main",
                       .focused_app = FocusedAppProfileContext::from(notes_app), .emit_events = true}));
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(delivered->kind(), Kind::Delivered);
  EXPECT_EQ(events("voice-input-done").back()["committedToTarget"], true);
  EXPECT_EQ(neighbours->calls(), (std::vector<std::string>{"backlight " + surface.as_wire(),
                                                           "voice-done " + surface.as_wire() + " " + kText}));
  EXPECT_EQ(returns_posted(), 0u);
  expect_nothing_left();

  // Blank text: the floater is hidden and nothing is typed.
  neighbours->clear();
  receipt = start_action();
  const auto pastes = keys->posted().size();
  auto blank = drive(deliver_polished_text(app, receipt, PolishedDelivery{.text = " \n", .source_window = "main"}));
  EXPECT_EQ(blank->kind(), Kind::Delivered);
  EXPECT_EQ(keys->posted().size(), pastes);
  EXPECT_EQ(neighbours->calls(), std::vector<std::string>{"hide " + receipt.surface_generation->as_wire()});
  expect_nothing_left();

  // A newer press owns the gate: discarded, its lease untouched.
  const auto stale = start_action();
  shortcut::finish_shortcut_gate_if_token(*stale.gate_token);
  const auto newer = start_action();
  auto discarded = drive(deliver_polished_text(app, stale, PolishedDelivery{.text = kText, .source_window = "main"}));
  EXPECT_EQ(discarded->kind(), Kind::Discarded);
  EXPECT_TRUE(logs.contains("[VoiceDelivery] stale delivery operation discarded before target delivery"));
  EXPECT_EQ(shortcut::current_shortcut_gate_token(), newer.gate_token);
  shortcut::finish_shortcut_gate_if_token(*newer.gate_token);
}

// A clipboard that could not be saved whole was left as it was; the text could not be
// typed either. The failed result keeps the text without writing it over the clipboard.
TEST_F(FloaterResult, AFailureThatLeftTheClipboardAloneIsKeptWithoutCopying) {
  const platform::ClipboardContent picture{{{"image/png", std::string("\x89PNG\r\n", 6)}}};
  voice->profile.reset();
  clipboard->set_content(picture);
  clipboard->fail_read("read clipboard: the owner did not answer within 1000 ms");
  synthesis->fail_call_at(0, "no key types it");
  auto receipt = start_action();
  auto outcome = drive(deliver_polished_text(
      app, receipt,
      PolishedDelivery{.text = kText, .source_window = "main", .focused_app = FocusedAppProfileContext::from(notes_app),
                       .emit_events = true}));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind(), Kind::StagedOnFloater);
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->state, PendingDeliveryState::DeliveryFailed);
  EXPECT_EQ(pending()->text, kText);
  EXPECT_EQ(clipboard->content(), picture);
  EXPECT_TRUE(clipboard->changes().empty());
  EXPECT_EQ(events("manual-delivery-ready").back()["copiedToClipboard"], false);
  EXPECT_EQ(returns_posted(), 0u);
  EXPECT_EQ(*call("cancel_pending_floater_result", surface_arg(*receipt.surface_generation)), base::json::Value(true));
  expect_nothing_left();
}

// Once the target is verified, whatever the desktop refuses (typing, the paste keys)
// keeps the text for copy, with the desktop's cause; nothing is lost.
TEST_F(FloaterResult, FailuresAfterTheTargetWasVerifiedKeepTheTextForCopy) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"typing refused",
       [this] {
         voice->profile = DeliveryProfileContext{"smart", "Smart key", DeliveryProfilePlanKind::SystemSmartKey, {}};
         voice->type_error = "type text via input simulation: keyboard gone";
       },
       "type text via input simulation: keyboard gone"},
      {"paste keys refused",
       [this] {
         voice->profile.reset();
         voice->type_error.reset();
         keys->fail_next_call_at(0);
       },
       "paste text: post the paste keys: key event 1 of 4 could not be posted"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto receipt = start_action();
    auto outcome = drive(deliver_polished_text(
        app, receipt,
        PolishedDelivery{.text = kText, .source_window = "main", .delivery_profile = voice->profile,
                         .focused_app = FocusedAppProfileContext::from(notes_app)}));
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(outcome->kind(), Kind::StagedOnFloater) << c.name;
    ASSERT_TRUE(pending()) << c.name;
    EXPECT_EQ(pending()->state, PendingDeliveryState::DeliveryFailed) << c.name;
    EXPECT_EQ(pending()->text, kText) << c.name;
    EXPECT_EQ(clipboard->content().text(), kText) << c.name << ": copied";
    EXPECT_EQ(*call("cancel_pending_floater_result", surface_arg(*receipt.surface_generation)), base::json::Value(true))
        << c.name;
    expect_nothing_left();
  }
}

TEST_F(FloaterResult, VoiceSessionDeliveryJoinsTheAffixesAndPrefersTheLease) {
  const auto receipt = start_action();  // the turn's preparation sets them
  append_active_delivery_text_prefix("(");
  append_active_delivery_text_suffix("\xE3\x80\x82");  // ideographic full stop
  const auto other = mac_app("com.other", 77, "Other");
  auto outcome = drive(deliver_voice_session_text(app, receipt, "\xE4\xBD\xA0\xE5\xA5\xBD", "main", std::nullopt,
                                                  FocusedAppProfileContext::from(other),
                                                  DeliveryTargetLease{{}, {}, {}, FocusedAppProfileContext::from(notes_app), false}));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind(), Kind::Delivered);
  EXPECT_EQ(clipboard->changes()[0].content.text(), "( \xE4\xBD\xA0\xE5\xA5\xBD \xE3\x80\x82");
  EXPECT_EQ(returns_posted(), 1u);  // Enter after a focused-input delivery
  EXPECT_TRUE(events("voice-input-done").empty());
  EXPECT_FALSE(take_active_delivery_text_prefix());
  EXPECT_FALSE(take_active_delivery_text_suffix());

  struct Case {
    std::optional<std::string> prefix, suffix;
    std::string text, expected;
  };
  const std::vector<Case> cases{
      {"Note:", {}, "buy milk", "Note: buy milk"},
      {"Note: ", {}, "buy milk", "Note: buy milk"},
      {{}, "\xC2\xA0", "x", "x\xC2\xA0"},
      {"a\xE3\x80\x80", "!", "b", "a\xE3\x80\x80" "b !"},
      {"", "", "", ""},
      {{}, {}, "  spaced  ", "  spaced  "},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_delivery_text_affixes(c.prefix, c.suffix, c.text), c.expected) << c.text;
}

// ---- claimed agent deliveries ----

enum class Attempt : std::uint8_t { Committed, Active, Cancelled };

struct ClaimCase {
  std::string name;
  AgentDeliveryResult result;
  bool from_confirmation;        // the claim holds the pending result's generation
  bool pending_removed = false;  // that result is gone before finalising
  Attempt attempt = Attempt::Committed;
  bool dismiss_in_step = false;  // a dismissal arrives while the step runs
  Kind expected;
  std::optional<bool> step;  // the finishing step's argument, none: it did not run
  std::optional<PendingDeliveryState> left;  // what the slot holds afterwards
  bool copied = false;
  bool surface_replaced = false;  // the floater was replaced before finalising
};

class ClaimedDelivery : public FloaterResult, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ClaimedDelivery, FinalisesOnceAndRunsTheStepWhereItShould) {
  const auto& c = GetParam();
  auto receipt = start_action();
  const auto surface = *receipt.surface_generation;
  std::optional<std::uint64_t> generation;
  if (c.from_confirmation) {
    ASSERT_EQ(stage_pending_delivery(app, awaiting(), receipt).kind(), Kind::StagedOnFloater);
    ASSERT_TRUE(std::holds_alternative<PendingPolishConfirmation>(take_pending_awaiting_confirmation(surface)));
    generation = pending()->generation;
    receipt.lease_revision = pending()->lease_revision;
  }
  // The agent delivery released the layer before Enter and committed its attempt.
  (void)layer->unregister_voice_process_keyboard_fallbacks_inner(true, layer->revision());
  auto begun = AgentDeliveryAttempt::try_begin_with([&] { return std::optional<LayerRevision>(LayerRevision{}); });
  ASSERT_TRUE(begun);
  const auto attempt = begun->first;
  if (c.attempt == Attempt::Committed) {
    ASSERT_TRUE(attempt.prepare_projection());
  }
  if (c.attempt == Attempt::Cancelled) cancel_active_agent_conversation_delivery();
  if (c.surface_replaced) (void)voice_surface::begin_voice_surface();
  if (c.pending_removed) {  // replaced by a newer result, whose staging ended this operation
    {
      std::lock_guard lock(delivery_runtime().pending_mu);
      delivery_runtime().pending.reset();
    }
    shortcut::finish_shortcut_gate_if_token(*receipt.gate_token);
  }
  const PendingAgentTextDelivery claim{
      .pending_generation = generation, .gate_token = receipt.gate_token, .lease_revision = receipt.lease_revision,
      .agent_result = c.result, .source_text = "raw", .text = kText, .template_id = "tpl",
      .source_window = "floater", .agent_conversation = AgentConversationDelivery{"codex"},
      .attempt_generation = attempt.generation(), .voice_result_layer = layer->revision(),
      .surface_generation = surface, .emit_events = true};

  std::vector<bool> steps;
  bool staged_before_step = false;
  auto outcome = TextDeliveryOutcome::agent_composer_claimed(claim).finalize_with(app, [&](bool delivered) {
    steps.push_back(delivered);
    staged_before_step = !c.from_confirmation && pending().has_value();
    if (c.dismiss_in_step) {
      EXPECT_TRUE(request_dismiss_active_agent_conversation_delivery());
    }
  });
  EXPECT_EQ(outcome.kind(), c.expected) << debug_name(outcome.kind());
  if (c.attempt == Attempt::Active) attempt.finish();  // its delivery ends it
  EXPECT_EQ(steps.size(), c.step ? 1u : 0u);
  if (c.step && !steps.empty()) { EXPECT_EQ(steps[0], *c.step); }
  EXPECT_FALSE(staged_before_step);  // an immediate claim runs its step before staging
  EXPECT_FALSE(agent_conversation_delivery_is_active());
  EXPECT_FALSE(shortcut::current_shortcut_gate_token());
  {
    std::lock_guard lock(delivery_runtime().active_lease_mu);
    EXPECT_FALSE(delivery_runtime().active_lease.lease);
  }
  EXPECT_EQ(pending() ? std::optional(pending()->state) : std::nullopt, c.left);
  if (c.left) {
    EXPECT_EQ(events("manual-delivery-ready").back()["deliveryStatus"], *wire_status(*c.left));
    EXPECT_EQ(events("manual-delivery-ready").back()["copiedToClipboard"], c.copied);
  }
  EXPECT_EQ(clipboard->content().text() == kText, c.copied);
  const bool delivered = c.expected == Kind::Delivered;
  EXPECT_EQ(neighbours->count("voice-done "), delivered ? 1u : 0u);
  EXPECT_EQ(events("voice-input-done").empty() ? false : events("voice-input-done").back()["committedToTarget"] == true,
            delivered);

  // A second finalisation of the same claim finds nothing and runs no step.
  auto again = TextDeliveryOutcome::agent_composer_claimed(claim).finalize_with(app, [&](bool d) { steps.push_back(d); });
  EXPECT_EQ(again.kind(), Kind::Discarded);
  EXPECT_EQ(steps.size(), c.step ? 1u : 0u);
}

using R = AgentDeliveryResult::Kind;
using S = PendingDeliveryState;
INSTANTIATE_TEST_SUITE_P(
    Table, ClaimedDelivery,
    ::testing::Values(
        ClaimCase{"DeliveredImmediate", {R::Delivered, {}}, false, false, Attempt::Committed, false, Kind::Delivered, true, {}},
        ClaimCase{"DeliveredConfirmed", {R::Delivered, {}}, true, false, Attempt::Committed, false, Kind::Delivered, true, {}},
        ClaimCase{"ManualSendConfirmed", {R::ManualSendRequired, "not focused"}, true, false, Attempt::Committed, false,
                  Kind::ManualSendRequired, false, S::ManualSendRequired},
        ClaimCase{"ManualSendImmediate", {R::ManualSendRequired, "not focused"}, false, false, Attempt::Committed, false,
                  Kind::ManualSendRequired, false, S::ManualSendRequired},
        ClaimCase{"ManualSendPendingGone", {R::ManualSendRequired, "x"}, true, true, Attempt::Committed, false,
                  Kind::Discarded, {}, {}},
        ClaimCase{"FailedConfirmed", {R::Failed, "deep link refused"}, true, false, Attempt::Committed, false,
                  Kind::StagedOnFloater, false, S::DeliveryFailed, true},
        ClaimCase{"FailedImmediate", {R::Failed, "deep link refused"}, false, false, Attempt::Committed, false,
                  Kind::StagedOnFloater, false, S::DeliveryFailed, true},
        ClaimCase{"CancelledBeforeFinalising", {R::Delivered, {}}, true, false, Attempt::Cancelled, false,
                  Kind::Discarded, {}, {}},
        ClaimCase{"NeverCommitted", {R::Delivered, {}}, true, false, Attempt::Active, false, Kind::Discarded, {}, {}},
        // Staging refuses the stale surface inside the shortcut locks; its gate finish waits
        // for them to be left.
        ClaimCase{"ManualSendImmediateSurfaceGone", {R::ManualSendRequired, "x"}, false, false, Attempt::Committed,
                  false, Kind::Discarded, false, {}, false, true},
        ClaimCase{"DismissedWhileFinalising", {R::ManualSendRequired, "x"}, true, false, Attempt::Committed, true,
                  Kind::Discarded, false, {}}),
    [](const ::testing::TestParamInfo<ClaimCase>& param_info) { return param_info.param.name; });

TEST_F(FloaterResult, UnclaimedOutcomesRunTheStepOnceExceptDiscarded) {
  const std::vector<std::pair<TextDeliveryOutcome, std::optional<bool>>> cases{
      {TextDeliveryOutcome::delivered(), true},
      {TextDeliveryOutcome::staged_on_floater(), false},
      {TextDeliveryOutcome::manual_send_required(), false},
      {TextDeliveryOutcome::discarded(), std::nullopt},
  };
  for (auto [outcome, expected] : cases) {
    std::vector<bool> ran;
    const auto kind = outcome.kind();
    auto final_outcome = std::move(outcome).finalize_with(app, [&ran](bool d) { ran.push_back(d); });
    EXPECT_EQ(final_outcome.kind(), kind);
    ASSERT_EQ(ran.size(), expected ? 1u : 0u) << debug_name(kind);
    if (expected) { EXPECT_EQ(ran[0], *expected); }
  }
}

TEST_F(FloaterResult, AFinishingStepThatTakesTheShortcutLocksIsNamedInDebugChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool was_enabled = lock_check::enabled();
  lock_check::set_enabled(true);
  const auto receipt = start_action();
  auto begun = AgentDeliveryAttempt::try_begin_with([] { return std::optional<LayerRevision>(LayerRevision{}); });
  ASSERT_TRUE(begun);
  ASSERT_TRUE(begun->first.prepare_projection());
  const PendingAgentTextDelivery claim{.gate_token = receipt.gate_token, .text = kText, .source_window = "floater",
                                       .attempt_generation = begun->first.generation(),
                                       .surface_generation = *receipt.surface_generation};
  EXPECT_DEATH(
      {
        (void)TextDeliveryOutcome::agent_composer_claimed(claim).finalize_with(
            app, [&](bool) { hide_floater_for_voice_surface(app, *receipt.surface_generation); });
      },
      "hide_floater_for_voice_surface called from a finishing step of finalize_with");
  lock_check::set_enabled(was_enabled);
}

// ---- races ----

class FloaterRace : public FloaterResult {
 protected:
  // Runs `other` on a thread of its own after a random short pause while `main` runs here.
  template <class Main, class Other>
  void race(Main main, Other other) {
    std::uniform_int_distribution<int> spins(0, 400);
    const int pause = spins(rng_);
    std::thread t([&] {
      for (int i = 0; i < pause; ++i) std::this_thread::yield();
      other();
    });
    main();
    t.join();
  }
  void reset() {
    testing::reset_delivery_runtime();
    testing::reset_agent_delivery_registry();
    shortcut::clear_shortcut_gate();
    (void)layer->unregister_voice_process_keyboard_fallbacks_inner(true, layer->revision());
    neighbours->clear();
  }
  std::mt19937 rng_{20261216};
};

constexpr int kRuns = 200;

TEST_F(FloaterRace, ConfirmAgainstCancelEndsOneWay) {
  for (int run = 0; run < kRuns; ++run) {
    reset();
    const auto receipt = start_action();
    const auto surface = *receipt.surface_generation;
    ASSERT_EQ(stage_pending_delivery(app, awaiting(), receipt).kind(), Kind::StagedOnFloater);
    bool confirmed = false;
    base::Result<bool> cancelled{false};
    race([&] { confirmed = drive(confirm_pending_floater_result(surface, app)); },
         [&] { cancelled = cancel_pending_floater_result(app, surface); });
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_FALSE(confirmed && *cancelled) << "run " << run;
    expect_nothing_left();
    if (HasFailure()) break;
  }
}

TEST_F(FloaterRace, TwoConfirmsDeliverOnce) {
  for (int run = 0; run < kRuns; ++run) {
    reset();
    const auto receipt = start_action();
    ASSERT_EQ(stage_pending_delivery(app, awaiting(), receipt).kind(), Kind::StagedOnFloater);
    const auto returns = returns_posted();
    bool first = false;
    bool second = false;
    race([&] { first = drive(confirm_pending_floater_result(std::nullopt, app)); },
         [&] { second = drive(confirm_pending_floater_result(std::nullopt, app)); });
    EXPECT_TRUE(first != second) << "run " << run;
    EXPECT_EQ(returns_posted(), returns + 1);
    expect_nothing_left();
    if (HasFailure()) break;
  }
}

TEST_F(FloaterRace, AGestureWhileDeliveringIsIgnored) {
  for (int run = 0; run < kRuns; ++run) {
    reset();
    auto receipt = start_action();
    shortcut::finish_shortcut_gate_if_token(*receipt.gate_token);  // staged with no process active
    receipt.gate_token.reset();
    ASSERT_EQ(stage_pending_delivery(app, awaiting(), receipt).kind(), Kind::StagedOnFloater);
    bool confirmed = false;
    bool waiting_after = false;
    StartGuardResult guard{};
    race([&] { confirmed = drive(confirm_pending_floater_result(std::nullopt, app)); },
         [&] {
           guard = with_pending_delivery_start_guard(kTap);
           waiting_after = pending().has_value();  // a result only goes away: it waited throughout
         });
    EXPECT_TRUE(confirmed) << "run " << run;
    if (waiting_after) { EXPECT_EQ(guard.decision.kind, DecisionKind::Ignore) << "run " << run; }
    if (guard.decision.kind == DecisionKind::Start) shortcut::finish_shortcut_gate_if_token(*guard.decision.token);
    expect_nothing_left();
    if (HasFailure()) break;
  }
}

TEST_F(FloaterRace, DismissDuringAnAgentFinalisationEndsOneWay) {
  for (int run = 0; run < kRuns; ++run) {
    reset();
    auto receipt = start_action();
    const auto surface = *receipt.surface_generation;
    ASSERT_EQ(stage_pending_delivery(app, awaiting(), receipt).kind(), Kind::StagedOnFloater);
    ASSERT_TRUE(std::holds_alternative<PendingPolishConfirmation>(take_pending_awaiting_confirmation(surface)));
    const auto result = *pending();
    (void)layer->unregister_voice_process_keyboard_fallbacks_inner(true, layer->revision());
    auto begun = AgentDeliveryAttempt::try_begin_with([] { return std::optional<LayerRevision>(LayerRevision{}); });
    ASSERT_TRUE(begun);
    ASSERT_TRUE(begun->first.prepare_projection());
    const PendingAgentTextDelivery claim{
        .pending_generation = result.generation, .gate_token = receipt.gate_token,
        .lease_revision = result.lease_revision, .agent_result = {R::Delivered, {}}, .text = kText,
        .source_window = "floater", .agent_conversation = AgentConversationDelivery{"codex"},
        .attempt_generation = begun->first.generation(), .voice_result_layer = layer->revision(),
        .surface_generation = surface, .emit_events = true};
    std::optional<Kind> finalised;
    int steps = 0;
    base::Result<bool> dismissed{false};
    race([&] {
           finalised = TextDeliveryOutcome::agent_composer_claimed(claim)
                           .finalize_with(app, [&steps](bool) { ++steps; })
                           .kind();
         },
         [&] { dismissed = dismiss_voice_floater_lifecycle(app, surface, CompanionSurfaceDismissReason::Escape); });
    ASSERT_TRUE(dismissed) << dismissed.error();
    EXPECT_TRUE(*dismissed);
    ASSERT_TRUE(finalised);
    EXPECT_TRUE(*finalised == Kind::Delivered || *finalised == Kind::Discarded) << debug_name(*finalised);
    EXPECT_LE(steps, 1);
    if (*finalised == Kind::Delivered) { EXPECT_EQ(steps, 1); }
    EXPECT_FALSE(agent_conversation_delivery_is_active());
    expect_nothing_left();
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace app_lib::delivery::test
