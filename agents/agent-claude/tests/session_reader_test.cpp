// Transcript lines into messages (the line filter, ids that survive tail parses, times),
// transcript paths, and the live-session and desktop-registry readers over real files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "kivo_tovik_agent_claude/session_reader.h"

namespace kivo_tovik_agent_claude::session_reader {
namespace {

namespace fs = std::filesystem;
using Value = base::json::Value;

Value json(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << value.error();
  return value ? *value : Value();
}

void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "claude-read-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

TEST(ClaudeMessageIds, StableIdsMatchTheWorkedExamples) {
  EXPECT_EQ(stable_message_id("abc", 0, MessageRole::kUser, "abc"), "claude-jsonl-7abed325cbf18b11");
  EXPECT_EQ(stable_message_id("abc", 1, MessageRole::kAssistant, "abc"), "claude-jsonl-5a8d912d38078b92");
}

TEST(ClaudeTranscriptLines, FilterKeepsOnlyPromptsAndAnswers) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> text;  // the message's text, or dropped
  };
  const std::string envelope = "  <command-name>/x</command-name><command-message>x</command-message><command-args></command-args>";
  const Case cases[] = {
      {"user string", R"({"type":"user","message":{"content":"hi"}})", "hi"},
      {"meta", R"({"type":"user","isMeta":true,"message":{"content":"hi"}})", std::nullopt},
      {"local command", R"({"type":"user","message":{"content":")" + envelope + R"("}})", std::nullopt},
      {"local command in an array is a prompt",
       R"({"type":"user","message":{"content":[{"type":"text","text":")" + envelope + R"("}]}})", envelope},
      {"assistant pieces joined", R"({"type":"assistant","message":{"content":[{"type":"tool_use"},{"type":"text","text":"Hel"},{"type":"text","text":"lo"}]}})",
       "Hello"},
      {"no text element", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})",
       std::nullopt},
      {"empty string kept", R"({"type":"user","message":{"content":""}})", ""},
      {"other type", R"({"type":"summary","message":{"content":"x"}})", std::nullopt},
      {"not an object", R"(["user"])", std::nullopt},
      {"not JSON", R"({"type":"user",)", std::nullopt},
      {"not UTF-8", "{\"type\":\"user\",\"message\":{\"content\":\"a\xff\"}}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto messages = parse_session_messages(c.line, "s");
    if (!c.text) {
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, *c.text);
  }
}

TEST(ClaudeTranscriptLines, IdsAndTimes) {
  struct Case {
    const char* name;
    std::string fields;  // added to a user line with the text "t"
    std::optional<std::string> id;  // none: the generated id of line 0
    std::int64_t created_at;
  };
  const Case cases[] = {
      {"uuid", R"("uuid":"u1","id":"i1")", "u1", 0},
      {"id", R"("id":"i1")", "i1", 0},
      {"message id", R"("message":{"content":"t","id":"m1"})", "m1", 0},
      {"null uuid does not fall through", R"("uuid":null,"id":"x")", std::nullopt, 0},
      {"integer", R"("timestamp":1717236000)", std::nullopt, 1717236000},
      {"thirteen digits stay milliseconds", R"("timestamp":"1717236000123")", std::nullopt, 1717236000123},
      {"rfc 3339", R"("timestamp":"2025-06-01T08:15:30Z")", std::nullopt, 1748765730},
      {"rfc 3339 fraction dropped", R"("timestamp":"2025-06-01T08:15:30.999+00:00")", std::nullopt, 1748765730},
      {"float decides and gives nothing", R"("timestamp":1.5,"createdAt":"2025-06-01T08:15:30Z")", std::nullopt, 0},
      {"later key when earlier absent", R"("created_at":"+42")", std::nullopt, 42},
      {"no offset", R"("timestamp":"2025-06-01T08:15:30")", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = R"({"type":"user",)" + c.fields;
    if (c.fields.find("\"message\"") == std::string::npos) line += R"(,"message":{"content":"t"})";
    line += "}";
    const auto messages = parse_session_messages(line, "s");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, c.id.value_or(stable_message_id("s", 0, MessageRole::kUser, "t")));
    EXPECT_EQ(messages[0].created_at, c.created_at);
  }
}

TEST(ClaudeTranscriptLines, LineIndexCountsEveryLineSoTailsGetWholeFileIds) {
  const std::string a = R"({"type":"user","message":{"content":"same"}})";
  const std::string b = R"({"type":"assistant","message":{"content":"same"}})";
  const std::string text = a + "\r\n\n" + b + "\n" + a;  // CRLF, a blank line, no final LF
  const auto whole = parse_session_messages(text, "s");
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[1].id, stable_message_id("s", 2, MessageRole::kAssistant, "same"));
  EXPECT_NE(whole[0].id, whole[2].id);
  const auto tail = parse_session_messages_from_line(a, "s", 3);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0], whole[2]);
}

TEST(ClaudeTranscriptPaths, ProjectNamesAndFileNameIds) {
  EXPECT_EQ(project_directory_name("/Users/ana/dev/app"), "-Users-ana-dev-app");
  EXPECT_EQ(project_directory_name("C:\\work:x"), "C--work-x");
  EXPECT_EQ(project_directory_name("/a b/c.d_e"), "-a b-c.d_e");
  const auto path = resolve_session_jsonl("/w", "abc");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "abc.jsonl");
  EXPECT_EQ(path->parent_path().filename(), "-w");
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(resolve_session_jsonl("/w", id)) << id;
  }
}

TEST(ClaudeValues, StringOrNumber) {
  EXPECT_EQ(string_or_number(json(R"("x")")), "x");
  EXPECT_EQ(string_or_number(json("-12")), "-12");
  EXPECT_EQ(string_or_number(json("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(string_or_number(json("1.5")), std::nullopt);
  EXPECT_EQ(string_or_number(json("null")), std::nullopt);
}

TEST(ClaudeLiveSessionFiles, KeepsValidRecordsOnly) {
  TempDir tmp;
  struct Case {
    const char* file;
    const char* text;
  };
  const Case files[] = {
      {"big.json", R"({"sessionId":"big","pid":4294967296})"},
      {"neg.json", R"({"sessionId":"neg","pid":-1})"},
      {"float.json", R"({"sessionId":"float","pid":12.0})"},
      {"noid.json", R"({"pid":5})"},
      {"other.txt", R"({"sessionId":"txt","pid":5})"},
      {"broken.json", "{"},
      {"zero.json", R"({"sessionId":"zero","pid":0,"startedAt":1.5})"},
      {"full.json",
       R"({"sessionId":"full","pid":42,"cwd":"/w","kind":"interactive","entrypoint":"cli","desktopSessionId":"local_1","startedAt":1717236000123})"},
      {"typed.json", R"({"sessionId":"typed","pid":7,"cwd":5,"startedAt":"2025-06-01T00:00:00Z"})"},
  };
  for (const auto& f : files) spit(tmp.dir / f.file, f.text);
  auto found = discover_local_session_metadata_in(tmp.dir);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].session_id, "full");
  EXPECT_EQ(found[0].pid, 42u);
  EXPECT_EQ(found[0].cwd, "/w");
  EXPECT_EQ(found[0].kind, "interactive");
  EXPECT_EQ(found[0].entrypoint, "cli");
  EXPECT_EQ(found[0].desktop_session_id, "local_1");
  EXPECT_EQ(found[0].started_at, "1717236000123");
  EXPECT_EQ(found[0].raw["pid"], 42);
  EXPECT_EQ(found[1].session_id, "typed");
  EXPECT_EQ(found[1].cwd, std::nullopt);
  EXPECT_EQ(found[1].started_at, "2025-06-01T00:00:00Z");
  EXPECT_EQ(found[2].session_id, "zero");
  EXPECT_EQ(found[2].pid, 0u);
  EXPECT_EQ(found[2].started_at, std::nullopt);
  EXPECT_TRUE(discover_local_session_metadata_in(tmp.dir / "missing").empty());
}

TEST(ClaudeDesktopRegistry, RecursiveAndValidatedRecords) {
  TempDir tmp;
  spit(tmp.dir / "a/one.json", R"({"sessionId":"local_1","cliSessionId":"cli-1","cwd":"/w","createdAt":17})");
  spit(tmp.dir / "a/b/two.json", R"({"sessionId":"local_2","cliSessionId":" cli-2 "})");
  spit(tmp.dir / "bad-prefix.json", R"({"sessionId":"remote_3","cliSessionId":"cli-3"})");
  spit(tmp.dir / "blank.json", R"({"sessionId":"local_4","cliSessionId":"   "})");
  spit(tmp.dir / "a/other.JSON", R"({"sessionId":"local_5","cliSessionId":"cli-5"})");
  auto found = discover_desktop_session_metadata_in(tmp.dir);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].cli_session_id, "cli-1");
  EXPECT_EQ(found[0].cwd, "/w");
  EXPECT_EQ(found[0].created_at, "17");
  EXPECT_EQ(found[1].cli_session_id, " cli-2 ");
  EXPECT_EQ(default_desktop_session_registry_dir(fs::path("/h")),
            fs::path("/h/Library/Application Support/Claude/claude-code-sessions"));
  EXPECT_EQ(default_desktop_session_registry_dir(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kivo_tovik_agent_claude::session_reader
