// Reading answer streams without a network: lines split anywhere across chunks,
// visible text per dialect, end markers and tool-call assembly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_llm/openai/client.h"

namespace kivo_llm::openai::client {
namespace {

using connector::StreamFormat;
using types::ChatToolCall;

// Feeds `chunks` to a reader and collects the Delta texts and the final outcome.
struct Fed {
  std::vector<std::string> deltas;
  LineOutcome outcome = ContinueStream{};
};

Fed feed_all(StreamFormat format, const std::vector<std::string>& chunks) {
  auto [tx, rx] = base::rt::unbounded_channel<LlmEvent>();
  StreamReader reader(format);
  Fed fed;
  for (const std::string& chunk : chunks) {
    fed.outcome = reader.feed(chunk, tx);
    if (!std::holds_alternative<ContinueStream>(fed.outcome)) break;
  }
  while (auto event = rx.try_recv()) fed.deltas.push_back(std::get<Delta>(*event).text);
  return fed;
}

std::string openai_line(std::string_view content) {
  return R"(data: {"choices":[{"delta":{"content":")" + std::string(content) + "\"}}]}\n";
}

// Every split point of a stream gives the same deltas as the whole.
TEST(StreamReader, SameResultAtEverySplitPoint) {
  const std::string stream = ": keep-alive\r\nevent: message\r\n" + openai_line("Grüß") + "data:\r\n" +
                             "data: {not json}\n" + openai_line("\xe4\xbd\xa0\xe5\xa5\xbd") + "data:[DONE]\r\n" +
                             openai_line("after the end");
  const std::vector<std::string> expected = {"Grüß", "你好"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Fed fed = feed_all(StreamFormat::OpenAiSse, {stream.substr(0, cut), stream.substr(cut)});
    EXPECT_EQ(fed.deltas, expected);
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(fed.outcome));
  }
  // One byte at a time too.
  std::vector<std::string> bytes;
  for (const char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(feed_all(StreamFormat::OpenAiSse, bytes).deltas, expected);
}

TEST(StreamReader, LastLineWithoutLineFeedIsNotRead) {
  const Fed fed = feed_all(StreamFormat::OpenAiSse, {openai_line("a") + R"(data: {"choices":[{"delta":{"content":"b"}}]})"});
  EXPECT_EQ(fed.deltas, std::vector<std::string>{"a"});
  EXPECT_TRUE(std::holds_alternative<ContinueStream>(fed.outcome));
}

TEST(StreamReader, InvalidUtf8IsReplacedPerLine) {
  const Fed fed = feed_all(StreamFormat::OllamaNdjson, {"{\"response\":\"a\xff", "b\"}\n"});
  EXPECT_EQ(fed.deltas, std::vector<std::string>{"a\xef\xbf\xbd" "b"});
}

// The OpenAI lines' scanner checks UTF-8 itself: a line it finds malformed is read
// again repaired, also one that only the full parser reads (here for its tool calls).
TEST(StreamReader, InvalidUtf8InOpenAiLinesIsReplacedToo) {
  const Fed fed = feed_all(StreamFormat::OpenAiSse,
                           {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff", "b\"}}]}\n",
                            "data: {\"choices\":[{\"delta\":{\"content\":\"c\"},\"finish_reason\":\"tool_calls\","
                            "\"x\":\"\xe4\xbd\"}]}\n"});
  EXPECT_EQ(fed.deltas, (std::vector<std::string>{"a\xef\xbf\xbd" "b", "c"}));
  const auto* calls = std::get_if<std::vector<ChatToolCall>>(&fed.outcome);
  ASSERT_NE(calls, nullptr);
  EXPECT_TRUE(calls->empty());
}

TEST(StreamReader, OllamaEndsAtFirstDoneLine) {
  const Fed fed = feed_all(StreamFormat::OllamaNdjson,
                           {R"({"message":{"content":"Hel"},"done":false})" "\n"
                            R"({"message":{"content":"lo"},"done":false})" "\n"
                            R"({"message":{"content":""},"done":true})" "\n"
                            R"({"message":{"content":"ignored"},"done":false})" "\n"});
  EXPECT_EQ(fed.deltas, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(fed.outcome));
}

TEST(StreamReader, GeminiEndsWithItsBody) {
  const Fed fed = feed_all(StreamFormat::GoogleSse,
                           {R"(data: {"candidates":[{"content":{"parts":[{"text":"think","thought":true},)"
                            R"({"functionCall":{"name":"f"}},{"text":"A"},{"text":"B"}]}}]})" "\n\n",
                            R"(data: {"candidates":[{"content":{"parts":[{"text":"C"}]}}]})" "\n"});
  EXPECT_EQ(fed.deltas, (std::vector<std::string>{"AB", "C"}));
  EXPECT_TRUE(std::holds_alternative<ContinueStream>(fed.outcome));
}

// The failure a stream ends with, or "" when it did not fail.
std::string failure_of(const LineOutcome& outcome) {
  const auto* failure = std::get_if<StreamFailure>(&outcome);
  return failure ? failure->message : std::string();
}

TEST(StreamReader, BodiesThatAreNoStreamAndErrorObjectsFail) {
  struct Case {
    const char* name;
    StreamFormat format;
    std::string body;
    std::string failure_at_feed;  // "" : the feed continues
    std::string failure_at_end;   // "" : the end is no failure
  };
  const std::vector<Case> cases = {
      {"page after blank lines", StreamFormat::OpenAiSse, "\r\n  <!doctype html><p>Log in</p>", "",
       "LLM API answered 200 OK with a body that is not an answer stream: <!doctype html><p>Log in</p>"},
      {"plain completion", StreamFormat::GoogleSse, R"({"candidates":[]})", "",
       R"(LLM API answered 200 OK with a body that is not an answer stream: {"candidates":[]})"},
      {"error object as the body", StreamFormat::OpenAiSse, R"({"error":{"message":"bad key"}})", "",
       "LLM API error 200 OK: bad key"},
      {"page to the JSON-lines dialect", StreamFormat::OllamaNdjson, "<html>proxy</html>", "",
       "LLM API answered 200 OK with a body that is not an answer stream: <html>proxy</html>"},
      {"error line of the JSON-lines dialect", StreamFormat::OllamaNdjson,
       R"({"message":{"content":"a"}})" "\n" R"({"error":"model 'x' not found"})" "\n",
       "LLM API error in the stream: model 'x' not found", ""},
      {"error event of Gemini", StreamFormat::GoogleSse,
       R"(data: {"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})" "\n",
       "LLM API error in the stream: overloaded", ""},
      {"a null error is none", StreamFormat::OpenAiSse,
       R"(data: {"error":null,"choices":[{"delta":{"content":"ok"}}]})" "\n", "", ""},
      {"a comment first is a stream", StreamFormat::OpenAiSse, ": ping\n", "", ""},
      {"an empty body", StreamFormat::OpenAiSse, "", "",
       "LLM API answered 200 OK with a body that is not an answer stream: the body is empty"},
      {"blank lines only", StreamFormat::GoogleSse, "\r\n\n", "",
       "LLM API answered 200 OK with a body that is not an answer stream: the body is empty"},
      {"plain text", StreamFormat::OpenAiSse, "Service temporarily unavailable\nTry later\n", "",
       "LLM API answered 200 OK with a body that is not an answer stream: Service temporarily unavailable\nTry later"},
      {"plain text without a line feed", StreamFormat::GoogleSse, "OK", "",
       "LLM API answered 200 OK with a body that is not an answer stream: OK"},
      {"plain text to the JSON-lines dialect", StreamFormat::OllamaNdjson, "upstream gone\n", "",
       "LLM API answered 200 OK with a body that is not an answer stream: upstream gone"},
      {"a field after text is a stream", StreamFormat::OpenAiSse, "hello\nevent: ping\n", "", ""},
      {"a data line without a line feed is a stream", StreamFormat::GoogleSse, "data: {}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = base::rt::unbounded_channel<LlmEvent>();
    // Split in two anywhere: the first bytes may come alone.
    for (std::size_t cut : {std::size_t{0}, std::min(std::size_t{1}, c.body.size()), c.body.size() / 2}) {
      StreamReader split(c.format);
      LineOutcome first = split.feed(c.body.substr(0, cut), tx);
      LineOutcome outcome = std::holds_alternative<ContinueStream>(first) ? split.feed(c.body.substr(cut), tx) : first;
      EXPECT_EQ(failure_of(outcome), c.failure_at_feed) << cut;
      if (c.failure_at_feed.empty()) {
        EXPECT_EQ(failure_of(split.finish()), c.failure_at_end) << cut;
      }
    }
  }
  // A long error body is quoted in part.
  StreamReader reader(StreamFormat::OpenAiSse, 203);
  auto [tx, rx] = base::rt::unbounded_channel<LlmEvent>();
  ASSERT_TRUE(std::holds_alternative<ContinueStream>(reader.feed("<html>" + std::string(5000, 'x'), tx)));
  const std::string text = failure_of(reader.finish());
  EXPECT_TRUE(text.starts_with("LLM API answered 203 Non-Authoritative Information with a body that is not an answer "
                               "stream: <html>xxx"))
      << text;
  EXPECT_LT(text.size(), 1200u);
}

TEST(StreamReader, ALineLongerThanTheBoundFails) {
  auto [tx, rx] = base::rt::unbounded_channel<LlmEvent>();
  StreamReader reader(StreamFormat::OpenAiSse);
  const std::string half(kMaxStreamLineBytes / 2, 'x');
  EXPECT_TRUE(std::holds_alternative<ContinueStream>(reader.feed("data: " + half, tx)));
  EXPECT_TRUE(std::holds_alternative<ContinueStream>(reader.feed(half.substr(0, half.size() - 16), tx)));
  EXPECT_EQ(failure_of(reader.feed(half, tx)),
            "read response body: a stream line is longer than " + std::to_string(kMaxStreamLineBytes) + " bytes");
  // One chunk holding a whole over-long tail.
  StreamReader other(StreamFormat::OpenAiSse);
  EXPECT_FALSE(failure_of(other.feed(": ok\n" + std::string(kMaxStreamLineBytes + 1, 'y'), tx)).empty());
}

TEST(VisibleText, PerDialect) {
  struct Case {
    const char* name;
    StreamFormat format;
    std::string payload;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"openai delta", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", "ab"},
      {"openai message", StreamFormat::OpenAiSse, R"({"choices":[{"message":{"content":"m"}}]})", "m"},
      {"openai reasoning only", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"reasoning_content":"r"}}]})",
       std::nullopt},
      {"openai empty content", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":""}}]})", std::nullopt},
      {"ollama message", StreamFormat::OllamaNdjson, R"({"message":{"content":"x"},"response":"y"})", "x"},
      {"ollama response", StreamFormat::OllamaNdjson, R"({"response":"y"})", "y"},
      {"ollama content not a string", StreamFormat::OllamaNdjson, R"({"message":{"content":1},"response":"y"})",
       std::nullopt},
      {"not json", StreamFormat::GoogleSse, "nope", std::nullopt},
      // OpenAI chunks are read by a field scanner: the same results as the full parser.
      {"openai escapes", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":"a\"b\\c\/d\n\t\b\f\r"}}]})",
       "a\"b\\c/d\n\t\b\f\r"},
      {"openai unicode escapes", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":"\u00e9\u4F60\u0000!"}}]})",
       std::string("\xc3\xa9\xe4\xbd\xa0\0!", 7)},
      {"openai surrogate pair", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})",
       "\xf0\x9f\x98\x80"},
      {"openai lone trailing surrogate", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":"\ude00"}}]})",
       std::nullopt},
      {"openai leading surrogate alone", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":"\ud83dx"}}]})",
       std::nullopt},
      {"openai escaped keys", StreamFormat::OpenAiSse, R"({"cho\u0069ces":[{"d\u0065lta":{"con\tent":"no","cont\u0065nt":"k"}}]})",
       "k"},
      {"openai fields in any order", StreamFormat::OpenAiSse,
       R"({"id":"c","choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant","content":"x"}}],"model":"m"})",
       "x"},
      {"openai delta before message wins", StreamFormat::OpenAiSse,
       R"({"choices":[{"message":{"content":"m"},"delta":{"content":"d"}}]})", "d"},
      {"openai delta not an object", StreamFormat::OpenAiSse,
       R"({"choices":[{"delta":null,"message":{"content":"m"}},{"delta":{"content":5}},"x",{"delta":{"content":"y"}}]})",
       "y"},
      {"openai nested same key names", StreamFormat::OpenAiSse,
       R"({"x":{"choices":[{"delta":{"content":"no"}}]},"choices":[{"extra":{"delta":{"content":"no"}},)"
       R"("delta":{"meta":{"content":"no"},"content":"yes","list":[{"content":"no"}]}}]})",
       "yes"},
      {"openai repeated keys keep the last", StreamFormat::OpenAiSse,
       R"({"choices":[{"delta":{"content":"a","content":"b"},"delta":{"content":"c"}}],"choices":[{"delta":{"content":"d"}}]})",
       "d"},
      {"openai choices repeated as a non-array", StreamFormat::OpenAiSse,
       R"({"choices":[{"delta":{"content":"a"}}],"choices":{"0":{"delta":{"content":"b"}}}})", std::nullopt},
      {"openai numbers and literals", StreamFormat::OpenAiSse,
       R"({"a":[-0,0.5,-12.25e-3,1E+2,18446744073709551616,true,false,null],"choices":[{"delta":{"content":"n"}}]})", "n"},
      {"openai number out of range", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":"n"}}],"t":1e400})",
       std::nullopt},
      {"openai bad number", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":"n"}}],"t":01})", std::nullopt},
      {"openai unclosed", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":"a"}}])", std::nullopt},
      {"openai trailing text", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":"a"}}]} x)", std::nullopt},
      {"openai trailing comma", StreamFormat::OpenAiSse, R"({"choices":[{"delta":{"content":"a"}},]})", std::nullopt},
      {"openai control character", StreamFormat::OpenAiSse, "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}",
       std::nullopt},
      {"openai invalid utf-8", StreamFormat::OpenAiSse, "{\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}",
       std::nullopt},
      {"openai not an object", StreamFormat::OpenAiSse, R"([{"choices":[{"delta":{"content":"a"}}]}])", std::nullopt},
      {"openai deep but within the limit", StreamFormat::OpenAiSse,
       R"({"choices":[{"delta":{"content":"deep"}}],"n":)" + std::string(100, '[') + std::string(100, ']') + "}",
       "deep"},
      {"openai beyond the recursion limit", StreamFormat::OpenAiSse,
       R"({"choices":[{"delta":{"content":"deep"}}],"n":)" + std::string(200, '[') + std::string(200, ']') + "}",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_visible_text(c.format, c.payload), c.text);
  }
}

std::vector<ChatToolCall> calls_of(const std::vector<std::string>& payloads) {
  auto [tx, rx] = base::rt::unbounded_channel<LlmEvent>();
  ActiveToolCalls active;
  for (const std::string& payload : payloads) {
    LineOutcome outcome = process_stream_line(StreamFormat::OpenAiSse, "data: " + payload, tx, active);
    if (auto* calls = std::get_if<std::vector<ChatToolCall>>(&outcome)) {
      EXPECT_TRUE(active.empty());
      return *calls;
    }
  }
  ADD_FAILURE() << "no finished tool calls";
  return {};
}

TEST(ToolCallAssembly, FragmentsJoinByIndex) {
  const auto calls = calls_of({
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"look","arguments":"{\"w"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"second","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"up","arguments":"\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
  });
  EXPECT_EQ(calls, (std::vector<ChatToolCall>{ChatToolCall::make_function("call_a", "lookup", R"({"w":1})"),
                                              ChatToolCall::make_function("tool_call_1", "second", "{}")}));
}

TEST(ToolCallAssembly, FragmentsWithoutIndexEachStartACall) {
  const auto calls = calls_of({
      R"({"choices":[{"delta":{"tool_calls":[{"id":"x","function":{"name":"a"}},{"index":-1,"function":{"name":"b"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"c"}}]},"finish_reason":"tool_calls"}]})",
  });
  EXPECT_EQ(calls, (std::vector<ChatToolCall>{ChatToolCall::make_function("x", "a", ""),
                                              ChatToolCall::make_function("tool_call_1", "b", ""),
                                              ChatToolCall::make_function("tool_call_2", "c", "")}));
}

TEST(ToolCallAssembly, FinishWithoutFragmentsGivesAnEmptyList) {
  EXPECT_TRUE(calls_of({R"({"choices":[{"delta":{"content":"x"},"finish_reason":"tool_calls"}]})"}).empty());
}

TEST(StatusText, ReasonPhrase) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace kivo_llm::openai::client
