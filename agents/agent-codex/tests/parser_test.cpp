#include "kivo_tovik_agent_codex/parser.h"

#include <gtest/gtest.h>

namespace kivo_tovik_agent_codex::parser {
namespace {

namespace ev = kivo_tovik_protocol::stream::events;
using kivo_tovik_protocol::ApprovalRequestKind;

// A one-line picture of an event, so the tables compare whole lists.
std::string describe(const StreamEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::ThreadStarted>) return "started " + e.thread_id;
        if constexpr (std::is_same_v<E, ev::AssistantDelta>) return "delta " + e.text;
        if constexpr (std::is_same_v<E, ev::AssistantMessage>) return "message " + e.text + " id=" + e.message_id.value_or("-");
        if constexpr (std::is_same_v<E, ev::ReasoningDelta>) return "reasoning " + e.text;
        if constexpr (std::is_same_v<E, ev::ToolStarted>) return "tool " + e.tool + " " + e.details;
        if constexpr (std::is_same_v<E, ev::ToolOutput>) return "output " + e.tool + " " + e.text;
        if constexpr (std::is_same_v<E, ev::TurnCompleted>) return "completed " + e.status;
        if constexpr (std::is_same_v<E, ev::Status>) return "status " + e.text;
        if constexpr (std::is_same_v<E, ev::Error>) return "error " + e.message;
        if constexpr (std::is_same_v<E, ev::ApprovalRequested>) {
          return "approval " + e.request.id + " " + e.request.session_id + " " + e.request.tool_name + " " +
                 e.request.description;
        }
        return "other";
      },
      event);
}

std::vector<std::string> events_of(std::string_view text, std::optional<std::string> session = std::nullopt) {
  std::vector<std::string> out;
  for (const auto& e : parse_stream_events_for_session(text, session)) out.push_back(describe(e));
  return out;
}

using Lines = std::vector<std::string>;

TEST(NotificationParser, MethodTable) {
  struct Case {
    const char* name;
    const char* message;
    Lines events;
  };
  const Case cases[] = {
      {"error retrying", R"({"method":"error","params":{"error":{"message":"slow"},"willRetry":true}})", {"status slow"}},
      {"error final", R"({"method":"error","params":{"error":{"message":"gone"}}})", {"error gone"}},
      {"error null", R"({"method":"error","params":{"error":null}})", {"error codex error"}},
      {"error absent", R"({"method":"error","params":{}})", {"error codex error"}},
      {"error object", R"({"method":"error","params":{"error":{"code":5}}})", {R"(error {"code":5})"}},
      {"warning", R"({"method":"config/warning","params":{"message":"careful"}})", {"status careful"}},
      {"warning without text", R"({"method":"warning","params":{"message":3}})", {}},
      {"thread started", R"({"method":"thread/started","params":{"thread":{"id":"t1"}}})", {"started t1"}},
      {"status active", R"({"method":"thread/status/changed","params":{"status":{"type":"active","message":""}}})",
       {"status Codex active"}},
      {"status message", R"({"method":"thread/status/changed","params":{"status":{"type":"active","message":"x"}}})",
       {"status Codex active: x"}},
      {"status untyped", R"({"method":"thread/status/changed","params":{"status":{"message":"x"}}})", {}},
      {"turn started", R"({"method":"turn/started","params":{}})", {"status Codex turn started"}},
      {"turn done", R"({"method":"turn/completed","params":{"turn":{"status":"completed"}}})", {"completed completed"}},
      {"turn without turn", R"({"method":"turn/completed","params":{}})", {"completed turn_completed"}},
      {"turn failed", R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"e"}}}})",
       {"error e", "completed failed"}},
      {"delta", R"({"method":"item/agentMessage/delta","params":{"delta":"he"}})", {"delta he"}},
      {"reasoning delta", R"({"method":"item/reasoning/summaryTextDelta","params":{"delta":"th"}})", {"reasoning th"}},
      {"command output", R"({"method":"item/commandExecution/outputDelta","params":{"delta":"o"}})", {"output bash o"}},
      {"file output", R"({"method":"item/fileChange/outputDelta","params":{"delta":"d"}})", {"output file_change d"}},
      {"unknown method", R"({"method":"account/updated","params":{}})", {}},
      {"not json", "{nope", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events_of(c.message), c.events);
  }
}

TEST(NotificationParser, ItemTable) {
  struct Case {
    const char* name;
    const char* item;
    bool completed;
    Lines events;
  };
  const Case cases[] = {
      {"search", R"({"type":"webSearch","query":"q"})", false, {R"(tool web_search {"query":"q"})"}},
      {"command bare", R"({"type":"commandExecution"})", false, {R"(tool bash {"command":"","cwd":null})"}},
      {"mcp start", R"({"type":"mcpToolCall","arguments":{"a":1}})", false, {R"(tool mcp_tool {"a":1})"}},
      {"dynamic start", R"({"type":"dynamicToolCall","tool":"dyn"})", false, {"tool dyn null"}},
      {"file start", R"({"type":"fileChange","changes":[]})", false, {"tool file_change []"}},
      {"other start", R"({"type":"plan"})", false, {}},
      {"message", R"({"type":"agentMessage","text":"hi","id":"m1"})", true, {"message hi id=m1"}},
      {"message id not string", R"({"type":"agentMessage","text":"hi","id":4,"messageId":"m2"})", true,
       {"message hi id=-"}},
      {"message messageId", R"({"type":"agentMessage","text":"hi","messageId":"m2"})", true, {"message hi id=m2"}},
      {"reasoning summary", R"({"type":"reasoning","summary":["a",1,"b"],"content":["c"]})", true, {"reasoning a\nb"}},
      {"reasoning empty summary", R"({"type":"reasoning","summary":[],"content":["c"]})", true, {}},
      {"file done bare", R"({"type":"fileChange"})", true, {"output file_change file change"}},
      {"file done", R"({"type":"fileChange","changes":[{"path":"a","kind":"add"},{"path":"b","kind":3},)"
                    R"({"path":"c","type":"delete"},{"kind":"x"}]})",
       true, {"output file_change add: a, change: b, delete: c"}},
      {"mcp done", R"({"type":"mcpToolCall","tool":"t","error":"boom"})", true, {R"(output t "boom")"}},
      {"dynamic done", R"({"type":"dynamicToolCall","success":true})", true, {"output dynamic_tool true"}},
      {"command done", R"({"type":"commandExecution","aggregatedOutput":"ok"})", true, {"output bash ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = std::string(R"({"method":")") + (c.completed ? "item/completed" : "item/started") +
                                R"(","params":{"threadId":"t1","item":)" + c.item + "}}";
    EXPECT_EQ(events_of(message), c.events);
  }
}

TEST(NotificationParser, ServerRequestsBecomeApprovals) {
  auto command = parse_stream_events_for_session(
      R"({"id":9,"method":"item/commandExecution/requestApproval","params":{"threadId":"t1","command":"rm -rf x"}})",
      std::nullopt);
  ASSERT_EQ(command.size(), 1u);
  const auto& request = std::get<ev::ApprovalRequested>(command[0]).request;
  EXPECT_EQ(describe(command[0]), "approval 9 t1 bash rm -rf x");
  EXPECT_EQ(request.kind, ApprovalRequestKind::kToolPermission);
  EXPECT_EQ(request.tool_input, base::json::Value::parse(R"({"threadId":"t1","command":"rm -rf x"})"));

  auto no_id = parse_stream_events_for_session(R"({"method":"item/fileChange/requestApproval","params":{}})",
                                               std::nullopt);
  const auto& fresh = std::get<ev::ApprovalRequested>(no_id.at(0)).request;
  EXPECT_EQ(fresh.id.size(), 36u) << "a new UUID";
  EXPECT_EQ(fresh.session_id, "");
  EXPECT_EQ(fresh.description, "file_change");

  auto questions = parse_stream_events_for_session(
      R"({"id":"r1","method":"item/tool/requestUserInput","params":{"questions":[{"id":"q1","question":"Pick",)"
      R"("header":"H","multiSelect":"yes","multi_select":true,"required":true,"options":[{"label":"A",)"
      R"("value":"a","description":""},{"value":"no label"},{"label":"B","description":"b"}]}]}})",
      std::string("t2"));
  const auto& asked = std::get<ev::ApprovalRequested>(questions.at(0)).request;
  EXPECT_EQ(asked.session_id, "t2");
  EXPECT_EQ(asked.kind, ApprovalRequestKind::kUserQuestion);
  EXPECT_EQ(asked.description, "Codex requested user input");
  ASSERT_EQ(asked.questions.size(), 1u);
  EXPECT_FALSE(asked.questions[0].multi_select) << "a non-boolean multiSelect wins over multi_select";
  EXPECT_TRUE(asked.questions[0].required);
  ASSERT_EQ(asked.questions[0].options.size(), 2u);
  EXPECT_FALSE(asked.questions[0].options[0].description);
  EXPECT_EQ(asked.questions[0].options[1].description, "b");

  auto elicitation = parse_stream_events_for_session(
      R"({"id":4,"method":"mcpServer/elicitation/request","params":{"itemId":"i1","serverName":"fs"}})", std::nullopt);
  const auto& elicit = std::get<ev::ApprovalRequested>(elicitation.at(0)).request;
  EXPECT_EQ(elicit.description, "MCP server requested input");
  ASSERT_EQ(elicit.questions.size(), 1u);
  EXPECT_EQ(elicit.questions[0].id, "i1");
  EXPECT_EQ(elicit.questions[0].header, "fs");
}

}  // namespace
}  // namespace kivo_tovik_agent_codex::parser
