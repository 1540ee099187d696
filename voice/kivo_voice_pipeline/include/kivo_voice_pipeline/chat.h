// The streaming chat client as the polish node uses it: the client's own
// configuration (carried, never read here), messages, commands and events, and how a
// client task is started.
#pragma once

#include <functional>

#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_llm/openai/client.h"
#include "kivo_llm/openai/config.h"
#include "kivo_llm/types.h"

namespace kivo_voice_pipeline::chat {

// The chat client's configuration; passed through unread.
using LlmConfig = kivo_llm::openai::config::LlmConfig;
// The polish node fills only the role and the content.
using ChatMessage = kivo_llm::types::ChatMessage;

namespace llm_command {
using kivo_llm::openai::client::Cancel;    // aborts the running turn; reported as cancelled
using kivo_llm::openai::client::Generate;  // starts one streaming chat turn
using kivo_llm::openai::client::Shutdown;  // ends the client task
}  // namespace llm_command
using kivo_llm::openai::client::LlmCommand;

namespace llm_event {
using TextDelta = kivo_llm::openai::client::Delta;
using kivo_llm::openai::client::Cancelled;
using kivo_llm::openai::client::Done;
using kivo_llm::openai::client::Error;  // `message` describes the failure
using kivo_llm::openai::client::ToolCall;
}  // namespace llm_event
using kivo_llm::openai::client::LlmEvent;

using ChatClientTask = base::rt::JoinHandle<void>;

// Starts a chat client task that reads `commands` until they close or a Shutdown and
// sends one stream of events per Generate.
using ChatClientSpawner = std::function<ChatClientTask(base::rt::Runtime&, const LlmConfig&,
                                                       base::rt::Receiver<LlmCommand>,
                                                       base::rt::UnboundedSender<LlmEvent>)>;

// The streaming chat client of the build.
struct OpenAiStreamingClient {
  [[nodiscard]] static ChatClientTask spawn(base::rt::Runtime& runtime, const LlmConfig& config,
                                            base::rt::Receiver<LlmCommand> commands,
                                            base::rt::UnboundedSender<LlmEvent> events);
};

}  // namespace kivo_voice_pipeline::chat
