// What language-model calls need of the cloud account: the account's access token and
// the cloud service's URLs. The token is held by a small settable account state until
// the account client owns it; without that state, or signed out, there is no token.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_lib/app_handle.h"
#include "base/env.h"
#include "base/error.h"

namespace app_lib::llm {

// The process-wide account state (managed state). Holds the bearer access token of the
// signed-in account; none when signed out. Thread-safe. The token is never logged.
class MurmexAccountState {
 public:
  // A copy of the token while one is held and not blank.
  [[nodiscard]] std::optional<std::string> access_token() const;
  // Signs in with `token`, or out with none.
  void set_access_token(std::optional<std::string> token);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> token_;
};

// The token of the process-wide account state; none when that state does not exist.
[[nodiscard]] std::optional<std::string> current_access_token(const AppHandle& app);

// The built-in address of the maker's cloud voice service and the variables that
// override it, first set one wins.
inline constexpr std::string_view kDefaultCloudVoiceBaseUrl = "https://voice.murmex.app";
inline constexpr std::array<std::string_view, 4> kCloudVoiceBaseUrlEnv = {
    "MURMEX_VOICE_HTTP_BASE_URL", "VITE_MURMEX_VOICE_HTTP_BASE_URL", "MURMEX_VOICE_BASE_URL",
    "VITE_MURMEX_VOICE_BASE_URL"};

// The value of the first of `names` that is set, trimmed and without trailing "/"; the
// default (likewise) when that is empty or none is set.
[[nodiscard]] std::string env_url(std::span<const std::string_view> names, std::string_view fallback,
                                  const base::EnvLookup& env = base::process_env());

// The URL trimmed, without trailing "/", with "/v1" appended unless it already ends with
// "/v1", "/chat/completions", "/audio/transcriptions" or "/audio/speech" or contains "/v1/".
[[nodiscard]] std::string openai_compatible_base_url(std::string_view url);

// The cloud model service base: env_url over kCloudVoiceBaseUrlEnv with the built-in
// address, made OpenAI compatible.
[[nodiscard]] std::string cloud_llm_base_url(const base::EnvLookup& env = base::process_env());

// The URL trimmed and without trailing "/", when it parses, has the required scheme and
// carries no user name or password. Errors: "Murmex endpoint is not a valid URL",
// "Murmex endpoint must use <scheme>, except localhost in debug builds", "Murmex endpoint
// must not contain user credentials". Debug builds also accept http for localhost and
// 127.0.0.1.
[[nodiscard]] base::Result<std::string> validate_runtime_url(std::string_view url, std::string_view scheme);

}  // namespace app_lib::llm
