// The streaming chat client as the polish node uses it: its configuration (carried,
// never read here), chat messages, commands and events, and how a client task is
// started. This build has no chat client yet: the built-in one answers every generate
// command with an error event.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"

namespace kivo_voice_pipeline::chat {

// The chat client's configuration; passed through unread.
struct LlmConfig {
  std::string provider;
  std::string model;
  std::string base_url;
  std::string api_key;
  std::optional<std::string> proxy;
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::vector<std::string> images;
  std::vector<std::string> tool_calls;
  std::optional<std::string> tool_call_id;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

namespace llm_command {
// Starts one streaming chat turn.
struct Generate {
  std::vector<ChatMessage> messages;
  std::vector<std::string> tools;
  friend bool operator==(const Generate&, const Generate&) = default;
};
// Aborts the running turn; the client reports it as cancelled.
struct Cancel {
  friend bool operator==(Cancel, Cancel) = default;
};
// Ends the client task.
struct Shutdown {
  friend bool operator==(Shutdown, Shutdown) = default;
};
}  // namespace llm_command

using LlmCommand = std::variant<llm_command::Generate, llm_command::Cancel, llm_command::Shutdown>;

struct LlmError {
  std::string message;
  [[nodiscard]] const std::string& display() const noexcept { return message; }
  friend bool operator==(const LlmError&, const LlmError&) = default;
};

namespace llm_event {
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ToolCall {
  std::string name;
  std::string arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct Done {
  friend bool operator==(Done, Done) = default;
};
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};
struct Error {
  LlmError error;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace llm_event

using LlmEvent = std::variant<llm_event::TextDelta, llm_event::ToolCall, llm_event::Done, llm_event::Cancelled,
                              llm_event::Error>;

using ChatClientTask = base::rt::JoinHandle<void>;

// Starts a chat client task that reads `commands` until they close or a Shutdown and
// sends one stream of events per Generate.
using ChatClientSpawner = std::function<ChatClientTask(base::rt::Runtime&, const LlmConfig&,
                                                       base::rt::Receiver<LlmCommand>,
                                                       base::rt::UnboundedSender<LlmEvent>)>;

// The chat client of this build. Until the streaming client is part of it, every
// Generate is answered with the error "chat client is not available in this build".
struct OpenAiStreamingClient {
  [[nodiscard]] static ChatClientTask spawn(base::rt::Runtime& runtime, const LlmConfig& config,
                                            base::rt::Receiver<LlmCommand> commands,
                                            base::rt::UnboundedSender<LlmEvent> events);
};

}  // namespace kivo_voice_pipeline::chat
