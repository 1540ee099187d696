// The polish node's chat client: the build's streaming chat client.
#include "kivo_voice_pipeline/chat.h"

#include <utility>

namespace kivo_voice_pipeline::chat {

ChatClientTask OpenAiStreamingClient::spawn(base::rt::Runtime& runtime, const LlmConfig& config,
                                            base::rt::Receiver<LlmCommand> commands,
                                            base::rt::UnboundedSender<LlmEvent> events) {
  return kivo_llm::openai::client::OpenAiStreamingClient::spawn(runtime, config, std::move(commands),
                                                                std::move(events));
}

}  // namespace kivo_voice_pipeline::chat
