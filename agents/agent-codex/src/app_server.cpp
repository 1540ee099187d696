// Response parsing and the id readers of the app-server connection.
#include "kivo_tovik_agent_codex/app_server.h"

#include "kivo_tovik_agent_codex/approvals.h"

namespace kivo_tovik_agent_codex::app_server {
namespace {

using Value = base::json::Value;

using base::json::member;

std::optional<std::string> string_member(const Value* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const Value* v = member(*object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view skip_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// Messages are read from their beginning only, so answers nobody waits for cost little.
constexpr std::size_t kPrefixBytes = 256;

}  // namespace

std::optional<std::string> extract_turn_id(const Value& value) {
  if (auto id = string_member(&value, "turnId")) return id;
  return string_member(member(value, "turn"), "id");
}

std::optional<std::string> extract_thread_id(const Value& value) { return string_member(member(value, "thread"), "id"); }

std::optional<std::string> message_thread_id(const Value& params) {
  if (auto id = string_member(&params, "threadId")) return id;
  return string_member(member(params, "thread"), "id");
}

std::optional<Value> notification_thread(std::string_view method, const Value& params) {
  if (method != "thread/started") return std::nullopt;
  if (const Value* thread = member(params, "thread")) return *thread;
  return std::nullopt;
}

std::optional<RpcResponse> parse_rpc_response(const Value& message) {
  if (!message.is_object() || message.contains("method")) return std::nullopt;
  const Value* id = member(message, "id");
  const Value* result = member(message, "result");
  const Value* error = member(message, "error");
  if (id == nullptr || (result == nullptr && error == nullptr)) return std::nullopt;
  RpcResponse response;
  response.id = approvals::pending_key(*id);
  if (result != nullptr) response.result = *result;
  if (error != nullptr) response.error = *error;
  return response;
}

std::optional<std::string> response_id_prefix(std::string_view text) {
  std::size_t end = std::min(text.size(), kPrefixBytes);
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  std::string_view prefix = skip_space(text.substr(0, end));
  if (prefix.empty() || prefix.front() != '{') return std::nullopt;
  if (prefix.find("\"method\"") != std::string_view::npos) return std::nullopt;
  const auto key = prefix.find("\"id\"");
  if (key == std::string_view::npos) return std::nullopt;
  const auto colon = prefix.find(':', key + 4);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = skip_space(prefix.substr(colon + 1));
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '"') {
    const auto close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, close - 1));
  }
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  return std::string(rest.substr(0, digits));
}

}  // namespace kivo_tovik_agent_codex::app_server
