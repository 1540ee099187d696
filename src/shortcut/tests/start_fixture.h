// Shared by the start flow and continuation tests: the flow test bench with the
// preparation services, the agent session location, the continuation store, the keyflow
// executor, the agent session activation and the Smart Assistant as recording fakes that
// write one journal, in call order.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_lib/shortcut/activation_target.h"
#include "app_lib/shortcut/ask_flows.h"
#include "app_lib/shortcut/completion_continuation.h"
#include "app_lib/shortcut/start_flow.h"
#include "app_lib/shortcut_core/pre_actions.h"
#include "call_gate.h"
#include "flow_fixture.h"

namespace app_lib::shortcut::start_test {

using namespace std::chrono_literals;
using delivery::DeliveryOperationReceipt;

// One line per call of any fake, in order.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Blocks its calls while held; records "wake <name>" and "verify <name>".
class JournalDesktop final : public PreparationDesktop, public test_support::CallGate {
 public:
  explicit JournalDesktop(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  base::Status wake_carrier_app(const TuiCarrierApp& app) override {
    block();
    journal_->add("wake " + app.display_name.value_or("?"));
    return base::Status{};
  }
  base::Status verify_frontmost_terminal_with_timeout(const TuiCarrierApp& app, const std::vector<std::string>&,
                                                      std::uint64_t) override {
    block();
    journal_->add("verify " + app.display_name.value_or("?"));
    return base::Status{};
  }

 private:
  void block() { pass(); }
  std::shared_ptr<Journal> journal_;
};

// "hotkey <shortcut> wait=<0|1> timeout=<ms> debounce=<ms>".
class JournalHotkeys final : public SystemHotkeyService {
 public:
  explicit JournalHotkeys(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  base::Status result{};
  boost::asio::awaitable<base::Status> send_system_hotkey(const AppHandle&, SystemHotkeyRequest request) override {
    journal_->add(fmt::format("hotkey {} wait={} timeout={} debounce={}", request.shortcut,
                              request.wait_for_trigger_release ? 1 : 0, request.timeout_ms, request.debounce_ms));
    co_return result;
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// "keyflow <id> plain" or "keyflow <id> preflight long_press=<0|1>"; the answer by id
// (success when none is scripted); `during` runs inside each call.
class JournalKeyflows final : public start_flow::KeyflowExecutor {
 public:
  explicit JournalKeyflows(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  std::map<std::string, base::Status> results;
  std::function<void()> during;
  std::vector<VoiceProcessPhase> phases;  // the process phase at each call
  boost::asio::awaitable<base::Status> run_keyflow_by_id_with_context(
      AppHandle, std::string keyflow_id, start_flow::KeyflowExecutionContext context) override {
    if (auto process = installed_shortcut_runtime()->process()) phases.push_back(process->phase);
    journal_->add(context.kind == start_flow::KeyflowExecutionContext::Kind::Plain
                      ? "keyflow " + keyflow_id + " plain"
                      : fmt::format("keyflow {} preflight long_press={}", keyflow_id, context.long_press ? 1 : 0));
    if (during) during();
    auto it = results.find(keyflow_id);
    co_return it == results.end() ? base::Status{} : it->second;
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// "activate <provider> <session>".
class JournalActivation final : public start_flow::AgentSessionActivation {
 public:
  explicit JournalActivation(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  base::Result<start_flow::SessionActivationResult> result =
      start_flow::SessionActivationResult{"terminal", start_flow::SessionActivationStatus::Activated};
  boost::asio::awaitable<base::Result<start_flow::SessionActivationResult>> activate(AppHandle, std::string provider,
                                                                                     std::string session_id) override {
    journal_->add("activate " + provider + " " + session_id);
    co_return result;
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// "ask-start <action> <mode> <trigger>" and "screenshot <action>"; nothing else is used.
class JournalAsk final : public ask_flows::AskAnythingFlows {
 public:
  explicit JournalAsk(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  base::Status start_result{};
  base::Status screenshot_result{};
  boost::asio::awaitable<base::Status> start_ask_anything_async(AppHandle, std::string action_id,
                                                                DeliveryOperationReceipt,
                                                                VoiceShortcutActivationMode mode,
                                                                ShortcutStartTrigger trigger) override {
    journal_->add(fmt::format("ask-start {} {} {}", action_id, voice_flow_mode(mode),
                              trigger == ShortcutStartTrigger::DoubleTap ? "DoubleTap" : "ConfiguredGesture"));
    co_return start_result;
  }
  boost::asio::awaitable<void> stop_ask_anything_async(std::optional<VoiceSurfaceRevision>, AppHandle) override {
    co_return;
  }
  boost::asio::awaitable<void> cancel_ask_anything_async(std::optional<VoiceSurfaceRevision>, AppHandle) override {
    co_return;
  }
  boost::asio::awaitable<base::Status> begin_screenshot(AppHandle, std::string action_id,
                                                        DeliveryOperationReceipt) override {
    journal_->add("screenshot " + action_id);
    co_return screenshot_result;
  }
  boost::asio::awaitable<base::Result<ask_flows::PendingSmartAssistantTurn>> answer_ask_anything(
      std::optional<ask_flows::SmartAssistantAppContext>, AppHandle, std::string, std::optional<std::string>,
      VoiceSurfaceRevision, bool) override {
    co_return std::unexpected(std::string("not scripted"));
  }
  boost::asio::awaitable<base::Status> finalize_ask_anything_turn(ask_flows::PendingSmartAssistantTurn,
                                                                  ask_flows::SmartAssistantResultPresentation,
                                                                  AppHandle, std::string) override {
    co_return std::unexpected(std::string("not scripted"));
  }

 private:
  static std::string_view voice_flow_mode(VoiceShortcutActivationMode mode) {
    return mode == VoiceShortcutActivationMode::LongPress ? "long_press" : "short_press";
  }
  std::shared_ptr<Journal> journal_;
};

// "prepare <provider> <session>"; runs `during`, then (when `asks`) ends as cancelled
// once the still-wanted test says no, else answers `outcome`.
class JournalSessions final : public AgentSessionLocation {
 public:
  explicit JournalSessions(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  std::function<void()> during;
  bool asks = true;
  SessionVoiceTargetPreparation outcome = SessionPrepared{delivery::SessionDeliveryLease{"route-1"}, std::nullopt};
  std::vector<SessionVoiceTarget> targets;
  boost::asio::awaitable<SessionVoiceTargetPreparation> prepare_session_voice_target(
      const AppHandle&, SessionVoiceTarget target, std::function<bool()> still_wanted) override {
    journal_->add("prepare " + target.provider + " " + target.session_id);
    targets.push_back(std::move(target));
    if (during) during();
    if (asks && !still_wanted()) co_return SessionPreparationCancelled{};
    co_return outcome;
  }

 private:
  std::shared_ptr<Journal> journal_;
};

inline const ShortcutAppTarget kTerminal{"com.apple.Terminal", "Terminal", std::nullopt, std::nullopt, "Terminal"};

class StartTest : public flow_test::FlowTest {
 protected:
  StartTest() {
    auto prep = std::make_shared<PreparationServices>();
    prep->desktop = desktop;
    prep->hotkeys = hotkeys;
    prep->ledger = ledger;
    app.manage<PreparationServices>(prep);
    app.manage<AgentSessionLocationState>(
        std::make_shared<AgentSessionLocationState>(AgentSessionLocationState{sessions}));
    app.manage<CompletionContinuationStore>(store);
    app.manage<start_flow::StartFlowNeighbours>(
        std::make_shared<start_flow::StartFlowNeighbours>(start_flow::StartFlowNeighbours{keyflows, activation}));
    app.manage<ask_flows::AskAnythingFlows>(ask);
    // Terminal rollbacks and dismissals through delivery reach the real floater terminals.
    services->action_flows = floater_terminal::shortcut_action_flow_services();
  }

  [[nodiscard]] static ShortcutAction action(std::string id, std::vector<ShortcutWorkflowStep> steps,
                                             VoiceShortcutActivationMode mode = VoiceShortcutActivationMode::LongPress) {
    return ShortcutAction{std::move(id), "Cmd+Shift+Space", mode, std::move(steps), std::nullopt};
  }
  // Starts the action's shortcut process (a held long press, a tapped short press).
  DeliveryOperationReceipt press(const ShortcutAction& a) {
    const auto token =
        a.activation_mode == VoiceShortcutActivationMode::LongPress ? hold(a.id) : newer_press(a.id);
    return DeliveryOperationReceipt{token, {}, {}};
  }
  base::rt::JoinHandle<void> spawn_start(const ShortcutAction& a, const DeliveryOperationReceipt& receipt,
                                         ShortcutStartTrigger trigger = ShortcutStartTrigger::ConfiguredGesture) {
    return rt.spawn(start_flow::start_shortcut_action_async(app, a, trigger, receipt));
  }
  // Presses and runs the start to its end.
  DeliveryOperationReceipt run(const ShortcutAction& a,
                               ShortcutStartTrigger trigger = ShortcutStartTrigger::ConfiguredGesture) {
    const auto receipt = press(a);
    drive(start_flow::start_shortcut_action_async(app, a, trigger, receipt));
    return receipt;
  }
  // Waits (on the real clock, without moving the manual one) until `done` holds.
  template <class F>
  static bool spin_until(F done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Runs `task` to its end, moving the clock 1 ms at a time whenever a timer waits and
  // `may_advance` holds.
  template <class F>
  void drive_when(base::rt::JoinHandle<void> task, F may_advance) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < give_up) {
      if (clock->pending() > 0 && may_advance()) {
        clock->advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    ASSERT_TRUE(task.is_finished()) << "start did not finish";
    (void)task.blocking_join();
  }
  // Moves the clock by at most `budget` (1 ms at a time while a timer waits), then waits
  // for `task` without moving it further: a task that needs more time never ends here.
  void settle(base::rt::JoinHandle<void> task, std::chrono::milliseconds budget) {
    const auto until = clock->now() + budget;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < give_up) {
      if (clock->pending() > 0 && clock->now() < until) {
        clock->advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    ASSERT_TRUE(task.is_finished()) << "start did not end within " << budget.count() << " ms of clock time";
    (void)task.blocking_join();
  }
  // Lines the start flow and the continuation attempt logged.
  [[nodiscard]] std::vector<std::string> own_logs() const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      if (line.target == "app_lib::shortcut::start_flow" || line.target == "app_lib::shortcut::continuation_start") {
        out.push_back(line.message);
      }
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> continuation_events() const {
    std::vector<std::string> out;
    for (const auto& e : events(kCompletionContinuationStateEvent)) {
      std::string line = e["status"].get<std::string>();
      if (!e["outcome"].is_null()) line += " " + e["outcome"].get<std::string>();
      if (!e["settingsTarget"].is_null()) line += " " + e["settingsTarget"].get<std::string>();
      out.push_back(std::move(line));
    }
    return out;
  }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<JournalDesktop> desktop = std::make_shared<JournalDesktop>(journal);
  std::shared_ptr<JournalHotkeys> hotkeys = std::make_shared<JournalHotkeys>(journal);
  std::shared_ptr<BlockingJobLedger> ledger = std::make_shared<BlockingJobLedger>();
  std::shared_ptr<JournalKeyflows> keyflows = std::make_shared<JournalKeyflows>(journal);
  std::shared_ptr<JournalActivation> activation = std::make_shared<JournalActivation>(journal);
  std::shared_ptr<JournalAsk> ask = std::make_shared<JournalAsk>(journal);
  std::shared_ptr<JournalSessions> sessions = std::make_shared<JournalSessions>(journal);
  std::shared_ptr<CompletionContinuationStore> store = std::make_shared<CompletionContinuationStore>(*clock);
};

}  // namespace app_lib::shortcut::start_test
