// The pages' free chat with the maker's cloud model service: the "llm_chat" command's
// argument and answer, and the turn that streams "llm-chat-delta" events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_llm/types.h"

namespace app_lib::llm {

struct LlmChatMessage {
  std::string role;
  std::string content;
};

constexpr auto json_record(base::json::Tag<LlmChatMessage>) {
  using namespace base::json;
  return record<LlmChatMessage>("LlmChatMessage", field("role", &LlmChatMessage::role),
                                field("content", &LlmChatMessage::content));
}

// `provider_id` and `model` are accepted and ignored: the chat always uses the cloud
// service with its default model.
struct LlmChatRequest {
  std::vector<LlmChatMessage> messages;
  std::optional<std::string> provider_id;
  std::optional<std::string> model;
  std::optional<std::string> request_id;  // none: no delta events
};

constexpr auto json_record(base::json::Tag<LlmChatRequest>) {
  using namespace base::json;
  using T = LlmChatRequest;
  return record<T>("LlmChatRequest", field("messages", &T::messages), field("providerId", &T::provider_id),
                   field("model", &T::model), field("requestId", &T::request_id));
}

struct LlmChatResponse {
  std::string content;
  std::string provider_id;
  std::string model;
};

constexpr auto json_record(base::json::Tag<LlmChatResponse>) {
  using namespace base::json;
  using T = LlmChatResponse;
  return record<T>("LlmChatResponse", field("content", &T::content), field("providerId", &T::provider_id),
                   field("model", &T::model));
}

// The page's messages as chat messages: roles "system" and "assistant" kept (exact,
// after trimming), every other role "user"; contents trimmed; empty ones dropped.
[[nodiscard]] std::vector<kivo_llm::types::ChatMessage> to_chat_messages(const std::vector<LlmChatMessage>& messages);

// One chat turn with the cloud service; each delta is emitted as "llm-chat-delta" when
// the request has an id. Errors: the setting's selection and configuration texts, "Chat
// message is empty" (before any traffic), or the chat client's error text. Runs on the
// application's runtime; must be awaited on a strand.
[[nodiscard]] boost::asio::awaitable<base::Result<LlmChatResponse>> llm_chat(AppHandle app, LlmChatRequest request);

}  // namespace app_lib::llm
