// The chat values' constructors and the JSON form of a message, whose empty lists and
// absent call id are left out.
#include "kivo_llm/types.h"

#include <utility>

namespace kivo_llm::types {
namespace {

// The message's fields as read from JSON: the lists and the call id may be missing.
struct MessageFields {
  std::string role;
  std::string content;
  std::vector<ChatImage> images;
  std::optional<std::string> tool_call_id;
  std::vector<ChatToolCall> tool_calls;
};

constexpr auto json_record(base::json::Tag<MessageFields>) {
  using namespace base::json;
  return record<MessageFields>("ChatMessage", field("role", &MessageFields::role),
                               field("content", &MessageFields::content),
                               field("images", &MessageFields::images).defaulted(),
                               field("tool_call_id", &MessageFields::tool_call_id).skip_if_none(),
                               field("tool_calls", &MessageFields::tool_calls).defaulted());
}

}  // namespace

std::string_view mime_type(ChatImageMediaType type) noexcept {
  switch (type) {
    case ChatImageMediaType::Png: return "image/png";
    case ChatImageMediaType::Jpeg: return "image/jpeg";
    case ChatImageMediaType::Gif: return "image/gif";
    case ChatImageMediaType::Webp: return "image/webp";
  }
  return "image/png";
}

ChatTool ChatTool::make_function(std::string name, std::string description, base::json::Value parameters) {
  return ChatTool{"function", ChatToolDefinition{std::move(name), std::move(description), std::move(parameters)}};
}

ChatToolCall ChatToolCall::make_function(std::string id, std::string name, std::string arguments) {
  return ChatToolCall{std::move(id), "function", ChatToolFunction{std::move(name), std::move(arguments)}};
}

ChatMessage ChatMessage::text(std::string role, std::string content) {
  return ChatMessage{std::move(role), std::move(content), {}, std::nullopt, {}};
}

ChatMessage ChatMessage::tool_result(std::string call_id, std::string content) {
  return ChatMessage{"tool", std::move(content), {}, std::move(call_id), {}};
}

base::Result<ChatMessage> json_decode(base::json::Tag<ChatMessage>, const base::json::Value& value) {
  auto fields = base::json::decode_value<MessageFields>(value);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return ChatMessage{std::move(fields->role), std::move(fields->content), std::move(fields->images),
                     std::move(fields->tool_call_id), std::move(fields->tool_calls)};
}

base::json::Value json_encode(const ChatMessage& message) {
  base::json::Value out = base::json::encode_value(MessageFields{message.role, message.content, message.images,
                                                                 message.tool_call_id, message.tool_calls});
  if (message.images.empty()) out.erase("images");
  if (message.tool_calls.empty()) out.erase("tool_calls");
  return out;
}

}  // namespace kivo_llm::types
