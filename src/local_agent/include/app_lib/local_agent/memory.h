// The conversation memory of a chat session: its stored messages as the agent sees
// them, oldest first, within a token window. It only reads; the turns store their
// messages themselves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/local_agent/framework.h"
#include "app_lib/local_agent/store.h"

namespace app_lib::local_agent::memory {

// The history window of a chat turn, in the framework's heuristic tokens.
inline constexpr std::uint64_t kHistoryTokenWindow = 6000;

// A stored role and content as an agent message: nothing for blank content; "system"
// gives a system message, "assistant" an assistant message, any other role a user
// message, each holding the trimmed content as its only text.
[[nodiscard]] std::optional<framework::Message> message_to_agent_message(std::string_view role, std::string_view content);

// The session's newest messages (no limit gives 500; a limit is clamped to 1..500), as
// agent messages, oldest first. Errors are the store's ("list local agent messages: ...",
// "read local agent row: ..."). Loading blocks on SQLite, so it runs on the blocking pool.
class SqliteAgentConversationMemory final : public framework::ConversationMemory {
 public:
  explicit SqliteAgentConversationMemory(store::LocalAgentStore store) : store_(std::move(store)) {}
  [[nodiscard]] boost::asio::awaitable<base::Result<std::vector<framework::Message>>> load(
      base::rt::Runtime& runtime, std::string conversation_id, std::optional<std::size_t> limit) const override;
  // The same, on the calling thread.
  [[nodiscard]] base::Result<std::vector<framework::Message>> load_now(std::string_view conversation_id,
                                                                       std::optional<std::size_t> limit) const;

 private:
  store::LocalAgentStore store_;
};

// The memory a chat turn loads its history through: the store's messages under the
// 6000-token window (4 per message, 256 per non-text part, text bytes / 4 rounded up).
[[nodiscard]] std::shared_ptr<const framework::ConversationMemory> windowed_session_memory(store::LocalAgentStore store);

}  // namespace app_lib::local_agent::memory

namespace app_lib::local_agent::engine {
// The loaded history without its system messages; user and assistant keep their order.
[[nodiscard]] std::vector<framework::Message> agent_history(std::vector<framework::Message> loaded);
}  // namespace app_lib::local_agent::engine
