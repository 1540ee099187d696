// App-server notifications and server requests as provider-neutral stream events:
// deltas, finished messages, reasoning, tool starts and outputs, approvals and
// questions, turn ends, status notices and errors. Nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/stream.h"

namespace kivo_tovik_agent_codex::parser {

using kivo_tovik_protocol::StreamEvent;

// The events of one message text (parsed here); `session_id` is the thread the reader
// found in its params. Unparsable text or a method outside the table gives none.
[[nodiscard]] std::vector<StreamEvent> parse_stream_events_for_session(std::string_view text,
                                                                       const std::optional<std::string>& session_id);
// The events of one parsed message.
[[nodiscard]] std::vector<StreamEvent> parse_app_server_message(const base::json::Value& message,
                                                                const std::optional<std::string>& session_id);
// A string `id` as itself, another present `id` as compact JSON, else a new UUID v4.
[[nodiscard]] std::string request_id(const base::json::Value& message);
// "Codex <type>" or "Codex <type>: <message>"; nothing without a string type.
[[nodiscard]] std::optional<std::string> format_status(const base::json::Value& status);
// Nothing for null; a string `message`; else the compact JSON of the value.
[[nodiscard]] std::optional<std::string> format_turn_error(const base::json::Value& error);

}  // namespace kivo_tovik_agent_codex::parser
