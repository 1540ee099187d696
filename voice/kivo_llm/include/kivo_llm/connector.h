// Request plans: the exact HTTP request (URL, authentication headers, JSON body) of
// each chat dialect for a configuration and a message list, and how to read the
// answer stream. Pure functions; nothing here performs I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/headers.h"
#include "base/json/codec.h"
#include "kivo_llm/openai/config.h"
#include "kivo_llm/types.h"

namespace kivo_llm::connector {

// How the response lines are to be read.
enum class StreamFormat : std::uint8_t {
  OpenAiSse = 0,     // server-sent events of chat-completion chunks
  OllamaNdjson = 1,  // one JSON object per line
  GoogleSse = 2,     // server-sent events of Gemini responses
};

// One HTTP request of a chat. `headers` holds authentication only; the body's
// content type is added when the request is sent. Objects in `body` have their keys
// in lexicographic order. The URL may carry a key (Gemini): never log it unredacted.
struct RequestPlan {
  std::string url;
  base::http::Headers headers;
  base::json::Value body;
  StreamFormat stream_format = StreamFormat::OpenAiSse;
};

// The plan for one request: the branch is chosen by `config.provider`. Errors are
// the single-line texts of the header and message checks; no partial plan.
[[nodiscard]] base::Result<RequestPlan> build_request_plan(const openai::config::LlmConfig& config,
                                                           std::vector<types::ChatMessage> messages,
                                                           std::vector<types::ChatTool> tools);

// Building blocks of build_request_plan.

// An OpenAI chat-completions body.
[[nodiscard]] base::Result<base::json::Value> openai_body(const openai::config::LlmConfig& config,
                                                          const std::vector<types::ChatMessage>& messages,
                                                          const std::vector<types::ChatTool>& tools,
                                                          bool include_model);
[[nodiscard]] base::Result<base::json::Value> openai_message(const types::ChatMessage& message);
[[nodiscard]] base::Result<base::json::Value> ollama_message(const types::ChatMessage& message);

// Gemini's system parts and contents for a message list.
struct GoogleMessages {
  base::json::Value system_parts;  // array
  base::json::Value contents;      // array
};
[[nodiscard]] base::Result<GoogleMessages> google_messages(const std::vector<types::ChatMessage>& messages);
[[nodiscard]] base::json::Value google_inline_part(const types::ChatImage& image);

// Sets `name` to `value` (replacing an earlier value). Fails with "invalid header
// name" or "invalid header value" (a control byte other than tab).
[[nodiscard]] base::Status insert_header(base::http::Headers& headers, std::string_view name, std::string_view value);
// `base` unchanged when it already contains `suffix`; otherwise without trailing "/"
// and with `suffix` appended.
[[nodiscard]] std::string append_path(std::string_view base, std::string_view suffix);
// `url` + "&" + `parameter` when it already has a "?", else "?" + `parameter`.
// Nothing is percent-encoded.
[[nodiscard]] std::string append_query(std::string_view url, std::string_view parameter);

// `text` with the value of every "key=" query parameter replaced by "***", for log
// lines and error texts that may quote a Gemini URL.
[[nodiscard]] std::string redact_url_keys(std::string_view text);

}  // namespace kivo_llm::connector
