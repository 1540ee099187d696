// One conversation turn on a fresh chat client task, its text handed to a callback.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/runtime/runtime.h"
#include "kivo_llm/openai/config.h"
#include "kivo_llm/types.h"

namespace kivo_llm::chat {

// Receives each text delta, in order, on the awaiting coroutine's executor.
using DeltaCallback = std::function<void(std::string_view text)>;

// Runs one turn without tools and waits for its task to end. Errors: the chat's
// error text ("LLM API error 401 Unauthorized: ..."), "unexpected LLM tool call:
// <name>", "LLM request was cancelled", "failed to start LLM request", or
// "LLM worker failed to join: <cause>". Must be awaited on a strand.
[[nodiscard]] boost::asio::awaitable<base::Status> stream_chat_messages(base::rt::Runtime& runtime,
                                                                        openai::config::LlmConfig config,
                                                                        std::vector<types::ChatMessage> messages,
                                                                        DeltaCallback on_delta);

}  // namespace kivo_llm::chat
