// The chat values every language-model caller builds: messages, images, tools and
// the tool calls a model asks for, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace kivo_llm::types {

// The picture formats a chat image may have.
enum class ChatImageMediaType : std::uint8_t { Png = 0, Jpeg = 1, Gif = 2, Webp = 3 };

// "image/png", "image/jpeg", "image/gif" or "image/webp".
[[nodiscard]] std::string_view mime_type(ChatImageMediaType type) noexcept;

constexpr auto json_enum(base::json::Tag<ChatImageMediaType>) {
  using namespace base::json;
  return enumeration<ChatImageMediaType>(
      "ChatImageMediaType", enumerator(ChatImageMediaType::Png, "png"), enumerator(ChatImageMediaType::Jpeg, "jpeg"),
      enumerator(ChatImageMediaType::Gif, "gif"), enumerator(ChatImageMediaType::Webp, "webp"));
}

// One picture: its format and its bytes in standard Base64 (no "data:" URL prefix).
struct ChatImage {
  ChatImageMediaType media_type = ChatImageMediaType::Png;
  std::string data;
  friend bool operator==(const ChatImage&, const ChatImage&) = default;
};

constexpr auto json_record(base::json::Tag<ChatImage>) {
  using namespace base::json;
  return record<ChatImage>("ChatImage", field("media_type", &ChatImage::media_type), field("data", &ChatImage::data));
}

// The callable part of a tool: its name, what it does and its parameters (normally a
// JSON Schema object).
struct ChatToolDefinition {
  std::string name;
  std::string description;
  base::json::Value parameters;
  friend bool operator==(const ChatToolDefinition&, const ChatToolDefinition&) = default;
};

constexpr auto json_record(base::json::Tag<ChatToolDefinition>) {
  using namespace base::json;
  return record<ChatToolDefinition>("ChatToolDefinition", field("name", &ChatToolDefinition::name),
                                    field("description", &ChatToolDefinition::description),
                                    field("parameters", &ChatToolDefinition::parameters));
}

// A tool offered to the model.
struct ChatTool {
  std::string type = "function";
  ChatToolDefinition function;

  [[nodiscard]] static ChatTool make_function(std::string name, std::string description, base::json::Value parameters);
  friend bool operator==(const ChatTool&, const ChatTool&) = default;
};

constexpr auto json_record(base::json::Tag<ChatTool>) {
  using namespace base::json;
  return record<ChatTool>("ChatTool", field("type", &ChatTool::type), field("function", &ChatTool::function));
}

// The function a tool call names, with the JSON text of its arguments exactly as
// the model produced it.
struct ChatToolFunction {
  std::string name;
  std::string arguments;
  friend bool operator==(const ChatToolFunction&, const ChatToolFunction&) = default;
};

constexpr auto json_record(base::json::Tag<ChatToolFunction>) {
  using namespace base::json;
  return record<ChatToolFunction>("ChatToolFunction", field("name", &ChatToolFunction::name),
                                  field("arguments", &ChatToolFunction::arguments));
}

// A call the model asked for.
struct ChatToolCall {
  std::string id;
  std::string type = "function";
  ChatToolFunction function;

  [[nodiscard]] static ChatToolCall make_function(std::string id, std::string name, std::string arguments);
  friend bool operator==(const ChatToolCall&, const ChatToolCall&) = default;
};

constexpr auto json_record(base::json::Tag<ChatToolCall>) {
  using namespace base::json;
  return record<ChatToolCall>("ChatToolCall", field("id", &ChatToolCall::id), field("type", &ChatToolCall::type),
                              field("function", &ChatToolCall::function));
}

// One turn of a conversation. `role` is "system", "user", "assistant" or "tool";
// other values are carried unchanged. JSON: "role", "content", then "images",
// "tool_call_id" and "tool_calls", each left out when empty or absent.
struct ChatMessage {
  std::string role;
  std::string content;
  std::vector<ChatImage> images;
  std::optional<std::string> tool_call_id;
  std::vector<ChatToolCall> tool_calls;

  // A message with only a role and a text.
  [[nodiscard]] static ChatMessage text(std::string role, std::string content);
  // The answer to the tool call `call_id` (role "tool").
  [[nodiscard]] static ChatMessage tool_result(std::string call_id, std::string content);
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

[[nodiscard]] base::Result<ChatMessage> json_decode(base::json::Tag<ChatMessage>, const base::json::Value& value);
[[nodiscard]] base::json::Value json_encode(const ChatMessage& message);

}  // namespace kivo_llm::types
