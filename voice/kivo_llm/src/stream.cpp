// Reading the answer streams: line splitting across chunks, visible text of each
// dialect, tool-call assembly from OpenAI fragments, and HTTP status texts.
#include <algorithm>
#include <utility>

#include "base/text.h"
#include "chunk_scan.h"
#include "kivo_llm/openai/client.h"

namespace kivo_llm::openai::client {
namespace {

using connector::StreamFormat;
using Value = base::json::Value;

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A choice's "delta" object, or its "message" object when there is no delta.
const Value* choice_body(const Value& choice) {
  if (const Value* delta = member(choice, "delta")) return delta;
  return member(choice, "message");
}

std::optional<std::string> visible_text(StreamFormat format, const Value& payload) {
  std::string text;
  switch (format) {
    case StreamFormat::OpenAiSse:
      if (const Value* choices = member(payload, "choices"); choices != nullptr && choices->is_array()) {
        for (const Value& choice : *choices) {
          const Value* body = choice_body(choice);
          if (body == nullptr) continue;
          if (const std::string* content = string_member(*body, "content")) text.append(*content);
        }
      }
      break;
    case StreamFormat::OllamaNdjson: {
      const Value* message = member(payload, "message");
      const Value* content = message != nullptr ? member(*message, "content") : nullptr;
      if (content == nullptr) content = member(payload, "response");
      if (content != nullptr && content->is_string()) text = content->get<std::string>();
      break;
    }
    case StreamFormat::GoogleSse:
      if (const Value* candidates = member(payload, "candidates"); candidates != nullptr && candidates->is_array()) {
        for (const Value& candidate : *candidates) {
          const Value* content = member(candidate, "content");
          const Value* parts = content != nullptr ? member(*content, "parts") : nullptr;
          if (parts == nullptr || !parts->is_array()) continue;
          for (const Value& part : *parts) {
            const Value* thought = member(part, "thought");
            if (thought != nullptr && thought->is_boolean() && thought->get<bool>()) continue;
            if (member(part, "functionCall") != nullptr) continue;
            if (const std::string* piece = string_member(part, "text")) text.append(*piece);
          }
        }
      }
      break;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> non_negative_integer(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Applies one OpenAI chunk to the calls being assembled; gives the finished list
// when a choice ends with "tool_calls".
std::optional<std::vector<types::ChatToolCall>> apply_openai(const Value& payload, ActiveToolCalls& calls) {
  const Value* choices = member(payload, "choices");
  if (choices == nullptr || !choices->is_array()) return std::nullopt;
  bool finished = false;
  for (const Value& choice : *choices) {
    if (const std::string* reason = string_member(choice, "finish_reason"); reason != nullptr && *reason == "tool_calls") {
      finished = true;
    }
    const Value* body = choice_body(choice);
    if (body == nullptr) continue;
    const Value* fragments = member(*body, "tool_calls");
    if (fragments == nullptr || !fragments->is_array() || fragments->empty()) continue;
    for (const Value& fragment : *fragments) {
      const std::uint64_t index = non_negative_integer(member(fragment, "index")).value_or(calls.size());
      PartialToolCall& call = calls[index];
      if (const std::string* id = string_member(fragment, "id")) call.id = *id;
      if (const Value* function = member(fragment, "function")) {
        if (const std::string* name = string_member(*function, "name")) call.name.append(*name);
        if (const std::string* arguments = string_member(*function, "arguments")) call.arguments.append(*arguments);
      }
    }
  }
  if (!finished) return std::nullopt;
  std::vector<types::ChatToolCall> out;
  out.reserve(calls.size());
  for (auto& [index, call] : calls) {
    std::string id = call.id ? std::move(*call.id) : "tool_call_" + std::to_string(index);
    out.push_back(types::ChatToolCall::make_function(std::move(id), std::move(call.name), std::move(call.arguments)));
  }
  calls.clear();
  return out;
}

// A text from a body, cut to the quoting bound (whole characters) and made valid UTF-8.
std::string bounded_quote(std::string_view text) {
  const std::string_view cut = base::text::truncate_bytes(base::text::trim(text), kMaxQuotedErrorBytes);
  std::string out = base::text::from_utf8_lossy(cut);
  if (cut.size() < base::text::trim(text).size()) out.append("\u2026");
  return out;
}

// The message of an error object: `{"error": {"message": ...}}`, `{"error": "..."}`, or
// the error value's JSON; none when the payload holds no "error" (null and false do not
// count).
std::optional<std::string> error_message(const Value& payload) {
  const Value* error = member(payload, "error");
  if (error == nullptr || error->is_null() || (error->is_boolean() && !error->get<bool>())) return std::nullopt;
  if (error->is_string()) return bounded_quote(error->get<std::string>());
  if (const std::string* message = string_member(*error, "message")) return bounded_quote(*message);
  return bounded_quote(base::json::write(*error));
}

}  // namespace

std::string not_a_stream_error(int status, std::string_view content_type, std::string_view body) {
  if (auto parsed = base::json::parse(base::text::trim(body)); parsed) {
    if (auto message = error_message(*parsed)) return "LLM API error " + status_text(status) + ": " + *message;
  }
  std::string out = "LLM API answered " + status_text(status) + " with a body that is not an answer stream";
  if (!content_type.empty()) out += " (" + bounded_quote(content_type) + ")";
  const std::string start = bounded_quote(body);
  out += start.empty() ? std::string(": the body is empty") : ": " + start;
  return out;
}

std::optional<std::string> extract_visible_text(StreamFormat format, std::string_view payload) {
  if (format == StreamFormat::OpenAiSse) {
    std::string text;
    switch (detail::scan_openai_chunk(payload, false, text)) {
      case detail::ChunkScan::kText:
        if (text.empty()) return std::nullopt;
        return text;
      case detail::ChunkScan::kNotJson:
      case detail::ChunkScan::kBadUtf8:
        return std::nullopt;
      case detail::ChunkScan::kNeedsTree:
        break;
    }
  }
  auto parsed = base::json::parse(payload);
  if (!parsed) return std::nullopt;
  return visible_text(format, *parsed);
}

namespace {

// process_stream_line, told whether the line is known to be valid UTF-8. When it is
// not and `malformed` is given, a line found malformed is left alone (nothing sent,
// nothing assembled) and reported there, for the caller to repair and hand in again.
LineOutcome handle_line(StreamFormat format, std::string_view line, bool utf8_checked, const EventSender& events,
                        ActiveToolCalls& calls, bool* malformed = nullptr) {
  if (line.empty()) return ContinueStream{};
  std::string_view payload = line;
  if (format != StreamFormat::OllamaNdjson) {
    if (!line.starts_with("data:")) return ContinueStream{};
    payload = base::text::trim_start(line.substr(5));
    if (payload.empty()) return ContinueStream{};
    if (payload == "[DONE]") return EndOfStream{};
  }
  if (format == StreamFormat::OpenAiSse) {
    // Text-only chunks, nearly all of a stream, need no tree.
    std::string text;
    switch (detail::scan_openai_chunk(payload, utf8_checked, text)) {
      case detail::ChunkScan::kText:
        // A chunk without text may be an error object, which the tree reads.
        if (text.empty() && payload.find("\"error\"") != std::string_view::npos) break;
        if (!text.empty()) (void)events.send(Delta{std::move(text)});
        return ContinueStream{};
      case detail::ChunkScan::kNotJson:
        return ContinueStream{};
      case detail::ChunkScan::kBadUtf8:
        if (malformed != nullptr) *malformed = true;
        return ContinueStream{};
      case detail::ChunkScan::kNeedsTree:
        // The full parser refuses malformed UTF-8 by itself; a caller that repairs
        // lines must learn of it first.
        if (malformed != nullptr && !utf8_checked && !base::text::is_valid_utf8(payload)) {
          *malformed = true;
          return ContinueStream{};
        }
        break;
    }
  }
  auto parsed = base::json::parse(payload);
  if (!parsed) return ContinueStream{};
  if (auto message = error_message(*parsed)) return StreamFailure{"LLM API error in the stream: " + *message};
  if (auto text = visible_text(format, *parsed)) (void)events.send(Delta{std::move(*text)});
  if (format == StreamFormat::OpenAiSse) {
    if (auto finished = apply_openai(*parsed, calls)) return std::move(*finished);
  } else if (format == StreamFormat::OllamaNdjson) {
    const Value* done = member(*parsed, "done");
    if (done != nullptr && done->is_boolean() && done->get<bool>()) return EndOfStream{};
  }
  return ContinueStream{};
}

}  // namespace

LineOutcome process_stream_line(StreamFormat format, std::string_view line, const EventSender& events,
                                ActiveToolCalls& calls) {
  return handle_line(format, line, false, events, calls);
}

namespace {

// White space trimmed off both ends. A line that begins and ends with a visible ASCII
// character, as nearly all do, has none to trim.
std::string_view trimmed(std::string_view line) {
  const auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  if (!line.empty() && visible(line.front()) && visible(line.back())) return line;
  return base::text::trim(line);
}

// One raw line of the body: decoded as a whole (so a character split between chunks
// arrives intact), trimmed and handled.
LineOutcome read_line(StreamFormat format, std::string_view raw, const EventSender& events, ActiveToolCalls& calls) {
  if (format == StreamFormat::OpenAiSse) {
    // The chunk scanner checks the UTF-8 of what it reads, which spares a pass over
    // the line; trimming a malformed line is safe, and one found malformed had no effect.
    bool malformed = false;
    LineOutcome outcome = handle_line(format, trimmed(raw), false, events, calls, &malformed);
    if (!malformed) return outcome;
  } else if (base::text::is_valid_utf8(raw)) {
    return handle_line(format, trimmed(raw), true, events, calls);
  }
  const std::string repaired = base::text::from_utf8_lossy(raw);
  return handle_line(format, trimmed(repaired), true, events, calls);
}

}  // namespace

namespace {

std::string too_long_line() {
  return "read response body: a stream line is longer than " + std::to_string(kMaxStreamLineBytes) + " bytes";
}

// Whether `line` has the form of its stream: a JSON object for the JSON-lines dialect;
// a comment or one of the event-stream fields otherwise.
bool is_stream_line(StreamFormat format, std::string_view line) {
  line = base::text::trim(line);
  if (line.empty()) return false;
  if (format == StreamFormat::OllamaNdjson) return line.front() == '{';
  if (line.front() == ':') return true;
  const std::string_view field = line.substr(0, line.find(':'));
  return field == "data" || field == "event" || field == "id" || field == "retry";
}

// What of a body is kept to quote it.
constexpr std::size_t kHeadBytes = 4096;

}  // namespace

void StreamReader::note_lines(std::string_view chunk) {
  if (head_.size() < kHeadBytes) head_.append(chunk.substr(0, kHeadBytes - head_.size()));
  if (stream_line_seen_) return;
  // The lines that end in this chunk (the first one begun in the buffer).
  std::string_view rest = chunk;
  std::string first = buffer_;
  for (bool with_buffer = true;; with_buffer = false) {
    const auto feed_at = rest.find('\n');
    if (feed_at == std::string_view::npos) break;
    const std::string_view part = rest.substr(0, feed_at);
    if (with_buffer && !first.empty()) {
      first.append(part.substr(0, kMaxStreamLineBytes));
      if (is_stream_line(format_, first)) stream_line_seen_ = true;
    } else if (is_stream_line(format_, part)) {
      stream_line_seen_ = true;
    }
    if (stream_line_seen_) return;
    rest.remove_prefix(feed_at + 1);
  }
}

LineOutcome StreamReader::finish() const {
  if (body_ == Body::other) return StreamFailure{not_a_stream_error(status_, {}, buffer_)};
  // An empty body, or one that never had a line of the stream: nothing answered.
  if (!stream_line_seen_ && !is_stream_line(format_, buffer_)) {
    return StreamFailure{not_a_stream_error(status_, {}, head_)};
  }
  return ContinueStream{};
}

LineOutcome StreamReader::feed(std::string_view chunk, const EventSender& events) {
  if (body_ == Body::unknown) {
    // An event stream begins with a field, a comment or a blank line; a JSON document
    // or a page is something else answering (a proxy, a captive portal).
    const auto first = chunk.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    if (first != std::string_view::npos) {
      const char c = chunk[first];
      // Lines of JSON begin with "{" in their own format.
      const bool other = c == '<' || (format_ != StreamFormat::OllamaNdjson && (c == '{' || c == '['));
      body_ = other ? Body::other : Body::stream;
    }
  }
  if (body_ == Body::other) {
    buffer_.append(chunk.substr(0, kMaxErrorBodyBytes - std::min(buffer_.size(), kMaxErrorBodyBytes)));
    if (buffer_.size() >= kMaxErrorBodyBytes) return finish();
    return ContinueStream{};
  }
  note_lines(chunk);
  // A line begun in an earlier chunk is finished in the buffer; the lines that lie
  // wholly in this chunk are read where they are, and only its unfinished tail is kept.
  if (!buffer_.empty()) {
    const auto feed_at = chunk.find('\n');
    if (feed_at == std::string_view::npos) {
      if (buffer_.size() + chunk.size() > kMaxStreamLineBytes) return StreamFailure{too_long_line()};
      buffer_.append(chunk);
      return ContinueStream{};
    }
    if (buffer_.size() + feed_at > kMaxStreamLineBytes) return StreamFailure{too_long_line()};
    buffer_.append(chunk.substr(0, feed_at));
    chunk.remove_prefix(feed_at + 1);
    LineOutcome outcome = read_line(format_, buffer_, events, calls_);
    buffer_.clear();
    if (!std::holds_alternative<ContinueStream>(outcome)) return outcome;
  }
  for (;;) {
    const auto feed_at = chunk.find('\n');
    if (feed_at == std::string_view::npos) break;
    LineOutcome outcome = read_line(format_, chunk.substr(0, feed_at), events, calls_);
    if (!std::holds_alternative<ContinueStream>(outcome)) return outcome;
    chunk.remove_prefix(feed_at + 1);
  }
  if (chunk.size() > kMaxStreamLineBytes) return StreamFailure{too_long_line()};
  buffer_.assign(chunk);
  return ContinueStream{};
}

std::string status_text(int status) {
  std::string_view reason = "<unknown status code>";
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  std::string out = std::to_string(status);
  out.push_back(' ');
  out.append(reason);
  return out;
}

}  // namespace kivo_llm::openai::client
