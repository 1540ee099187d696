// The conversation memory over the local agent store, and the history filter.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/local_agent/memory.h"

#include <algorithm>

#include "base/text.h"

namespace app_lib::local_agent::memory {

namespace ac = agent_completion;

std::optional<framework::Message> message_to_agent_message(std::string_view role, std::string_view content) {
  const std::string_view text = base::text::trim(content);
  if (text.empty()) return std::nullopt;
  const std::string_view kind = base::text::trim(role);
  if (kind == "system") return ac::SystemMessage{std::string(text)};
  if (kind == "assistant") return ac::AssistantMessage{{ac::TextPart{std::string(text)}}};
  return ac::UserMessage{{ac::TextPart{std::string(text)}}};
}

base::Result<std::vector<framework::Message>> SqliteAgentConversationMemory::load_now(
    std::string_view conversation_id, std::optional<std::size_t> limit) const {
  std::optional<std::int64_t> rows;
  if (limit) rows = static_cast<std::int64_t>(std::min<std::size_t>(*limit, store::kMaxListedMessages));
  auto stored = store_.list_messages(conversation_id, rows);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<framework::Message> out;
  out.reserve(stored->size());
  for (const auto& message : *stored) {
    if (auto converted = message_to_agent_message(message.role, message.content)) out.push_back(std::move(*converted));
  }
  return out;
}

boost::asio::awaitable<base::Result<std::vector<framework::Message>>> SqliteAgentConversationMemory::load(
    base::rt::Runtime& runtime, std::string conversation_id, std::optional<std::size_t> limit) const {
  // The job owns a copy of the memory (the store's pool is shared): it may outlive both
  // this object and the caller's frame when the caller is dropped at exit.
  auto read = [memory = SqliteAgentConversationMemory(store_), id = std::move(conversation_id), limit] {
    return memory.load_now(id, limit);
  };
  auto loaded = co_await runtime.spawn_blocking(std::move(read));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::move(*loaded);
}

std::shared_ptr<const framework::ConversationMemory> windowed_session_memory(store::LocalAgentStore store) {
  return std::make_shared<framework::PolicyMemory>(
      std::make_shared<SqliteAgentConversationMemory>(std::move(store)),
      framework::TokenWindowPolicy{kHistoryTokenWindow, framework::HeuristicTokenCounter{}});
}

}  // namespace app_lib::local_agent::memory

namespace app_lib::local_agent::engine {

std::vector<framework::Message> agent_history(std::vector<framework::Message> loaded) {
  std::erase_if(loaded, [](const framework::Message& m) { return std::holds_alternative<agent_completion::SystemMessage>(m); });
  return loaded;
}

}  // namespace app_lib::local_agent::engine
