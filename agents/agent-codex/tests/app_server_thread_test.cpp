#include <gtest/gtest.h>

#include "kivo_tovik_agent_codex/app_server.h"
#include "kivo_tovik_agent_codex/monitor.h"
#include "kivo_tovik_agent_codex/session_reader/app_server.h"

namespace kivo_tovik_agent_codex {
namespace {

using Value = base::json::Value;
using session_reader::CodexHistoryItem;
using session_reader::CodexSessionPhase;
using session_reader::CodexToolStatus;
using namespace session_reader::app_server;

Value json(std::string_view text) { return Value::parse(text); }

TEST(AppServerThread, ParsesItemsPhaseAndPreview) {
  auto snapshot = parse_app_server_thread_snapshot(json(
      R"({"id":"t1","status":{"type":"active","activeFlags":["waitingOnApproval"]},"name":"Fix","cwd":"/p",)"
      R"("updatedAt":1700000000,"source":"cli","turns":[{"items":[{"type":"userMessage","content":[{"type":"text",)"
      R"("text":" hi "}]},{"type":"commandExecution","command":"ls","status":"completed","aggregatedOutput":"a"}]},)"
      R"({"items":[{"type":"agentMessage","text":"note","phase":"commentary","id":7},{"type":"agentMessage"},)"
      R"({"type":"mcpToolCall","server":"fs","id":"  "},{"type":"mcpToolCall"},{"type":"reasoning"}]},{"x":1}]})"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->session_id, "t1");
  EXPECT_EQ(snapshot->phase, CodexSessionPhase::kWaitingApproval);
  EXPECT_EQ(snapshot->title, "Fix");
  EXPECT_EQ(snapshot->cwd, "/p");
  EXPECT_EQ(snapshot->updated_at, "1700000000");
  EXPECT_EQ(snapshot->client_kind, session_reader::CodexClientKind::kCli);
  ASSERT_EQ(snapshot->items.size(), 5u);
  EXPECT_EQ(snapshot->items[0].kind, CodexHistoryItem::Kind::kUserMessage);
  EXPECT_EQ(snapshot->items[0].text, "hi");
  EXPECT_EQ(snapshot->items[0].id, "codex-app-item-0-0");
  EXPECT_EQ(snapshot->items[1].name, "bash");
  EXPECT_EQ(snapshot->items[1].id, "codex-app-item-0-1");
  EXPECT_EQ(snapshot->items[1].status, CodexToolStatus::kCompleted);
  EXPECT_EQ(snapshot->items[1].output, "a");
  EXPECT_EQ(snapshot->items[2].kind, CodexHistoryItem::Kind::kCommentary);
  EXPECT_EQ(snapshot->items[2].id, "7");
  EXPECT_EQ(snapshot->items[3].name, "mcp__fs__tool");
  EXPECT_EQ(snapshot->items[3].id, "codex-app-item-1-2");
  EXPECT_EQ(snapshot->items[4].name, "mcp__unknown__tool");
  EXPECT_EQ(snapshot->preview, "mcp__unknown__tool");
  EXPECT_FALSE(snapshot->metadata->contains("turns"));

  EXPECT_FALSE(parse_app_server_thread_snapshot(json(R"({"id":"  "})")));
  EXPECT_EQ(parse_app_server_thread_snapshot(json(R"({"id":"t","preview":"p"})"))->preview, "p");
}

TEST(AppServerThread, StatusAndToolStatusTables) {
  const std::pair<const char*, CodexSessionPhase> phases[] = {
      {"null", CodexSessionPhase::kIdle},
      {R"({"type":5})", CodexSessionPhase::kIdle},
      {R"({"type":"systemError"})", CodexSessionPhase::kError},
      {R"({"type":"active","active_flags":["waiting_on_user_input"]})", CodexSessionPhase::kWaitingUserInput},
      {R"({"type":"active","activeFlags":"x","active_flags":["waitingOnApproval"]})", CodexSessionPhase::kRunning},
      {R"({"type":"idle"})", CodexSessionPhase::kIdle},
  };
  for (const auto& [text, phase] : phases) {
    SCOPED_TRACE(text);
    const Value status = json(text);
    EXPECT_EQ(phase_from_app_server_status(&status), phase);
  }
  const std::pair<const char*, CodexToolStatus> tools[] = {
      {R"("failed")", CodexToolStatus::kFailed},       {R"("success")", CodexToolStatus::kCompleted},
      {R"("Completed")", CodexToolStatus::kRunning},   {R"("interrupted")", CodexToolStatus::kCancelled},
      {"3", CodexToolStatus::kRunning},
  };
  for (const auto& [text, status] : tools) {
    SCOPED_TRACE(text);
    const Value value = json(text);
    EXPECT_EQ(tool_status_from_app_server(&value), status);
  }
}

TEST(AppServerThread, DirectReadAndListConversions) {
  const std::pair<const char*, const char*> failures[] = {
      {"{}", "protocol error: Codex thread/read returned no thread for a"},
      {R"({"thread":{"id":"a"}})", "protocol error: Codex thread/read returned no turns for a"},
      {R"({"thread":{"turns":[]}})", "protocol error: Codex thread/read returned an invalid thread for a"},
      {R"({"thread":{"id":"b","turns":[]}})", "protocol error: Codex thread/read returned thread b for requested a"},
  };
  for (const auto& [result, text] : failures) {
    SCOPED_TRACE(result);
    auto read = monitor::direct_thread_read_result(json(result), "a");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), text);
  }
  EXPECT_TRUE(monitor::direct_thread_read_result(json(R"({"thread":{"id":"a","turns":[]}})"), "a"));

  EXPECT_EQ(monitor::thread_list_snapshot_updates(json(R"({"data":{}})")).error().display(),
            "protocol error: Codex thread/list returned invalid data");
  EXPECT_EQ(monitor::thread_list_snapshot_updates(json(R"({"data":[{"id":"a"},{}]})")).error().display(),
            "protocol error: Codex thread/list returned an invalid thread");
  auto updates = monitor::thread_list_snapshot_updates(json(R"({"data":[{"id":"b"},{"id":"a"}]})"));
  ASSERT_TRUE(updates);
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_EQ((*updates)[0].snapshot.session_id, "b");
  EXPECT_FALSE((*updates)[0].publish);
}

TEST(AppServerMessages, ResponseIdFromTheTopLevel) {
  const std::string padding(300, ' ');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({ "id" : 7, "result": {}})", "7"},
      {R"(  {"id":"abc","result":1})", "abc"},
      {R"({"id":-3,"result":1})", std::nullopt},
      {R"({"id":"unterminated)", std::nullopt},
      {R"({"method":"x","id":4})", std::nullopt},
      {R"([{"id":4}])", std::nullopt},
      // Far from the start, and after the result.
      {"{\"result\":\"" + padding + "\",\"id\":9}", "9"},
      // An id inside the result is not the answer's.
      {R"({"result":{"thread":{"id":"inner","x":[{"id":1}]},"note":"a \"id\": 2"},"id":5})", "5"},
      // A server request whose method comes late is no response.
      {"{\"id\":4,\"params\":{\"text\":\"" + padding + "\"},\"method\":\"item/approval\"}", std::nullopt},
      {R"({"result":{"method":"nested"},"id":6})", "6"},
      {R"({"result":1,"id":6)", std::nullopt},
  };
  for (const auto& [text, id] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(app_server::response_id(text), id);
  }
}

TEST(AppServerMessages, ResponsesAndIds) {
  EXPECT_FALSE(app_server::parse_rpc_response(json(R"({"id":1,"method":"m","result":{}})")));
  EXPECT_FALSE(app_server::parse_rpc_response(json(R"({"id":1})")));
  auto response = app_server::parse_rpc_response(json(R"({"id":1,"result":null})"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->id, "1");
  EXPECT_TRUE(response->result.has_value()) << "a null result is present";
  EXPECT_EQ(app_server::extract_turn_id(json(R"({"turnId":3,"turn":{"id":"u"}})")), "u");
  EXPECT_EQ(app_server::message_thread_id(json(R"({"thread":{"id":"t"}})")), "t");
  EXPECT_FALSE(app_server::notification_thread("thread/status/changed", json(R"({"thread":{"id":"t"}})")));
}

}  // namespace
}  // namespace kivo_tovik_agent_codex
