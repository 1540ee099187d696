#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_tovik_agent_codex/session_reader/rollout.h"
#include "kivo_tovik_agent_codex/session_reader/snapshot.h"

// A namespace of the file's own: its helpers keep their short names beside those of the
// other test files that share its unit.
namespace codex_session_reader_test {
namespace {

namespace reader = kivo_tovik_agent_codex::session_reader;
using reader::CodexClientKind;
using reader::CodexHistoryItem;
using reader::CodexSessionPhase;
using reader::CodexToolStatus;
using reader::rollout::parse_rollout_snapshot_from_line;
using Kind = CodexHistoryItem::Kind;
using Value = base::json::Value;

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::string user(const std::string& text) {
  return R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":)" +
         Value(text).dump() + "}]}}";
}
std::string answer(const std::string& text) {
  return R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":)" +
         Value(text).dump() + "}]}}";
}
std::string call(const std::string& id, const std::string& name = "shell") {
  return R"({"type":"response_item","payload":{"type":"function_call","call_id":")" + id + R"(","name":")" + name +
         R"(","arguments":"{\"cmd\":\"ls\"}"}})";
}
std::string output(const std::string& id, const std::string& text) {
  return R"({"type":"response_item","payload":{"type":"function_call_output","call_id":")" + id +
         R"(","output":)" + Value(text).dump() + "}}";
}
std::string event(const std::string& type) { return R"({"type":"event_msg","payload":{"type":")" + type + R"("}})"; }

reader::CodexSessionSnapshot parse(const std::string& text, std::uint64_t offset = 0) {
  auto snapshot = parse_rollout_snapshot_from_line(text, "stem", std::filesystem::path("/r.jsonl"), offset);
  EXPECT_TRUE(snapshot.has_value()) << text;
  return snapshot.value_or(reader::CodexSessionSnapshot{});
}

std::vector<CodexToolStatus> tool_statuses(const reader::CodexSessionSnapshot& s) {
  std::vector<CodexToolStatus> out;
  for (const auto& item : s.items) {
    if (item.kind == Kind::kTool) out.push_back(item.status);
  }
  return out;
}

TEST(RolloutReader, SessionMetaAloneNeedsACwdOrTitle) {
  const std::string meta = R"({"type":"session_meta","payload":{"id":"abc"}})";
  EXPECT_FALSE(parse_rollout_snapshot_from_line(meta, "stem", std::nullopt, 0).has_value());
  const auto s = parse(R"({"type":"session_meta","timestamp":"2025-03-01T10:15:30Z","payload":{"id":" abc ","cwd":"/w","originator":"codex_cli_rs","source":"vscode"}})");
  EXPECT_EQ(s.session_id, "abc");
  EXPECT_EQ(s.cwd, "/w");
  EXPECT_TRUE(s.items.empty());
  EXPECT_EQ(s.updated_at, "2025-03-01T10:15:30Z");
  EXPECT_EQ(s.client_kind, CodexClientKind::kDesktop);
  ASSERT_TRUE(s.metadata.has_value());
  EXPECT_EQ((*s.metadata)["id"], " abc ");
  EXPECT_EQ(s.rollout_path, std::filesystem::path("/r.jsonl"));
}

TEST(RolloutReader, ResponseMessagesWinOverEventMessages) {
  const std::string both = join({R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})", user("hi"),
                                 R"({"type":"event_msg","payload":{"type":"agent_message","message":"yo"}})",
                                 answer("yo")});
  auto s = parse(both);
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].id, "codex-message-1");
  EXPECT_EQ(s.items[1].kind, Kind::kAssistantMessage);

  // Line numbers count blank and broken lines, and start at the offset.
  const std::string events = join({"", "not json", R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})",
                                   R"({"type":"event_msg","payload":{"type":"agent_message","message":"c","phase":"commentary"}})"});
  s = parse(events);
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].id, "codex-user-2");
  EXPECT_EQ(s.items[1].id, "codex-agent-3");
  EXPECT_EQ(s.items[1].kind, Kind::kCommentary);
  EXPECT_EQ(parse(events, 100).items[0].id, "codex-user-102");
}

struct PhaseCase {
  const char* name;
  std::vector<std::string> lines;
  CodexSessionPhase phase;
  std::vector<CodexToolStatus> tools;
};

TEST(RolloutReader, PhaseAndToolStates) {
  const std::vector<PhaseCase> cases = {
      {"user input asked, no output", {user("go"), call("c1", "request_user_input")}, CodexSessionPhase::kRunning,
       {CodexToolStatus::kRunning}},
      {"user input asked, answered",
       {user("go"), call("c1", "mcp__request_user_input"), output("c1", "ok")},
       CodexSessionPhase::kWaitingUserInput,
       {CodexToolStatus::kCompleted}},
      {"non-zero exit", {user("go"), call("c1"), output("c1", "Process exited with code 1\nx")}, CodexSessionPhase::kRunning,
       {CodexToolStatus::kFailed}},
      {"zero exit", {user("go"), call("c1"), output("c1", "Process exited with code 0")}, CodexSessionPhase::kRunning,
       {CodexToolStatus::kCompleted}},
      {"overflowing exit code reads 0",
       {user("go"), call("c1"), output("c1", "Process exited with code 99999999999999999999")},
       CodexSessionPhase::kRunning,
       {CodexToolStatus::kCompleted}},
      {"same call id twice: the newer is updated", {call("c1"), call("c1"), output("c1", "done")},
       CodexSessionPhase::kRunning, {CodexToolStatus::kRunning, CodexToolStatus::kCompleted}},
      {"aborted while two run", {user("go"), call("a"), call("b"), event("turn_aborted")}, CodexSessionPhase::kIdle,
       {CodexToolStatus::kCancelled, CodexToolStatus::kCancelled}},
      {"task started after an abort", {user("go"), event("turn_aborted"), event("task_started")},
       CodexSessionPhase::kRunning, {}},
      {"prompt, answer, prompt: idle", {user("a"), answer("b"), user("c")}, CodexSessionPhase::kIdle, {}},
      {"prompt, prompt without answer: running", {user("a"), user("c")}, CodexSessionPhase::kRunning, {}},
      {"task complete waits for running tools", {user("a"), call("c1"), event("task_complete")},
       CodexSessionPhase::kRunning, {CodexToolStatus::kRunning}},
      {"compacted", {user("a"), event("context_compacted")}, CodexSessionPhase::kContextCompacted, {}},
      {"custom tool failing by exit code",
       {R"({"type":"response_item","payload":{"type":"custom_tool_call","call_id":"p","name":"apply_patch","input":"x"}})",
        R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"p","output":"{\"output\":\"bad\",\"metadata\":{\"exit_code\":2}}"}})"},
       CodexSessionPhase::kRunning,
       {CodexToolStatus::kFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = parse(join(c.lines));
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(tool_statuses(s), c.tools);
  }
}

TEST(RolloutReader, CustomToolOutputTextComesFromTheParsedOutput) {
  const auto s = parse(join(
      {R"({"type":"response_item","payload":{"type":"custom_tool_call","call_id":"p","name":"apply_patch","input":"{\"a\":1}"}})",
       R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"p","output":"{\"output\":\" fine \"}"}})"}));
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].output, "fine");
  EXPECT_EQ(s.items[0].input, (Value{{"a", 1}}));
  EXPECT_EQ(s.items[0].status, CodexToolStatus::kCompleted);
  EXPECT_EQ(s.preview, "apply_patch");
}

TEST(RolloutReader, DerivedTitles) {
  const std::string eighty(80, 'x');
  const std::string eighty_one(81, 'y');
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> title;
  } cases[] = {
      {"injected block skipped, words joined",
       {user("<environment_context>\n<cwd>/w</cwd>"), user("  add   the \n tests ")}, "add the tests"},
      {"eighty characters whole", {user(eighty)}, eighty},
      {"eighty-one cut with an ellipsis", {user(eighty_one)}, std::string(79, 'y') + "\u2026"},
      {"meta title wins", {R"({"type":"session_meta","payload":{"id":"i","title":"Named"}})", user("prompt")}, "Named"},
      {"only injected blocks", {user("# AGENTS.md instructions for /w")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(join(c.lines)).title, c.title);
  }
}

TEST(SnapshotHelpers, ClientKindAndTextHelpers) {
  using reader::snapshot::client_kind_from_origin;
  EXPECT_EQ(client_kind_from_origin("cli", "vscode"), CodexClientKind::kDesktop);
  EXPECT_EQ(client_kind_from_origin("The CODEX Desktop app", "exec"), CodexClientKind::kDesktop);
  EXPECT_EQ(client_kind_from_origin("codex-tui", std::nullopt), CodexClientKind::kCli);
  EXPECT_EQ(client_kind_from_origin("  ", " "), CodexClientKind::kUnknown);
  EXPECT_EQ(client_kind_from_origin(std::nullopt, std::nullopt), CodexClientKind::kUnknown);

  using namespace reader::snapshot;
  const Value object{{"n", 12}, {"b", true}, {"s", "  x "}, {"blank", " "}, {"o", Value::object()}};
  EXPECT_EQ(string_field(object, "n"), "12");
  EXPECT_EQ(string_field(object, "b"), "true");
  EXPECT_EQ(string_field(object, "s"), "x");
  EXPECT_EQ(string_field(object, "blank"), std::nullopt);
  EXPECT_EQ(string_field(object, "o"), std::nullopt);
  const Value null;
  EXPECT_EQ(normalized_text(&null), "null");
  const Value parts = Value::array({"a", Value{{"text", "b"}}, 3});
  EXPECT_EQ(normalized_text(&parts), "ab");
  const Value not_json = "{broken";
  EXPECT_EQ(parse_json_value(&not_json), not_json);
  EXPECT_EQ(value_to_string(Value(" s ")), " s ");
  EXPECT_EQ(value_to_string(Value{{"k", 1}}), R"({"k":1})");
}

}  // namespace
}  // namespace codex_session_reader_test
