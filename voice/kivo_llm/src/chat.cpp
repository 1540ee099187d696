// One conversation turn on a fresh chat client task.
#include "kivo_llm/chat.h"

#include <optional>
#include <string>
#include <utility>

#include "kivo_llm/openai/client.h"

namespace kivo_llm::chat {

using namespace openai::client;

boost::asio::awaitable<base::Status> stream_chat_messages(base::rt::Runtime& runtime, openai::config::LlmConfig config,
                                                          std::vector<types::ChatMessage> messages,
                                                          DeltaCallback on_delta) {
  auto command_channel = base::rt::unbounded_channel<LlmCommand>();
  auto event_channel = base::rt::unbounded_channel<LlmEvent>();
  std::optional<CommandSender> commands(std::move(command_channel.first));
  EventReceiver events = std::move(event_channel.second);
  auto task = OpenAiStreamingClient::spawn(runtime, std::move(config), std::move(command_channel.second),
                                           std::move(event_channel.first));

  std::optional<std::string> error;
  if (!commands->send(LlmCommand(Generate{std::move(messages)}))) {
    error = "failed to start LLM request";
  } else {
    for (bool over = false; !over;) {
      std::optional<LlmEvent> event = co_await events.recv();
      if (!event) break;
      switch (event->index()) {
        case 0:
          if (on_delta) on_delta(std::get<Delta>(*event).text);
          break;
        case 1:
          error = "unexpected LLM tool call: " + std::get<ToolCall>(*event).name;
          over = true;
          break;
        case 2: over = true; break;
        case 3:
          error = "LLM request was cancelled";
          over = true;
          break;
        case 4: error = std::move(std::get<Error>(*event).message); break;
        default: break;
      }
    }
  }

  // The Shutdown cancels a tool wait; the closed channel then ends the idle task.
  (void)commands->send(LlmCommand(Shutdown{}));
  commands.reset();
  auto joined = co_await task.join();
  if (!joined) co_return base::fail("LLM worker failed to join", joined.error().message);
  if (error) co_return base::fail(std::move(*error));
  co_return base::Status{};
}

}  // namespace kivo_llm::chat
