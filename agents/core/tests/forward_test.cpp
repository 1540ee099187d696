// Stream events to agent events, and stable message ids.
#include "kivo_tovik_core/active/forward.h"

#include <gtest/gtest.h>

namespace kivo_tovik_core::active::forward {
namespace {

namespace se = kivo_tovik_protocol::stream::events;
namespace te = kivo_tovik_protocol::event::events;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::PetState;
using kivo_tovik_protocol::TovikEvent;

const AgentProvider kCodex = AgentProvider::Kind::kCodex;

std::vector<TovikEvent> forward(const kivo_tovik_protocol::StreamEvent& e) {
  return stream_event_to_tovik_events(kCodex, "s1", e);
}

TEST(StableMessageId, KnownValueAndDeterminism) {
  EXPECT_EQ(stable_message_fallback_id(kCodex, "s1", "assistant", "abc", 0), "tovik-msg-fc23d96808f9d102");
  EXPECT_NE(stable_message_fallback_id(kCodex, "s1", "assistant", "abc", 1),
            stable_message_fallback_id(kCodex, "s1", "assistant", "abc", 0));
  EXPECT_NE(stable_message_fallback_id(kCodex, "s1", "assistant", "abc", -1),
            stable_message_fallback_id(kCodex, "s1", "assistant", "abc", 1));
}

TEST(StreamForwarding, AssistantMessageIds) {
  EXPECT_EQ(forward(se::AssistantMessage{3, "hi", "m-1"}),
            (std::vector<TovikEvent>{te::AssistantMessage{"s1", "hi", "m-1", 3, true}}));
  const auto unnamed = forward(se::AssistantMessage{std::nullopt, "abc", std::nullopt});
  EXPECT_EQ(unnamed, (std::vector<TovikEvent>{te::AssistantMessage{"s1", "abc", "tovik-msg-fc23d96808f9d102", 0, true}}));
  EXPECT_EQ(unnamed, forward(se::AssistantMessage{std::nullopt, "abc", std::nullopt}));
}

TEST(StreamForwarding, TranslationTable) {
  struct Case {
    const char* name;
    kivo_tovik_protocol::StreamEvent in;
    std::vector<TovikEvent> want;
  };
  const std::vector<Case> cases = {
      {"resumed", se::Resumed{"x"}, {te::PetStateChanged{"s1", PetState::kBusy}, te::Status{"s1", "Resuming..."}}},
      {"delta", se::AssistantDelta{"t"}, {te::AssistantDelta{"s1", "t"}}},
      {"reasoning", se::ReasoningDelta{"r"}, {te::PetStateChanged{"s1", PetState::kBusy}, te::Status{"s1", "r"}}},
      {"tool started", se::ToolStarted{"shell", "ls"},
       {te::PetStateChanged{"s1", PetState::kBusy}, te::ToolStarted{"s1", "shell"}}},
      {"tool output", se::ToolOutput{"shell", "out"}, {te::ToolActivity{"s1", "shell", "done"}}},
      {"turn completed", se::TurnCompleted{"completed"},
       {te::TurnCompleted{"s1"}, te::PetStateChanged{"s1", PetState::kIdle}}},
      {"status", se::Status{"Codex turn started"}, {te::Status{"s1", "Codex turn started"}}},
      {"error", se::Error{"boom"}, {te::PetStateChanged{"s1", PetState::kIdle}, te::Error{"s1", "boom"}}},
      {"thread started", se::ThreadStarted{"t1"}, {}},
      {"raw", se::Raw{"x"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forward(c.in), c.want);
  }
}

TEST(StreamForwarding, ApprovalRequests) {
  kivo_tovik_protocol::ApprovalRequest request;
  request.id = "r";
  request.session_id = "other";
  request.tool_name = "Bash";
  auto tool = forward(se::ApprovalRequested{request});
  ASSERT_EQ(tool.size(), 2u);
  EXPECT_EQ(tool[0], TovikEvent(te::PetStateChanged{"s1", PetState::kPending}));
  EXPECT_EQ(tool[1], TovikEvent(te::ApprovalRequested{request}));

  request.kind = kivo_tovik_protocol::ApprovalRequestKind::kUserQuestion;
  request.questions = {{std::nullopt, "Why?", std::nullopt, {}, false, false}};
  auto question = forward(se::ApprovalRequested{request});
  ASSERT_EQ(question.size(), 3u);
  const auto* asked = std::get_if<te::InteractionRequested>(&question[1]);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->request.session_id, "other");
  EXPECT_EQ(asked->request.questions.at(0).question, "Why?");
  EXPECT_EQ(question[2], TovikEvent(te::ApprovalRequested{request}));
}

}  // namespace
}  // namespace kivo_tovik_core::active::forward
