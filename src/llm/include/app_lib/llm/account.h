// What language-model calls need of the cloud account: the account's access token and
// the cloud service's URLs. The token comes from the cloud account's state when the
// account module runs, else from a small settable state; signed out, there is none.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app_lib/account/server_config.h"
#include "app_lib/app_handle_fwd.h"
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

// The access token of the signed-in cloud account (the account module's state, else the
// settable state); none when signed out or when neither state exists.
[[nodiscard]] std::optional<std::string> current_access_token(const AppHandle& app);

// The built-in address of the maker's cloud voice service and the variables that
// override it, first set one wins.
inline constexpr std::string_view kDefaultCloudVoiceBaseUrl = "https://voice.murmex.app";
inline constexpr std::array<std::string_view, 4> kCloudVoiceBaseUrlEnv = {
    "MURMEX_VOICE_HTTP_BASE_URL", "VITE_MURMEX_VOICE_HTTP_BASE_URL", "MURMEX_VOICE_BASE_URL",
    "VITE_MURMEX_VOICE_BASE_URL"};

// A copy of an access token kept for note_cloud_model_error, wiped when it goes.
class TokenCopy {
 public:
  explicit TokenCopy(std::string token) : token_(std::move(token)) {}
  TokenCopy(const TokenCopy&) = delete;
  TokenCopy& operator=(const TokenCopy&) = delete;
  ~TokenCopy();
  [[nodiscard]] std::string_view view() const noexcept { return token_; }

 private:
  std::string token_;
};

// After a failed call to the cloud model service made with the account's `token`: an
// error of a 401 answer ("LLM API error 401 ...") marks the account as needing sign-in.
void note_cloud_model_error(const AppHandle& app, std::string_view token, std::string_view error);

// The cloud service's URL rules are the account module's.
using murmex_server_config::env_url;
using murmex_server_config::openai_compatible_base_url;
using murmex_server_config::validate_runtime_url;

// The cloud model service base: env_url over kCloudVoiceBaseUrlEnv with the built-in
// address, made OpenAI compatible.
[[nodiscard]] std::string cloud_llm_base_url(const base::EnvLookup& env = base::process_env());

}  // namespace app_lib::llm
