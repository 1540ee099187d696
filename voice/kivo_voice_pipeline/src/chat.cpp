// The built-in chat client of this build: it refuses every turn with an error event.
#include "kivo_voice_pipeline/chat.h"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <utility>

namespace kivo_voice_pipeline::chat {

namespace {

boost::asio::awaitable<void> unavailable_client(base::rt::Receiver<LlmCommand> commands,
                                                base::rt::UnboundedSender<LlmEvent> events) {
  while (auto command = co_await commands.recv()) {
    if (std::holds_alternative<llm_command::Shutdown>(*command)) co_return;
    if (std::holds_alternative<llm_command::Generate>(*command)) {
      (void)events.send(llm_event::Error{LlmError{"chat client is not available in this build"}});
    }
  }
}

}  // namespace

ChatClientTask OpenAiStreamingClient::spawn(base::rt::Runtime& runtime, const LlmConfig&,
                                            base::rt::Receiver<LlmCommand> commands,
                                            base::rt::UnboundedSender<LlmEvent> events) {
  return runtime.spawn(unavailable_client(std::move(commands), std::move(events)));
}

}  // namespace kivo_voice_pipeline::chat
