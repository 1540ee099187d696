// The account token for language-model calls and the cloud model service's base URL.
#include "app_lib/llm/account.h"

#include "app_lib/account/state.h"

#include "app_lib/app_handle.h"
#include "base/text.h"

namespace app_lib::llm {

std::optional<std::string> MurmexAccountState::access_token() const {
  std::lock_guard lock(mu_);
  if (!token_ || base::text::is_blank(*token_)) return std::nullopt;
  return token_;
}

void MurmexAccountState::set_access_token(std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

std::optional<std::string> current_access_token(const AppHandle& app) {
  // The signed-in cloud account when the account module runs; the settable state
  // otherwise (tests and builds without the account module).
  if (auto account = app.try_state<murmex_account::MurmexAccountState>()) return account->access_token();
  auto state = app.try_state<MurmexAccountState>();
  if (!state) return std::nullopt;
  return state->access_token();
}

TokenCopy::~TokenCopy() { murmex_account::wipe(token_); }

void note_cloud_model_error(const AppHandle& app, std::string_view token, std::string_view error) {
  if (token.empty() || error.find("LLM API error 401 ") == std::string_view::npos) return;
  murmex_account::report_token_refused(app, token);
}

std::string cloud_llm_base_url(const base::EnvLookup& env) {
  return openai_compatible_base_url(env_url(kCloudVoiceBaseUrlEnv, kDefaultCloudVoiceBaseUrl, env));
}

}  // namespace app_lib::llm
