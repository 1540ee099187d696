// The streaming chat client: one task per client that sends request plans over the
// HTTP client, reads the answer stream (OpenAI and Gemini server-sent events, Ollama
// JSON lines), reports text deltas and tool calls, and runs the tool exchange.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_llm/connector.h"
#include "kivo_llm/openai/config.h"
#include "kivo_llm/types.h"

namespace kivo_llm::openai::client {

// Commands, sent by the owner of a client.
struct Generate {
  std::vector<types::ChatMessage> messages;
};
struct GenerateWithTools {
  std::vector<types::ChatMessage> messages;
  std::vector<types::ChatTool> tools;
};
struct ToolResult {
  std::string call_id;
  std::string content;
};
struct Cancel {};
struct Shutdown {};  // cancels a generation; ends the task when idle
using LlmCommand = std::variant<Generate, GenerateWithTools, ToolResult, Cancel, Shutdown>;

// Events, sent by the task. Per generation: any number of Delta, then Done, or
// Cancelled, or Error followed by Done, or one ToolCall per call asked for (the owner
// then answers each with a ToolResult, in the order reported).
struct Delta {
  std::string text;
  friend bool operator==(const Delta&, const Delta&) = default;
};
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct Done {
  friend bool operator==(Done, Done) = default;
};
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};
struct Error {
  std::string message;  // never holds the API key
  friend bool operator==(const Error&, const Error&) = default;
};
using LlmEvent = std::variant<Delta, ToolCall, Done, Cancelled, Error>;

using CommandReceiver = base::rt::Receiver<LlmCommand>;
using CommandSender = base::rt::UnboundedSender<LlmCommand>;
using EventSender = base::rt::UnboundedSender<LlmEvent>;
using EventReceiver = base::rt::Receiver<LlmEvent>;

// A tool call being assembled from stream fragments.
struct PartialToolCall {
  std::string name;
  std::string arguments;
  std::optional<std::string> id;
};
// The calls of one response, by their stream index.
using ActiveToolCalls = std::map<std::uint64_t, PartialToolCall>;

// What one stream line asks of the reader.
struct ContinueStream {};
struct EndOfStream {};
// The body is no answer stream (an HTML page, a plain JSON completion), a line of it is
// too long, or the service sent an error object in the stream: the generation fails.
struct StreamFailure {
  std::string message;
};
using LineOutcome = std::variant<ContinueStream, EndOfStream, std::vector<types::ChatToolCall>, StreamFailure>;

// The longest line a stream may send; a longer one fails the generation.
inline constexpr std::size_t kMaxStreamLineBytes = 4 * 1024 * 1024;
// Error texts taken from a body or an error object are cut to this many bytes.
inline constexpr std::size_t kMaxQuotedErrorBytes = 1024;

// The HTTP client of a task: no proxy when `proxy` is missing or blank; the
// environment's proxies for "env"/"system"; otherwise that proxy URL for every
// request ("proxy URL <text>: <cause>" when unusable, password masked).
[[nodiscard]] base::Result<std::shared_ptr<base::http::Client>> build_http_client(const config::LlmConfig& config);

// The visible text of one payload, or nothing (not JSON, or no text).
[[nodiscard]] std::optional<std::string> extract_visible_text(connector::StreamFormat format, std::string_view payload);

// Handles one complete line (already trimmed): sends its text as Delta (dropped when
// the receiver is gone) and gives continue, end of stream, the finished tool calls, or
// a failure for an error object ("LLM API error in the stream: <message>"). A line that
// is not a "data:" line or not JSON is skipped.
[[nodiscard]] LineOutcome process_stream_line(connector::StreamFormat format, std::string_view line,
                                              const EventSender& events, ActiveToolCalls& calls);

// Splits a response body into lines across chunk boundaries (a line, a CRLF or a
// character may be split anywhere) and hands each to process_stream_line. Holds at
// most the unfinished tail of the stream plus one chunk, the tail at most
// kMaxStreamLineBytes. An event-stream body whose first visible byte is "{", "[" or "<"
// is no event stream: it is kept (up to kMaxErrorBodyBytes) for the failure's text,
// given by finish() or once the bound is reached. Not thread-safe.
class StreamReader {
 public:
  // `status`: the answer's status, for failure texts.
  explicit StreamReader(connector::StreamFormat format, int status = 200) : format_(format), status_(status) {}

  // Feeds one chunk. Once a line ends the stream or finishes tool calls, that
  // outcome is returned and the rest of the buffer is dropped.
  [[nodiscard]] LineOutcome feed(std::string_view chunk, const EventSender& events);
  // At the end of a 2xx body: the failure of a body that was no stream (a document, a
  // page, an empty body, or text of which no line was one of the stream's own), else
  // continue.
  [[nodiscard]] LineOutcome finish() const;

 private:
  enum class Body { unknown, stream, other };
  void note_lines(std::string_view chunk);
  connector::StreamFormat format_;
  int status_;
  Body body_ = Body::unknown;
  std::string buffer_;
  ActiveToolCalls calls_;
  bool stream_line_seen_ = false;  // a line of the stream's own form has come
  std::string head_;               // the body's first bytes, for the failure text
};

// The failure of a 2xx answer that is no answer stream: the service's error message when
// the body is a JSON error object ("LLM API error <status>: <message>"), else
// "LLM API answered <status> with a body that is not an answer stream[ (<content type>)]:
// <start of the body>".
[[nodiscard]] std::string not_a_stream_error(int status, std::string_view content_type, std::string_view body);

// "401 Unauthorized": the code, a blank and its standard reason phrase, or
// "<unknown status code>" for an unregistered one.
[[nodiscard]] std::string status_text(int status);

// The largest error-response body kept for an error text; the rest is not read.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// Streamed transfers run on threads of their own, never on the runtime's blocking pool
// (a stream holds its thread for as long as the model talks): at most this many at once
// in the process. A request past the bound fails at once with kStreamsBusyMessage.
inline constexpr std::size_t kMaxConcurrentStreams = 8;
inline constexpr std::string_view kStreamsBusyMessage =
    "language model is busy: 8 streamed requests are already running, try again when one ends";

// One chat client task on the runtime. It owns its HTTP client and configuration
// and meets its owner only through the two channels; commands take effect at its
// next wait (while idle, between chunks, or while waiting for tool results).
class OpenAiStreamingClient {
 public:
  // Starts the task. It ends when a Shutdown arrives while idle, when the command
  // channel closes, or when the HTTP client cannot be built (after one Error). The
  // blocking HTTP transfers run on the stream threads above.
  [[nodiscard]] static base::rt::JoinHandle<void> spawn(base::rt::Runtime& runtime, config::LlmConfig config,
                                                        CommandReceiver commands, EventSender events);
};

}  // namespace kivo_llm::openai::client
