// The JSON-RPC side of the app-server connection: a parsed response, and the small
// readers of ids that the read loop and the turn requests share. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.h"

namespace kivo_tovik_agent_codex::app_server {

// One response: its id in pending-key form, copies of `result` and `error` as present.
struct RpcResponse {
  std::string id;
  std::optional<base::json::Value> result;
  std::optional<base::json::Value> error;
};

// `turnId` when a string, else `turn.id` when a string.
[[nodiscard]] std::optional<std::string> extract_turn_id(const base::json::Value& value);
// `thread.id` when a string.
[[nodiscard]] std::optional<std::string> extract_thread_id(const base::json::Value& value);
// `params.threadId` when a string, else `params.thread.id` when a string.
[[nodiscard]] std::optional<std::string> message_thread_id(const base::json::Value& params);
// `params.thread` of "thread/started" when present; nothing for other methods.
[[nodiscard]] std::optional<base::json::Value> notification_thread(std::string_view method,
                                                                   const base::json::Value& params);
// A message without `method` that has `id` and `result` or `error`.
[[nodiscard]] std::optional<RpcResponse> parse_rpc_response(const base::json::Value& message);
// The id of a response-shaped text, read from its top-level members without building
// the document (nested values are skipped, so an "id" or "method" inside them counts
// for nothing): a quoted id without escapes or a run of ASCII digits; nothing when the
// object has a top-level "method", is no object (or not well formed), or holds no such id.
[[nodiscard]] std::optional<std::string> response_id(std::string_view text);

}  // namespace kivo_tovik_agent_codex::app_server
