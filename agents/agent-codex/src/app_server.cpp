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

namespace {

// Cursor over one JSON text that reads only what the top level needs: member names,
// and the values it skips without building them.
class TopLevelScan {
 public:
  explicit TopLevelScan(std::string_view text) : text_(text) {}

  void space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool take(char c) {
    space();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool at(char c) {
    space();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  // A string at the cursor; its raw content (escapes kept) when `raw` is given.
  bool string(std::string_view* raw = nullptr) {
    if (!take('"')) return false;
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (c == '"') {
        if (raw != nullptr) *raw = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      ++pos_;
    }
    return false;
  }
  // Any value: strings and nested containers whole, scalars up to their end.
  bool skip_value() {
    space();
    if (pos_ >= text_.size()) return false;
    if (text_[pos_] == '"') return string();
    if (text_[pos_] == '{' || text_[pos_] == '[') {
      int depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          ++pos_;
          if (--depth == 0) return true;
          continue;
        }
        ++pos_;
      }
      return false;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
           text_[pos_] != ' ' && text_[pos_] != '\t' && text_[pos_] != '\n' && text_[pos_] != '\r') {
      ++pos_;
    }
    return pos_ > start;
  }
  std::string_view rest() {
    space();
    return text_.substr(pos_);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> response_id(std::string_view text) {
  TopLevelScan scan(text);
  if (!scan.take('{')) return std::nullopt;
  std::optional<std::string> id;
  if (scan.take('}')) return std::nullopt;
  for (;;) {
    std::string_view name;
    if (!scan.string(&name) || !scan.take(':')) return std::nullopt;
    if (name == "method") return std::nullopt;
    if (name == "id") {
      id.reset();
      if (scan.at('"')) {
        std::string_view value;
        if (!scan.string(&value)) return std::nullopt;
        if (value.find('\\') == std::string_view::npos) id = std::string(value);
      } else {
        const std::string_view rest = scan.rest();
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits > 0) id = std::string(rest.substr(0, digits));
        if (!scan.skip_value()) return std::nullopt;
      }
    } else if (!scan.skip_value()) {
      return std::nullopt;
    }
    if (scan.take(',')) continue;
    if (scan.take('}')) return id;
    return std::nullopt;
  }
}

}  // namespace kivo_tovik_agent_codex::app_server
