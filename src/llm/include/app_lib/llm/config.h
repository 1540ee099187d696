// The application's language-model setting: provider profiles and the active one, their
// stored and page forms, the reading of older stored forms, normalisation, the managed
// state, saving with keys in the credential store, and the chat-client configuration
// built from a profile.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/llm/profile.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_llm/openai/config.h"

namespace platform {
class CredentialStore;
}  // namespace platform

namespace app_lib::activity {
struct LlmRecordInfo;
}  // namespace app_lib::activity

namespace app_lib::llm {

inline constexpr std::string_view kLlmConfigKey = "llm_config";
inline constexpr std::string_view kCloudProviderId = "murmex-cloud";
// Credential-store items of the profiles' API keys: this service, one account per
// profile id.
inline constexpr std::string_view kApiKeyService = "com.murmex.app.llm";
// What the pages see in place of a stored key; sending it back keeps the key.
inline constexpr std::string_view kApiKeyMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The setting: the active profile's id ("" when none) and the profiles. Written with the
// keys activeProviderId, providers. Read it through read_llm_config (the reading form).
struct LlmConfig {
  std::string active_provider_id;
  std::vector<LlmProviderProfile> providers;
  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

constexpr auto json_record(base::json::Tag<LlmConfig>) {
  using namespace base::json;
  return record<LlmConfig>("LlmConfig", field("activeProviderId", &LlmConfig::active_provider_id),
                           field("providers", &LlmConfig::providers));
}

// The legacy per-provider block of older settings files; every key required.
struct LlmProviderConfig {
  bool enabled = false;
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string proxy;
};

constexpr auto json_record(base::json::Tag<LlmProviderConfig>) {
  using namespace base::json;
  using T = LlmProviderConfig;
  return record<T>("LlmProviderConfig", field("enabled", &T::enabled), field("api_key", &T::api_key),
                   field("base_url", &T::base_url), field("model", &T::model), field("proxy", &T::proxy));
}

// The reading form of the setting (settings file and command argument).
struct LlmConfigWire {
  std::string active_provider_id;
  std::vector<LlmProviderProfile> providers;
  std::optional<LlmProviderConfig> openai;
  std::optional<LlmProviderConfig> deepseek;
  std::optional<LlmProviderConfig> ollama;
};

constexpr auto json_record(base::json::Tag<LlmConfigWire>) {
  using namespace base::json;
  using T = LlmConfigWire;
  return record<T>("LlmConfigWire", field("activeProviderId", &T::active_provider_id).defaulted(),
                   field("providers", &T::providers).defaulted(), field("openai", &T::openai),
                   field("deepseek", &T::deepseek), field("ollama", &T::ollama));
}

// The configuration a fresh installation starts with: the catalog's default profiles,
// none active.
[[nodiscard]] LlmConfig default_llm_config();
// The profiles as read, or (without profiles) the default profiles with the legacy
// blocks applied. Not normalised.
[[nodiscard]] LlmConfig from_wire(const LlmConfigWire& wire);
// Copies a legacy block onto the first profile whose id is `provider_id`.
void apply_legacy_provider(std::vector<LlmProviderProfile>& profiles, std::string_view provider_id,
                           const LlmProviderConfig& block);
// Canonical ids, merged duplicates, catalog model ids, defaults first, at most one
// enabled profile and it is the active one. Idempotent; never fails.
[[nodiscard]] LlmConfig normalize_llm_config(const LlmConfig& config);
// Reads a JSON value through the reading form, from_wire and normalisation; the codec's
// error text when it does not read.
[[nodiscard]] base::Result<LlmConfig> read_llm_config(const base::json::Value& value);

// The form the pages receive: each profile says whether a key is set and shows the mask
// in place of it; `apiKeysKept` says whether the credential store keeps keys past exit,
// `apiKeysStoredIn` where saved keys are: "credential store", or "settings.json" while no
// store keeps them.
inline constexpr std::string_view kKeysInCredentialStore = "credential store";
inline constexpr std::string_view kKeysInSettingsFile = "settings.json";

struct LlmProviderProfileView {
  std::string id;
  std::string provider;
  bool enabled = false;
  std::string api_key;  // kApiKeyMask when a key is set, else empty
  bool api_key_set = false;
  std::string base_url;
  std::string model;
  std::string proxy;
};

constexpr auto json_record(base::json::Tag<LlmProviderProfileView>) {
  using namespace base::json;
  using T = LlmProviderProfileView;
  return record<T>("LlmProviderProfileView", field("id", &T::id), field("provider", &T::provider),
                   field("enabled", &T::enabled), field("apiKey", &T::api_key), field("apiKeySet", &T::api_key_set),
                   field("baseUrl", &T::base_url), field("model", &T::model), field("proxy", &T::proxy));
}

struct LlmConfigView {
  std::string active_provider_id;
  std::vector<LlmProviderProfileView> providers;
  bool api_keys_kept = false;
  std::string api_keys_stored_in;
};

constexpr auto json_record(base::json::Tag<LlmConfigView>) {
  using namespace base::json;
  using T = LlmConfigView;
  return record<T>("LlmConfigView", field("activeProviderId", &T::active_provider_id),
                   field("providers", &T::providers), field("apiKeysKept", &T::api_keys_kept),
                   field("apiKeysStoredIn", &T::api_keys_stored_in));
}

[[nodiscard]] LlmConfigView view_for_pages(const LlmConfig& config, bool api_keys_kept);

// The profile keys of `incoming` that are the mask take the key `current` holds for the
// same profile id; a blank key stays blank (the key is removed); any other key is a new
// key and stays.
[[nodiscard]] LlmConfig keep_unchanged_keys(LlmConfig incoming, const LlmConfig& current);

// The canonical ids of the profiles a page sent in `wire` (its profiles, or the legacy
// blocks it holds).
[[nodiscard]] std::set<std::string> sent_profile_ids(const LlmConfigWire& wire);
// A profile of `incoming` that the page did not send (normalisation added it back with an
// empty key) keeps the key `current` holds for it: only a profile sent with an empty key
// loses its key.
[[nodiscard]] LlmConfig keep_keys_of_unsent(LlmConfig incoming, const LlmConfig& current,
                                            const std::set<std::string>& sent);

// Managed state: the current setting behind one lock, held only to copy or replace it.
class LlmConfigState {
 public:
  explicit LlmConfigState(LlmConfig initial) : value_(std::move(initial)) {}
  [[nodiscard]] LlmConfig get() const;
  void replace(LlmConfig value);

 private:
  mutable std::mutex mu_;
  LlmConfig value_;
};

// Managed state: where the profiles' API keys live, and the keys settings.json holds
// because no store kept secrets when they were found there (profile id -> key).
struct LlmSecrets {
  explicit LlmSecrets(std::shared_ptr<platform::CredentialStore> credentials) : store(std::move(credentials)) {}
  std::shared_ptr<platform::CredentialStore> store;
  std::mutex saving;  // one save or move of keys at a time; guards file_keys
  std::map<std::string, std::string> file_keys;
  bool watching = false;  // under `saving`: told when the store starts keeping secrets
};

[[nodiscard]] LlmConfig get_llm_config(const LlmConfigState& state);

// Normalises `config` and, unless it equals the current setting, saves it: keys into the
// credential store, the setting with empty keys under "llm_config" (while no store keeps
// secrets past exit, the keys stay in settings.json instead, made private to the user,
// and the start-up entry "llm_api_keys" says so); then installs it,
// logs "[LLM] Config saved" and emits "llm-config-changed" (the page form). On a failed
// save nothing changes and nothing is emitted. Errors: save_config_value's texts, or
// "Failed to store API key for <id>: <cause>". Blocks on file and credential I/O.
[[nodiscard]] base::Status set_llm_config(const AppHandle& app, const LlmConfig& config, LlmConfigState& state);
// As set_llm_config, for a caller that holds the key saves (`held_saves` from
// hold_llm_key_saves, below).
[[nodiscard]] base::Status set_llm_config(const AppHandle& app, const LlmConfig& config, LlmConfigState& state,
                                          const std::unique_lock<std::mutex>& held_saves);

// Reads the stored setting at start: the file's value through the reading form, each
// empty key from the credential store. Keys still found in the file are moved to the
// credential store and the file rewritten without them when the store keeps secrets;
// otherwise they stay in the file (start-up entry "llm_api_keys" deferred) and move once
// the store starts keeping secrets. The default when nothing reads.
[[nodiscard]] LlmConfig load_stored_llm_config(const AppHandle& app);

// A save or move of keys takes `LlmSecrets::saving` before the settings file's write lock.
// A settings write batch holds that write lock while it is open, so a caller that reads the
// setting inside a batch holds the key saves first (an empty lock where nothing keeps keys)
// and reads with it.
[[nodiscard]] std::unique_lock<std::mutex> hold_llm_key_saves(const AppHandle& app);
[[nodiscard]] LlmConfig load_stored_llm_config(const AppHandle& app,
                                                const std::unique_lock<std::mutex>& held_saves);

// The first profile whose id is the canonical id of `provider_id`. Errors: "Polish LLM
// provider is not selected" (blank), "LLM provider <id> is not configured".
[[nodiscard]] base::Result<LlmProviderProfile> selected_provider_profile_strict(const LlmConfig& config,
                                                                               std::string_view provider_id);
[[nodiscard]] std::optional<activity::LlmRecordInfo> selected_llm_record_info(const LlmConfig& config,
                                                                            std::string_view provider_id,
                                                                            std::string_view model_id);
[[nodiscard]] std::string murmex_cloud_default_llm_model();

using ChatClientConfig = kivo_llm::openai::config::LlmConfig;

// The chat configuration of `profile`: the cloud branch for "murmex-cloud" (needs the
// token, an https base URL), else the provider family catalog's configuration with the
// profile's key, base URL and proxy. Errors: the texts of the setting's documentation.
[[nodiscard]] base::Result<ChatClientConfig> kivo_llm_config_from_profile_with_access_token(
    const LlmProviderProfile& profile, const std::optional<std::string>& access_token,
    const base::EnvLookup& env = base::process_env());
// The chat configuration of the "murmex-cloud" profile with the cloud default model and
// the account's token, whichever profile is active.
[[nodiscard]] base::Result<ChatClientConfig> murmex_cloud_kivo_llm_config(const LlmConfig& config,
                                                                         const std::optional<std::string>& access_token);
[[nodiscard]] base::Result<ChatClientConfig> murmex_cloud_kivo_llm_config(const AppHandle& app,
                                                                         const LlmConfig& config);

}  // namespace app_lib::llm
