// The agent framework's completion interface (requests, message parts, tools and tool
// choice, responses, errors) and the completion model that serves it with the streaming
// chat client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/codec.h"
#include "base/runtime/runtime.h"
#include "kivo_llm/openai/config.h"
#include "kivo_llm/types.h"

namespace app_lib::agent_completion {

// The framework's name as its error texts carry it.
inline constexpr std::string_view kFrameworkName = "Kivo agent";

struct TextPart {
  std::string text;
};
// Image bytes (raw, not Base64) with an optional media type such as "image/png"; or an
// image by URL, which the chat client cannot carry.
struct ImagePart {
  std::string bytes;
  std::optional<std::string> media_type;
  std::optional<std::string> url;
};
struct AudioPart {
  std::string bytes;
};
struct VideoPart {
  std::string bytes;
};
struct DocumentPart {
  std::string text;
};
using ToolResultContent = std::variant<TextPart, ImagePart>;
struct ToolResultPart {
  std::string id;
  std::optional<std::string> call_id;
  std::vector<ToolResultContent> content;
};
struct ToolCallPart {
  std::string id;
  std::string name;
  base::json::Value arguments;
};
struct ReasoningPart {
  std::vector<std::string> reasoning;
};

using UserPart = std::variant<TextPart, ToolResultPart, ImagePart, AudioPart, VideoPart, DocumentPart>;
using AssistantPart = std::variant<TextPart, ToolCallPart, ReasoningPart, ImagePart>;

struct SystemMessage {
  std::string text;
};
struct UserMessage {
  std::vector<UserPart> parts;
};
struct AssistantMessage {
  std::vector<AssistantPart> parts;
};
using Message = std::variant<SystemMessage, UserMessage, AssistantMessage>;

struct Document {
  std::string id;
  std::string text;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  base::json::Value parameters;
};

struct ToolChoiceAuto {};
struct ToolChoiceNone {};
struct ToolChoiceRequired {};
struct ToolChoiceSpecific {
  std::vector<std::string> function_names;
};
using ToolChoice = std::variant<ToolChoiceAuto, ToolChoiceNone, ToolChoiceRequired, ToolChoiceSpecific>;

struct CompletionRequest {
  std::optional<std::string> model;
  std::optional<std::string> preamble;
  std::vector<Message> chat_history;
  std::vector<Document> documents;
  std::vector<ToolDefinition> tools;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<ToolChoice> tool_choice;
};

struct KivoAgentRawToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const KivoAgentRawToolCall&, const KivoAgentRawToolCall&) = default;
};
struct KivoAgentRawResponse {
  std::string text;
  std::vector<KivoAgentRawToolCall> tool_calls;
};

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
};

// Content parts are TextPart or ToolCallPart.
struct CompletionResponse {
  std::vector<AssistantPart> content;
  Usage usage;
  KivoAgentRawResponse raw_response;
};

struct CompletionError {
  enum class Kind { request, provider, response };
  Kind kind;
  std::string message;
  friend bool operator==(const CompletionError&, const CompletionError&) = default;
};

template <class T>
using CompletionResult = std::expected<T, CompletionError>;

struct KivoRequest {
  kivo_llm::openai::config::LlmConfig config;
  std::vector<kivo_llm::types::ChatMessage> messages;
  std::vector<kivo_llm::types::ChatTool> tools;
};

// One framework message as chat messages. A user image part joins the user message being
// gathered (Base64, the named type or the type its leading bytes show); an image by URL
// or of another type is a request error.
[[nodiscard]] CompletionResult<std::vector<kivo_llm::types::ChatMessage>> message_to_kivo(const Message& message);
// Filters the tools for the choice; gives the instruction to add, if any.
[[nodiscard]] CompletionResult<std::optional<std::string>> apply_tool_choice(
    const std::optional<ToolChoice>& choice, std::vector<kivo_llm::types::ChatTool>& tools);
[[nodiscard]] CompletionResult<KivoRequest> request_to_kivo(kivo_llm::openai::config::LlmConfig config,
                                                           const CompletionRequest& request);

// The completion model the agent hands the framework. Each completion works on its own
// copy of the configuration, so one model serves concurrent completions.
class KivoAgentCompletionModel {
 public:
  explicit KivoAgentCompletionModel(kivo_llm::openai::config::LlmConfig config) : config_(std::move(config)) {}
  // Runs one chat turn (a tool call ends it). Must be awaited on a strand of `runtime`.
  [[nodiscard]] boost::asio::awaitable<CompletionResult<CompletionResponse>> completion(
      base::rt::Runtime& runtime, CompletionRequest request) const;

 private:
  kivo_llm::openai::config::LlmConfig config_;
};

}  // namespace app_lib::agent_completion
