// The chat-client configuration: which dialect, endpoint, model, key, limits and
// proxy one chat uses, with its constructors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_llm::openai::config {

// The dialect and vendor defaults of a chat. The value picks the request builder's
// branch and, for OpenAI-dialect kinds, the base URL used while the endpoint is the
// default one.
enum class ChatProviderKind : std::uint8_t {
  Ollama = 0,
  OpenAi = 1,
  OpenAiCompatible = 2,
  DeepSeek = 3,
  Google = 4,
  Gemini = 5,
  Xai = 6,
  Aliyun = 7,
  AzureOpenAi = 8,
  Kimi = 9,
  Moonshot = 10,
  Zhipu = 11,
};

// The local Ollama chat URL, "http://127.0.0.1:11434/api/chat". Rules that test
// whether an endpoint "is the default" compare with this exact string.
[[nodiscard]] std::string_view default_llm_endpoint() noexcept;

// The vendor API root a kind posts to while the endpoint is the default: the
// default endpoint itself for Ollama, empty for Azure.
[[nodiscard]] std::string_view default_base_url(ChatProviderKind kind) noexcept;

// How long a response may go without a single byte before the transfer fails with
// the HTTP client's time-out error; a stream that keeps sending is never cut.
inline constexpr std::uint64_t kDefaultStallTimeoutSecs = 300;

// One chat's configuration. A plain value; copied field by field.
struct LlmConfig {
  // Whole-request time-out of the HTTP client in seconds; none by default.
  std::optional<std::uint64_t> timeout_secs{};
  // Seconds without a received byte after which a transfer fails; none disables it.
  std::optional<std::uint64_t> stall_timeout_secs{kDefaultStallTimeoutSecs};
  std::string endpoint{default_llm_endpoint()};
  std::string model = "qwen2.5:7b";  // the deployment name for Azure
  std::string api_key{};             // blank means none; never logged
  std::string system_prompt = "You are a helpful assistant.";  // carried for callers, never sent
  std::optional<std::string> api_version{};                    // Azure "api-version"
  // Catalog id of an OpenAI-compatible vendor ("deepseek", "aliyun" ...), or
  // "openai-compatible" / "murmex-cloud"; selects vendor switches of the body.
  std::optional<std::string> provider_label{};
  // Missing or blank: no proxy at all; "env"/"system" (any case): the environment's
  // proxies; anything else: that proxy URL for every request.
  std::optional<std::string> proxy{};
  std::uint32_t max_tokens = 512;  // 0: the OpenAI and Gemini bodies carry no limit
  float temperature = 0.7f;
  bool json_response = false;
  ChatProviderKind provider = ChatProviderKind::Ollama;

  // The defaults with the three values copied unchanged, kind OpenAiCompatible and
  // label "openai-compatible".
  [[nodiscard]] static LlmConfig openai_compatible(std::string endpoint, std::string model, std::string api_key);

  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

}  // namespace kivo_llm::openai::config
