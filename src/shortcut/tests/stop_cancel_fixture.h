// Shared by the stop/cancel and decision hand-over tests: the delivery test bench with the
// real shortcut runtime on a fake key state (its decisions going to the action-flows slot,
// or nowhere), the voice shortcut targets, the floater terminal slot, a recording
// companion window, and a session manager that is the flow tests' script plus a cancel
// that behaves as the manager's: it ends the active turn and its delivery operation.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_lib/delivery/runtime.h"
#include "app_lib/shortcut/ask_flows.h"
#include "app_lib/shortcut_core/registry.h"
#include "flow_fixture.h"

namespace app_lib::shortcut::stop_cancel_test {

using namespace std::chrono_literals;
using delivery::DeliveryOperationReceipt;
using delivery::DeliveryTargetLease;
using flow_test::CompanionRecorder;
using flow_test::ScriptedSessionManager;
using voice_surface::VoiceSurfaceRevision;

// The flow tests' script for everything but the cancel, which ends the active turn of a
// matching source window and surface.
class CancellableSessions final : public flows::VoiceSessionServices {
 public:
  std::shared_ptr<ScriptedSessionManager> script = std::make_shared<ScriptedSessionManager>();
  std::string active_window = "floater";  // the source window of the active turn
  std::function<void()> before_cancel;

  boost::asio::awaitable<std::optional<flows::ActiveSessionView>> active_session(AppHandle app) override {
    return script->active_session(std::move(app));
  }
  boost::asio::awaitable<voice_input::ShortcutVoiceStartAdmission> admit(DeliveryOperationReceipt receipt,
                                                                        AppHandle app,
                                                                        std::string source_window) override {
    return script->admit(receipt, std::move(app), std::move(source_window));
  }
  boost::asio::awaitable<base::Status> ensure_voice_engine_ready(AppHandle app) override {
    return script->ensure_voice_engine_ready(std::move(app));
  }
  boost::asio::awaitable<voice_input::VoiceStartResult> start(AppHandle app,
                                                              voice_input::VoiceStartRequest request) override {
    {
      std::lock_guard lock(mu_);
      active_window = request.source_window;
      stop_claimed_ = false;
    }
    return script->start(std::move(app), std::move(request));
  }
  // One stop per turn, as the manager commits a turn once: a second stop of the same turn
  // (the start's own stop of a press released meanwhile, and the release's) finds none.
  // As the manager's, a stop for a surface that is not the active session's was overtaken
  // and takes nothing: the late second stop of a staged turn leaves the session that a
  // hold on its result started alone.
  boost::asio::awaitable<voice_input::StopResult> stop(AppHandle app, std::string source_window,
                                                       std::optional<VoiceSurfaceRevision> expected) override {
    bool claimed = false;
    {
      std::lock_guard lock(mu_);
      if (expected) {
        const auto active = script->active_view();
        if (!active) co_return std::unexpected(voice_input::VoiceInputOperationError::cancelled());
        if (active->surface != expected) co_return std::unexpected(voice_input::VoiceInputOperationError::superseded());
      }
      claimed = !stop_claimed_;
      stop_claimed_ = true;
    }
    if (!claimed) {
      co_return std::unexpected(
          voice_input::VoiceInputOperationError("No active voice session for source_window: " + source_window));
    }
    auto stopping = script->stop(std::move(app), std::move(source_window), expected);
    co_return co_await std::move(stopping);
  }
  // A turn set up by hand (not through start) may be stopped again.
  void allow_stop() {
    std::lock_guard lock(mu_);
    stop_claimed_ = false;
  }
  boost::asio::awaitable<base::Result<voice_input::CancelledVoiceInput>> cancel(
      AppHandle, std::string source_window, std::optional<VoiceSurfaceRevision> expected) override {
    if (before_cancel) before_cancel();
    std::lock_guard lock(mu_);
    cancels.push_back(source_window + " " + (expected ? expected->as_wire() : "-"));
    auto ended = script->end_active_if([&](const voice_input::ActiveSessionView& a) {
      return source_window == active_window && a.surface && (!expected || *expected == *a.surface);
    });
    if (!ended) co_return base::fail("No active voice session for source_window: " + source_window);
    const VoiceSurfaceRevision surface = *ended->surface;
    (void)delivery::finish_delivery_operation(script->session_receipt);
    co_return voice_input::CancelledVoiceInput{"", surface};
  }
  boost::asio::awaitable<flows::PolishCommitResult> commit_auto_polish(
      AppHandle app, std::string source_window, std::optional<VoiceSurfaceRevision> expected) override {
    return script->commit_auto_polish(std::move(app), std::move(source_window), expected);
  }
  void emit_mark(const AppHandle& app, std::string_view session_id, std::string_view stage,
                 std::optional<base::json::Value> detail) override {
    script->emit_mark(app, session_id, stage, std::move(detail));
  }

  [[nodiscard]] std::vector<std::string> cancel_calls() const {
    std::lock_guard lock(mu_);
    return cancels;
  }
  void clear_cancel_calls() {
    std::lock_guard lock(mu_);
    cancels.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> cancels;
  bool stop_claimed_ = false;
};

// The Smart Assistant's stop and cancel, recorded.
class RecordingAsk final : public ask_flows::AskAnythingFlows {
 public:
  boost::asio::awaitable<base::Status> start_ask_anything_async(AppHandle, std::string, DeliveryOperationReceipt,
                                                                VoiceShortcutActivationMode,
                                                                ShortcutStartTrigger) override {
    note("start");
    co_return base::fail(std::string("Smart Assistant is not scripted"));
  }
  boost::asio::awaitable<void> stop_ask_anything_async(std::optional<VoiceSurfaceRevision> surface,
                                                       AppHandle) override {
    note("stop " + (surface ? surface->as_wire() : std::string("-")));
    co_return;
  }
  boost::asio::awaitable<void> cancel_ask_anything_async(std::optional<VoiceSurfaceRevision> surface,
                                                         AppHandle) override {
    note("cancel " + (surface ? surface->as_wire() : std::string("-")));
    co_return;
  }
  boost::asio::awaitable<base::Status> begin_screenshot(AppHandle, std::string, DeliveryOperationReceipt) override {
    note("screenshot");
    co_return base::fail(std::string("Smart Assistant is not scripted"));
  }
  boost::asio::awaitable<base::Result<ask_flows::PendingSmartAssistantTurn>> answer_ask_anything(
      std::optional<ask_flows::SmartAssistantAppContext>, AppHandle, std::string, std::optional<std::string>,
      VoiceSurfaceRevision, bool) override {
    co_return base::fail(std::string("Smart Assistant is not scripted"));
  }
  boost::asio::awaitable<base::Status> finalize_ask_anything_turn(ask_flows::PendingSmartAssistantTurn,
                                                                  ask_flows::SmartAssistantResultPresentation,
                                                                  AppHandle, std::string) override {
    co_return base::fail(std::string("Smart Assistant is not scripted"));
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class StopCancelFixture : public delivery::test::DeliveryTest {
 protected:
  // `decisions_to_slot`: the runtime hands its decisions to the managed action-flows slot
  // (else to nobody, and the tests call the flows themselves). `product_ask`: the product's
  // Smart Assistant flows in place of the recording stand-in.
  // `with_registry`: the real shortcut registry over the fake global-shortcut service,
  // the runtime's gate releases taking its temporary layers back (`registry`, `shortcuts`).
  explicit StopCancelFixture(bool decisions_to_slot = false, bool product_ask = false, bool with_registry = false) {
    std::function<base::Status()> release_layers;
    if (with_registry) {
      release_layers = [this]() -> base::Status {
        if (!registry) return {};
        auto released = registry->unregister_voice_process_keyboard_fallbacks_inner(std::nullopt);
        if (!released) return std::unexpected(released.error());
        return {};
      };
    }
    runtime = std::make_shared<ShortcutRuntime>(
        *clock, key_state, decisions_to_slot ? std::shared_ptr<ProcessDecisionHandler>(slot) : nullptr,
        release_layers);
    if (with_registry) {
      registry = std::make_shared<ShortcutRegistry>(shortcuts, runtime);
      app.manage<ShortcutRegistry>(registry);
    }
    install_shortcut_runtime(runtime);
    app.manage<ActionFlowsSlot>(slot);
    app.manage<ShortcutRuntime>(runtime);
    app.manage<ShortcutActionsState>(actions);
    app.manage<VoiceShortcutState>(voice_shortcut);
    app.manage<targets::VoiceShortcutTargets>(std::make_shared<targets::VoiceShortcutTargets>());
    app.manage<floater_terminal::FloaterTerminalSlot>(std::make_shared<floater_terminal::FloaterTerminalSlot>());
    app.manage<floater_terminal::CompanionWindow>(companion);
    app.manage<flows::VoiceSessionServices>(manager);
    app.manage<ask_flows::AskAnythingFlows>(product_ask ? ask_flows::make_ask_anything_flows()
                                                        : std::shared_ptr<ask_flows::AskAnythingFlows>(ask));
    app.manage<llm::LlmConfigState>(std::make_shared<llm::LlmConfigState>(llm::default_llm_config()));
    app.manage<llm::MurmexAccountState>(account);
    account->set_access_token("token-for-tests");
    focus->set_own_process_id(7);
    focus->set_focus(delivery::test::focused_input(
        delivery::test::mac_app("com.apple.TextEdit", 42, "TextEdit", "/Applications/TextEdit.app/TextEdit")));
  }
  ~StopCancelFixture() override {
    slot->install(nullptr);  // the flows hold the handle
    install_shortcut_runtime(nullptr);
  }

  [[nodiscard]] ScriptedSessionManager& script() const { return *manager->script; }
  [[nodiscard]] targets::VoiceShortcutTargets& slots() const { return app.state<targets::VoiceShortcutTargets>(); }

  // A start of `action` by its own gesture through the voice-process machine (no hand-over);
  // the new gate token. A long-press action's keys stay down.
  ShortcutGateToken begin(const ShortcutAction& action) {
    const bool long_press = action.activation_mode == VoiceShortcutActivationMode::LongPress;
    if (long_press) {
      runtime->press(action);
      if (const auto press = runtime->tracked_press()) {
        for (const auto& part : press->keys) key_state->set_down(part.front(), true);
      }
    }
    const auto decision =
        runtime->handle_gesture({long_press ? GestureKind::Hold : GestureKind::Tap, action.id, action.activation_mode});
    EXPECT_EQ(decision.kind, DecisionKind::Start);
    return decision.token.value_or(0);
  }
  // A surface bound to the running process, as a started turn has it.
  VoiceSurfaceRevision bind_surface(const std::string& action_id, ShortcutGateToken token) {
    const auto surface = runtime->begin_and_bind_voice_surface(action_id, token);
    EXPECT_TRUE(surface);
    return surface.value_or(VoiceSurfaceRevision{});
  }
  // A running turn on `window`: the process started, the lease stored for a bound surface,
  // the session active. Gives the process's receipt.
  DeliveryOperationReceipt running_turn(const ShortcutAction& action, std::string window = "floater") {
    const auto token = begin(action);
    const auto surface = bind_surface(action.id, token);
    auto lease = delivery::capture_active_delivery_target_lease(app, false);
    auto receipt = delivery::set_active_delivery_target_lease(std::move(lease), DeliveryOperationReceipt{token, {}, surface});
    EXPECT_TRUE(receipt);
    EXPECT_TRUE(runtime->mark_runtime_started_if_token(action.id, token));
    script().active = flows::ActiveSessionView{surface};
    script().session_receipt = receipt.value_or(DeliveryOperationReceipt{});
    manager->active_window = std::move(window);
    manager->allow_stop();
    return receipt.value_or(DeliveryOperationReceipt{});
  }
  // Runs the runtime until `done` holds, moving the clock whenever a timer waits (unless
  // `move_clock` is false: the test holds time still). The bound is the other flow
  // fixtures' 30 s, and the wait sleeps between looks: a waiter spinning on a loaded
  // two-core machine takes the time from the workers whose work it waits for.
  void settle(const std::function<bool()>& done, bool move_clock = true) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      if (move_clock && clock->pending() > 0) {
        clock->advance(1ms);
      } else {
        std::this_thread::sleep_for(200us);  // pacing a real-time wait, not a time rule
      }
    }
    ASSERT_TRUE(done()) << "did not settle";
  }
  [[nodiscard]] bool lease_held() const {
    auto& state = delivery::delivery_runtime();
    std::lock_guard lock(state.active_lease_mu);
    return state.active_lease.lease.has_value();
  }
  [[nodiscard]] std::vector<base::json::Value> events(std::string_view event) const {
    std::vector<base::json::Value> out;
    for (const auto& e : fake_windows->emitted()) {
      if (e.event == event) out.push_back(*base::json::parse(e.payload));
    }
    return out;
  }

  std::shared_ptr<platform::fake::FakeKeyState> key_state = std::make_shared<platform::fake::FakeKeyState>();
  std::shared_ptr<ActionFlowsSlot> slot = std::make_shared<ActionFlowsSlot>();
  std::shared_ptr<ShortcutRuntime> runtime;
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<ShortcutRegistry> registry;
  std::shared_ptr<ShortcutActionsState> actions = std::make_shared<ShortcutActionsState>();
  std::shared_ptr<VoiceShortcutState> voice_shortcut = std::make_shared<VoiceShortcutState>();
  std::shared_ptr<CompanionRecorder> companion = std::make_shared<CompanionRecorder>();
  std::shared_ptr<CancellableSessions> manager = std::make_shared<CancellableSessions>();
  std::shared_ptr<RecordingAsk> ask = std::make_shared<RecordingAsk>();
  std::shared_ptr<llm::MurmexAccountState> account = std::make_shared<llm::MurmexAccountState>();
  base::log::testing::CaptureSink logs;
};

// Actions of each delivery kind.
inline ShortcutAction action_of(std::string id, ShortcutActionTarget target,
                                VoiceShortcutActivationMode mode = VoiceShortcutActivationMode::LongPress) {
  ShortcutAction action;
  action.id = std::move(id);
  action.shortcut = "Cmd+Shift+K";
  action.activation_mode = mode;
  action.steps.push_back(from_target(target));
  return action;
}

}  // namespace app_lib::shortcut::stop_cancel_test
