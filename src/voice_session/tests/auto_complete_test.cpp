// Endpoint auto-completion on the injected clock: the grace timer and the one commit,
// completion into the three finishing roads and lost ownership through the scripted
// delivery, and typing through a scripted input simulator.
#include <gtest/gtest.h>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include "app_lib/voice_session/auto_complete.h"
#include "app_lib/voice_session/pipeline_events.h"
#include "platform/fake/desktop_families.h"
#include "platform/fake/permissions.h"
#include "voice_session_fixture.h"

namespace app_lib::voice_input::test {
namespace {

namespace kp = kivo_voice_pipeline;

class AutoCompleteTest : public VoiceSessionTest {
 protected:
  ActiveVoiceSession& endpoint_session(bool polish = false) {
    auto& s = install("s-1", polish);
    s.auto_complete = true;
    return s;
  }
  // Waits (bounded, real time) until exactly `armed` timers wait on the clock, moves the
  // clock and returns the commands the woken timers send. When none woke no command can
  // come, so the answer is immediate; a woken timer's command is looked for up to 10 s
  // (a loaded machine).
  std::vector<std::size_t> commits_after(std::chrono::milliseconds d, std::size_t armed) {
    std::vector<std::size_t> out;
    EXPECT_TRUE(eventually([&] { return clock->pending() == armed; }))
        << clock->pending() << " timers wait, not " << armed;
    if (clock->advance(d) == 0) return received_commands();
    EXPECT_TRUE(eventually([&] {
      for (auto c : received_commands()) out.push_back(c);
      return !out.empty();
    }));
    return out;
  }
  // Polls `done` for up to 10 s of real time.
  template <class F>
  static bool eventually(F done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(200us);  // pacing a real-time wait, not a time rule
    }
    return true;
  }
};

TEST_F(AutoCompleteTest, TwoGracesOnlyTheSecondTimerCommitsOnce) {
  endpoint_session();
  run(schedule_endpoint_auto_commit(app, "s-1", 500));
  clock->advance(300ms);
  run(schedule_endpoint_auto_commit(app, "s-1", 500));
  EXPECT_EQ(commits_after(699ms, 1), std::vector<std::size_t>{});  // 999 ms after the first grace: no commit
  EXPECT_EQ(commits_after(1ms, 1), std::vector<std::size_t>{kCommit});
  EXPECT_TRUE(active()->commit_requested);
  // A segment final afterwards, and another grace, commit nothing more.
  EXPECT_TRUE(run(commit_auto_voice_session_on_provider_final(app, "s-1")));
  run(schedule_endpoint_auto_commit(app, "s-1", 500));
  EXPECT_EQ(commits_after(10s, 0), std::vector<std::size_t>{});
  // The timer marks the commit after sending it.
  const std::string marked = R"(commit_requested {"reason":"provider_segment_final"})";
  EXPECT_TRUE(eventually([&] { return !latency_stages().empty() && latency_stages().back() == marked; }))
      << (latency_stages().empty() ? std::string("no stage") : latency_stages().back());
}

// Through the event handler: a grace arms the timer, every partial disarms it (the mark
// is recorded once), and a later grace arms a new one.
TEST_F(AutoCompleteTest, PartialsDisarmTheTimerArmedByAGrace) {
  endpoint_session();
  auto c = context();
  run(handle_pipeline_event(c, kp::event::EndpointGraceStarted{"turn-1", 800}));
  run(handle_pipeline_event(c, kp::event::AsrPartial{"turn-1", "ship"}));
  run(handle_pipeline_event(c, kp::event::AsrPartial{"turn-1", "ship it"}));
  EXPECT_EQ(commits_after(10s, 0), std::vector<std::size_t>{});
  run(handle_pipeline_event(c, kp::event::EndpointGraceStarted{"turn-1", 800}));
  EXPECT_EQ(commits_after(999ms, 1), std::vector<std::size_t>{});
  EXPECT_EQ(commits_after(1ms, 1), std::vector<std::size_t>{kCommit});
  auto stages = latency_stages();
  EXPECT_EQ(std::count(stages.begin(), stages.end(), std::string(R"(first_asr_partial {"textChars":4})")), 1);
  EXPECT_EQ(stages[1], R"(endpoint_grace_started {"graceMs":800})");
  EXPECT_EQ(hub->lines()[0], R"(c-1 voice.turn_state_changed {"source_window":"floater","state":"endpoint_grace","grace_ms":800})");
}

TEST_F(AutoCompleteTest, ASaturatedGraceNeverWrapsToAShortDelay) {
  EXPECT_EQ(auto_commit_delay_ms(800), 1000u);
  EXPECT_EQ(auto_commit_delay_ms(18446744073709551600ull), 18446744073709551615ull);
  endpoint_session();
  run(schedule_endpoint_auto_commit(app, "s-1", 18446744073709551600ull));
  EXPECT_EQ(commits_after(24h * 365, 1), std::vector<std::size_t>{});
  EXPECT_FALSE(active()->commit_requested);
}

TEST_F(AutoCompleteTest, OnlyEndpointManagedSessionsCommitAndCompleteAndAClosedQueueFails) {
  install();
  EXPECT_TRUE(run(commit_auto_voice_session_on_provider_final(app, "s-1")));
  EXPECT_EQ(received_commands(), std::vector<std::size_t>{});
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(run(complete_auto_voice_session(app, "s-1"))));
  EXPECT_NE(active(), nullptr);

  active()->auto_complete = true;
  commands.reset();  // the pipeline is gone
  EXPECT_EQ(run(commit_auto_voice_session_on_provider_final(app, "s-1")).error(),
            "Failed to commit endpoint-managed voice turn: channel closed");
  EXPECT_TRUE(active()->commit_requested);
  EXPECT_TRUE(run(commit_auto_voice_session_on_provider_final(app, "s-1")));  // at most once
}

TEST_F(AutoCompleteTest, CompletionSelectsCleansAndTakesTheSession) {
  struct Case {
    const char* name;
    std::optional<std::string> final_text, segment, partial, turn_final;
    bool polish;
    std::variant<std::pair<std::string, std::string>, std::string> expected;  // (text, asr_text) or error
  };
  const std::vector<Case> cases = {
      {"segment fallback", "", "hello", "hel", std::nullopt, false, std::pair{std::string("hello"), std::string("hello")}},
      {"partial fallback", std::nullopt, std::nullopt, "hel", std::nullopt, false, std::pair{std::string("hel"), std::string("hel")}},
      {"no partial with polish", "", std::nullopt, "hel", std::nullopt, true, std::pair{std::string(""), std::string("hel")}},
      {"no segment final with polish", "", "hello", "hel", "hello", true,
       std::pair{std::string(""), std::string("hello")}},
      {"words then diagnostic", "ship it ASR error: timeout", std::nullopt, std::nullopt, "ship it", false,
       std::pair{std::string("ship it"), std::string("ship it")}},
      {"diagnostic only", "ASR engine error: gone", std::nullopt, std::nullopt, std::nullopt, false,
       std::string("ASR engine error: gone")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = endpoint_session(c.polish);
    s.final_text = c.final_text;
    s.provider_segment_final = c.segment;
    s.latest_partial = c.partial;
    s.asr_turn_final = c.turn_final;
    auto completion = run(complete_auto_voice_session(app, "s-1"));
    EXPECT_EQ(active(), nullptr);
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(completion));
      EXPECT_EQ(std::get<std::string>(completion), *error);
      EXPECT_EQ(latency_stages().back(), R"(voice_error {"message":"ASR engine error: gone"})");
    } else {
      ASSERT_TRUE(std::holds_alternative<AutoCompletedVoiceSession>(completion));
      const auto& done = std::get<AutoCompletedVoiceSession>(completion);
      const auto& [text, asr] = std::get<std::pair<std::string, std::string>>(c.expected);
      EXPECT_EQ(done.text, text);
      EXPECT_EQ(done.asr_text, asr);
      EXPECT_EQ(done.receipt.surface_generation, generation);
      EXPECT_TRUE(done.pipeline_handle.has_value());
    }
  }
}

// The finishing roads after a completed dictation turn, through the scripted delivery.
TEST_F(AutoCompleteTest, FinishingRoads) {
  struct Case {
    const char* name;
    bool commit_to_target;
    std::optional<std::string> confirmation;
    bool lose_surface;
    std::vector<std::string> delivery_calls;
    std::vector<std::string> notifications;  // methods with text/committed
    std::vector<std::string> tail_stages;
  };
  const std::vector<Case> cases = {
      {"direct delivery", true, std::nullopt, false, {"deliver ship it|ship it|-|-", "finalize Delivered"},
       {"voice.done ship it true", "voice.turn_state_changed completed"}, {R"(voice_done {"textChars":7})"}},
      {"staged for confirmation", false, "tidy", false, {"stage Ship it.|ship it|tidy", "finalize StagedOnFloater"},
       {"voice.done Ship it. true", "voice.turn_state_changed completed"}, {}},
      {"nothing to deliver", false, std::nullopt, false, {},
       {"voice.done ship it false", "voice.turn_state_changed completed"}, {R"(voice_done {"textChars":7})"}},
      {"lost ownership", true, std::nullopt, true, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear();
    (void)fake_windows->take_emitted();
    generation = voice_surface::begin_voice_surface();
    auto fresh = std::make_shared<ScriptedDelivery>();
    app.state<VoiceResultDeliveryState>().delivery = fresh;
    auto& s = endpoint_session(c.confirmation.has_value());
    s.commit_to_target = c.commit_to_target;
    s.confirmation_text = c.confirmation;
    s.asr_turn_final = "ship it";
    s.final_text = c.confirmation ? "Ship it." : "ship it";
    auto completion = run(complete_auto_voice_session(app, "s-1"));
    ASSERT_TRUE(std::holds_alternative<AutoCompletedVoiceSession>(completion));
    if (c.lose_surface) (void)voice_surface::begin_voice_surface();
    run(finish_auto_completed_session(std::move(std::get<AutoCompletedVoiceSession>(completion)), app, client));
    EXPECT_EQ(fresh->calls(), c.delivery_calls);
    std::vector<std::string> got;
    for (const auto& line : hub->lines()) {
      auto space = line.find(' ', 4);
      auto params = json(line.substr(space + 1));
      std::string method = line.substr(4, space - 4);
      if (method == "voice.done") {
        got.push_back(method + " " + params["text"].get<std::string>() + " " +
                      (params["committed_to_target"].get<bool>() ? "true" : "false"));
      } else {
        got.push_back(method + " " + params["state"].get<std::string>());
      }
    }
    EXPECT_EQ(got, c.notifications);
    auto stages = latency_stages();
    std::vector<std::string> tail;
    for (const auto& st : stages) {
      if (st.starts_with("voice_done")) tail.push_back(st);
    }
    EXPECT_EQ(tail, c.tail_stages);
    EXPECT_EQ(window_events().empty(), c.lose_surface);
  }
}

// The model answered nothing for recognised speech: "voice-input-no-result", and the
// transcript staged as a result kept for copying, not as the polished text.
TEST_F(AutoCompleteTest, BlankPolishAnswerIsNoResultWithTheTranscriptKept) {
  auto& s = endpoint_session(true);
  s.confirmation_text = "tidy";
  s.asr_turn_final = "ship it";
  s.provider_segment_final = "ship it";
  s.final_text = " ";
  auto completion = run(complete_auto_voice_session(app, "s-1"));
  ASSERT_TRUE(std::holds_alternative<AutoCompletedVoiceSession>(completion));
  run(finish_auto_completed_session(std::move(std::get<AutoCompletedVoiceSession>(completion)), app, client));
  EXPECT_EQ(scripted_delivery->calls(), std::vector<std::string>{"stage ship it|ship it|tidy"});
  EXPECT_EQ(scripted_delivery->stage_states,
            std::vector<delivery::PendingDeliveryState>{delivery::PendingDeliveryState::DeliveryFailed});
  EXPECT_EQ(window_events(), std::vector<std::string>{"voice-input-no-result null"});
  EXPECT_EQ(hub->lines(),
            std::vector<std::string>{R"(c-1 voice.turn_state_changed {"source_window":"floater","state":"completed","grace_ms":0})"});
}

TEST_F(AutoCompleteTest, ADeliveryErrorAndAMissingPolishContextAreSentAsErrors) {
  scripted_delivery->deliver_answer = std::unexpected(std::string("target app is gone"));
  auto& s = endpoint_session();
  s.commit_to_target = true;
  s.final_text = "ship it";
  auto completion = run(complete_auto_voice_session(app, "s-1"));
  run(finish_auto_completed_session(std::move(std::get<AutoCompletedVoiceSession>(completion)), app, client));

  auto& p = endpoint_session();  // a confirmation without a polish context
  p.confirmation_text = "tidy";
  p.final_text = "ship it";
  p.asr_turn_final = "ship it";
  completion = run(complete_auto_voice_session(app, "s-1"));
  run(finish_auto_completed_session(std::move(std::get<AutoCompletedVoiceSession>(completion)), app, client));
  const auto g = generation.as_wire();
  EXPECT_EQ(hub->lines(),
            (std::vector<std::string>{
                R"(c-1 voice.error {"message":"target app is gone","source_window":"floater","surface_generation":")" + g + R"("})",
                R"(c-1 voice.turn_state_changed {"source_window":"floater","state":"completed","grace_ms":0})",
                R"(c-1 voice.error {"message":"Voice polish pipeline context is missing","source_window":"floater","surface_generation":")" + g + R"("})",
                R"(c-1 voice.turn_state_changed {"source_window":"floater","state":"completed","grace_ms":0})",
            }));
}

TEST_F(AutoCompleteTest, EmptyPolishSessionIsClearedAndItsPipelineShutDown) {
  install("s-1", true);
  EXPECT_FALSE(run(clear_empty_auto_polish_session(app, "s-1")));  // not endpoint-managed
  active()->auto_complete = true;
  EXPECT_TRUE(run(clear_empty_auto_polish_session(app, "s-1")));
  EXPECT_EQ(active(), nullptr);
  EXPECT_EQ(received_commands(), std::vector<std::size_t>{kShutdown});
  EXPECT_EQ(latency_stages().back(), R"(polish_empty_input {"reason":"empty_asr_turn_final"})");
  EXPECT_EQ(pipeline_polish_confirmation_input("Ship it.", " ", "tidy", true), std::nullopt);
  EXPECT_EQ(pipeline_polish_confirmation_input("Ship it.", "ship it", "tidy", false), std::nullopt);
  EXPECT_EQ(pipeline_polish_confirmation_input("Ship it.", "ship it", "tidy", true),
            (PolishConfirmationInput{"ship it", "Ship it.", "tidy"}));
}

class ScriptedSimulator final : public KeyboardInputSimulator {
 public:
  explicit ScriptedSimulator(std::shared_ptr<std::vector<std::string>> typed, std::optional<std::string> error)
      : typed_(std::move(typed)), error_(std::move(error)) {}
  base::Status type_text(std::string_view text) override {
    if (error_) return base::fail(*error_);
    typed_->push_back(std::string(text));
    return {};
  }

 private:
  std::shared_ptr<std::vector<std::string>> typed_;
  std::optional<std::string> error_;
};

TEST_F(AutoCompleteTest, TypingThroughTheSimulator) {
  auto typed = std::make_shared<std::vector<std::string>>();
  struct Case {
    std::optional<std::string> create_error, type_error;
    base::Status expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}},
      {"no accessibility permission", std::nullopt,
       std::unexpected(std::string("input simulation unavailable: no accessibility permission"))},
      {std::nullopt, "event tap refused", std::unexpected(std::string("type text via input simulation: event tap refused"))},
  };
  (void)app.manage(std::make_shared<KeyboardInputSimulation>());
  auto& simulation = app.state<KeyboardInputSimulation>();
  for (const auto& c : cases) {
    simulation.create = [typed, c]() -> base::Result<std::unique_ptr<KeyboardInputSimulator>> {
      if (c.create_error) return std::unexpected(*c.create_error);
      return std::make_unique<ScriptedSimulator>(typed, c.type_error);
    };
    EXPECT_EQ(run(type_text_via_simulated_input(app, "héllo")), c.expected);
  }
  EXPECT_EQ(*typed, std::vector<std::string>{"héllo"});
  // Over the input-synthesis layer: the trust refusal, a typing failure, then typed text.
  auto permissions = std::make_shared<platform::fake::FakePermissions>();
  auto synthesis = std::make_shared<platform::fake::FakeInputSynthesis>(permissions);
  app.state<KeyboardInputSimulation>().create = input_synthesis_keyboard_simulator(synthesis);
  EXPECT_EQ(run(type_text_via_simulated_input(app, "x")).error(),
            "input simulation unavailable: the application is not trusted for Accessibility");
  permissions->set_status(platform::Permission::Accessibility, platform::PermissionStatus::Granted);
  synthesis->fail_call_at(0, "event source unavailable");
  EXPECT_EQ(run(type_text_via_simulated_input(app, "x")).error(),
            "type text via input simulation: event source unavailable");
  ASSERT_TRUE(run(type_text_via_simulated_input(app, "ünïcode")));
  ASSERT_EQ(synthesis->events().size(), 1u);
  EXPECT_EQ(synthesis->events()[0].text, "ünïcode");
  app.state<KeyboardInputSimulation>().create = input_synthesis_keyboard_simulator(platform::system_input_synthesis());
  EXPECT_EQ(run(type_text_via_simulated_input(app, "x")).error(),
            "input simulation unavailable: Input synthesis is unsupported on Linux");
}

}  // namespace
}  // namespace app_lib::voice_input::test
