// The settable account token and the cloud service's URL rules.
#include "app_lib/llm/account.h"

#include "base/text.h"
#include "base/url.h"

namespace app_lib::llm {
namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string clean_url(std::string_view s) { return std::string(without_trailing_slashes(base::text::trim(s))); }

}  // namespace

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
  auto state = app.try_state<MurmexAccountState>();
  if (!state) return std::nullopt;
  return state->access_token();
}

std::string env_url(std::span<const std::string_view> names, std::string_view fallback, const base::EnvLookup& env) {
  for (std::string_view name : names) {
    auto value = env(name);
    if (!value) continue;
    std::string cleaned = clean_url(*value);
    if (!cleaned.empty()) return cleaned;
    break;  // the first variable that is set decides, even when it is empty
  }
  return clean_url(fallback);
}

std::string openai_compatible_base_url(std::string_view url) {
  std::string base = clean_url(url);
  const std::string_view b = base;
  if (b.ends_with("/v1") || b.find("/v1/") != std::string_view::npos || b.ends_with("/chat/completions") ||
      b.ends_with("/audio/transcriptions") || b.ends_with("/audio/speech")) {
    return base;
  }
  return base + "/v1";
}

std::string cloud_llm_base_url(const base::EnvLookup& env) {
  return openai_compatible_base_url(env_url(kCloudVoiceBaseUrlEnv, kDefaultCloudVoiceBaseUrl, env));
}

base::Result<std::string> validate_runtime_url(std::string_view url, std::string_view scheme) {
  std::string cleaned = clean_url(url);
  auto parsed = base::url::Url::parse(cleaned);
  if (!parsed) return base::fail("Murmex endpoint is not a valid URL");
  if (parsed->scheme() != scheme) {
    bool allowed = false;
#ifndef NDEBUG
    // Debug builds may talk to a development server on this machine.
    allowed = parsed->scheme() == "http" && (parsed->host() == "localhost" || parsed->host() == "127.0.0.1");
#endif
    if (!allowed) {
      return base::fail("Murmex endpoint must use " + std::string(scheme) + ", except localhost in debug builds");
    }
  }
  if (!parsed->username().empty() || !parsed->password().empty()) {
    return base::fail("Murmex endpoint must not contain user credentials");
  }
  return cleaned;
}

}  // namespace app_lib::llm
