// Shared by the voice and polish flow tests: the delivery test bench (manual clock, main
// loop, recording desktop fakes) with the real shortcut runtime on a fake key state, the
// voice shortcut targets, the floater terminal slot, a recording companion window and a
// scripted voice session manager whose every call can run a test's disturbance first.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../delivery/tests/delivery_fixture.h"
#include "app_lib/shortcut_core/runtime.h"
#include "companion_recorder.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/ipc/events.h"
#include "app_lib/llm/account.h"
#include "app_lib/llm/config.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "app_lib/shortcut/flow_services.h"
#include "app_lib/shortcut/targets.h"
#include "base/json/codec.h"
#include "base/log/testing/capture_sink.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::shortcut::flow_test {

using namespace std::chrono_literals;
using delivery::DeliveryOperationReceipt;
using delivery::DeliveryTargetLease;
using flows::ActiveSessionView;
using voice_input::ShortcutVoiceStartAdmission;
using voice_input::VoiceInputOperationError;
using voice_surface::VoiceSurfaceRevision;

using test_support::CompanionRecorder;

// The session manager as a script. A started session becomes the active one with the
// start's surface and receipt; a stop takes the active delivery lease as the manager does
// and answers the scripted texts. `before` runs at the top of every call with its name
// ("admit", "engine", "start", "stop", "commit"). Calls are noted, and a start and a stop
// change `active` and `starts`, under the script's lock, which active_session() and
// active_starts() take too.
class ScriptedSessionManager final : public flows::VoiceSessionServices {
 public:
  ShortcutVoiceStartAdmission admission = ShortcutVoiceStartAdmission::NoActiveSession;
  base::Status engine{};
  std::optional<VoiceInputOperationError> start_error{};
  std::optional<VoiceInputOperationError> stop_error{};
  std::optional<VoiceInputOperationError> commit_error{};
  std::optional<std::string> pipeline_session{};  // the polish pipeline took the commit
  std::string text = "hello world";
  std::string asr_text = "hello world";
  bool drop_surface_on_stop = false;
  std::optional<std::string> cancel_text{};  // a cancel is answered with this text
  std::function<void(std::string_view)> before;

  std::optional<ActiveSessionView> active{};
  DeliveryOperationReceipt session_receipt{};
  std::vector<std::string> calls;
  std::vector<voice_input::VoiceStartRequest> starts;

  boost::asio::awaitable<std::optional<ActiveSessionView>> active_session(AppHandle) override {
    std::optional<ActiveSessionView> view;
    {
      std::lock_guard held(lock_.mu);  // a stop may end the session on another worker meanwhile
      view = active;
    }
    co_return view;
  }
  boost::asio::awaitable<ShortcutVoiceStartAdmission> admit(DeliveryOperationReceipt, AppHandle,
                                                            std::string source_window) override {
    note("admit " + source_window);
    co_return admission;
  }
  boost::asio::awaitable<base::Status> ensure_voice_engine_ready(AppHandle) override {
    note("engine");
    co_return engine;
  }
  boost::asio::awaitable<voice_input::VoiceStartResult> start(AppHandle, voice_input::VoiceStartRequest request) override {
    note("start " + request.mode + " " + request.source_window);
    if (start_error) co_return std::unexpected(*start_error);
    {
      std::lock_guard held(lock_.mu);
      active = ActiveSessionView{request.existing_surface_generation};
      session_receipt = request.receipt;
      starts.push_back(std::move(request));
    }
    co_return std::string("session-1");
  }
  boost::asio::awaitable<voice_input::StopResult> stop(AppHandle, std::string source_window,
                                                       std::optional<VoiceSurfaceRevision> expected) override {
    note("stop " + source_window + " " + (expected ? expected->as_wire() : "-"));
    if (stop_error) co_return std::unexpected(*stop_error);
    DeliveryOperationReceipt started;
    {
      std::lock_guard held(lock_.mu);
      active.reset();
      started = session_receipt;
    }
    auto [lease, receipt] = delivery::take_active_delivery_target_lease(started);
    voice_input::StoppedVoiceInput stopped;
    stopped.receipt = receipt;
    if (drop_surface_on_stop) stopped.receipt.surface_generation.reset();
    stopped.surface_revision = stopped.receipt.surface_generation;
    stopped.text = text;
    stopped.asr_text = asr_text;
    stopped.delivery_target_lease = std::move(lease);
    co_return stopped;
  }
  boost::asio::awaitable<base::Result<voice_input::CancelledVoiceInput>> cancel(
      AppHandle, std::string, std::optional<VoiceSurfaceRevision>) override {
    note("cancel");
    if (!cancel_text) co_return base::fail("not scripted");
    // As the manager does: the session goes, its lease is taken and its operation ends.
    DeliveryOperationReceipt started;
    std::optional<VoiceSurfaceRevision> surface;
    {
      std::lock_guard held(lock_.mu);
      surface = active ? active->surface : std::nullopt;
      active.reset();
      started = session_receipt;
    }
    (void)delivery::finish_delivery_operation(delivery::take_active_delivery_target_lease(started).second);
    co_return voice_input::CancelledVoiceInput{*cancel_text, surface.value_or(VoiceSurfaceRevision{})};
  }
  boost::asio::awaitable<flows::PolishCommitResult> commit_auto_polish(
      AppHandle, std::string source_window, std::optional<VoiceSurfaceRevision> expected) override {
    note("commit " + source_window + " " + (expected ? expected->as_wire() : "-"));
    if (commit_error) co_return std::unexpected(*commit_error);
    co_return pipeline_session;
  }
  void emit_mark(const AppHandle&, std::string_view, std::string_view, std::optional<base::json::Value>) override {}

  // The active session, read under the script's lock.
  [[nodiscard]] std::optional<ActiveSessionView> active_view() {
    std::lock_guard held(lock_.mu);
    return active;
  }
  // Ends the active session where `matches` takes it, under the script's lock (a test may
  // read it meanwhile); gives the ended session.
  template <class Match>
  std::optional<ActiveSessionView> end_active_if(Match matches) {
    std::lock_guard held(lock_.mu);
    if (!active || !matches(*active)) return std::nullopt;
    return std::exchange(active, std::nullopt);
  }
  // The calls noted so far, read under the script's lock (for a test that polls them while
  // the workers still note).
  [[nodiscard]] std::vector<std::string> calls_so_far() {
    std::lock_guard held(lock_.mu);
    return calls;
  }
  // The starts made while a session is active, none while none is.
  [[nodiscard]] std::size_t active_starts() {
    std::lock_guard held(lock_.mu);
    return active ? starts.size() : 0;
  }

 private:
  // A mutex that copies as a new one, so that a test can reset the script by assignment.
  struct Lock {
    Lock() = default;
    Lock(const Lock&) noexcept {}
    Lock& operator=(const Lock&) noexcept { return *this; }
    std::mutex mu;
  };
  Lock lock_;

  void note(std::string call) {
    const std::string name = call.substr(0, call.find(' '));
    {
      std::lock_guard held(lock_.mu);  // a stop and a commit may note at once on two workers
      calls.push_back(std::move(call));
    }
    if (before) before(name);
  }
};

class FlowTest : public delivery::test::DeliveryTest {
 protected:
  FlowTest() {
    runtime = std::make_shared<ShortcutRuntime>(*clock, key_state, nullptr);
    install_shortcut_runtime(runtime);
    app.manage<targets::VoiceShortcutTargets>(std::make_shared<targets::VoiceShortcutTargets>());
    app.manage<floater_terminal::FloaterTerminalSlot>(std::make_shared<floater_terminal::FloaterTerminalSlot>());
    app.manage<floater_terminal::CompanionWindow>(companion);
    app.manage<flows::VoiceSessionServices>(manager);
    app.manage<llm::LlmConfigState>(std::make_shared<llm::LlmConfigState>(llm::default_llm_config()));
    app.manage<llm::MurmexAccountState>(account);
    account->set_access_token("token-for-tests");
    focus->set_own_process_id(7);
    focus->set_focus(delivery::test::focused_input(
        delivery::test::mac_app("com.apple.TextEdit", 42, "TextEdit", "/Applications/TextEdit.app/TextEdit")));
  }
  ~FlowTest() override { install_shortcut_runtime(nullptr); }

  // A press of `id` held past the hold threshold: a long-press start with its gate token.
  ShortcutGateToken hold(const std::string& id) {
    runtime->press(ShortcutAction{id, "Cmd+Shift+Space", VoiceShortcutActivationMode::LongPress, {}, {}});
    const auto press = runtime->tracked_press();
    EXPECT_TRUE(press);
    if (press) {
      for (const auto& part : press->keys) key_state->set_down(part.front(), true);
    }
    clock->advance(400ms);
    runtime->tick();
    const auto token = runtime->current_gate_token();
    EXPECT_TRUE(token);
    return token.value_or(0);
  }
  // The keys go up (the watchdog has not looked yet).
  void lift() { key_state->release_all(); }
  // A tap of another short-press action: a newer process owning the gate.
  ShortcutGateToken newer_press(const std::string& id = "other") {
    auto decision = runtime->handle_gesture({GestureKind::Tap, id, VoiceShortcutActivationMode::ShortPress});
    EXPECT_EQ(decision.kind, DecisionKind::Start);
    return decision.token.value_or(0);
  }
  // Takes the gate from the running press and gives it to a newer one.
  ShortcutGateToken steal_gate() {
    if (auto token = current_shortcut_gate_token()) (void)finish_shortcut_gate_if_token(*token);
    return newer_press();
  }
  // Waits for a spawned task, moving the clock whenever a timer waits.
  void wait(std::optional<base::rt::JoinHandle<void>> handle) {
    if (!handle) return;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!handle->is_finished() && std::chrono::steady_clock::now() < give_up) {
      if (clock->pending() > 0) {
        clock->advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    ASSERT_TRUE(handle->is_finished()) << "task did not finish";
    (void)handle->blocking_join();
  }
  [[nodiscard]] bool lease_held() const {
    auto& state = delivery::delivery_runtime();
    std::lock_guard lock(state.active_lease_mu);
    return state.active_lease.lease.has_value();
  }
  [[nodiscard]] std::optional<DeliveryOperationReceipt> process_receipt() const {
    // The token before the lease lock: the voice-process lock is never taken inside it.
    const auto token = current_shortcut_gate_token();
    auto& state = delivery::delivery_runtime();
    std::lock_guard lock(state.active_lease_mu);
    return DeliveryOperationReceipt{token, state.active_lease.revision, state.active_lease.surface};
  }
  // The payloads of `event`, parsed.
  [[nodiscard]] std::vector<base::json::Value> events(std::string_view event) const {
    std::vector<base::json::Value> out;
    for (const auto& e : fake_windows->emitted()) {
      if (e.event == event) out.push_back(*base::json::parse(e.payload));
    }
    return out;
  }
  // Event names in order, each with its surface ("voice-input-done 3").
  [[nodiscard]] std::vector<std::string> voice_events() const {
    std::vector<std::string> out;
    for (const auto& e : fake_windows->emitted()) {
      if (!e.event.starts_with("voice-input-")) continue;
      auto payload = base::json::parse(e.payload);
      std::string surface = "-";
      if (payload && payload->is_object() && payload->contains("surfaceGeneration")) {
        surface = (*payload)["surfaceGeneration"].get<std::string>();
      }
      out.push_back(e.event + " " + surface);
    }
    return out;
  }

  std::shared_ptr<platform::fake::FakeKeyState> key_state = std::make_shared<platform::fake::FakeKeyState>();
  std::shared_ptr<ShortcutRuntime> runtime;
  std::shared_ptr<CompanionRecorder> companion = std::make_shared<CompanionRecorder>();
  std::shared_ptr<ScriptedSessionManager> manager = std::make_shared<ScriptedSessionManager>();
  std::shared_ptr<llm::MurmexAccountState> account = std::make_shared<llm::MurmexAccountState>();
  base::log::testing::CaptureSink logs;
};

}  // namespace app_lib::shortcut::flow_test
