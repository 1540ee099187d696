// Preparation steps on a runtime with a manual clock: the wait bound, the wake and
// frontmost limits, abandoned blocking jobs, the hotkey release rule, the refused
// keyflow step and a step dropped when its action is cancelled.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut_core/pre_actions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log/testing/capture_sink.h"
#include "../../shortcut/tests/call_gate.h"
#include "base/runtime/clock.h"
#include "app_lib/platform_window_host.h"
#include "base/runtime/runtime.h"
#include "platform/fake/windows.h"

namespace app_lib::shortcut {
namespace {

std::shared_ptr<WindowHost> test_windows() {
  return std::make_shared<PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>());
}

using namespace std::chrono_literals;

template <class F>
bool spin_until(F done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Records the desktop calls; `hold` keeps every call blocked until `release`.
class FakeDesktop final : public PreparationDesktop, public test_support::CallGate {
 public:
  struct Verify {
    TuiCarrierApp app;
    std::vector<std::string> keywords;
    std::uint64_t timeout_ms;
  };

  base::Status wake_carrier_app(const TuiCarrierApp& app) override {
    block();
    std::lock_guard lock(mu_);
    woken.push_back(app);
    if (throw_on_wake) throw std::runtime_error("desktop layer crashed");
    return wake_result;
  }
  base::Status verify_frontmost_terminal_with_timeout(const TuiCarrierApp& app, const std::vector<std::string>& keywords,
                                                      std::uint64_t timeout_ms) override {
    block();
    std::lock_guard lock(mu_);
    verified.push_back({app, keywords, timeout_ms});
    return verify_result;
  }

  base::Status wake_result;
  base::Status verify_result;
  bool throw_on_wake = false;
  std::vector<TuiCarrierApp> woken;
  std::vector<Verify> verified;

 private:
  void block() { pass(); }
  mutable std::mutex mu_;
};

class FakeHotkeys final : public SystemHotkeyService {
 public:
  boost::asio::awaitable<base::Status> send_system_hotkey(const AppHandle&, SystemHotkeyRequest request) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(request));
    co_return result;
  }
  std::mutex mu;
  std::vector<SystemHotkeyRequest> sent;
  base::Status result;
};

const ShortcutAppTarget kTerminal{"com.apple.Terminal", "Terminal", std::nullopt, std::nullopt, "Terminal"};

class PreparationSteps : public ::testing::Test {
 protected:
  PreparationSteps() {
    services->desktop = desktop;
    services->hotkeys = hotkeys;
    (void)app.manage<PreparationServices>(services);
  }

  base::rt::JoinHandle<base::Status> spawn(ShortcutWorkflowStep step,
                                           std::optional<VoiceShortcutActivationMode> mode = std::nullopt) {
    return rt.spawn(execute_preparation_step_in_context(app, std::move(step), mode));
  }
  base::Status run(ShortcutWorkflowStep step, std::optional<VoiceShortcutActivationMode> mode = std::nullopt) {
    auto outcome = spawn(std::move(step), mode).blocking_join();
    EXPECT_TRUE(outcome);
    return *outcome;
  }
  // Waits until the task sits on a timer of the manual clock.
  void await_timer() { ASSERT_TRUE(spin_until([&] { return clock->pending() > 0; })); }
  [[nodiscard]] std::uint64_t abandoned() const { return services->ledger->abandoned(); }
  [[nodiscard]] std::uint64_t running() const { return services->ledger->abandoned_running(); }

  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt{base::rt::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  AppHandle app{AppParts{.windows = test_windows(), .runtime = &rt}};
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeHotkeys> hotkeys = std::make_shared<FakeHotkeys>();
  std::shared_ptr<PreparationServices> services = std::make_shared<PreparationServices>();
};

TEST_F(PreparationSteps, WaitIsBoundedAt30000MillisecondsAndZeroCostsNoTimer) {
  EXPECT_TRUE(run(WaitStep{0}));
  EXPECT_EQ(run(WaitStep{30001}).error(), "wait step must be 30000ms or less");
  EXPECT_EQ(clock->pending(), 0u);

  auto full = spawn(WaitStep{30000});
  await_timer();
  clock->advance(29999ms);
  EXPECT_FALSE(full.is_finished());
  clock->advance(1ms);
  auto outcome = full.blocking_join();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
}

TEST_F(PreparationSteps, WakeAppVerifiesForAtMost1500MillisecondsWithoutKeywords) {
  struct Case {
    std::uint64_t timeout_ms;
    std::uint64_t verify_ms;
  };
  for (const Case c : {Case{5000, 1500}, Case{1500, 1500}, Case{700, 700}, Case{1, 1}}) {
    SCOPED_TRACE(c.timeout_ms);
    desktop->verified.clear();
    EXPECT_TRUE(run(WakeAppStep{kTerminal, c.timeout_ms, std::nullopt}));
    ASSERT_EQ(desktop->verified.size(), 1u);
    EXPECT_EQ(desktop->verified[0].timeout_ms, c.verify_ms);
    EXPECT_TRUE(desktop->verified[0].keywords.empty());
  }
  const TuiCarrierApp carrier{"com.apple.Terminal", "Terminal", std::nullopt, std::nullopt, "Terminal"};
  EXPECT_EQ(desktop->woken.back(), carrier);
  EXPECT_EQ(desktop->verified.back().app, carrier);
}

TEST_F(PreparationSteps, WakeAppStopsAtTheFirstErrorAndWaitsAfterSuccess) {
  desktop->wake_result = std::unexpected(std::string("Terminal is not installed (com.apple.Terminal)"));
  EXPECT_EQ(run(WakeAppStep{kTerminal, 5000, 200}).error(), "Terminal is not installed (com.apple.Terminal)");
  EXPECT_TRUE(desktop->verified.empty());

  desktop->wake_result = {};
  desktop->verify_result = std::unexpected(std::string("Terminal is not running"));
  EXPECT_EQ(run(WakeAppStep{kTerminal, 5000, 200}).error(), "Terminal is not running");
  EXPECT_EQ(clock->pending(), 0u);

  // The application came to the front before the over-long wait is refused.
  desktop->verify_result = {};
  desktop->woken.clear();
  EXPECT_EQ(run(WakeAppStep{kTerminal, 5000, 40000}).error(), "wait step must be 30000ms or less");
  EXPECT_EQ(desktop->woken.size(), 1u);

  // Time moves a millisecond at a time; the outer limit is far enough never to fire.
  const auto before = clock->now();
  auto waiting = spawn(WakeAppStep{kTerminal, 1'000'000'000, 200});
  ASSERT_TRUE(spin_until([&] {
    clock->advance(1ms);
    return waiting.is_finished();
  }));
  EXPECT_GE(clock->now() - before, 200ms);
  auto outcome = waiting.blocking_join();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
}

TEST_F(PreparationSteps, WakeAppTimesOutAndTheAbandonedJobIsCountedUntilItEnds) {
  base::log::testing::CaptureSink logs;
  desktop->hold();
  auto step = spawn(WakeAppStep{kTerminal, 5000, std::nullopt});
  ASSERT_TRUE(spin_until([&] { return desktop->entered() == 1; }));
  await_timer();
  clock->advance(4999ms);
  EXPECT_FALSE(step.is_finished());
  clock->advance(1ms);
  auto outcome = step.blocking_join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error(), "Wake app timed out");
  EXPECT_EQ(abandoned(), 1u);
  EXPECT_EQ(running(), 1u);
  bool warned = false;
  for (const auto& line : logs.lines()) {
    if (line.level == base::log::Level::warn && line.message.find("label=Wake app") != std::string::npos) warned = true;
  }
  EXPECT_TRUE(warned);

  desktop->release();  // the job runs to its end; its result is dropped
  EXPECT_TRUE(spin_until([&] { return running() == 0; }));
  EXPECT_EQ(abandoned(), 1u);
  EXPECT_EQ(desktop->verified.size(), 1u);
}

TEST_F(PreparationSteps, ZeroTimeoutElapsesAtOnce) {
  desktop->hold();
  EXPECT_EQ(run(WakeAppStep{kTerminal, 0, std::nullopt}).error(), "Wake app timed out");
  desktop->release();
  EXPECT_TRUE(spin_until([&] { return running() == 0; }));
}

TEST_F(PreparationSteps, VerifyFrontmostHas500MillisecondsOfMarginAndNeverOverflows) {
  desktop->hold();
  auto step = spawn(VerifyFrontmostStep{kTerminal, {"codex"}, 1000});
  await_timer();
  clock->advance(1499ms);
  EXPECT_FALSE(step.is_finished());
  clock->advance(1ms);
  auto outcome = step.blocking_join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error(), "Verify frontmost app timed out");
  desktop->release();
  ASSERT_TRUE(spin_until([&] { return running() == 0; }));

  // A limit at the largest value waits for the job: no wrapped deadline in the past.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  desktop->hold();
  auto unbounded = spawn(VerifyFrontmostStep{kTerminal, {"codex"}, kMax});
  ASSERT_TRUE(spin_until([&] { return desktop->entered() == 2; }));
  clock->advance(24h * 365);
  EXPECT_FALSE(unbounded.is_finished());
  desktop->release();
  auto done = unbounded.blocking_join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  ASSERT_EQ(desktop->verified.size(), 2u);
  EXPECT_EQ(desktop->verified[1].timeout_ms, kMax);
  EXPECT_EQ(desktop->verified[1].keywords, std::vector<std::string>{"codex"});

  desktop->verify_result = std::unexpected(std::string("Front window title did not match target: zsh"));
  EXPECT_EQ(run(VerifyFrontmostStep{kTerminal, {"codex"}, 1000}).error(),
            "Front window title did not match target: zsh");
}

TEST_F(PreparationSteps, AJobThatThrowsFailsWithTheJoinFailureText) {
  desktop->throw_on_wake = true;
  EXPECT_EQ(run(WakeAppStep{kTerminal, 5000, std::nullopt}).error(), "desktop layer crashed");
  EXPECT_EQ(abandoned(), 0u);
}

TEST_F(PreparationSteps, HotkeyWaitsForTheTriggerReleaseExceptInLongPressActions) {
  struct Case {
    const char* name;
    std::optional<VoiceShortcutActivationMode> mode;
    bool flag;
    bool waits;
  };
  const Case cases[] = {
      {"long press", VoiceShortcutActivationMode::LongPress, true, false},
      {"short press", VoiceShortcutActivationMode::ShortPress, true, true},
      {"keyflow", std::nullopt, true, true},
      {"flag off", VoiceShortcutActivationMode::ShortPress, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hotkeys->sent.clear();
    EXPECT_TRUE(run(SendSystemHotkeyStep{"Cmd+K", SystemHotkeyBehavior::DoublePress, c.flag, 40, kTerminal, 900},
                    c.mode));
    ASSERT_EQ(hotkeys->sent.size(), 1u);
    EXPECT_EQ(hotkeys->sent[0], (SystemHotkeyRequest{"Cmd+K", SystemHotkeyBehavior::DoublePress, c.waits, 900, 40}));
  }
  hotkeys->result = std::unexpected(std::string("Timed out waiting for shortcut trigger release"));
  EXPECT_EQ(run(SendSystemHotkeyStep{"Cmd+K", {}, true, 0, std::nullopt, 900}).error(),
            "Timed out waiting for shortcut trigger release");
}

TEST_F(PreparationSteps, KeyflowStepsAreRefusedAndDeliveryStepsDoNothing) {
  for (bool keyflow_entry : {true, false}) {
    SCOPED_TRACE(keyflow_entry);
    auto outcome = rt.block_on(keyflow_entry ? execute_preparation_step(app, RunKeyflowStep{"smart"})
                                             : execute_preparation_step_in_context(app, RunKeyflowStep{"smart"},
                                                                                   VoiceShortcutActivationMode::LongPress));
    EXPECT_EQ(outcome.error(), "Smart Key preflight requires shortcut workflow app context");
  }
  EXPECT_TRUE(rt.block_on(execute_preparation_step(app, VoiceInputTarget{})));
  EXPECT_TRUE(run(AskAnythingTarget{}));
  EXPECT_EQ(desktop->entered(), 0);
  EXPECT_TRUE(hotkeys->sent.empty());
}

TEST_F(PreparationSteps, CancellingTheActionEndsAStepAtOnce) {
  base::log::testing::CaptureSink logs;
  base::rt::CancellationToken cancel;
  auto waiting = rt.spawn(execute_preparation_step_until_cancelled(app, WaitStep{30000},
                                                                   VoiceShortcutActivationMode::LongPress, cancel));
  await_timer();
  cancel.cancel();  // no time passes
  auto outcome = waiting.blocking_join();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(spin_until([&] { return clock->pending() == 0; }));

  // A desktop job in progress is left to run on, counted as abandoned.
  desktop->hold();
  base::rt::CancellationToken cancel_wake;
  auto wake = rt.spawn(execute_preparation_step_until_cancelled(app, WakeAppStep{kTerminal, 5000, std::nullopt},
                                                                VoiceShortcutActivationMode::LongPress, cancel_wake));
  ASSERT_TRUE(spin_until([&] { return desktop->entered() == 1; }));
  cancel_wake.cancel();
  auto cancelled = wake.blocking_join();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(abandoned(), 1u);
  EXPECT_TRUE(logs.contains("label=Wake app reason=cancelled"));

  // Aborting the task that runs the step abandons its job the same way.
  auto aborted = spawn(VerifyFrontmostStep{kTerminal, {}, 1000});
  ASSERT_TRUE(spin_until([&] { return desktop->entered() == 2; }));
  aborted.abort();
  auto gone = aborted.blocking_join();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_aborted());
  EXPECT_EQ(abandoned(), 2u);
  desktop->release();
  EXPECT_TRUE(spin_until([&] { return running() == 0; }));

  base::rt::CancellationToken already;
  already.cancel();
  auto before = rt.block_on(execute_preparation_step_until_cancelled(app, WaitStep{10}, std::nullopt, already));
  EXPECT_FALSE(before);
  EXPECT_EQ(clock->pending(), 0u);
}

}  // namespace
}  // namespace app_lib::shortcut
