// Stopping and cancelling a voice session against installed sessions: a small pump plays
// the event handler's part when the commit arrives, a real shortcut key press holds the
// gate and the delivery target lease, and the manual clock drives the stop's poll.
#include <gtest/gtest.h>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>

#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/pipeline_events.h"
#include "app_lib/voice_session/policy.h"
#include "app_lib/voice_session/stop.h"
#include "base/log/testing/capture_sink.h"
#include "platform/fake/shortcuts.h"
#include "voice_session_fixture.h"

namespace app_lib::voice_input::test {
namespace {

namespace kp = kivo_voice_pipeline;
using SessionScript = std::function<void(ActiveVoiceSession&)>;

const shortcut::ShortcutGesture kTap{shortcut::GestureKind::Tap, "toggle",
                                     shortcut::VoiceShortcutActivationMode::ShortPress};

class StopTest : public VoiceSessionTest {
 protected:
  StopTest() {
    shortcut::install_shortcut_runtime(shortcuts);
    (void)app.manage(std::make_shared<VoiceSessionTextDelivery>(VoiceSessionTextDelivery{fake_deliver()}));
  }
  ~StopTest() override { shortcut::install_shortcut_runtime(nullptr); }

  // A key press bound to a new surface generation with a stored delivery target lease;
  // the session installed afterwards carries its receipt.
  void press() {
    auto decision = shortcuts->handle_gesture(kTap);
    ASSERT_TRUE(decision.token);
    token = *decision.token;
    auto surface = shortcuts->begin_and_bind_voice_surface("toggle", token);
    ASSERT_TRUE(surface);
    generation = *surface;
    auto stored = delivery::set_active_delivery_target_lease(lease, {token, std::nullopt, generation});
    ASSERT_TRUE(stored);
    receipt = *stored;
  }
  ActiveVoiceSession& install_pressed(bool polish = false) {
    ActiveVoiceSession& session = install("s-1", polish);
    session.receipt = receipt;
    session.client_id.reset();
    return session;
  }
  std::uint64_t lease_revision() {
    std::lock_guard lock(delivery::delivery_runtime().active_lease_mu);
    return delivery::delivery_runtime().active_lease.revision;
  }

  // Plays the handler: on the first Commit, runs `script` on the session under the manager
  // lock; then keeps (or drops) the queue. `handled` counts the Commits it let go of the
  // lock after.
  static boost::asio::awaitable<void> pump(VoiceInputManagerSlot& slot, base::rt::Receiver<kp::PipelineCommand> rx,
                                           SessionScript script, bool close_after_commit,
                                           std::shared_ptr<std::vector<std::size_t>> seen,
                                           std::shared_ptr<std::atomic<int>> handled) {
    while (auto command = co_await rx.recv()) {
      seen->push_back(command->index());
      if (!std::holds_alternative<kp::command::Commit>(*command)) continue;
      {
        auto guard = co_await slot.mutex.lock();
        if (auto* s = slot.manager ? slot.manager->matching("s-1") : nullptr; s && script) script(*s);
      }
      handled->fetch_add(1);
      if (close_after_commit) co_return;
    }
  }
  void start_pump(SessionScript script, bool close_after_commit = false) {
    pump_task.emplace(rt.spawn(pump(manager_slot(app), std::move(*commands), std::move(script), close_after_commit,
                                    pump_seen, pump_commits)));
    commands.reset();
  }
  // With the stop paused under the lock: the pump took the lock for its Commit before the
  // stop's first pass, or it waits behind the pause and the next pass hands it the lock.
  // Until it is done a handler the test queues is not the only waiter.
  void pump_handles_its_commit() {
    ASSERT_TRUE(base_spin([&] { return pump_commits->load() == 1 || manager_slot(app).mutex.waiters() == 1; }))
        << "the pump neither handled nor queued its Commit";
    if (pump_commits->load() == 0) clock->advance(kStopPollPause);  // it waits: only a pass lets it on
    ASSERT_TRUE(base_spin([&] { return pump_commits->load() == 1 && clock->pending() == 1; }));
  }

  // A handler's update queued on the manager lock; copies the flags it saw into `seen`.
  static boost::asio::awaitable<void> record_final(VoiceInputManagerSlot& slot, std::string text,
                                                   std::shared_ptr<ActiveVoiceSession> seen) {
    auto guard = co_await slot.mutex.lock();
    if (auto* s = slot.manager ? slot.manager->matching("s-1") : nullptr) {
      s->final_text = text;
      seen->commit_requested = s->commit_requested;
      seen->cancel_flag = s->cancel_flag;
    }
  }

  // Runs `task`, advancing the clock one poll pause whenever something waits on it.
  template <class T>
  T drive(boost::asio::awaitable<T> task) {
    auto handle = rt.spawn(std::move(task));
    EXPECT_TRUE(base_spin([&] {
      if (handle.is_finished()) return true;
      if (clock->pending() > 0) clock->advance(kStopPollPause);
      return false;
    }));
    auto outcome = handle.blocking_join();
    if (!outcome) base::panic("task failed: " + outcome.error().message);
    return std::move(*outcome);
  }
  template <class F>
  static bool base_spin(F done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }

  boost::asio::awaitable<StopResult> stop(std::optional<std::string> client_id = std::nullopt,
                                          std::string window = "floater",
                                          std::optional<VoiceSurfaceRevision> expected = std::nullopt) {
    return stop_voice_input_core_with_metadata(manager_slot(app), app, std::move(client_id), std::move(window),
                                               expected, VoiceStopReason::PttRelease);
  }
  boost::asio::awaitable<base::Result<CancelledVoiceInput>> cancel(std::optional<std::string> client_id = std::nullopt,
                                                                   std::string window = "floater",
                                                                   std::optional<VoiceSurfaceRevision> expected = {}) {
    return cancel_voice_input_core_with_metadata(manager_slot(app), std::move(client_id), std::move(window), expected);
  }

  // Stages after "voice_start_requested".
  std::vector<std::string> stages_after_start() {
    auto stages = latency_stages();
    if (!stages.empty()) stages.erase(stages.begin());
    return stages;
  }
  std::vector<std::string> window_event_names() {
    std::vector<std::string> out;
    for (const auto& line : window_events()) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }

  VoiceSessionTextDeliverer fake_deliver() {
    return [this](AppHandle, DeliveryOperationReceipt r, VoiceSurfaceRevision surface, std::string text,
                  std::string window, std::optional<delivery::DeliveryProfileContext>,
                  std::optional<delivery::FocusedAppProfileContext>,
                  std::optional<delivery::DeliveryTargetLease> l) -> boost::asio::awaitable<
                                                                      base::Result<delivery::TextDeliveryOutcome>> {
      delivered.push_back({std::move(text), std::move(window), r, surface, std::move(l)});
      co_return deliver_answer;
    };
  }
  struct Delivered {
    std::string text, window;
    DeliveryOperationReceipt receipt;
    VoiceSurfaceRevision surface;
    std::optional<delivery::DeliveryTargetLease> lease;
  };
  std::vector<Delivered> delivered;
  base::Result<delivery::TextDeliveryOutcome> deliver_answer = delivery::TextDeliveryOutcome::delivered();

  base::rt::ManualClock gesture_clock;
  std::shared_ptr<shortcut::ShortcutRuntime> shortcuts = std::make_shared<shortcut::ShortcutRuntime>(
      gesture_clock, std::make_shared<platform::fake::FakeKeyState>(), nullptr, [] { return base::Status{}; });
  delivery::DeliveryTargetLease lease{{}, {}, delivery::SessionDeliveryLease{"route"}, {}, true};
  shortcut::ShortcutGateToken token = 0;
  DeliveryOperationReceipt receipt;
  std::optional<base::rt::JoinHandle<void>> pump_task;
  std::shared_ptr<std::vector<std::size_t>> pump_seen = std::make_shared<std::vector<std::size_t>>();
  std::shared_ptr<std::atomic<int>> pump_commits = std::make_shared<std::atomic<int>>(0);
};

// What the handler recorded by the time the commit went through, and what stop makes of it.
struct TurnCase {
  const char* name;
  bool polish = false;
  SessionScript recorded;
  std::string text = {};
  std::string asr_text = {};
  std::optional<std::string> error = {};
  std::vector<std::string> stages = {};  // after voice_start_requested
};

std::vector<TurnCase> turn_cases() {
  return {
      {.name = "final text",
       .recorded = [](ActiveVoiceSession& s) { s.asr_turn_final = s.final_text = "hello world"; },
       .text = "hello world",
       .asr_text = "hello world",
       .stages = {R"(commit_requested {"reason":"PttRelease"})", R"(voice_done {"textChars":11})"}},
      {.name = "empty final after partials gives the partial",
       .recorded =
           [](ActiveVoiceSession& s) {
             s.latest_partial = "ship";
             s.asr_turn_final = s.final_text = "";
           },
       .text = "ship",
       .asr_text = "ship",
       .stages = {R"(commit_requested {"reason":"PttRelease"})", R"(voice_done {"textChars":4})"}},
      {.name = "segment final wins over the partial",
       .recorded =
           [](ActiveVoiceSession& s) {
             s.latest_partial = "ship";
             s.provider_segment_final = "ship it";
             s.final_text = " ";
           },
       .text = "ship it",
       .asr_text = "ship it",
       .stages = {R"(commit_requested {"reason":"PttRelease"})", R"(voice_done {"textChars":7})"}},
      {.name = "diagnostic tail cut off",
       .recorded = [](ActiveVoiceSession& s) { s.final_text = "ship it ASR error: Timeout waiting next packet"; },
       .text = "ship it",
       .asr_text = "ship it",
       .stages = {R"(commit_requested {"reason":"PttRelease"})", R"(voice_done {"textChars":7})"}},
      {.name = "fallback holding only a diagnostic",
       .recorded =
           [](ActiveVoiceSession& s) {
             s.provider_segment_final = "ASR error: boom";
             s.final_text = "";
           },
       .error = "ASR error: boom",
       .stages = {R"(commit_requested {"reason":"PttRelease"})", R"(voice_error {"message":"ASR error: boom"})"}},
      {.name = "recorded error",
       .recorded = [](ActiveVoiceSession& s) { s.error = "ASR error: connection refused"; },
       .error = "ASR error: connection refused",
       .stages = {R"(commit_requested {"reason":"PttRelease"})",
                  R"(voice_error {"message":"ASR error: connection refused"})"}},
      {.name = "polished text",
       .polish = true,
       .recorded =
           [](ActiveVoiceSession& s) {
             s.asr_turn_final = "raw words";
             s.final_text = "Raw words.";
           },
       .text = "Raw words.",
       .asr_text = "raw words",
       .stages = {R"(commit_requested {"reason":"PttRelease"})"}},
      {.name = "polish takes no fallbacks",
       .polish = true,
       .recorded =
           [](ActiveVoiceSession& s) {
             s.latest_partial = "abc";
             s.final_text = "";
           },
       .text = "",
       .asr_text = "abc",
       .stages = {R"(commit_requested {"reason":"PttRelease"})"}},
      {.name = "polish error",
       .polish = true,
       .recorded = [](ActiveVoiceSession& s) { s.error = "boom"; },
       .error = "boom",
       .stages = {R"(commit_requested {"reason":"PttRelease"})", R"(polish_error {"message":"boom"})"}},
  };
}

TEST_F(StopTest, TurnOutcomes) {
  for (const auto& c : turn_cases()) {
    SCOPED_TRACE(c.name);
    (void)fake_windows->take_emitted();
    press();
    install_pressed(c.polish);
    const std::uint64_t stored_revision = *receipt.lease_revision;
    start_pump(c.recorded);

    auto result = drive(stop());

    EXPECT_EQ(active(), nullptr);
    EXPECT_EQ(stages_after_start(), c.stages);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().into_message(), *c.error);
      EXPECT_EQ(shortcut::current_shortcut_gate_token(), std::nullopt) << "gate finished";
      EXPECT_EQ(lease_revision(), stored_revision + 2) << "lease taken, then the slot released";
    } else {
      ASSERT_TRUE(result) << result.error().into_message();
      EXPECT_EQ(result->text, c.text);
      EXPECT_EQ(result->asr_text, c.asr_text);
      EXPECT_EQ(result->surface_revision, generation);
      EXPECT_EQ(result->delivery_target_lease, lease);
      EXPECT_EQ(result->receipt.gate_token, token);
      EXPECT_EQ(result->receipt.lease_revision, stored_revision + 1);
      EXPECT_EQ(result->receipt.surface_generation, generation);
      EXPECT_TRUE(result->pipeline_handle);
      EXPECT_EQ(shortcut::current_shortcut_gate_token(), token) << "the caller delivers and ends the gate";
      (void)shortcut::finish_shortcut_gate_if_token(token);
    }
    result = StopResult(std::unexpected(VoiceInputOperationError("dropped")));  // closes the queue
    ASSERT_TRUE(pump_task->blocking_join());
    EXPECT_EQ(*pump_seen, (std::vector<std::size_t>{kCommit}));
    pump_seen->clear();
  }
}

TEST_F(StopTest, RecordingStoppedLogsTheLengthAndTheTextOnlyAtDebug) {
  base::log::set_level(base::log::Level::info);  // tests before this one may have left debug on
  base::log::testing::CaptureSink logs;
  press();
  install_pressed();
  start_pump([](ActiveVoiceSession& s) { s.final_text = "secret words"; });
  ASSERT_TRUE(drive(stop()));
  EXPECT_TRUE(logs.contains("[VoiceInput] Recording stopped, text: 12 chars"));
  EXPECT_FALSE(logs.contains("secret words"));
}

// The pauses leave the lock free: the pipeline's events are handled while the stop
// waits, and the next pass finds what they recorded.
TEST_F(StopTest, PollsWithTheLockReleasedUntilTheFinalIsRecorded) {
  press();
  install_pressed();
  start_pump(nullptr);
  auto handle = rt.spawn(stop());
  ASSERT_TRUE(base_spin([&] { return clock->pending() == 1; }));
  pump_handles_its_commit();
  for (int pass = 0; pass < 3; ++pass) {
    {
      auto free = manager_slot(app).mutex.try_lock();
      EXPECT_TRUE(free.has_value()) << "the lock is free during the pause";
    }
    clock->advance(kStopPollPause);
    ASSERT_TRUE(base_spin([&] { return clock->pending() == 1; }));
  }
  // A handler records its event during the pause, without waiting for it to end.
  auto seen = std::make_shared<ActiveVoiceSession>();
  auto writer = rt.spawn(record_final(manager_slot(app), "late words", seen));
  ASSERT_TRUE(writer.blocking_join());
  EXPECT_EQ(clock->pending(), 1u) << "recorded while the stop's pause still ran";
  clock->advance(kStopPollPause);
  EXPECT_TRUE(seen->commit_requested);
  EXPECT_TRUE(seen->cancel_flag->load());
  auto result = handle.blocking_join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->text, "late words");
  EXPECT_EQ(clock->pending(), 0u) << "returned without another pause";
}

// What ends the turn wakes the waiting stop at once: the handler's record of it (or the
// interrupt) reports the change, and the stop answers without its poll pause running out.
TEST_F(StopTest, TheTurnsEndWakesTheStopWithoutItsPollPause) {
  namespace ev = kp::event;
  struct Case {
    const char* name;
    bool polish;
    std::function<boost::asio::awaitable<void>()> end;
    std::optional<std::string> text;  // the stop's text, else its error
  };
  auto event = [this](kp::PipelineEvent e, bool polish = false) {
    return [this, e, polish]() -> boost::asio::awaitable<void> {
      auto handling = handle_pipeline_event(context("s-1", polish), e);  // named: g++ 12 frees co_await temporaries twice
      co_await std::move(handling);
    };
  };
  const std::vector<Case> cases = {
      {"turn final", false, event(ev::AsrTurnFinal{"t-1", "ship it"}), "ship it"},
      {"polish done", true, event(ev::PolishDone{"t-1", "Ship it."}, true), "Ship it."},
      {"empty turn", false, event(ev::TurnEnded{"t-1", kp::TurnOutcome::Completed}), ""},
      {"pipeline error", false, event(ev::Error{"ASR error: connection reset", std::nullopt}),
       std::nullopt},
      {"interrupt", false,
       [this]() -> boost::asio::awaitable<void> {
         auto interrupting = interrupt_voice_input_internal(app, "s-1");
         EXPECT_TRUE(co_await std::move(interrupting));
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    press();
    install_pressed(c.polish);
    start_pump(nullptr);
    auto handle = rt.spawn(stop());
    ASSERT_TRUE(base_spin([&] { return clock->pending() == 1; }));
    pump_handles_its_commit();
    const base::rt::Clock::TimePoint parked_at = clock->now();
    auto ending = rt.spawn(c.end());
    ASSERT_TRUE(ending.blocking_join());
    const bool woke = base_spin([&] { return handle.is_finished(); });
    EXPECT_TRUE(woke) << "the stop still waits for its poll pause";
    EXPECT_EQ(clock->now(), parked_at);
    if (!woke) clock->advance(kStopPollPause);  // lets it finish for the checks below
    auto result = handle.blocking_join();
    ASSERT_TRUE(result);
    if (c.text) {
      ASSERT_TRUE(*result) << result->error().into_message();
      EXPECT_EQ((*result)->text, *c.text);
    } else {
      EXPECT_FALSE(*result);
    }
    EXPECT_EQ(active(), nullptr);
    (void)shortcut::finish_shortcut_gate_if_token(token);  // a stopped turn's gate is its caller's to end
    *result = StopResult(std::unexpected(VoiceInputOperationError("dropped")));  // closes the queue
    ASSERT_TRUE(pump_task->blocking_join());
    pump_task.reset();
    pump_commits->store(0);
  }
}

// The wait has no limit of its own: a polish stream that answers after 130 s (longer than
// any fixed bound short of the chat client's stall time-out) still gives the stop its
// answer, and the session stays registered until then.
TEST_F(StopTest, PolishAnswerAfterTwoMinutesIsTheStopsAnswer) {
  press();
  install_pressed(/*polish=*/true).latest_partial = "raw wor";
  start_pump(nullptr);
  auto handle = rt.spawn(stop());
  const base::rt::Clock::TimePoint began = clock->now();
  ASSERT_TRUE(base_spin([&] { return clock->pending() == 1; }));
  pump_handles_its_commit();
  while (clock->now() - began < std::chrono::seconds(130)) {
    ASSERT_TRUE(base_spin([&] { return clock->pending() == 1; }))
        << "the stop gave up after " << std::chrono::duration_cast<std::chrono::seconds>(clock->now() - began).count()
        << " s";
    clock->advance(kStopPollPause);
  }
  ASSERT_TRUE(base_spin([&] { return clock->pending() == 1; }));
  EXPECT_NE(active(), nullptr);
  auto seen = std::make_shared<ActiveVoiceSession>();
  auto writer = rt.spawn(record_final(manager_slot(app), "Raw words, polished.", seen));
  ASSERT_TRUE(writer.blocking_join());  // during the pause
  clock->advance(kStopPollPause);
  auto result = handle.blocking_join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->text, "Raw words, polished.");
  EXPECT_EQ((*result)->delivery_target_lease, lease);
  EXPECT_EQ(active(), nullptr);
  (void)shortcut::finish_shortcut_gate_if_token(token);
}

TEST_F(StopTest, ClosedQueueEndsTheWaitWithTheFallback) {
  press();
  install_pressed().latest_partial = "ship";
  start_pump(nullptr, /*close_after_commit=*/true);
  auto result = drive(stop());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "ship");
  EXPECT_EQ(active(), nullptr);
}

// A session whose pump has ended cannot commit: the stop answers the closed queue and
// leaves the session registered, commit-requested and cancelled, with its key press and
// lease slot; a second stop answers the same, and a cancel ends it and its operation.
TEST_F(StopTest, FailedCommitKeepsTheSessionForTheCancel) {
  press();
  auto flag = install_pressed().cancel_flag;
  const std::uint64_t stored_revision = *receipt.lease_revision;
  commands.reset();  // the pump is gone

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto result = drive(stop());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().into_message(), "Failed to stop voice turn: channel closed");
    ASSERT_NE(active(), nullptr);
    EXPECT_TRUE(active()->commit_requested);
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(shortcut::current_shortcut_gate_token(), token);
    EXPECT_EQ(lease_revision(), stored_revision);
    EXPECT_TRUE(stages_after_start().empty()) << ::testing::PrintToString(stages_after_start());
  }

  auto cancelled = drive(cancel());
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(active(), nullptr);
  EXPECT_EQ(shortcut::current_shortcut_gate_token(), std::nullopt);
  EXPECT_EQ(lease_revision(), stored_revision + 2);
}

TEST_F(StopTest, SessionWithoutSenderIsRemovedWithoutCommit) {
  press();
  auto& session = install_pressed();
  session.command_sender.reset();
  auto flag = session.cancel_flag;
  auto result = drive(stop());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "");
  EXPECT_TRUE(flag->load()) << "a start still in progress reads it as cancelled";
  EXPECT_EQ(active(), nullptr);
  EXPECT_EQ(stages_after_start(), (std::vector<std::string>{R"(voice_done {"textChars":0})"}));
  EXPECT_FALSE(result->pipeline_handle);
}

// The handler's part in a real failure: on the Commit the pipeline reports an error, which
// goes through the event handler while the stop waits.
boost::asio::awaitable<void> failing_pump(base::rt::Receiver<kp::PipelineCommand> rx, PipelineEventContext c,
                                          std::string message) {
  while (auto command = co_await rx.recv()) {
    if (!std::holds_alternative<kp::command::Commit>(*command)) continue;
    kp::PipelineEvent event = kp::event::Error{message, std::nullopt};
    auto handling = handle_pipeline_event(c, std::move(event));  // named: g++ 12 frees co_await temporaries twice
    co_await std::move(handling);
  }
}

// Partials, then the pipeline fails at the commit. Whoever comes first to the lock, the
// stop answers the turn's error (not "cancelled"), the failure's notifications and final
// mark are all out, once, and the words recognised before the error are staged as a
// result kept for copying, never delivered on their own.
TEST_F(StopTest, PipelineFailureDuringTheWaitIsTheStopsAnswer) {
  for (const bool polish : {false, true}) {
    SCOPED_TRACE(polish ? "polish" : "dictation");
    hub->clear();
    (void)fake_windows->take_emitted();
    const std::size_t staged_before = scripted_delivery->calls().size();
    press();
    ActiveVoiceSession& session = install_pressed(polish);
    session.latest_partial = "ship it now";
    session.provider_segment_final = "ship it";
    auto pump_handle = rt.spawn(failing_pump(std::move(*commands), context("s-1", polish), "ASR error: connection reset"));
    commands.reset();

    auto result = drive(stop());

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), VoiceInputOperationError::Kind::Message);
    EXPECT_EQ(result.error().into_message(), "ASR error: connection reset");
    EXPECT_EQ(active(), nullptr);
    EXPECT_EQ(shortcut::current_shortcut_gate_token(), std::nullopt);
    const std::string error_mark = std::string(polish ? "polish_error" : "voice_error") +
                                   R"( {"message":"ASR error: connection reset"})";
    // The stop's "commit_requested" may come after the failure ended the trace.
    const auto stages = stages_after_start();
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.back(), error_mark);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), error_mark), 1);
    {
      auto& traces = app.state<voice_latency::VoiceLatencyTraces>();
      std::lock_guard lock(traces.mu);
      EXPECT_EQ(traces.traces.count("s-1"), 0U) << "the failure finished the trace";
    }
    int errors = 0;
    for (const auto& line : hub->lines()) errors += line.find(" voice.error ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(errors, 1);
    const auto names = window_event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "polish-error"), polish ? 1 : 0);
    const auto calls = scripted_delivery->calls();
    ASSERT_EQ(calls.size(), staged_before + 1);
    EXPECT_EQ(calls.back(), std::string("stage ship it now|ship it now|") + (polish ? "tidy" : "-"));
    EXPECT_EQ(scripted_delivery->stage_states.back(), delivery::PendingDeliveryState::DeliveryFailed);
    EXPECT_TRUE(scripted_delivery->stage_copies.back());
    EXPECT_TRUE(delivered.empty()) << "nothing typed";
    result = StopResult(std::unexpected(VoiceInputOperationError("dropped")));  // closes the queue
    ASSERT_TRUE(pump_handle.blocking_join());
  }
}

// A cancel that takes the session while the stop's Commit waits for room in the queue, and
// whose pipeline then ends (closing the queue): the stop lost to the cancel and answers
// cancelled, not "Failed to stop voice turn: channel closed".
TEST_F(StopTest, ACancelThatClosedTheQueueUnderTheCommitWinsOverTheStop) {
  press();
  install_pressed();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(active()->command_sender->try_send(kp::command::StartTurn{}));
  const auto selected = [&] {
    auto guard = manager_slot(app).mutex.blocking_lock();
    return active() == nullptr || active()->commit_requested;
  };
  auto stop_job = rt.spawn(stop());
  ASSERT_TRUE(base_spin(selected)) << "the stop selected the session";
  auto cancel_job = rt.spawn(cancel());
  ASSERT_TRUE(base_spin([&] {
    auto guard = manager_slot(app).mutex.blocking_lock();
    return active() == nullptr;
  })) << "the cancel took the session";
  commands.reset();  // the pipeline ended
  auto stopped = stop_job.blocking_join();
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(stopped->error().kind(), VoiceInputOperationError::Kind::Cancelled) << stopped->error().into_message();
  auto cancelled = cancel_job.blocking_join();
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ(shortcut::current_shortcut_gate_token(), std::nullopt);
}

// The cancel removes the session during the stop's pause: the stop reports Cancelled and
// leaves gate and lease to the cancel, which finished them once.
TEST_F(StopTest, CancelWhileStopWaits) {
  press();
  install_pressed();
  const std::uint64_t stored_revision = *receipt.lease_revision;
  auto handle = rt.spawn(stop());
  ASSERT_TRUE(base_spin([&] { return clock->pending() == 1; }));
  std::vector<std::size_t> seen = received_commands();
  EXPECT_EQ(seen, (std::vector<std::size_t>{kCommit}));
  auto cancel_handle = rt.spawn(cancel());
  auto cancelled = cancel_handle.blocking_join();  // during the pause
  ASSERT_TRUE(cancelled && *cancelled);
  clock->advance(kStopPollPause);
  auto stopped = handle.blocking_join();
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(stopped->error().kind(), VoiceInputOperationError::Kind::Cancelled);
  EXPECT_EQ(shortcut::current_shortcut_gate_token(), std::nullopt);
  EXPECT_EQ(lease_revision(), stored_revision + 2);
  EXPECT_EQ(received_commands(), (std::vector<std::size_t>{kCancel, kShutdown}));
}

struct SelectionCase {
  const char* name;
  enum class Slot { NoManager, Empty, Session } slot = Slot::Session;
  std::optional<std::string> client = std::nullopt;
  std::string window = "floater";
  bool expect_older = false;  // pass an expected generation older than the session's
  bool expect_current = false;
  std::string stop_error;
  std::string cancel_error;
};

TEST_F(StopTest, SessionSelection) {
  const std::vector<SelectionCase> cases = {
      {"no manager", SelectionCase::Slot::NoManager, {}, "floater", false, false, "Voice engine not initialized",
       "Voice engine not initialized"},
      {"no session", SelectionCase::Slot::Empty, {}, "floater", false, false, "Not recording", "Not recording"},
      {"no session with an expected generation", SelectionCase::Slot::Empty, {}, "floater", false, true,
       "Voice input operation cancelled", "Not recording"},
      {"another client", SelectionCase::Slot::Session, "c-2", "floater", false, false,
       "No active voice session for client", "No active voice session for client"},
      {"another window", SelectionCase::Slot::Session, {}, "main", false, false,
       "No active voice session for source_window: main", "No active voice session for source_window: main"},
      {"older generation", SelectionCase::Slot::Session, "c-1", "other", true, false,
       "Voice input operation superseded", "Voice surface generation does not match the active session"},
  };
  for (const auto& c : cases) {
    for (const bool is_stop : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (is_stop ? " stop" : " cancel"));
      auto& slot = manager_slot(app);
      slot.manager.emplace();
      const VoiceSurfaceRevision older = generation;
      generation = voice_surface::begin_voice_surface();
      if (c.slot == SelectionCase::Slot::Session) install();
      if (c.slot == SelectionCase::Slot::NoManager) slot.manager.reset();
      std::optional<VoiceSurfaceRevision> expected;
      if (c.expect_older) expected = older;
      if (c.expect_current) expected = generation;
      std::string error = is_stop ? drive(stop(c.client, c.window, expected)).error().into_message()
                                  : drive(cancel(c.client, c.window, expected)).error();
      EXPECT_EQ(error, is_stop ? c.stop_error : c.cancel_error);
      if (c.slot == SelectionCase::Slot::Session) {
        ASSERT_NE(active(), nullptr) << "untouched";
        EXPECT_FALSE(active()->commit_requested);
        EXPECT_FALSE(active()->cancel_flag->load());
        EXPECT_EQ(received_commands(), std::vector<std::size_t>{});
      }
      EXPECT_EQ(stages_after_start(), std::vector<std::string>{});
      (void)fake_windows->take_emitted();
    }
  }
}

TEST_F(StopTest, CancelRemovesFinishesAndShutsDown) {
  struct Case {
    std::optional<std::string> final_text, segment;
    std::string text;
  };
  for (const auto& c : {Case{"done words", "segment", "done words"}, Case{std::nullopt, "segment", "segment"},
                        Case{std::nullopt, std::nullopt, ""}}) {
    SCOPED_TRACE(c.text);
    press();
    auto& session = install_pressed();
    session.final_text = c.final_text;
    session.provider_segment_final = c.segment;
    auto flag = session.cancel_flag;
    const std::uint64_t stored_revision = *receipt.lease_revision;

    auto result = drive(cancel());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, c.text);
    EXPECT_EQ(result->surface_revision, generation);
    EXPECT_EQ(active(), nullptr);
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(received_commands(), (std::vector<std::size_t>{kCancel, kShutdown}));
    EXPECT_EQ(shortcut::current_shortcut_gate_token(), std::nullopt);
    EXPECT_EQ(lease_revision(), stored_revision + 2);
  }
}

TEST_F(StopTest, CancelOfSessionWithoutSurfaceFailsButRemovesIt) {
  press();
  auto& session = install_pressed();
  session.surface_generation.reset();
  const std::uint64_t stored_revision = *receipt.lease_revision;
  auto result = drive(cancel());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Voice input session is missing surface ownership");
  EXPECT_EQ(active(), nullptr);
  EXPECT_EQ(received_commands(), std::vector<std::size_t>{}) << "only the handle was dropped";
  EXPECT_EQ(shortcut::current_shortcut_gate_token(), token) << "gate not finished";
  EXPECT_EQ(lease_revision(), stored_revision);
}

TEST_F(StopTest, CommitAutoPolish) {
  struct Case {
    const char* name;
    enum class Slot { NoManager, Empty, Dictation, Polish, PolishClosed } slot;
    std::string window = "floater";
    bool older = false;
    std::string error = {};
    bool committed = false;
  };
  const std::vector<Case> cases = {
      {"no manager", Case::Slot::NoManager, "floater", false, "Voice engine not initialized"},
      {"no session", Case::Slot::Empty, "floater", false, "Voice input operation cancelled"},
      {"another window", Case::Slot::Polish, "main", false, "No active voice session for source_window: main"},
      {"older surface", Case::Slot::Polish, "floater", true, "Voice input operation superseded"},
      {"dictation session", Case::Slot::Dictation},
      {"polish session", Case::Slot::Polish, "floater", false, "", true},
      {"closed queue", Case::Slot::PolishClosed, "floater", false, "Failed to stop voice turn: channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fake_windows->take_emitted();
    auto& slot = manager_slot(app);
    slot.manager.emplace();
    const VoiceSurfaceRevision older = generation;
    generation = voice_surface::begin_voice_surface();
    if (c.slot == Case::Slot::Dictation) install();
    if (c.slot == Case::Slot::Polish || c.slot == Case::Slot::PolishClosed) install("s-1", true);
    if (c.slot == Case::Slot::PolishClosed) commands.reset();
    if (c.slot == Case::Slot::NoManager) slot.manager.reset();
    auto result = drive(commit_auto_polish_input_internal(app, slot, c.window,
                                                          c.older ? std::optional(older) : std::optional(generation)));
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().into_message(), c.error);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, c.committed ? std::optional<std::string>("s-1") : std::nullopt);
    }
    if (c.slot == Case::Slot::Dictation || c.slot == Case::Slot::Polish) {
      ASSERT_NE(active(), nullptr) << "the session stays";
      EXPECT_EQ(active()->commit_requested, c.committed);
      EXPECT_EQ(received_commands(), c.committed ? std::vector<std::size_t>{kCommit} : std::vector<std::size_t>{});
      EXPECT_EQ(stages_after_start(), c.committed ? std::vector<std::string>{R"(commit_requested {"reason":"PttRelease"})"}
                                                  : std::vector<std::string>{});
    }
  }
}

// The page commands through the command table.
class StopCommandsTest : public StopTest {
 protected:
  StopCommandsTest() { register_voice_session_stop_commands(app.state<ipc::CommandTable>()); }
  base::Result<Value> command(std::string_view name, std::string_view args) {
    auto done = std::make_shared<std::promise<base::Result<Value>>>();
    auto answer = done->get_future();
    app.state<ipc::CommandTable>().dispatch(app, name, "floater", json(args),
                                            [done](ipc::CommandReply reply) { done->set_value(std::move(reply)); });
    EXPECT_TRUE(base_spin([&] {
      if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
      if (clock->pending() > 0) clock->advance(kStopPollPause);
      return false;
    }));
    return answer.get();
  }
};

TEST_F(StopCommandsTest, StopDeliversWithReceiptAndLease) {
  press();
  install_pressed();
  start_pump([](ActiveVoiceSession& s) { s.final_text = "hello world"; });
  auto answer = command("stop_voice_input", "{}");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "hello world");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].text, "hello world");
  EXPECT_EQ(delivered[0].window, "floater");
  EXPECT_EQ(delivered[0].surface, generation);
  EXPECT_EQ(delivered[0].receipt.gate_token, token);
  EXPECT_EQ(delivered[0].receipt.lease_revision, *receipt.lease_revision + 1);
  EXPECT_EQ(delivered[0].lease, lease);
  EXPECT_EQ(scripted_delivery->calls(), (std::vector<std::string>{"finalize Delivered"}));
  const auto g = generation.as_wire();
  EXPECT_EQ(window_events(),
            (std::vector<std::string>{
                R"(voice-input-processing {"surfaceGeneration":")" + g + R"(","sourceWindow":"floater"})",
                R"(voice-input-done {"surfaceGeneration":")" + g +
                    R"(","text":"hello world","sourceWindow":"floater","committedToTarget":true})"}));
  EXPECT_EQ(backlight->calls(), (std::vector<std::string>{"backlight " + g}));
}

TEST_F(StopCommandsTest, StopWithoutTypingReleasesAndSendsDoneUncommitted) {
  struct Case {
    const char* name;
    std::string args;
    std::string final_text;
  };
  for (const auto& c : {Case{"shouldType false", R"({"shouldType":false})", "hello world"},
                        Case{"blank text", "{}", "  "}}) {
    SCOPED_TRACE(c.name);
    (void)fake_windows->take_emitted();
    press();
    install_pressed();
    const std::uint64_t stored_revision = *receipt.lease_revision;
    start_pump([text = c.final_text](ActiveVoiceSession& s) { s.final_text = text; });
    auto answer = command("stop_voice_input", c.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.final_text);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(shortcut::current_shortcut_gate_token(), std::nullopt);
    EXPECT_EQ(lease_revision(), stored_revision + 2);
    ASSERT_EQ(window_event_names(), (std::vector<std::string>{"voice-input-processing", "voice-input-done"}));
    EXPECT_NE(window_events()[1].find(R"("committedToTarget":false)"), std::string::npos);
  }
}

TEST_F(StopCommandsTest, StopErrors) {
  press();
  install_pressed();
  auto bad = command("stop_voice_input", R"({"expectedSurfaceGeneration":"0x2a"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid Voice surface generation");
  ASSERT_NE(active(), nullptr);
  EXPECT_FALSE(active()->commit_requested);

  deliver_answer = std::unexpected(std::string("deliver: target gone"));
  start_pump([](ActiveVoiceSession& s) { s.final_text = "hello"; });
  auto failed = command("stop_voice_input", R"({"expectedSurfaceGeneration":")" + generation.as_wire() + R"("})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "deliver: target gone");

  auto none = command("stop_voice_input", "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Not recording");
}

TEST_F(StopCommandsTest, CancelSendsDoneWithEmptyText) {
  press();
  install_pressed().final_text = "kept words";
  auto answer = command("cancel_voice_input", R"({"expectedSurfaceGeneration":")" + generation.as_wire() + R"("})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  const auto g = generation.as_wire();
  EXPECT_EQ(window_events(), (std::vector<std::string>{R"(voice-input-done {"surfaceGeneration":")" + g +
                                                       R"(","text":"","sourceWindow":"floater","committedToTarget":false})"}));
  EXPECT_EQ(active(), nullptr);
  // The cancel ends the session's latency trace.
  EXPECT_EQ(latency_stages().back(), "voice_cancelled");
  auto& traces = app.state<voice_latency::VoiceLatencyTraces>();
  std::lock_guard lock(traces.mu);
  EXPECT_EQ(traces.traces.count("s-1"), 0U);
}

}  // namespace
}  // namespace app_lib::voice_input::test
