// The language-model setting: reading, normalisation, saving with the keys in the
// credential store, and the chat-client configuration of a profile.
#include "app_lib/llm/config.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "app_lib/account/state.h"
#include "app_lib/activity.h"
#include "app_lib/app_handle.h"
#include "app_lib/ipc/events.h"
#include "app_lib/llm/account.h"
#include "app_lib/llm/llm_catalog.h"
#include "app_lib/llm/provider_catalog.h"
#include "app_lib/settings_store.h"
#include "app_lib/startup_service.h"
#include "base/log.h"
#include "base/text.h"
#include "kivo_llm/catalog.h"
#include "kivo_provider_catalog/catalog.h"
#include "platform/credentials.h"

namespace app_lib::llm {
namespace {

constexpr base::log::Target kLlmConfigLog{"app_lib::llm"};
constexpr std::string_view kChatStream = "llm.chat_stream";
constexpr std::string_view kKeysEntry = "llm_api_keys";
constexpr std::string_view kKeysEntryLabel = "Language-model API keys";

using FileKeys = std::map<std::string, std::string>;

using base::text::is_blank;

std::string trimmed(std::string_view s) { return std::string(base::text::trim(s)); }

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The app catalog's id for `s`, else the provider family's id, else `s` itself.
std::string canonical_provider_id(std::string_view s) {
  if (const auto* entry = provider_catalog::provider_by_id(s)) return entry->id;
  if (auto family = kivo_provider_catalog::normalize_provider_id(s)) return *family;
  return std::string(s);
}

bool can_stream_chat(std::string_view id) {
  if (const auto* entry = provider_catalog::provider_by_id(id)) {
    if (std::ranges::find(entry->capabilities, kChatStream) != entry->capabilities.end()) return true;
  }
  return kivo_provider_catalog::provider_supports_capability(id, kChatStream);
}

LlmProviderProfile* find_profile(std::vector<LlmProviderProfile>& profiles, std::string_view id) {
  auto it = std::ranges::find_if(profiles, [&](const auto& p) { return p.id == id; });
  return it == profiles.end() ? nullptr : &*it;
}

const LlmProviderProfile* find_profile(const std::vector<LlmProviderProfile>& profiles, std::string_view id) {
  auto it = std::ranges::find_if(profiles, [&](const auto& p) { return p.id == id; });
  return it == profiles.end() ? nullptr : &*it;
}

LlmConfig without_keys(LlmConfig config) {
  for (auto& profile : config.providers) profile.api_key.clear();
  return config;
}

bool keys_kept(const AppHandle& app) {
  auto secrets = app.try_state<LlmSecrets>();
  return secrets && secrets->store && secrets->store->keeps_secrets();
}

// Writes every non-empty key into the credential store and removes the items of keys
// that `previous` held and `next` no longer does; the profiles of `held` (keys the
// settings file keeps) are left out.
base::Status store_keys(const AppHandle& app, const LlmConfig& next, const LlmConfig& previous,
                        const FileKeys& held = {}) {
  auto secrets = app.try_state<LlmSecrets>();
  if (!secrets || !secrets->store) {
    for (const auto& profile : next.providers) {
      if (!profile.api_key.empty()) return base::fail("Failed to store API key for " + profile.id, "no credential store");
    }
    return {};
  }
  for (const auto& profile : next.providers) {
    if (held.contains(profile.id)) continue;
    const LlmProviderProfile* before = find_profile(previous.providers, profile.id);
    if (profile.api_key.empty()) {
      if (before && !before->api_key.empty()) {
        if (auto removed = secrets->store->delete_secret(kApiKeyService, profile.id); !removed) {
          return base::fail("Failed to store API key for " + profile.id, removed.error());
        }
      }
      continue;
    }
    if (auto stored = secrets->store->set_secret(kApiKeyService, profile.id, profile.api_key); !stored) {
      return base::fail("Failed to store API key for " + profile.id, stored.error());
    }
  }
  return {};
}

// The setting as the file holds it: no key, except those of the profiles in `held`
// that still have one (the current key, so that a change made there is kept).
LlmConfig file_form(const LlmConfig& config, const FileKeys& held) {
  LlmConfig out = without_keys(config);
  for (std::size_t i = 0; i < config.providers.size(); ++i) {
    if (held.contains(config.providers[i].id)) out.providers[i].api_key = config.providers[i].api_key;
  }
  return out;
}

FileKeys keys_of(const LlmConfig& config) {
  FileKeys out;
  for (const auto& profile : config.providers) {
    if (!profile.api_key.empty()) out.emplace(profile.id, profile.api_key);
  }
  return out;
}

FileKeys still_held(const LlmConfig& config, const FileKeys& held) {
  FileKeys out;
  for (const auto& profile : config.providers) {
    if (held.contains(profile.id) && !profile.api_key.empty()) out.emplace(profile.id, profile.api_key);
  }
  return out;
}

// The settings file is about to hold keys: an existing file readable by others (new ones
// are made 0600) loses the group and other permissions first.
base::Status keep_settings_file_private(const AppHandle& app) {
  auto path = settings_store::settings_path(app);
  if (!path) return {};
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return {};  // not there yet: made 0600
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path->c_str(), st.st_mode & 07700) != 0) {
    return base::fail("Could not make settings.json private to keep the API keys in it",
                      std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

void report_keys_in_file(const AppHandle& app, std::size_t count) {
  const std::string message = std::to_string(count) +
                              " API key(s) stay in settings.json: no credential store keeps secrets yet; "
                              "they move there once one answers";
  kLlmConfigLog.warn("[LLM] {}", message);
  startup_service::mark(app, kKeysEntry, kKeysEntryLabel, startup_service::StartupServiceStatus::deferred, message);
}

// Once the credential store keeps secrets: the keys an earlier run stored there fill the
// profiles without one, and the keys the file held move into the store.
void take_keys_into_kept_store(const AppHandle& app) {
  auto secrets = app.try_state<LlmSecrets>();
  auto state = app.try_state<LlmConfigState>();
  if (!secrets || !state || !secrets->store || !secrets->store->keeps_secrets()) return;
  std::lock_guard saving(secrets->saving);
  LlmConfig config = state->get();
  bool read = false;
  for (auto& profile : config.providers) {
    if (!profile.api_key.empty()) continue;
    auto secret = secrets->store->get_secret(kApiKeyService, profile.id);
    if (secret && *secret) {
      profile.api_key = std::move(**secret);
      read = true;
    }
  }
  if (read) state->replace(config);
  if (!secrets->file_keys.empty()) {
    LlmConfig held;
    for (const auto& profile : config.providers) {
      if (secrets->file_keys.contains(profile.id)) held.providers.push_back(profile);
    }
    if (auto moved = store_keys(app, held, LlmConfig{}); !moved) {
      kLlmConfigLog.warn("[LLM] API keys stay in the settings file: {}", moved.error());
      return;
    }
    if (auto saved = settings_store::save_config_value(app, kLlmConfigKey, without_keys(config)); !saved) {
      kLlmConfigLog.warn("[LLM] Could not rewrite the settings without API keys: {}", saved.error());
      return;
    }
    secrets->file_keys.clear();
    kLlmConfigLog.info("[LLM] Moved API keys from the settings file to the credential store");
    startup_service::mark(app, kKeysEntry, kKeysEntryLabel, startup_service::StartupServiceStatus::ready);
  }
  (void)ipc::emit_event(app, ipc::event::LlmConfigChanged{base::json::encode_value(view_for_pages(config, true))});
}

}  // namespace

LlmConfig default_llm_config() { return normalize_llm_config({"", llm_catalog::default_llm_profiles()}); }

void apply_legacy_provider(std::vector<LlmProviderProfile>& profiles, std::string_view provider_id,
                           const LlmProviderConfig& block) {
  LlmProviderProfile* profile = find_profile(profiles, provider_id);
  if (!profile) return;
  profile->enabled = block.enabled;
  profile->api_key = block.api_key;
  if (!is_blank(block.base_url)) profile->base_url = block.base_url;
  if (!is_blank(block.model)) profile->model = block.model;
  profile->proxy = trimmed(block.proxy);
}

LlmConfig from_wire(const LlmConfigWire& wire) {
  if (!wire.providers.empty()) return {wire.active_provider_id, wire.providers};
  auto profiles = llm_catalog::default_llm_profiles();
  if (wire.openai) apply_legacy_provider(profiles, "openai", *wire.openai);
  if (wire.deepseek) apply_legacy_provider(profiles, "deepseek", *wire.deepseek);
  if (wire.ollama) apply_legacy_provider(profiles, "ollama", *wire.ollama);
  return {wire.active_provider_id, std::move(profiles)};
}

LlmConfig normalize_llm_config(const LlmConfig& config) {
  std::vector<LlmProviderProfile> result = llm_catalog::default_llm_profiles();
  for (const auto& p : config.providers) {
    std::string id = trimmed(p.id);
    std::string provider = trimmed(p.provider);
    if (id.empty()) id = provider;
    id = canonical_provider_id(id);
    provider = provider.empty() ? id : canonical_provider_id(provider);
    // The profile id, not the provider field, selects the catalog entry of the model.
    const std::string model = is_blank(p.model) ? p.model : llm_catalog::normalize_llm_model_id(id, p.model);

    if (LlmProviderProfile* q = find_profile(result, id)) {
      if (!is_blank(p.base_url)) q->base_url = trimmed(p.base_url);
      if (!is_blank(model)) q->model = trimmed(model);
      q->enabled = p.enabled;
      q->api_key = p.api_key;
      q->provider = provider;
      q->proxy = trimmed(p.proxy);
    } else if (can_stream_chat(id)) {
      result.push_back({.id = id, .provider = provider, .enabled = p.enabled, .api_key = p.api_key,
                        .base_url = p.base_url, .model = model, .proxy = trimmed(p.proxy)});
    }
  }

  std::string active = config.active_provider_id;
  if (is_blank(active) || !find_profile(result, active)) {
    auto it = std::ranges::find_if(result, [](const auto& p) { return p.enabled; });
    active = it == result.end() ? std::string() : it->id;
  }
  for (auto& profile : result) profile.enabled = !active.empty() && profile.id == active;
  return {std::move(active), std::move(result)};
}

base::Result<LlmConfig> read_llm_config(const base::json::Value& value) {
  auto wire = base::json::decode_value<LlmConfigWire>(value);
  if (!wire) return std::unexpected(std::move(wire.error()));
  return normalize_llm_config(from_wire(*wire));
}

LlmConfigView view_for_pages(const LlmConfig& config, bool api_keys_kept) {
  LlmConfigView view{.active_provider_id = config.active_provider_id,
                     .providers = {},
                     .api_keys_kept = api_keys_kept,
                     .api_keys_stored_in = std::string(api_keys_kept ? kKeysInCredentialStore : kKeysInSettingsFile)};
  for (const auto& p : config.providers) {
    const bool set = !p.api_key.empty();
    view.providers.push_back({.id = p.id, .provider = p.provider, .enabled = p.enabled,
                              .api_key = set ? std::string(kApiKeyMask) : std::string(), .api_key_set = set,
                              .base_url = p.base_url, .model = p.model, .proxy = p.proxy});
  }
  return view;
}

LlmConfig keep_unchanged_keys(LlmConfig incoming, const LlmConfig& current) {
  for (auto& profile : incoming.providers) {
    if (is_blank(profile.api_key)) {
      profile.api_key.clear();
      continue;
    }
    if (profile.api_key != kApiKeyMask) continue;
    const LlmProviderProfile* before = find_profile(current.providers, profile.id);
    profile.api_key = before ? before->api_key : std::string();
  }
  return incoming;
}

std::set<std::string> sent_profile_ids(const LlmConfigWire& wire) {
  std::set<std::string> ids;
  for (const auto& p : wire.providers) {
    std::string id = trimmed(p.id);
    if (id.empty()) id = trimmed(p.provider);
    ids.insert(canonical_provider_id(id));
  }
  if (wire.providers.empty()) {
    if (wire.openai) ids.insert("openai");
    if (wire.deepseek) ids.insert("deepseek");
    if (wire.ollama) ids.insert("ollama");
  }
  return ids;
}

LlmConfig keep_keys_of_unsent(LlmConfig incoming, const LlmConfig& current, const std::set<std::string>& sent) {
  for (auto& profile : incoming.providers) {
    if (sent.contains(profile.id)) continue;
    if (const LlmProviderProfile* before = find_profile(current.providers, profile.id)) {
      profile.api_key = before->api_key;
    }
  }
  return incoming;
}

LlmConfig LlmConfigState::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

void LlmConfigState::replace(LlmConfig value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

LlmConfig get_llm_config(const LlmConfigState& state) { return state.get(); }

base::Status set_llm_config(const AppHandle& app, const LlmConfig& config, LlmConfigState& state) {
  return set_llm_config(app, config, state, {});
}

base::Status set_llm_config(const AppHandle& app, const LlmConfig& config, LlmConfigState& state,
                            const std::unique_lock<std::mutex>& held_saves) {
  LlmConfig next = normalize_llm_config(config);
  auto secrets = app.try_state<LlmSecrets>();
  std::unique_lock<std::mutex> saving;
  if (secrets && !held_saves.owns_lock()) saving = std::unique_lock(secrets->saving);
  const LlmConfig current = state.get();
  if (current == next) return {};

  // While no store keeps secrets every key stays in the file, a new one as well as one the
  // file already held: a store that forgets at exit would lose it.
  const FileKeys held = keys_kept(app) ? FileKeys{} : keys_of(next);
  if (auto stored = store_keys(app, next, current, held); !stored) return stored;
  if (!held.empty()) {
    if (auto narrowed = keep_settings_file_private(app); !narrowed) return narrowed;
  }
  if (auto saved = settings_store::save_config_value(app, kLlmConfigKey, file_form(next, held)); !saved) return saved;
  if (secrets) {
    FileKeys now = still_held(next, held);
    if (now != secrets->file_keys) {
      if (!now.empty()) {
        report_keys_in_file(app, now.size());
      } else if (!secrets->file_keys.empty()) {
        startup_service::mark(app, kKeysEntry, kKeysEntryLabel, startup_service::StartupServiceStatus::ready,
                              "settings.json holds no API key");
      }
    }
    secrets->file_keys = std::move(now);
  }

  state.replace(std::move(next));
  const LlmConfig installed = state.get();
  kLlmConfigLog.info("[LLM] Config saved");
  (void)ipc::emit_event(app, ipc::event::LlmConfigChanged{
                                 base::json::encode_value(view_for_pages(installed, keys_kept(app)))});
  return {};
}

std::unique_lock<std::mutex> hold_llm_key_saves(const AppHandle& app) {
  auto secrets = app.try_state<LlmSecrets>();
  if (!secrets) return {};
  return std::unique_lock(secrets->saving);
}

LlmConfig load_stored_llm_config(const AppHandle& app) { return load_stored_llm_config(app, {}); }

LlmConfig load_stored_llm_config(const AppHandle& app, const std::unique_lock<std::mutex>& held_saves) {
  // The key saves, unless the caller holds them already.
  const auto saves = [&held_saves](LlmSecrets& secrets) {
    return held_saves.owns_lock() ? std::unique_lock<std::mutex>{} : std::unique_lock(secrets.saving);
  };
  if (auto secrets = app.try_state<LlmSecrets>(); secrets && secrets->store && !secrets->store->keeps_secrets()) {
    const auto saving = saves(*secrets);
    if (!std::exchange(secrets->watching, true)) {
      secrets->store->when_secrets_kept([app] { take_keys_into_kept_store(app); });
    }
  }
  auto stored = settings_store::load_config_json(app, kLlmConfigKey);
  if (!stored) return default_llm_config();
  auto config = read_llm_config(*stored);
  if (!config) {
    kLlmConfigLog.warn("[LLM] Stored config is unreadable; using the default: {}", config.error());
    return default_llm_config();
  }
  auto secrets = app.try_state<LlmSecrets>();
  bool keys_in_file = false;
  for (auto& profile : config->providers) {
    if (!profile.api_key.empty()) {
      keys_in_file = true;
      continue;
    }
    if (!secrets || !secrets->store) continue;
    auto secret = secrets->store->get_secret(kApiKeyService, profile.id);
    if (!secret) {
      kLlmConfigLog.warn("[LLM] API key of {} unavailable: {}", profile.id, secret.error());
    } else if (*secret) {
      profile.api_key = std::move(**secret);
    }
  }
  if (keys_in_file && !keys_kept(app)) {
    // Moving them into a store that forgets them at exit would lose them: they stay in
    // the file until a store keeps secrets.
    if (secrets) {
      const auto saving = saves(*secrets);
      FileKeys held;
      for (const auto& profile : config->providers) {
        if (!profile.api_key.empty()) held.emplace(profile.id, profile.api_key);
      }
      // The setting is read twice at start; the second reading says nothing new.
      if (held != secrets->file_keys) report_keys_in_file(app, held.size());
      secrets->file_keys = std::move(held);
    }
  } else if (keys_in_file) {
    // A file written before keys moved to the credential store: move them now, so the
    // file holds no key from here on.
    if (auto moved = store_keys(app, *config, LlmConfig{}); !moved) {
      kLlmConfigLog.warn("[LLM] Could not move API keys out of the settings file: {}", moved.error());
    } else if (auto saved = settings_store::save_config_value(app, kLlmConfigKey, without_keys(*config)); !saved) {
      kLlmConfigLog.warn("[LLM] Could not rewrite the settings without API keys: {}", saved.error());
    } else {
      kLlmConfigLog.info("[LLM] Moved API keys from the settings file to the credential store");
    }
  }
  return std::move(*config);
}

base::Result<LlmProviderProfile> selected_provider_profile_strict(const LlmConfig& config,
                                                                  std::string_view provider_id) {
  const std::string p = trimmed(provider_id);
  if (p.empty()) return base::fail("Polish LLM provider is not selected");
  const std::string key = canonical_provider_id(p);
  if (const LlmProviderProfile* profile = find_profile(config.providers, key)) return *profile;
  return base::fail("LLM provider " + p + " is not configured");
}

std::optional<activity::LlmRecordInfo> selected_llm_record_info(const LlmConfig& config, std::string_view provider_id,
                                                                std::string_view model_id) {
  auto profile = selected_provider_profile_strict(config, provider_id);
  if (!profile) return std::nullopt;
  return activity::LlmRecordInfo{.provider = profile->id, .model = trimmed(model_id)};
}

std::string murmex_cloud_default_llm_model() {
  auto profile = llm_catalog::default_profile_for_provider(kCloudProviderId);
  if (!profile) return "deepseek/deepseek-v4-flash";
  return profile->model;
}

base::Result<ChatClientConfig> kivo_llm_config_from_profile_with_access_token(
    const LlmProviderProfile& profile, const std::optional<std::string>& access_token, const base::EnvLookup& env) {
  if (profile.id == kCloudProviderId) {
    if (is_blank(profile.model)) return base::fail("Active LLM provider model is not selected");
    const std::string base = is_blank(profile.base_url)
                                 ? openai_compatible_base_url(env_url(kCloudVoiceBaseUrlEnv, kDefaultCloudVoiceBaseUrl, env))
                                 : openai_compatible_base_url(trimmed(profile.base_url));
    if (!access_token || is_blank(*access_token)) return base::fail("请先登录后再使用语音输入");
    auto url = validate_runtime_url(base, "https");
    if (!url) return std::unexpected(std::move(url.error()));
    auto config = ChatClientConfig::openai_compatible(without_trailing_slashes(std::move(*url)),
                                                      llm_catalog::normalize_murmex_llm_model(profile.model),
                                                      *access_token);
    config.provider_label = std::string(kCloudProviderId);
    if (!is_blank(profile.proxy)) config.proxy = trimmed(profile.proxy);
    config.max_tokens = 0;
    config.temperature = 0.7f;
    return config;
  }

  const std::string runtime_model = trimmed(llm_catalog::llm_runtime_model_id(profile.id, profile.model));
  std::optional<std::string_view> model;
  if (!runtime_model.empty()) model = runtime_model;
  auto runtime = kivo_llm::catalog::llm_runtime_config(profile.id, model);
  if (!runtime) return base::fail("Provider " + profile.id + " does not support LLM chat streaming");
  bool key_required = runtime->model.requires_api_key;
  for (const auto& requirement : runtime->credentials) key_required = key_required || requirement.required;
  if (key_required && is_blank(profile.api_key)) return base::fail("Active LLM provider API key is not set");

  auto config = kivo_llm::catalog::from_catalog_provider(profile.id, model, base::text::trim(profile.api_key));
  if (!config) return std::unexpected(std::move(config.error()));
  if (profile.id == "ollama" && model) config->model = std::string(*model);
  if (!is_blank(profile.base_url)) config->endpoint = without_trailing_slashes(trimmed(profile.base_url));
  if (!is_blank(profile.proxy)) config->proxy = trimmed(profile.proxy);
  config->max_tokens = 0;
  config->temperature = 0.7f;
  return config;
}

base::Result<ChatClientConfig> murmex_cloud_kivo_llm_config(const LlmConfig& config,
                                                            const std::optional<std::string>& access_token) {
  const std::string model = trimmed(murmex_cloud_default_llm_model());
  if (model.empty()) return base::fail("Polish LLM model is not selected");
  auto profile = selected_provider_profile_strict(config, kCloudProviderId);
  if (!profile) return std::unexpected(std::move(profile.error()));
  profile->model = model;
  return kivo_llm_config_from_profile_with_access_token(*profile, access_token);
}

base::Result<ChatClientConfig> murmex_cloud_kivo_llm_config(const AppHandle& app, const LlmConfig& config) {
  auto access = current_access_token(app);
  auto built = murmex_cloud_kivo_llm_config(config, access);
  if (access) murmex_account::wipe(*access);  // the configuration holds its own copy
  return built;
}

}  // namespace app_lib::llm
