// The pages' chat command: one cloud chat turn streamed as "llm-chat-delta" events.
#include "app_lib/llm/chat.h"

#include "app_lib/app_handle.h"
#include "app_lib/ipc/events.h"
#include "app_lib/account/state.h"
#include "app_lib/llm/account.h"
#include "app_lib/llm/config.h"
#include "base/text.h"
#include "kivo_llm/chat.h"

namespace app_lib::llm {
namespace {

// The delta callback, built outside the coroutine (g++ 12 destroys coroutine
// parameters captured by a lambda inside it twice).
kivo_llm::chat::DeltaCallback delta_sink(AppHandle app, std::string request_id, std::shared_ptr<std::string> answer) {
  return [app = std::move(app), request_id = std::move(request_id), answer](std::string_view delta) {
    answer->append(delta);
    if (request_id.empty()) return;
    (void)ipc::emit_event(app, ipc::event::LlmChatDelta{request_id, std::string(delta)});
  };
}

}  // namespace

std::vector<kivo_llm::types::ChatMessage> to_chat_messages(const std::vector<LlmChatMessage>& messages) {
  std::vector<kivo_llm::types::ChatMessage> out;
  for (const auto& message : messages) {
    const std::string_view role = base::text::trim(message.role);
    const std::string_view content = base::text::trim(message.content);
    if (content.empty()) continue;
    const char* kept = role == "system" ? "system" : role == "assistant" ? "assistant" : "user";
    out.push_back(kivo_llm::types::ChatMessage::text(kept, std::string(content)));
  }
  return out;
}

boost::asio::awaitable<base::Result<LlmChatResponse>> llm_chat(AppHandle app, LlmChatRequest request) {
  const std::string request_id = request.request_id.value_or(std::string());
  const LlmConfig settings = app.state<LlmConfigState>().get();

  auto profile = selected_provider_profile_strict(settings, kCloudProviderId);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  const std::string model = murmex_cloud_default_llm_model();
  profile->model = model;
  auto access = current_access_token(app);
  auto config = kivo_llm_config_from_profile_with_access_token(*profile, access);
  if (access) murmex_account::wipe(*access);
  if (!config) co_return std::unexpected(std::move(config.error()));

  auto messages = to_chat_messages(request.messages);
  if (messages.empty()) co_return base::fail("Chat message is empty");

  auto answer = std::make_shared<std::string>();
  auto on_delta = delta_sink(app, request_id, answer);
  const TokenCopy token(config->api_key);
  auto streamed = co_await kivo_llm::chat::stream_chat_messages(app.runtime(), std::move(*config), std::move(messages),
                                                                std::move(on_delta));
  if (!streamed) {
    note_cloud_model_error(app, token.view(), streamed.error());
    co_return std::unexpected(std::move(streamed.error()));
  }
  co_return LlmChatResponse{.content = std::move(*answer), .provider_id = profile->id, .model = model};
}

}  // namespace app_lib::llm
