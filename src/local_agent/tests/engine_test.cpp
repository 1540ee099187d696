// Turn events on both channels (the lifecycle broadcast and the windows), the tool
// activity observer and its log line, session admissions, and the settings copy.
#include "app_lib/local_agent/engine.h"

#include <gtest/gtest.h>

#include "app_lib/local_agent/activity.h"
#include "app_lib/local_agent/events.h"
#include "base/log/testing/capture_sink.h"
#include "../../tests/app_fixture.h"

namespace app_lib::local_agent::engine {
namespace {

using Json = base::json::Value;

class LocalAgentEvents : public app_lib::testing::AppTest {
 protected:
  // Every lifecycle record the receiver holds now.
  static std::vector<LocalAgentLifecycleEvent> drain(base::rt::BroadcastReceiver<LocalAgentLifecycleEvent>& rx) {
    std::vector<LocalAgentLifecycleEvent> out;
    for (auto next = rx.try_recv(); next; next = rx.try_recv()) out.push_back(std::move(*next));
    return out;
  }
  // Names and payloads of the local agent app events, in order.
  std::vector<std::pair<std::string, Json>> app_events() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : windows->emitted()) {
      if (e.event.starts_with("local-agent-")) out.emplace_back(e.event, Json::parse(e.payload));
    }
    return out;
  }
};

TEST_F(LocalAgentEvents, CanonicalFinalIsOneDeltaThenCompletedOnBothChannels) {
  // Sent before anyone listens: lost for a later subscriber.
  emit_started_for_surface(handle(), "las_early", "lat_0", std::nullopt);
  auto rx = local_agent_events().subscribe();

  LocalAgentMessage message{.id = "lam_1", .session_id = "las_1", .role = "assistant", .content = "the answer",
                            .created_at = "2026-03-01T08:15:30+00:00", .turn_id = "lat_1"};
  message.web_search_summary = LocalAgentWebSearchSummary{LocalAgentWebSearchStatus::Completed};
  terminal::emit_canonical_final(handle(), "las_1", "lat_1", "the answer", message);

  const auto records = drain(rx);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], LocalAgentLifecycleEvent(TextDelta{"las_1", "lat_1", "the answer"}));
  const TurnCompleted completed{"las_1", "lat_1", message};
  EXPECT_EQ(records[1], LocalAgentLifecycleEvent(completed));
  const auto events = app_events();
  ASSERT_EQ(events.size(), 3u);  // the early start reached the windows all the same
  EXPECT_EQ(events[1].first, "local-agent-delta");
  EXPECT_EQ(events[1].second, Json::parse(R"({"sessionId":"las_1","turnId":"lat_1","delta":"the answer"})"));
  EXPECT_EQ(events[2].first, "local-agent-completed");
  // The message inside the payload is the record with its keys in alphabetical order.
  const std::string payload = windows->emitted().back().payload;
  EXPECT_NE(payload.find(R"("message":{"content":"the answer","createdAt":"2026-03-01T08:15:30+00:00","id":"lam_1",)"
                         R"("metadataJson":"{}","role":"assistant","sessionId":"las_1","status":"completed",)"
                         R"("turnId":"lat_1","webSearchSummary":{"status":"completed"}})"),
            std::string::npos)
      << payload;
}

TEST_F(LocalAgentEvents, SurfaceFailedAndToolActivityPayloads) {
  auto rx = local_agent_events().subscribe();
  base::log::testing::CaptureSink logs;
  emit_started_for_surface(handle(), "smart-assistant", "lat_2", VoiceSurfaceRevision{42});
  auto observer = tool_activity_observer_for_surface(handle(), "smart-assistant", "lat_2", std::nullopt);
  (*observer)(LocalAgentToolKind::WebSearch, LocalAgentToolActivityStatus::Started);
  emit_tool_activity_for_surface(handle(), "s", "t", LocalAgentToolKind::FlashNote,
                                 LocalAgentToolActivityStatus::Unavailable, VoiceSurfaceRevision{7});
  emit_failed(handle(), std::nullopt, "lat_3", "no session");

  const auto events = app_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].second, Json::parse(R"({"surfaceGeneration":"42","sessionId":"smart-assistant","turnId":"lat_2"})"));
  EXPECT_EQ(events[1].first, "local-agent-tool-activity");
  EXPECT_EQ(events[1].second, Json::parse(R"({"surfaceGeneration":null,"sessionId":"smart-assistant","turnId":"lat_2",)"
                                          R"("tool":"webSearch","status":"started"})"));
  EXPECT_EQ(events[2].second["surfaceGeneration"], "7");
  EXPECT_EQ(events[2].second["status"], "unavailable");
  EXPECT_EQ(events[3].second, Json::parse(R"({"sessionId":null,"turnId":"lat_3","message":"no session"})"));

  const auto records = drain(rx);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1], LocalAgentLifecycleEvent(ToolActivity{"smart-assistant", "lat_2", LocalAgentToolKind::WebSearch,
                                                              LocalAgentToolActivityStatus::Started}));
  EXPECT_EQ(base::json::encode(records[3]), R"({"kind":"failed","session_id":null,"turn_id":"lat_3","message":"no session"})");
  EXPECT_TRUE(logs.contains(
      "[LocalAgent] tool activity session_id=smart-assistant turn_id=lat_2 tool=WebSearch status=Started"));
  EXPECT_TRUE(logs.contains("[LocalAgent] tool activity session_id=s turn_id=t tool=FlashNote status=Unavailable"));
}

TEST(LocalAgentAdmission, TurnsAndMutationsExcludeEachOther) {
  EXPECT_EQ(begin_session_turn("  ").error(), "Local agent session id is empty");
  EXPECT_EQ(begin_session_mutation("").error(), "Local agent session id is empty");
  {
    auto turn = begin_session_turn("  las_a ");
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->session_id(), "las_a");
    EXPECT_EQ(begin_session_turn("las_a").error(), "Local agent session is busy: las_a");
    EXPECT_EQ(begin_session_mutation(" las_a").error(), "Local agent session is busy: las_a");
    EXPECT_TRUE(begin_session_turn("las_b"));  // another session is free (and released at once)

    // Moving the guard into a longer-lived holder keeps the admission.
    std::optional<ActiveSessionTurnGuard> holder;
    holder.emplace(std::move(*turn));
    EXPECT_EQ(begin_session_turn("las_a").error(), "Local agent session is busy: las_a");
  }
  auto mutation = begin_session_mutation("las_a");
  ASSERT_TRUE(mutation) << mutation.error();
  EXPECT_EQ(begin_session_turn("las_a").error(), "Local agent session is busy: las_a");
  EXPECT_EQ(begin_session_mutation("las_a").error(), "Local agent session is busy: las_a");
  SessionMutationGuard moved = std::move(*mutation);
  mutation = begin_session_mutation("las_c");  // the moved-from guard releases nothing
  EXPECT_EQ(begin_session_turn("las_a").error(), "Local agent session is busy: las_a");
  { [[maybe_unused]] SessionMutationGuard gone = std::move(moved); }
  EXPECT_TRUE(begin_session_turn("las_a"));
  EXPECT_EQ(begin_session_turn("las_c").error(), "Local agent session is busy: las_c");
}

TEST_F(LocalAgentEvents, ActiveLlmConfigNeedsTheManagedState) {
  EXPECT_EQ(active_llm_config(handle()).error(), "LLM state is not available");
  auto config = llm::default_llm_config();
  config.active_provider_id = "openai";
  ASSERT_TRUE(handle().manage(std::make_shared<llm::LlmConfigState>(config)));
  auto copy = active_llm_config(handle());
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->active_provider_id, "openai");
}

}  // namespace
}  // namespace app_lib::local_agent::engine
