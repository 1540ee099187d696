// Floater terminal states over the real shortcut runtime and registry (fake global-shortcut
// service, manual clock), the real delivery runtime and its floater commands, and a
// recording companion window.
#include "../../tests/no_companion.h"
#include "app_lib/shortcut/floater_terminal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/app_fixture.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/shortcut_core/runtime.h"
#include "companion_recorder.h"
#include "app_lib/delivery/confirmation.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/services.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/platform_window_host.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "platform/fake/shortcuts.h"
#include "platform/fake/windows.h"

namespace app_lib::shortcut::floater_terminal {
namespace {

using namespace std::chrono_literals;
using Reason = CompanionSurfaceDismissReason;
using Kind = FloaterTerminalKind;

using test_support::CompanionRecorder;

class FloaterTerminal : public ::testing::Test {
 protected:
  FloaterTerminal() {
    auto registry_slot = std::make_shared<std::weak_ptr<ShortcutRegistry>>();
    runtime = std::make_shared<ShortcutRuntime>(*clock, keys, nullptr, [registry_slot]() -> base::Status {
      auto owner = registry_slot->lock();
      if (!owner) return {};
      if (auto r = owner->unregister_voice_process_keyboard_fallbacks_inner(std::nullopt); !r) {
        return std::unexpected(r.error());
      }
      return {};
    });
    registry = std::make_shared<ShortcutRegistry>(shortcuts, runtime);
    *registry_slot = registry;
    app.manage<ShortcutRuntime>(runtime);
    app.manage<ShortcutRegistry>(registry);
    install_shortcut_runtime(runtime);

    app.manage<targets::VoiceShortcutTargets>(std::make_shared<targets::VoiceShortcutTargets>());
    app.manage<FloaterTerminalSlot>(std::make_shared<FloaterTerminalSlot>());
    app.manage<CompanionWindow>(companion);

    auto services = std::make_shared<delivery::DeliveryServices>();
    services->layer = delivery::shortcut_registry_layer_service(app);
    services->companion = std::make_shared<app_lib::testing::NoCompanionWindowServices>();
    services->action_flows = shortcut_action_flow_services();
    delivery::install_delivery_services(services);
    delivery::testing::reset_delivery_runtime();

    delivery::register_delivery_commands(table);
    targets::register_voice_shortcut_target_commands(table);
  }
  ~FloaterTerminal() override {
    install_shortcut_runtime(nullptr);
    delivery::install_delivery_services(nullptr);
    rt.shutdown();
  }

  // A tap of a short-press action: a new process and its gate token.
  ShortcutGateToken start_process(const std::string& action_id) {
    auto decision = runtime->handle_gesture({GestureKind::Tap, action_id, VoiceShortcutActivationMode::ShortPress});
    EXPECT_EQ(decision.kind, DecisionKind::Start);
    return decision.token.value_or(0);
  }
  // The receipt of a running turn: its own bound surface and a locked delivery target.
  DeliveryOperationReceipt running_turn(const std::string& action_id, ShortcutGateToken token) {
    auto surface = begin_and_bind_shortcut_voice_surface(action_id, token);
    EXPECT_TRUE(surface);
    auto receipt = delivery::set_active_delivery_target_lease(delivery::DeliveryTargetLease{},
                                                              DeliveryOperationReceipt{token, std::nullopt, surface});
    EXPECT_TRUE(receipt);
    return receipt.value_or(DeliveryOperationReceipt{});
  }
  [[nodiscard]] bool layer_registered() const {
    return shortcuts->is_registered("Enter") && shortcuts->is_registered("Escape");
  }
  [[nodiscard]] bool lease_held() const {
    auto& state = delivery::delivery_runtime();
    std::lock_guard lock(state.active_lease_mu);
    return state.active_lease.lease.has_value();
  }
  // The dismissal of `s` has run to its end (its log line is its last step).
  [[nodiscard]] bool dismissed(VoiceSurfaceRevision s) const {
    return sink.contains("[Shortcut] Dismissed terminal Voice surface generation=" + s.as_wire());
  }
  [[nodiscard]] VoiceSurfaceRevision pending_surface() const {
    auto pending = pending_floater_terminal(app);
    EXPECT_TRUE(pending);
    return pending ? pending->surface : VoiceSurfaceRevision{};
  }
  [[nodiscard]] std::vector<std::string> emitted_payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : fake_windows->emitted()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  static std::string error_payload(VoiceSurfaceRevision surface, std::string_view message, std::string_view source) {
    return base::json::write(*base::json::parse(
        fmt::format(R"({{"surfaceGeneration":"{}","message":"{}","sourceWindow":"{}"}})", surface.as_wire(), message,
                    source)));
  }

  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt{base::rt::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  app_lib::testing::TempHome home;
  std::shared_ptr<platform::fake::FakeWindows> fake_windows = std::make_shared<platform::fake::FakeWindows>();
  AppHandle app{AppParts{.paths = home.paths(), .paths_error = {},
                         .windows = std::make_shared<PlatformWindowHost>(fake_windows), .runtime = &rt,
                         .main_thread = {}}};
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts =
      std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<platform::fake::FakeKeyState> keys = std::make_shared<platform::fake::FakeKeyState>();
  std::shared_ptr<ShortcutRuntime> runtime;
  std::shared_ptr<ShortcutRegistry> registry;
  std::shared_ptr<CompanionRecorder> companion = std::make_shared<CompanionRecorder>();
  ipc::CommandTable table;
  base::log::testing::CaptureSink sink;
};

// Polls `done` for at most 10 s (the runtime's workers resume woken tasks on their own).
template <class Done>
bool eventually(Done done) {
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST_F(FloaterTerminal, CommitHoldsTheGateUntilATimeoutDismissalArrivesOnce) {
  const auto token = start_process("dictate");
  const auto receipt = running_turn("dictate", token);
  ASSERT_TRUE(lease_held());

  ASSERT_TRUE(commit(app, "dictate", receipt, Kind::Error, floater_error_projection("Voice engine is not ready")));
  const auto pending = pending_floater_terminal(app);
  ASSERT_TRUE(pending);
  const auto s = pending->surface;
  EXPECT_NE(s, *receipt.surface_generation);  // a new surface of its own
  EXPECT_EQ(voice_surface::current_voice_surface(), s);
  EXPECT_EQ(pending->action_id, "dictate");
  EXPECT_EQ(pending->kind, Kind::Error);
  EXPECT_EQ(pending->auto_dismiss_after_ms, 5000u);
  EXPECT_EQ(pending->receipt, (DeliveryOperationReceipt{token, receipt.lease_revision, s}));
  EXPECT_TRUE(pending->layer);
  const auto process = runtime->process();
  ASSERT_TRUE(process);
  EXPECT_EQ(process->phase, VoiceProcessPhase::ResultReady);
  EXPECT_FALSE(process->editable);
  EXPECT_EQ(process->surface, s);
  EXPECT_TRUE(layer_registered());
  EXPECT_EQ(companion->take(), std::vector<std::string>{"show " + s.as_wire()});
  EXPECT_EQ(emitted_payloads("voice-input-error"),
            std::vector<std::string>{error_payload(s, "Voice engine is not ready", "floater")});
  EXPECT_TRUE(sink.contains("[Shortcut] Staged terminal Voice surface generation=" + s.as_wire() +
                            " with global Escape dismissal"));

  // The next press or layer key goes to the message; nothing new starts.
  EXPECT_EQ(runtime->handle_gesture({GestureKind::Tap, "dictate", VoiceShortcutActivationMode::ShortPress}).kind,
            DecisionKind::ConfirmReadyResult);
  EXPECT_EQ(runtime->handle_gesture({GestureKind::Escape, {}, {}}).kind, DecisionKind::CancelReadyResult);
  EXPECT_EQ(current_shortcut_gate_token(), token);

  // No page shows it: the terminal's own time-out dismisses it once its 5 s have run out.
  ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
  clock->advance(4999ms);
  ASSERT_TRUE(pending_floater_terminal(app));
  EXPECT_EQ(current_shortcut_gate_token(), token);
  clock->advance(1ms);
  // The time-out dismisses on a worker; its log line is the dismissal's last step.
  ASSERT_TRUE(eventually([&] { return dismissed(s); })) << "the time-out dismissed nothing";
  EXPECT_FALSE(pending_floater_terminal(app));
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(layer_registered());
  EXPECT_FALSE(lease_held());
  EXPECT_EQ(companion->take(), std::vector<std::string>{"hide " + s.as_wire()});

  // Dismissed twice: the second finds nothing.
  for (auto expected : {std::optional(s), std::optional<VoiceSurfaceRevision>()}) {
    auto again = dismiss_with_reason(app, expected, Reason::Escape);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
  }
  EXPECT_TRUE(companion->take().empty());
}

// Each kind times out by itself after its delay, with no page connected: the next press
// starts a new process and Enter and Escape are no longer taken. A terminal dismissed
// sooner leaves its time-out nothing to do, not even to the next terminal.
TEST_F(FloaterTerminal, EachKindTimesOutByItselfAndTheNextPressStarts) {
  struct Case {
    Kind kind;
    std::chrono::milliseconds delay;
  };
  for (const auto& c : {Case{Kind::NotReady, 5000ms}, Case{Kind::Error, 5000ms}, Case{Kind::Done, 1600ms}}) {
    SCOPED_TRACE(debug_name(c.kind));
    const auto token = start_process("act");
    ASSERT_TRUE(commit(app, "act", DeliveryOperationReceipt{token, std::nullopt, std::nullopt}, c.kind,
                       floater_error_projection("message")));
    const auto s = pending_surface();
    ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
    clock->advance(c.delay - 1ms);
    EXPECT_EQ(runtime->handle_gesture({GestureKind::Escape, {}, {}}).kind, DecisionKind::CancelReadyResult);
    ASSERT_TRUE(pending_floater_terminal(app));
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return dismissed(s); }));
    EXPECT_FALSE(pending_floater_terminal(app));
    EXPECT_FALSE(current_shortcut_gate_token());
    EXPECT_FALSE(layer_registered());
    EXPECT_EQ(runtime->handle_gesture({GestureKind::Tap, "act", VoiceShortcutActivationMode::ShortPress}).kind,
              DecisionKind::Start);
    clear_shortcut_gate();
  }

  // Dismissed by Escape at once; the next terminal stands its own full delay.
  const auto first = start_process("act");
  ASSERT_TRUE(commit(app, "act", DeliveryOperationReceipt{first, std::nullopt, std::nullopt}, Kind::Error,
                     floater_error_projection("first")));
  auto escaped = dismiss_with_reason(app, pending_surface(), Reason::Escape);
  ASSERT_TRUE(escaped && *escaped);
  clock->advance(4000ms);
  const auto second = start_process("act");
  ASSERT_TRUE(commit(app, "act", DeliveryOperationReceipt{second, std::nullopt, std::nullopt}, Kind::Error,
                     floater_error_projection("second")));
  const auto s = pending_surface();
  ASSERT_TRUE(eventually([&] { return clock->pending() == 2; }));
  clock->advance(1000ms);  // the first terminal's time-out comes due
  ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
  EXPECT_EQ(pending_surface(), s);
  EXPECT_EQ(current_shortcut_gate_token(), second);
  clock->advance(4000ms);
  EXPECT_TRUE(eventually([&] { return !pending_floater_terminal(app); }));
}

TEST_F(FloaterTerminal, DismissalsThatFindNothingToDoLeaveTheTerminalAndItsGate) {
  struct Case {
    const char* name;
    std::function<std::optional<VoiceSurfaceRevision>(VoiceSurfaceRevision)> disturb;  // gives the expected surface
    base::Result<bool> answer;
  };
  const std::vector<Case> cases{
      {"another surface named", [](VoiceSurfaceRevision s) { return VoiceSurfaceRevision{s.value + 100}; }, false},
      {"keyboard layer taken over",
       [this](VoiceSurfaceRevision) {
         (void)registry->register_voice_result_layer(false);
         return std::optional<VoiceSurfaceRevision>();
       },
       false},
      // Last: the fake keeps refusing afterwards.
      {"keyboard layer cannot be released",
       [this](VoiceSurfaceRevision s) {
         shortcuts->refuse_unregister("Escape", "busy");
         return std::optional(s);
       },
       std::unexpected(std::string("voice-result keyboard fallbacks remain registered: Escape"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_shortcut_gate();  // the previous case's terminal is orphaned and retired by the next staging
    const auto token = start_process("fix");
    ASSERT_TRUE(commit(app, "fix", DeliveryOperationReceipt{token, std::nullopt, std::nullopt}, Kind::Error,
                       floater_error_projection("boom")));
    const auto s = pending_surface();
    const auto expected = c.disturb(s);
    EXPECT_EQ(dismiss_with_reason(app, expected, Reason::Escape), c.answer);
    EXPECT_EQ(pending_surface(), s);
    EXPECT_EQ(current_shortcut_gate_token(), token);
  }
}

// Another flow begins a surface of its own while the message stands (a page's
// "llm.polish"): the message is shown no more, and its time-out, or the next press or
// Escape, gives its gate, its keys and its lease back, so the next press starts. The
// floater shows the other surface and is not hidden.
TEST_F(FloaterTerminal, ATerminalWhoseSurfaceIsReplacedGivesItsGateBack) {
  struct Case {
    const char* name;
    std::function<void(VoiceSurfaceRevision)> dismiss;
  };
  const std::vector<Case> cases{
      {"its time-out",
       [this](VoiceSurfaceRevision) {
         ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
         clock->advance(5000ms);
       }},
      {"the next press",
       [this](VoiceSurfaceRevision s) {
         ASSERT_EQ(runtime->handle_gesture({GestureKind::Tap, "dictate", VoiceShortcutActivationMode::ShortPress}).kind,
                   DecisionKind::ConfirmReadyResult);
         EXPECT_EQ(dismiss_with_reason(app, std::optional(s), Reason::Escape), base::Result<bool>(true));
       }},
      {"Escape",
       [this](VoiceSurfaceRevision) {
         EXPECT_EQ(dismiss_with_reason(app, std::nullopt, Reason::Escape), base::Result<bool>(true));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = start_process("dictate");
    const auto receipt = running_turn("dictate", token);
    ASSERT_TRUE(commit(app, "dictate", receipt, Kind::Error, floater_error_projection("Voice engine is not ready")));
    const auto s = pending_surface();
    (void)companion->take();
    const auto other = voice_surface::begin_voice_surface();

    c.dismiss(s);
    ASSERT_TRUE(eventually([&] { return !pending_floater_terminal(app); })) << "the message stands on";
    // The retirement takes the message first, then gives back the keys, the lease and the
    // gate, on the runtime's thread.
    (void)eventually([&] { return !current_shortcut_gate_token() && !layer_registered() && !lease_held(); });
    EXPECT_FALSE(current_shortcut_gate_token());
    EXPECT_FALSE(layer_registered());
    EXPECT_FALSE(lease_held());
    EXPECT_TRUE(companion->take().empty());
    EXPECT_EQ(voice_surface::current_voice_surface(), other);
    EXPECT_TRUE(sink.contains("[Shortcut] Retired terminal Voice surface generation=" + s.as_wire() +
                              ": its surface was replaced"));
    EXPECT_EQ(runtime->handle_gesture({GestureKind::Tap, "dictate", VoiceShortcutActivationMode::ShortPress}).kind,
              DecisionKind::Start);
    clear_shortcut_gate();
    clock->advance(5000ms);  // a time-out still due finds nothing, and none is left for the next case
    ASSERT_TRUE(eventually([&] { return clock->pending() == 0; }));
  }
}

TEST_F(FloaterTerminal, ASecondTerminalIsRefusedAndItsFlowReleasesTheGate) {
  const auto token = start_process("ask");
  const DeliveryOperationReceipt receipt{token, std::nullopt, std::nullopt};
  ASSERT_TRUE(commit(app, "ask", receipt, Kind::Error, floater_error_projection("first")));
  const auto first = pending_surface();

  EXPECT_FALSE(commit(app, "ask", receipt, Kind::NotReady, floater_error_projection("second")));
  EXPECT_EQ(pending_surface(), first);
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(layer_registered());
  EXPECT_EQ(emitted_payloads("voice-input-error"), std::vector<std::string>{error_payload(first, "first", "floater")});

  // The message left without gate or surface does not block the next action's terminal.
  const auto next = start_process("polish");
  ASSERT_TRUE(commit(app, "polish", DeliveryOperationReceipt{next, std::nullopt, std::nullopt}, Kind::Done,
                     [](const AppHandle&, VoiceSurfaceRevision) { return base::Status{}; }));
  const auto pending = pending_floater_terminal(app);
  ASSERT_TRUE(pending);
  EXPECT_NE(pending->surface, first);
  EXPECT_EQ(pending->action_id, "polish");
  EXPECT_EQ(pending->auto_dismiss_after_ms, 1600u);
  EXPECT_TRUE(sink.contains("[Shortcut] Retired stale terminal Voice surface generation=" + first.as_wire()));
  EXPECT_TRUE(layer_registered());
}

TEST_F(FloaterTerminal, ACommitWithoutTheCurrentGateShowsNothing) {
  struct Case {
    const char* name;
    bool process;
    std::function<std::optional<ShortcutGateToken>(ShortcutGateToken)> receipt_token;
    const char* action_id;
  };
  const std::vector<Case> cases{
      {"no process runs", false, [](ShortcutGateToken) { return std::optional<ShortcutGateToken>(77); }, "a"},
      {"another token", true, [](ShortcutGateToken t) { return std::optional(t + 1); }, "a"},
      {"no token while a process runs", true, [](ShortcutGateToken) { return std::optional<ShortcutGateToken>(); },
       "a"},
      {"the action no longer owns the process", true, [](ShortcutGateToken t) { return std::optional(t); }, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_shortcut_gate();
    const ShortcutGateToken token = c.process ? start_process("a") : 0;
    const auto surface_before = voice_surface::current_voice_surface();
    EXPECT_FALSE(commit(app, c.action_id, DeliveryOperationReceipt{c.receipt_token(token), std::nullopt, std::nullopt},
                        Kind::Error, floater_error_projection("hidden")));
    EXPECT_EQ(voice_surface::current_voice_surface(), surface_before);
    EXPECT_FALSE(pending_floater_terminal(app));
    EXPECT_EQ(current_shortcut_gate_token().has_value(), c.process);  // nothing released either
  }
  EXPECT_TRUE(fake_windows->emitted().empty());
  EXPECT_TRUE(companion->take().empty());
  EXPECT_FALSE(layer_registered());
}

TEST_F(FloaterTerminal, StagingRefusalsLeaveNoKeyboardLayer) {
  const auto token = start_process("a");
  const auto old_surface = *begin_and_bind_shortcut_voice_surface("a", token);
  const auto s = *begin_and_bind_shortcut_voice_surface("a", token);
  struct Case {
    const char* name;
    VoiceSurfaceRevision surface;
    DeliveryOperationReceipt receipt;
  };
  const std::vector<Case> cases{
      {"receipt names another surface", s, {token, std::nullopt, old_surface}},
      {"gate token not current", s, {token + 1, std::nullopt, s}},
      {"surface not current", old_surface, {token, std::nullopt, old_surface}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(stage_with_kind(app, c.surface, c.receipt, Kind::Error));
  }
  // Without any gate the checks pass, but nothing can hold the terminal: its layer goes again.
  clear_shortcut_gate();
  EXPECT_FALSE(stage_with_kind(app, s, DeliveryOperationReceipt{std::nullopt, std::nullopt, s}, Kind::Error));
  EXPECT_FALSE(pending_floater_terminal(app));
  EXPECT_FALSE(layer_registered());
  EXPECT_TRUE(shortcuts->registered().empty());
}

TEST_F(FloaterTerminal, AFailedProjectionRollsTheTerminalBack) {
  const auto token = start_process("p");
  fake_windows->fail_emits("window gone");
  EXPECT_FALSE(commit(app, "p", DeliveryOperationReceipt{token, std::nullopt, std::nullopt}, Kind::Error,
                      floater_error_projection("LLM not configured")));
  fake_windows->fail_emits(std::nullopt);
  const auto s = *voice_surface::current_voice_surface();
  EXPECT_TRUE(sink.contains("[Shortcut] Terminal Voice surface projection failed generation=" + s.as_wire() +
                            ": Failed to emit event: window gone"));
  EXPECT_FALSE(pending_floater_terminal(app));
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(layer_registered());
  EXPECT_EQ(companion->take(), (std::vector<std::string>{"show " + s.as_wire(), "hide " + s.as_wire()}));

  // A surface that moved on before the send: reported as the ownership change.
  const auto next = start_process("p");
  const TerminalProjection overtaken = [](const AppHandle& a, VoiceSurfaceRevision surface) {
    (void)voice_surface::begin_voice_surface();
    return floater_error_projection("late")(a, surface);
  };
  EXPECT_FALSE(commit(app, "p", DeliveryOperationReceipt{next, std::nullopt, std::nullopt}, Kind::Error, overtaken));
  EXPECT_TRUE(sink.contains("Voice surface ownership changed before error projection"));
  EXPECT_TRUE(emitted_payloads("voice-input-error").empty());
}

TEST_F(FloaterTerminal, VoiceTargetErrorsShowTheFloaterOnlyForTargetsThatAskForIt) {
  auto window_target = *app.state<targets::VoiceShortcutTargets>().new_target("c", "chat", "composer", 0, true);
  struct Case {
    const char* name;
    targets::VoiceShortcutTarget target;
    bool shown;
  };
  for (const auto& c : std::vector<Case>{{"floater target", targets::floater_voice_shortcut_target(), true},
                                         {"window target", window_target, false}}) {
    SCOPED_TRACE(c.name);
    clear_shortcut_gate();
    (void)fake_windows->take_emitted();
    (void)companion->take();
    const auto token = start_process("v");
    ASSERT_TRUE(commit(app, "v", DeliveryOperationReceipt{token, std::nullopt, std::nullopt}, Kind::Error,
                       voice_target_error_projection(c.target, "Microphone unavailable")));
    const auto s = pending_surface();
    EXPECT_EQ(companion->take(), c.shown ? std::vector<std::string>{"show " + s.as_wire()} : std::vector<std::string>{});
    EXPECT_EQ(emitted_payloads("voice-input-error"),
              std::vector<std::string>{error_payload(s, "Microphone unavailable", c.target.source_window)});
  }
}

TEST_F(FloaterTerminal, TheFloaterPageAndDeliveryReachTheTerminalThroughTheDeliveryServices) {
  const auto token = start_process("d");
  ASSERT_TRUE(commit(app, "d", DeliveryOperationReceipt{token, std::nullopt, std::nullopt}, Kind::Done,
                     floater_error_projection("Saved to your inbox")));
  const auto s = pending_surface();
  auto args = base::json::parse(R"({"expectedSurfaceGeneration":")" + s.as_wire() + R"(","reason":"timeout"})");
  auto answered = table.invoke(app, "dismiss_voice_floater_lifecycle", "companion", *args);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_FALSE(pending_floater_terminal(app));
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_TRUE(sink.contains("dismissed_terminal=true released_residual_ownership=false"));

  auto registered = table.invoke(
      app, "set_voice_shortcut_target", "notes",
      *base::json::parse(R"({"targetId":"n","sourceWindow":"notes-input","priority":1,"active":true})"));
  ASSERT_TRUE(registered) << registered.error();
  delivery::emit_voice_done_to_active_target(app, "typed elsewhere", s);
  const auto done = emitted_payloads("voice-input-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(*base::json::parse(done[0]),
            *base::json::parse(R"({"surfaceGeneration":")" + s.as_wire() +
                               R"(","text":"typed elsewhere","sourceWindow":"notes-input","committedToTarget":true})"));
}

TEST(FloaterTerminalRules, KindsAcceptEveryReasonAndCarryTheirDelay) {
  for (auto kind : {Kind::NotReady, Kind::Error, Kind::Done}) {
    SCOPED_TRACE(debug_name(kind));
    for (auto reason : {Reason::Escape, Reason::CloseButton, Reason::Timeout, Reason::Replaced, Reason::Lifecycle}) {
      EXPECT_TRUE(accepts_dismissal(kind, reason)) << delivery::wire_name(reason);
    }
    EXPECT_EQ(auto_dismiss_after_ms(kind), kind == Kind::Done ? 1600u : 5000u);
  }
}

TEST(FloaterTerminalRules, ReadinessErrorsNeverShowTheirRawText) {
  struct Case {
    const char* error;
    const char* shown;
  };
  for (const auto& c : std::vector<Case>{
           {"cloud model: 请先登录后再使用语音输入 (401)", "login"},
           {"请先登录后再使用智能助手", "fallback"},
           {"provider profile has no model", "fallback"},
           {"", "fallback"},
       }) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(protected_shortcut_message(c.error, "login", "fallback"), c.shown);
  }
  EXPECT_EQ(protected_shortcut_message("请先登录后再使用语音输入", "请先登录后再使用语音输入",
                                       "Configure an AI Voice LLM provider and model before using AI polish."),
            "请先登录后再使用语音输入");
}

}  // namespace
}  // namespace app_lib::shortcut::floater_terminal
