// The recognition configuration of a voice session built from the cloud voice settings
// (always the maker's cloud service, authorised with the account's access token), the
// builders of the other providers and local models, their helpers, and the start-up
// normalisation of the cloud voice, active-model and language-model settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/cloud_voice/types.h"
#include "base/env.h"
#include "base/error.h"
#include "kivo_voice_engine/config.h"
#include "kivo_voice_engine/model_registry.h"

namespace app_lib::ipc {
struct ActiveModels;
}  // namespace app_lib::ipc

namespace app_lib::cloud_voice {

using kivo_voice_engine::AsrConfig;

inline constexpr std::string_view kMurmexAsrRef = "murmex-cloud/seed-asr";
inline constexpr std::string_view kMurmexTtsRef = "murmex-cloud/seed-tts";
inline constexpr std::string_view kVolcanoAsrRef = "volcengine/seed-asr";
inline constexpr std::string_view kNotSignedIn = "请先登录后再使用语音输入";
inline constexpr std::string_view kDefaultDashscopeOrigin = "https://dashscope.aliyuncs.com";

// The cloud voice HTTP base URL: env_url over MURMEX_VOICE_HTTP_BASE_URL and its three
// further names, else the built-in https origin of the maker's service.
[[nodiscard]] std::string cloud_voice_http_base_url(const base::EnvLookup& env = base::process_env());
// That URL made OpenAI compatible ("/v1" appended unless already there).
[[nodiscard]] std::string murmex_openai_base_url(const base::EnvLookup& env = base::process_env());

// --- helpers ---------------------------------------------------------------------------

// The stored "murmex-cloud" profile, else the built-in one (enabled, the OpenAI-compatible
// base URL, "asr.stream" mapped to the maker's model).
[[nodiscard]] GenericCloudVoiceProviderConfig murmex_profile(const CloudVoiceConfig& config,
                                                            const base::EnvLookup& env = base::process_env());
// The upstream model id of the maker's model for `capability` (see the implementation
// for the rules); a requested ref outside the maker's cloud is returned trimmed.
[[nodiscard]] std::string murmex_selected_model(const GenericCloudVoiceProviderConfig& profile,
                                                std::string_view capability,
                                                const std::optional<std::string>& requested, std::string_view fallback);
// The catalog model's upstream id when one matches, else the trimmed text.
[[nodiscard]] std::string upstream_model_or_current(std::string_view provider, std::string_view capability,
                                                    std::string_view model);
// The trimmed proxy field when not blank, else the trimmed credential "proxy", else none.
[[nodiscard]] std::optional<std::string> generic_provider_proxy(const GenericCloudVoiceProviderConfig& profile);

[[nodiscard]] std::string normalize_aliyun_asr_model_ref(std::string_view ref);
[[nodiscard]] std::string aliyun_selected_asr_model_ref(const GenericCloudVoiceProviderConfig& profile,
                                                        const std::optional<std::string>& requested);
[[nodiscard]] std::string aliyun_asr_api_base(const GenericCloudVoiceProviderConfig& profile,
                                              const std::optional<std::string>& catalog_endpoint);

// --- builders ---------------------------------------------------------------------------

// The maker's cloud recognition: the Volcano protocol at <base>/proxy/asr/ws?model=<m>
// (wss), the token as bearer. Errors: kNotSignedIn (no token) and validate_runtime_url's
// three texts (the base must be https, the WebSocket URL wss).
[[nodiscard]] base::Result<AsrConfig> build_murmex_asr_config(const CloudVoiceConfig& config,
                                                             std::string_view model_ref,
                                                             const std::optional<std::string>& access_token,
                                                             const base::EnvLookup& env = base::process_env());
[[nodiscard]] base::Result<AsrConfig> build_aliyun_asr_config(const CloudVoiceConfig& config,
                                                             std::string_view model_ref);
[[nodiscard]] base::Result<AsrConfig> build_openai_asr_config(const OpenAiCloudVoiceConfig& openai);
[[nodiscard]] base::Result<AsrConfig> build_volcano_asr_config(const VolcanoVoiceConfig& volcano);
// Local models; never fails (unknown refs give the AsrConfig default).
[[nodiscard]] AsrConfig default_asr_config(std::string_view ref);
[[nodiscard]] AsrConfig streaming_asr_config(const kivo_voice_engine::model_registry::ModelInfo& entry,
                                             std::string_view model_type);
[[nodiscard]] AsrConfig brasken_asr_config(const kivo_voice_engine::model_registry::ModelInfo& entry);

// The ref restriction: none, blank or anything other than the two maker refs gives
// "murmex-cloud/seed-asr"; the maker refs are kept, trimmed.
[[nodiscard]] std::string restrict_asr_ref(const std::optional<std::string>& requested);
// The branch table on a settings copy; with a restricted ref it is the maker's branch.
[[nodiscard]] base::Result<AsrConfig> build_asr_config_for_settings(const CloudVoiceConfig& config,
                                                                   std::string_view ref,
                                                                   const std::optional<std::string>& access_token,
                                                                   const base::EnvLookup& env = base::process_env());
// For a session start: the managed settings (copied under their lock) and the account's
// current token; the environment of the module's registration.
[[nodiscard]] base::Result<AsrConfig> build_asr_config_for_ref(const AppHandle& app,
                                                              const std::optional<std::string>& requested);

// --- normalisation --------------------------------------------------------------------

// What phase A noted of the updated settings, for the pruning.
struct ProviderAvailability {
  bool volcano = false;
  bool xiaomi = false;
  bool edge = false;
  bool openai = false;
  bool xai = false;
  bool aliyun = false;
  bool minimax = false;
  bool murmex = false;
};
[[nodiscard]] ProviderAvailability provider_availability(const CloudVoiceConfig& config,
                                                         const std::optional<std::string>& access_token);
// The "murmex-cloud" profile in its canonical form (endpoint, enabled, asr mapping,
// without key credentials and synthesis selections).
[[nodiscard]] CloudVoiceConfig with_canonical_murmex_profile(CloudVoiceConfig config,
                                                            const base::EnvLookup& env = base::process_env());
// Clears the selections of unusable providers; true when anything was cleared.
[[nodiscard]] bool prune_active_models(ipc::ActiveModels& models, const ProviderAvailability& available);

// Phases A (cloud voice settings), B (active models) and C (language-model settings);
// the first error ends it. Needs the module's managed state (register_cloud_voice_module).
[[nodiscard]] base::Status normalize_murmex_cloud_config(const AppHandle& app);

// The start-up step: active models reset to their defaults, the stored settings loaded
// (keys mended, see module.h), the language-model settings reloaded, then the
// normalisation (its error is logged as a warning and start-up goes on); then the
// vocabulary's background hydration, reported as the start-up service "voice_data".
void initialize_voice_product_runtime(const AppHandle& app);

// The bearer token a recognition configuration connects with (the cloud account's, for
// the Murmex voice service); none for the others.
[[nodiscard]] std::optional<std::string> account_bearer_token(const AsrConfig& config);

// After a recognition failure of a connection made with the account's `token`: a refused
// upgrade with 401 ("connection error: HTTP error: 401 ...") marks the account as needing
// sign-in; other failures and a 403 do not.
void note_cloud_voice_error(const AppHandle& app, std::string_view token, std::string_view error);

}  // namespace app_lib::cloud_voice
