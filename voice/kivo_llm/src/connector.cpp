// Request plans of the four chat dialects (OpenAI-compatible, Azure, Ollama, Gemini).
// Bodies are built as key-ordered objects and handed out as the codec's value type.
#include "kivo_llm/connector.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kivo_llm::connector {
namespace {

using openai::config::ChatProviderKind;
using openai::config::LlmConfig;
using types::ChatImage;
using types::ChatMessage;
using types::ChatTool;
// Objects of this type keep their keys sorted, as the wire bodies are written.
using Sorted = nlohmann::json;

bool is_default_endpoint(const LlmConfig& config) {
  return config.endpoint == openai::config::default_llm_endpoint();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Sorted temperature_value(float temperature) {
  const double widened = static_cast<double>(temperature);
  if (!std::isfinite(widened)) return Sorted(nullptr);
  return Sorted(widened);
}

base::Status check_images(const ChatMessage& message) {
  for (const ChatImage& image : message.images) {
    if (base::text::trim(image.data).empty()) return base::fail("chat image base64 payload is empty");
    const auto lead = base::text::trim_start(image.data);
    if (lead.size() >= 5 && lead.starts_with("data:")) {
      return base::fail("chat image payload must not include a data URL prefix");
    }
  }
  return {};
}

base::Result<Sorted> openai_message_sorted(const ChatMessage& message) {
  if (message.images.empty()) return Sorted(json_encode(message));
  if (auto checked = check_images(message); !checked) return std::unexpected(std::move(checked.error()));
  if (message.role != "user") return base::fail("only user chat messages can contain images");
  if (!message.tool_calls.empty() || message.tool_call_id) {
    return base::fail("image chat messages cannot contain tool fields");
  }
  Sorted parts = Sorted::array();
  if (!message.content.empty()) parts.push_back(Sorted{{"type", "text"}, {"text", message.content}});
  for (const ChatImage& image : message.images) {
    std::string url = "data:";
    url.append(types::mime_type(image.media_type)).append(";base64,").append(image.data);
    parts.push_back(Sorted{{"type", "image_url"}, {"image_url", Sorted{{"url", std::move(url)}}}});
  }
  return Sorted{{"role", "user"}, {"content", std::move(parts)}};
}

base::Result<Sorted> ollama_message_sorted(const ChatMessage& message) {
  if (!message.images.empty()) {
    if (auto checked = check_images(message); !checked) return std::unexpected(std::move(checked.error()));
    if (message.role != "user") return base::fail("only user chat messages can contain images");
  }
  Sorted out{{"role", message.role}, {"content", message.content}};
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  if (!message.tool_calls.empty()) out["tool_calls"] = Sorted(base::json::encode_value(message.tool_calls));
  if (!message.images.empty()) {
    Sorted images = Sorted::array();
    for (const ChatImage& image : message.images) images.push_back(image.data);
    out["images"] = std::move(images);
  }
  return out;
}

Sorted google_inline_part_sorted(const ChatImage& image) {
  return Sorted{{"inlineData", Sorted{{"mimeType", types::mime_type(image.media_type)}, {"data", image.data}}}};
}

struct SortedGoogleMessages {
  Sorted system_parts = Sorted::array();
  Sorted contents = Sorted::array();
};

base::Result<SortedGoogleMessages> google_messages_sorted(const std::vector<ChatMessage>& messages) {
  SortedGoogleMessages out;
  for (const ChatMessage& message : messages) {
    if (auto checked = check_images(message); !checked) return std::unexpected(std::move(checked.error()));
    if (message.role == "system") {
      if (!message.images.empty()) return base::fail("system chat messages cannot contain images");
      out.system_parts.push_back(Sorted{{"text", message.content}});
      continue;
    }
    if (!message.images.empty() && (!message.tool_calls.empty() || message.tool_call_id)) {
      return base::fail("Google native image mapping does not support tool message fields");
    }
    Sorted parts = Sorted::array();
    if (!message.content.empty()) parts.push_back(Sorted{{"text", message.content}});
    for (const ChatImage& image : message.images) parts.push_back(google_inline_part_sorted(image));
    out.contents.push_back(Sorted{{"role", message.role == "assistant" ? "model" : "user"}, {"parts", std::move(parts)}});
  }
  return out;
}

// The cloud service names DeepSeek models "deepseek/<model>": the first path segment,
// exactly eight bytes, decides.
bool deepseek_style_model(std::string_view model) {
  const auto trimmed = base::text::trim(model);
  const auto slash = trimmed.find('/');
  return slash == 8 && base::text::equals_ignore_ascii_case(trimmed.substr(0, 8), "deepseek");
}

base::Result<Sorted> openai_body_sorted(const LlmConfig& config, const std::vector<ChatMessage>& messages,
                                        const std::vector<ChatTool>& tools, bool include_model) {
  Sorted mapped = Sorted::array();
  for (const ChatMessage& message : messages) {
    auto one = openai_message_sorted(message);
    if (!one) return std::unexpected(std::move(one.error()));
    mapped.push_back(std::move(*one));
  }
  Sorted body{{"messages", std::move(mapped)}, {"stream", true}, {"temperature", temperature_value(config.temperature)}};
  if (include_model) body["model"] = config.model;
  if (config.max_tokens > 0) body["max_tokens"] = config.max_tokens;
  if (!tools.empty()) body["tools"] = Sorted(base::json::encode_value(tools));
  if (config.json_response) body["response_format"] = Sorted{{"type", "json_object"}};
  const bool label_is = [&] {
    return config.provider_label && (*config.provider_label == "deepseek" || *config.provider_label == "volcengine");
  }();
  if (config.provider == ChatProviderKind::DeepSeek || label_is || deepseek_style_model(config.model)) {
    body["thinking"] = Sorted{{"type", "disabled"}};
  }
  if (config.provider == ChatProviderKind::Aliyun || (config.provider_label && *config.provider_label == "aliyun")) {
    body["enable_thinking"] = false;
  }
  return body;
}

base::Status bearer(base::http::Headers& headers, std::string_view key) {
  if (key.empty()) return {};
  std::string value = "Bearer ";
  value.append(key);
  return insert_header(headers, "Authorization", value);
}

base::Result<RequestPlan> gemini_plan(const LlmConfig& config, std::string_view key,
                                      const std::vector<ChatMessage>& messages) {
  RequestPlan plan;
  const std::string_view base =
      is_default_endpoint(config) ? openai::config::default_base_url(config.provider) : std::string_view(config.endpoint);
  std::string_view model = base::text::trim(config.model);
  if (model.size() >= 7 && model.starts_with("models/")) model.remove_prefix(7);
  if (contains(base, ":streamGenerateContent")) {
    plan.url = std::string(base);
  } else {
    plan.url = std::string(trim_trailing_slashes(base));
    plan.url.append("/models/").append(model).append(":streamGenerateContent");
  }
  if (!contains(plan.url, "alt=sse")) plan.url = append_query(plan.url, "alt=sse");
  if (!key.empty() && !contains(plan.url, "key=")) plan.url = append_query(plan.url, std::string("key=").append(key));

  auto mapped = google_messages_sorted(messages);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  Sorted generation{{"temperature", temperature_value(config.temperature)}};
  if (config.max_tokens > 0) generation["maxOutputTokens"] = config.max_tokens;
  if (config.json_response) generation["responseMimeType"] = "application/json";
  Sorted body{{"contents", std::move(mapped->contents)}, {"generationConfig", std::move(generation)}};
  if (!mapped->system_parts.empty()) body["systemInstruction"] = Sorted{{"parts", std::move(mapped->system_parts)}};
  plan.body = base::json::Value(body);
  plan.stream_format = StreamFormat::GoogleSse;
  return plan;
}

base::Result<RequestPlan> ollama_plan(const LlmConfig& config, std::string_view key,
                                      const std::vector<ChatMessage>& messages) {
  RequestPlan plan;
  plan.url = append_path(config.endpoint, "/api/chat");
  if (auto header = bearer(plan.headers, key); !header) return std::unexpected(std::move(header.error()));
  Sorted mapped = Sorted::array();
  for (const ChatMessage& message : messages) {
    auto one = ollama_message_sorted(message);
    if (!one) return std::unexpected(std::move(one.error()));
    mapped.push_back(std::move(*one));
  }
  Sorted body{{"model", config.model},
              {"messages", std::move(mapped)},
              {"stream", true},
              {"think", false},
              {"options", Sorted{{"num_predict", config.max_tokens},
                                 {"temperature", temperature_value(config.temperature)}}}};
  if (config.json_response) body["format"] = "json";
  plan.body = base::json::Value(body);
  plan.stream_format = StreamFormat::OllamaNdjson;
  return plan;
}

base::Result<RequestPlan> azure_plan(const LlmConfig& config, std::string_view key,
                                     const std::vector<ChatMessage>& messages, const std::vector<ChatTool>& tools) {
  RequestPlan plan;
  const std::string_view base = is_default_endpoint(config) ? std::string_view() : std::string_view(config.endpoint);
  if (contains(base, "/chat/completions")) {
    plan.url = std::string(base);
  } else {
    plan.url = std::string(trim_trailing_slashes(base));
    plan.url.append("/openai/deployments/").append(config.model).append("/chat/completions");
  }
  if (config.api_version && !contains(plan.url, "api-version=")) {
    plan.url = append_query(plan.url, "api-version=" + *config.api_version);
  }
  if (!key.empty()) {
    if (auto header = insert_header(plan.headers, "api-key", key); !header) {
      return std::unexpected(std::move(header.error()));
    }
  }
  auto body = openai_body_sorted(config, messages, tools, false);
  if (!body) return std::unexpected(std::move(body.error()));
  plan.body = base::json::Value(*body);
  plan.stream_format = StreamFormat::OpenAiSse;
  return plan;
}

base::Result<RequestPlan> openai_plan(const LlmConfig& config, std::string_view key,
                                      const std::vector<ChatMessage>& messages, const std::vector<ChatTool>& tools) {
  RequestPlan plan;
  const std::string_view base =
      is_default_endpoint(config) ? openai::config::default_base_url(config.provider) : std::string_view(config.endpoint);
  plan.url = append_path(base, "/chat/completions");
  if (auto header = bearer(plan.headers, key); !header) return std::unexpected(std::move(header.error()));
  auto body = openai_body_sorted(config, messages, tools, true);
  if (!body) return std::unexpected(std::move(body.error()));
  plan.body = base::json::Value(*body);
  plan.stream_format = StreamFormat::OpenAiSse;
  return plan;
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

base::Result<RequestPlan> build_request_plan(const LlmConfig& config, std::vector<ChatMessage> messages,
                                             std::vector<ChatTool> tools) {
  const std::string_view key = base::text::trim(config.api_key);
  switch (config.provider) {
    case ChatProviderKind::Google:
    case ChatProviderKind::Gemini: return gemini_plan(config, key, messages);
    case ChatProviderKind::Ollama: return ollama_plan(config, key, messages);
    case ChatProviderKind::AzureOpenAi: return azure_plan(config, key, messages, tools);
    default: return openai_plan(config, key, messages, tools);
  }
}

base::Result<base::json::Value> openai_body(const LlmConfig& config, const std::vector<ChatMessage>& messages,
                                            const std::vector<ChatTool>& tools, bool include_model) {
  auto body = openai_body_sorted(config, messages, tools, include_model);
  if (!body) return std::unexpected(std::move(body.error()));
  return base::json::Value(*body);
}

base::Result<base::json::Value> openai_message(const ChatMessage& message) {
  auto out = openai_message_sorted(message);
  if (!out) return std::unexpected(std::move(out.error()));
  return base::json::Value(*out);
}

base::Result<base::json::Value> ollama_message(const ChatMessage& message) {
  auto out = ollama_message_sorted(message);
  if (!out) return std::unexpected(std::move(out.error()));
  return base::json::Value(*out);
}

base::Result<GoogleMessages> google_messages(const std::vector<ChatMessage>& messages) {
  auto out = google_messages_sorted(messages);
  if (!out) return std::unexpected(std::move(out.error()));
  return GoogleMessages{base::json::Value(out->system_parts), base::json::Value(out->contents)};
}

base::json::Value google_inline_part(const ChatImage& image) { return base::json::Value(google_inline_part_sorted(image)); }

base::Status insert_header(base::http::Headers& headers, std::string_view name, std::string_view value) {
  if (name.empty()) return base::fail("invalid header name");
  for (const char c : name) {
    if (!is_tchar(static_cast<unsigned char>(c))) return base::fail("invalid header name");
  }
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return base::fail("invalid header value");
  }
  headers.set(std::string(name), std::string(value));
  return {};
}

std::string append_path(std::string_view base, std::string_view suffix) {
  if (base.ends_with(suffix) || contains(base, suffix)) return std::string(base);
  std::string out(trim_trailing_slashes(base));
  out.append(suffix);
  return out;
}

std::string append_query(std::string_view url, std::string_view parameter) {
  std::string out(url);
  out.push_back(contains(url, "?") ? '&' : '?');
  out.append(parameter);
  return out;
}

std::string redact_url_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto hit = text.find("key=", pos);
    if (hit == std::string_view::npos) break;
    const bool parameter = hit > 0 && (text[hit - 1] == '?' || text[hit - 1] == '&');
    out.append(text.substr(pos, hit + 4 - pos));
    pos = hit + 4;
    if (!parameter) continue;
    const auto end = text.find_first_of("&#\" \t\r\n'<>", pos);
    const auto stop = end == std::string_view::npos ? text.size() : end;
    if (stop > pos) out.append("***");
    pos = stop;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kivo_llm::connector
