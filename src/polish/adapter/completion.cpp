// The agent-framework completion model over the streaming chat client: request
// translation, one chat turn per completion, and the response.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/polish/adapter/completion.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "app_lib/polish/templates.h"
#include "base/hash.h"
#include "kivo_llm/openai/client.h"

namespace app_lib::agent_completion {
namespace {

using kivo_llm::types::ChatImage;
using kivo_llm::types::ChatImageMediaType;
using kivo_llm::types::ChatMessage;
using kivo_llm::types::ChatTool;
using kivo_llm::types::ChatToolCall;
namespace client = kivo_llm::openai::client;

[[nodiscard]] CompletionError request_error(std::string message) {
  return {CompletionError::Kind::request, std::move(message)};
}
[[nodiscard]] CompletionError provider_error(std::string message) {
  return {CompletionError::Kind::provider, std::move(message)};
}

[[nodiscard]] std::string join_lines(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '\n';
    out += texts[i];
  }
  return out;
}

[[nodiscard]] bool is_blank(std::string_view s) { return polish::trim(s).empty(); }

// The media type named by the part, else sniffed from the leading bytes.
[[nodiscard]] std::optional<ChatImageMediaType> image_type(const ImagePart& image) {
  if (image.media_type) {
    std::string t(polish::trim(*image.media_type));
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "image/png" || t == "png") return ChatImageMediaType::Png;
    if (t == "image/jpeg" || t == "image/jpg" || t == "jpeg" || t == "jpg") return ChatImageMediaType::Jpeg;
    if (t == "image/gif" || t == "gif") return ChatImageMediaType::Gif;
    if (t == "image/webp" || t == "webp") return ChatImageMediaType::Webp;
    return std::nullopt;
  }
  const std::string_view b = image.bytes;
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return ChatImageMediaType::Png;
  if (b.starts_with("\xff\xd8\xff")) return ChatImageMediaType::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ChatImageMediaType::Gif;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ChatImageMediaType::Webp;
  return std::nullopt;
}

[[nodiscard]] std::string reasoning_text(const ReasoningPart& part) { return join_lines(part.reasoning); }

[[nodiscard]] std::string document_text(const Document& doc) {
  return fmt::format("<file id: {}>\n{}\n</file>", doc.id, doc.text);
}

}  // namespace

CompletionResult<std::vector<ChatMessage>> message_to_kivo(const Message& message) {
  std::vector<ChatMessage> out;
  if (const auto* system = std::get_if<SystemMessage>(&message)) {
    out.push_back(ChatMessage::text("system", system->text));
    return out;
  }
  if (const auto* user = std::get_if<UserMessage>(&message)) {
    std::vector<std::string> texts;
    std::vector<ChatImage> images;
    auto close = [&] {
      if (texts.empty() && images.empty()) return;
      ChatMessage m = ChatMessage::text("user", join_lines(texts));
      m.images = std::move(images);
      out.push_back(std::move(m));
      texts.clear();
      images.clear();
    };
    for (const auto& part : user->parts) {
      if (const auto* text = std::get_if<TextPart>(&part)) {
        texts.push_back(text->text);
      } else if (const auto* image = std::get_if<ImagePart>(&part)) {
        const auto type = image->url ? std::nullopt : image_type(*image);
        if (!type) return std::unexpected(request_error("Kivo LLM chat messages do not support images"));
        images.push_back(ChatImage{*type, base::hash::base64_encode(base::hash::ByteView(
                                               reinterpret_cast<const std::uint8_t*>(image->bytes.data()), image->bytes.size()))});
      } else if (const auto* result = std::get_if<ToolResultPart>(&part)) {
        close();
        std::vector<std::string> result_texts;
        for (const auto& c : result->content) {
          if (const auto* t = std::get_if<TextPart>(&c)) result_texts.push_back(t->text);
        }
        out.push_back(ChatMessage::tool_result(result->call_id.value_or(result->id), join_lines(result_texts)));
      }
    }
    close();
    return out;
  }
  const auto& assistant = std::get<AssistantMessage>(message);
  std::vector<std::string> texts;
  std::vector<ChatToolCall> calls;
  for (const auto& part : assistant.parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      texts.push_back(text->text);
    } else if (const auto* reasoning = std::get_if<ReasoningPart>(&part)) {
      std::string r = reasoning_text(*reasoning);
      if (!is_blank(r)) texts.push_back(std::move(r));
    } else if (const auto* call = std::get_if<ToolCallPart>(&part)) {
      calls.push_back(ChatToolCall::make_function(call->id, call->name, call->arguments.dump()));
    }
  }
  if (texts.empty() && calls.empty()) return out;
  ChatMessage m = ChatMessage::text("assistant", join_lines(texts));
  m.tool_calls = std::move(calls);
  out.push_back(std::move(m));
  return out;
}

CompletionResult<std::optional<std::string>> apply_tool_choice(const std::optional<ToolChoice>& choice,
                                                               std::vector<ChatTool>& tools) {
  if (!choice || std::holds_alternative<ToolChoiceAuto>(*choice)) return std::optional<std::string>{};
  if (std::holds_alternative<ToolChoiceNone>(*choice)) {
    tools.clear();
    return std::optional<std::string>{};
  }
  if (std::holds_alternative<ToolChoiceRequired>(*choice)) {
    if (tools.empty()) return std::unexpected(request_error(fmt::format("{} requires a tool but provided no tools", kFrameworkName)));
    return std::optional<std::string>("A tool call is required for this turn. Do not return a plain-text answer.");
  }
  const auto& names = std::get<ToolChoiceSpecific>(*choice).function_names;
  if (names.empty()) {
    return std::unexpected(request_error(fmt::format("{} specific tool choice contains no function names", kFrameworkName)));
  }
  std::erase_if(tools, [&](const ChatTool& t) { return std::find(names.begin(), names.end(), t.function.name) == names.end(); });
  if (tools.empty()) {
    return std::unexpected(
        request_error(fmt::format("{} specific tool choice does not match an available tool", kFrameworkName)));
  }
  return std::optional<std::string>(fmt::format(
      "You must call exactly one of these tools for this turn: {}. Do not return a plain-text answer.", fmt::join(names, ", ")));
}

CompletionResult<KivoRequest> request_to_kivo(kivo_llm::openai::config::LlmConfig config, const CompletionRequest& request) {
  if (request.model && !is_blank(*request.model)) config.model = *request.model;
  if (request.temperature) config.temperature = static_cast<float>(std::clamp(*request.temperature, 0.0, 2.0));
  if (request.max_tokens) {
    const std::uint64_t n = *request.max_tokens;
    config.max_tokens = n == 0 ? 1 : (n < 4294967295ULL ? static_cast<std::uint32_t>(n) : 4294967295U);
  }
  std::vector<ChatMessage> messages;
  const bool has_system = std::any_of(request.chat_history.begin(), request.chat_history.end(),
                                      [](const Message& m) { return std::holds_alternative<SystemMessage>(m); });
  if (request.preamble && !is_blank(*request.preamble) && !has_system) {
    messages.push_back(ChatMessage::text("system", *request.preamble));
  }
  for (const auto& m : request.chat_history) {
    auto converted = message_to_kivo(m);
    if (!converted) return std::unexpected(converted.error());
    for (auto& c : *converted) messages.push_back(std::move(c));
  }
  for (const auto& doc : request.documents) messages.push_back(ChatMessage::text("user", document_text(doc)));
  if (messages.empty()) return std::unexpected(request_error(fmt::format("{} completion request has no messages", kFrameworkName)));
  std::vector<ChatTool> tools;
  for (const auto& t : request.tools) tools.push_back(ChatTool::make_function(t.name, t.description, t.parameters));
  auto instruction = apply_tool_choice(request.tool_choice, tools);
  if (!instruction) return std::unexpected(instruction.error());
  if (*instruction) {
    auto system = std::find_if(messages.begin(), messages.end(), [](const ChatMessage& m) { return m.role == "system"; });
    if (system != messages.end()) {
      system->content += "\n\n" + **instruction;
    } else {
      messages.insert(messages.begin(), ChatMessage::text("system", **instruction));
    }
  }
  return KivoRequest{std::move(config), std::move(messages), std::move(tools)};
}

boost::asio::awaitable<CompletionResult<CompletionResponse>> KivoAgentCompletionModel::completion(
    base::rt::Runtime& runtime, CompletionRequest request) const {
  auto translated = request_to_kivo(config_, request);
  if (!translated) co_return std::unexpected(translated.error());

  auto command_channel = base::rt::unbounded_channel<client::LlmCommand>();
  auto event_channel = base::rt::unbounded_channel<client::LlmEvent>();
  std::optional<client::CommandSender> commands(std::move(command_channel.first));
  client::EventReceiver events = std::move(event_channel.second);
  auto task = client::OpenAiStreamingClient::spawn(runtime, std::move(translated->config), std::move(command_channel.second),
                                                   std::move(event_channel.first));
  const bool with_tools = !translated->tools.empty();
  client::LlmCommand first = with_tools ? client::LlmCommand(client::GenerateWithTools{std::move(translated->messages),
                                                                                      std::move(translated->tools)})
                                        : client::LlmCommand(client::Generate{std::move(translated->messages)});
  std::optional<CompletionError> failure;
  KivoAgentRawResponse raw;
  if (!commands->send(std::move(first))) {
    failure = provider_error("failed to start Kivo completion request");
  } else {
    bool cancel_sent = false;
    for (bool over = false; !over;) {
      std::optional<client::LlmEvent> event = co_await events.recv();
      if (!event) break;
      if (auto* delta = std::get_if<client::Delta>(&*event)) {
        raw.text += delta->text;
      } else if (auto* call = std::get_if<client::ToolCall>(&*event)) {
        raw.tool_calls.push_back({call->id, call->name, call->arguments});
        if (!cancel_sent) {
          cancel_sent = true;
          if (!commands->send(client::LlmCommand(client::Cancel{}))) {
            failure = provider_error("failed to finish Kivo tool-call completion");
            over = true;
          }
        }
      } else if (std::holds_alternative<client::Done>(*event)) {
        over = true;
      } else if (std::holds_alternative<client::Cancelled>(*event)) {
        if (!cancel_sent) failure = provider_error("Kivo completion was cancelled");
        over = true;
      } else if (auto* error = std::get_if<client::Error>(&*event)) {
        failure = provider_error(error->message);
        over = true;
      }
    }
  }
  (void)commands->send(client::LlmCommand(client::Shutdown{}));
  commands.reset();
  auto joined = co_await task.join();
  if (!joined) failure = provider_error("Kivo completion worker failed to join: " + joined.error().message);
  if (failure) co_return std::unexpected(*failure);

  CompletionResponse response;
  if (!is_blank(raw.text)) response.content.push_back(TextPart{raw.text});
  for (const auto& call : raw.tool_calls) {
    auto args = base::json::parse(call.arguments);
    if (!args) {
      co_return std::unexpected(CompletionError{CompletionError::Kind::response,
                                                fmt::format("invalid Kivo tool-call arguments for {}: {}", call.name, args.error())});
    }
    response.content.push_back(ToolCallPart{call.id, call.name, std::move(*args)});
  }
  if (response.content.empty()) response.content.push_back(TextPart{""});
  response.raw_response = std::move(raw);
  co_return response;
}

}  // namespace app_lib::agent_completion
