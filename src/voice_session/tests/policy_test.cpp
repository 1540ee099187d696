// Interrupt, interaction update and device policy against the manager slot: the checks
// in their order, the non-waiting Cancel(0) that keeps the session, and the policy's
// engine initialisation and "kws_disabled" notification.
#include <gtest/gtest.h>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include "app_lib/voice_session/policy.h"
#include "voice_session_fixture.h"

namespace app_lib::voice_input::test {
namespace {

namespace cmd = kivo_voice_pipeline::command;

class VoicePolicyTest : public VoiceSessionTest {};

struct InterruptCase {
  const char* name;
  enum class Slot { Empty, NoSession, Session, SessionWithoutSender, FullQueue, ClosedQueue } slot;
  const char* session_id;
  const char* error;  // nullptr: success
  bool cancel_queued = false;
};

TEST_F(VoicePolicyTest, InterruptChecksTheSlotAndQueuesCancelWithoutWaiting) {
  using S = InterruptCase::Slot;
  const std::vector<InterruptCase> cases = {
      {"no engine", S::Empty, "s-1", "Voice engine not initialized"},
      {"no session", S::NoSession, "s-1", "Unknown voice session: s-1"},
      {"another id", S::Session, "s-2", "Unknown voice session: s-2"},
      {"id differing only in case", S::Session, "S-1", "Unknown voice session: S-1"},
      {"the running session", S::Session, "s-1", nullptr, true},
      {"start not finished", S::SessionWithoutSender, "s-1", nullptr},
      {"full queue", S::FullQueue, "s-1", "Failed to interrupt voice session: no available capacity"},
      {"closed queue", S::ClosedQueue, "s-1", "Failed to interrupt voice session: channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& slot = manager_slot(app);
    slot.manager.emplace();
    commands.reset();
    if (c.slot == S::Empty) slot.manager.reset();
    if (c.slot != S::Empty && c.slot != S::NoSession) install("s-1");
    if (c.slot == S::SessionWithoutSender) active()->command_sender.reset();
    if (c.slot == S::FullQueue) {
      for (int i = 0; i < 64; ++i) ASSERT_TRUE(active()->command_sender->try_send(cmd::StartTurn{}));
    }
    if (c.slot == S::ClosedQueue) commands.reset();

    auto result = run(interrupt_voice_input_internal(app, c.session_id));
    if (c.error != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    if (c.slot != S::Empty && c.slot != S::NoSession) {
      ASSERT_NE(active(), nullptr);  // never removed
      EXPECT_EQ(active()->session_id, "s-1");
    }
    if (c.cancel_queued) {
      auto got = commands->try_recv();
      ASSERT_TRUE(got);
      EXPECT_EQ(std::get<cmd::Cancel>(*got).reason, 0);
    }
  }
}

struct InteractionCase {
  const char* name;
  bool engine = true;
  bool session = true;
  std::optional<std::string> session_id = std::nullopt;
  std::optional<std::string> source_window = std::nullopt;
  const char* expect;  // the session id or the error text
  bool ok = false;
};

TEST_F(VoicePolicyTest, InteractionUpdateAnswersTheActiveSessionIdAndStoresNothing) {
  const std::vector<InteractionCase> cases = {
      {.name = "no engine", .engine = false, .session = false, .expect = "Voice engine not initialized"},
      {.name = "no session", .session = false, .expect = "No active voice session"},
      {.name = "no session, with an id", .session = false, .session_id = "s-1", .expect = "No active voice session"},
      {.name = "nothing given", .expect = "s-1", .ok = true},
      {.name = "matching id and window", .session_id = "s-1", .source_window = "floater", .expect = "s-1", .ok = true},
      {.name = "another id", .session_id = "s-9", .source_window = "main", .expect = "Unknown voice session: s-9"},
      {.name = "another window", .session_id = "s-1", .source_window = "main",
       .expect = "No active voice session for source_window: main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& slot = manager_slot(app);
    slot.manager.emplace();
    if (!c.engine) slot.manager.reset();
    if (c.session) install("s-1");
    auto result = run(update_voice_interaction_internal(app, c.session_id, c.source_window,
                                                        {VoiceInteraction::WakeWord, VoiceDuplex::Full}));
    if (c.ok) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.expect);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expect);
    }
    if (c.session) {
      EXPECT_TRUE(received_commands().empty());  // the pipeline hears nothing of it
    }
  }
}

TEST_F(VoicePolicyTest, PolicyInitialisesTheEngineAndTellsOnlyTovikThatKeywordsAreOff) {
  manager_slot(app).manager.reset();
  ASSERT_TRUE(run(configure_voice_policy_internal(app, "c-1", "tovik", {VoiceDuplex::Full, true})));
  EXPECT_TRUE(manager_slot(app).manager.has_value());
  EXPECT_EQ(engine_status_state(app).status.kind, VoiceEngineStatus::Kind::Ready);
  std::vector<std::string> activation;
  for (const auto& line : hub->lines()) {
    if (line.find("voice.activation_state_changed") != std::string::npos) activation.push_back(line);
  }
  EXPECT_EQ(activation, std::vector<std::string>{
                            R"(c-1 voice.activation_state_changed {"source_window":"tovik","state":"kws_disabled"})"});

  hub->clear();
  for (const char* window : {"main", "Tovik", "tovik "}) {
    ASSERT_TRUE(run(configure_voice_policy_internal(app, "c-1", window, {})));
  }
  EXPECT_TRUE(hub->lines().empty());
}

TEST_F(VoicePolicyTest, PolicyFailsWhenTheEngineCannotCreateTheManager) {
  manager_slot(app).manager.reset();
  engine_status_state(app).status = VoiceEngineStatus::loading();  // someone else is initialising
  auto result = run(configure_voice_policy_internal(app, "c-1", "tovik", {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Voice engine not initialized");
  EXPECT_TRUE(hub->lines().empty());
}

}  // namespace
}  // namespace app_lib::voice_input::test
