// The polish node: for each request it renders the polish prompt, runs one streaming
// chat turn on its chat client and streams the rewritten text back as node events.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_pipeline/chat.h"
#include "kivo_voice_pipeline/node.h"
#include "kivo_voice_pipeline/polish_prompt.h"

namespace kivo_voice_pipeline::adapters::kivo_polish {

namespace llm_node_command {
struct Request {
  std::string turn_id;
  std::string text;
  friend bool operator==(const Request&, const Request&) = default;
};
struct Cancel {
  std::string turn_id;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Shutdown {
  friend bool operator==(Shutdown, Shutdown) = default;
};
}  // namespace llm_node_command

using LlmNodeCommand = std::variant<llm_node_command::Request, llm_node_command::Cancel, llm_node_command::Shutdown>;

namespace llm_node_event {
struct Delta {
  std::string turn_id;
  std::string delta;
  friend bool operator==(const Delta&, const Delta&) = default;
};
struct Done {
  std::string turn_id;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Cancelled {
  std::string turn_id;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Failed {
  std::string turn_id;
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};
}  // namespace llm_node_event

using LlmNodeEvent = std::variant<llm_node_event::Delta, llm_node_event::Done, llm_node_event::Cancelled,
                                  llm_node_event::Failed, llm_node_event::Closed>;

using PolishNodeHandle = NodeHandle<LlmNodeCommand, LlmNodeEvent>;

// How long a polish turn may go without an event of the chat client (a delta, its end or
// its error) before it fails as stalled: the chat configuration's `stall_timeout_secs`
// where one other than the client's default was set, else 30 s. The chat client's own
// default (300 s) would hold the voice turn, and every press, for minutes.
inline constexpr std::chrono::seconds kPolishStallBound{30};
[[nodiscard]] std::chrono::seconds polish_stall_bound(const chat::LlmConfig& config) noexcept;
// The error a stalled polish turn fails with.
[[nodiscard]] std::string polish_stalled_message(std::chrono::seconds bound);

// What the polish node is started with.
struct PolishNodeSetup {
  chat::LlmConfig llm_config;
  polish_prompt::PolishPromptBuilder builder;
  polish_prompt::PolishPromptVariables variables;
  chat::ChatClientSpawner spawn_client = chat::OpenAiStreamingClient::spawn;
};

// The node's task body: starts the chat client, then serves requests one turn at a
// time until Shutdown, a closed command queue, a closed chat-client event queue
// during a turn, or an event that cannot be delivered.
[[nodiscard]] boost::asio::awaitable<void> spawn_kivo_polish_node(base::rt::Runtime* runtime, PolishNodeSetup setup,
                                                                  base::rt::Receiver<LlmNodeCommand> commands,
                                                                  base::rt::Sender<LlmNodeEvent> events);

// Starts the polish node with 64 commands and 256 events.
[[nodiscard]] PolishNodeHandle spawn_polish_node(base::rt::Runtime& runtime, PolishNodeSetup setup);

}  // namespace kivo_voice_pipeline::adapters::kivo_polish
