// The cloud voice module: managed settings, keys in the credential store, the pages'
// view, saving and loading, and the registration of commands, state and start-up step.
#include "app_lib/cloud_voice/module.h"

#include <algorithm>
#include <optional>
#include <set>
#include <type_traits>

#include "app_lib/cloud_voice/runtime.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/local_data.h"
#include "app_lib/settings_store.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/credentials.h"

namespace app_lib::cloud_voice {
namespace {

constexpr base::log::Target kCloudVoiceModuleLog{"app_lib::cloud_voice"};
constexpr std::string_view kProvidersPrefix = "providers.";
constexpr std::string_view kApiKeySuffix = ".api_key";

std::optional<std::string> provider_of(std::string_view account) {
  if (!account.starts_with(kProvidersPrefix) || !account.ends_with(kApiKeySuffix)) return std::nullopt;
  return std::string(account.substr(kProvidersPrefix.size(),
                                    account.size() - kProvidersPrefix.size() - kApiKeySuffix.size()));
}

// The key field named by a slot account (const or not); none when the slot does not
// exist (a provider without the credential "api_key").
template <class Config>
auto* find_slot(Config& config, std::string_view account) {
  using Text = std::conditional_t<std::is_const_v<Config>, const std::string, std::string>;
  if (account == "volcano.accessKey") return static_cast<Text*>(&config.volcano.access_key);
  if (account == "xiaomi.apiKey") return static_cast<Text*>(&config.xiaomi.api_key);
  if (account == "openai.apiKey") return static_cast<Text*>(&config.openai.api_key);
  if (account == "xai.apiKey") return static_cast<Text*>(&config.xai.api_key);
  auto id = provider_of(account);
  if (!id) return static_cast<Text*>(nullptr);
  auto provider = config.providers.find(*id);
  if (provider == config.providers.end()) return static_cast<Text*>(nullptr);
  auto it = provider->second.credentials.find("api_key");
  if (it == provider->second.credentials.end()) return static_cast<Text*>(nullptr);
  return static_cast<Text*>(&it->second);
}

std::string slot_value(const CloudVoiceConfig& config, std::string_view account) {
  const std::string* s = find_slot(config, account);
  return s ? *s : std::string();
}

// Sets a slot; an empty value removes a provider's credential entry, a value creates it
// when the provider exists.
void set_slot(CloudVoiceConfig& config, std::string_view account, std::string value) {
  if (auto id = provider_of(account)) {
    auto provider = config.providers.find(*id);
    if (provider == config.providers.end()) return;
    if (value.empty()) {
      provider->second.credentials.erase("api_key");
    } else {
      provider->second.credentials.insert_or_assign("api_key", std::move(value));
    }
    return;
  }
  if (std::string* s = find_slot(config, account)) *s = std::move(value);
}

std::string provider_account(std::string_view id) {
  return std::string(kProvidersPrefix) + std::string(id) + std::string(kApiKeySuffix);
}

// Every account that may hold a key in `config`: the fixed slots and one per provider.
std::vector<std::string> accounts_of(const CloudVoiceConfig& config) {
  std::vector<std::string> out = {"volcano.accessKey", "xiaomi.apiKey", "openai.apiKey", "xai.apiKey"};
  for (const auto& [id, profile] : config.providers) out.push_back(provider_account(id));
  return out;
}

bool keys_kept(const AppHandle& app) {
  auto runtime = app.try_state<CloudVoiceRuntime>();
  return runtime && runtime->store && runtime->store->keeps_secrets();
}

struct SetCloudVoiceConfigArgs {
  base::json::Value config;
};
constexpr auto json_record(base::json::Tag<SetCloudVoiceConfigArgs>) {
  using namespace base::json;
  return record<SetCloudVoiceConfigArgs>("SetCloudVoiceConfigArgs",
                                         field("config", &SetCloudVoiceConfigArgs::config));
}

}  // namespace

std::vector<KeySlot> key_slots(const CloudVoiceConfig& config) {
  std::vector<KeySlot> out;
  for (auto& account : accounts_of(config)) {
    if (!find_slot(config, account)) continue;
    std::string value = slot_value(config, account);
    out.push_back({std::move(account), std::move(value)});
  }
  return out;
}

CloudVoiceConfig without_keys(CloudVoiceConfig config) {
  for (const auto& account : accounts_of(config)) set_slot(config, account, {});
  return config;
}

CloudVoiceConfig CloudVoiceConfigState::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

void CloudVoiceConfigState::replace(CloudVoiceConfig value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

CloudVoiceConfig CloudVoiceConfigState::file_keys() const {
  std::lock_guard lock(mu_);
  return file_keys_;
}

void CloudVoiceConfigState::set_file_keys(CloudVoiceConfig keys) {
  std::lock_guard lock(mu_);
  file_keys_ = std::move(keys);
}

CloudVoiceConfig file_form(const CloudVoiceConfig& config, const CloudVoiceConfig& file_keys) {
  CloudVoiceConfig out = without_keys(config);
  for (const auto& held : key_slots(file_keys)) {
    // A key the user left in the file stays there as it was while its slot still holds
    // a key; the system writes no other key to the file.
    if (held.value.empty() || slot_value(config, held.account).empty()) continue;
    set_slot(out, held.account, held.value);
  }
  return out;
}

base::Status save_cloud_voice_config(const AppHandle& app, const CloudVoiceConfig& next) {
  auto& state = app.state<CloudVoiceConfigState>();
  auto runtime = app.try_state<CloudVoiceRuntime>();
  const CloudVoiceConfig previous = state.get();
  const CloudVoiceConfig file_keys = state.file_keys();

  std::set<std::string> accounts;
  for (auto& a : accounts_of(next)) accounts.insert(std::move(a));
  for (auto& a : accounts_of(previous)) accounts.insert(std::move(a));
  for (const auto& account : accounts) {
    const std::string value = slot_value(next, account);
    if (value == slot_value(previous, account)) continue;
    if (!value.empty() && value == slot_value(file_keys, account)) continue;  // the file holds it
    if (!runtime || !runtime->store) {
      if (value.empty()) continue;
      return base::fail("Failed to store API key for " + account, "no credential store");
    }
    auto stored = value.empty() ? runtime->store->delete_secret(kKeyService, account)
                                : runtime->store->set_secret(kKeyService, account, value);
    if (!stored) return base::fail("Failed to store API key for " + account, stored.error());
  }
  if (auto saved = settings_store::save_config_value(app, kCloudVoiceConfigKey, file_form(next, file_keys)); !saved) {
    return saved;
  }
  state.replace(next);
  return {};
}

namespace {

// Once the credential store keeps secrets: empty slots take what an earlier run stored
// there, and the keys the file held move into it.
void take_keys_into_kept_store(const AppHandle& app) {
  auto state = app.try_state<CloudVoiceConfigState>();
  auto runtime = app.try_state<CloudVoiceRuntime>();
  if (!state || !runtime || !runtime->store || !runtime->store->keeps_secrets()) return;
  CloudVoiceConfig config = state->get();
  bool read = false;
  for (const auto& account : accounts_of(config)) {
    if (!find_slot(config, account) || !slot_value(config, account).empty()) continue;
    if (auto secret = runtime->store->get_secret(kKeyService, account); secret && *secret) {
      set_slot(config, account, std::move(**secret));
      read = true;
    }
  }
  if (read) state->replace(config);
  const CloudVoiceConfig held = state->file_keys();
  const auto keys = key_slots(held);
  if (std::ranges::none_of(keys, [](const KeySlot& key) { return !key.value.empty(); })) return;
  for (const auto& key : keys) {
    if (key.value.empty()) continue;
    if (auto set = runtime->store->set_secret(kKeyService, key.account, key.value); !set) {
      kCloudVoiceModuleLog.warn("[CloudVoice] API keys stay in the settings file: {}", set.error());
      return;
    }
  }
  if (auto saved = settings_store::save_config_value(app, kCloudVoiceConfigKey, without_keys(state->get())); !saved) {
    kCloudVoiceModuleLog.warn("[CloudVoice] Could not rewrite the settings without API keys: {}", saved.error());
    return;
  }
  state->set_file_keys(CloudVoiceConfig{});
  kCloudVoiceModuleLog.info("[CloudVoice] Moved API keys from the settings file to the credential store");
}

}  // namespace

void load_stored_cloud_voice_config(const AppHandle& app) {
  if (auto runtime = app.try_state<CloudVoiceRuntime>();
      runtime && runtime->store && !runtime->store->keeps_secrets()) {
    runtime->store->when_secrets_kept([app] { take_keys_into_kept_store(app); });
  }
  auto& state = app.state<CloudVoiceConfigState>();
  auto stored = settings_store::load_config_json(app, kCloudVoiceConfigKey);
  if (!stored) return;
  auto decoded = base::json::decode_value<CloudVoiceConfig>(*stored);
  if (!decoded) {
    // The cause is not logged: it may quote a stored value.
    kCloudVoiceModuleLog.warn("[CloudVoice] Stored cloud voice settings do not read; using the defaults");
    return;
  }
  CloudVoiceConfig config = std::move(*decoded);
  auto runtime = app.try_state<CloudVoiceRuntime>();
  auto store = runtime ? runtime->store : nullptr;

  CloudVoiceConfig in_file;  // only its key slots matter
  in_file.providers = config.providers;
  for (auto& [id, profile] : in_file.providers) profile.credentials.clear();
  bool keys_in_file = false;
  for (const auto& account : accounts_of(config)) {
    const std::string value = slot_value(config, account);
    if (!value.empty()) {
      set_slot(in_file, account, value);
      keys_in_file = true;
      continue;
    }
    if (!store) continue;
    auto secret = store->get_secret(kKeyService, account);
    if (!secret) {
      kCloudVoiceModuleLog.warn("[CloudVoice] API key {} unavailable: {}", account, secret.error());
    } else if (*secret) {
      set_slot(config, account, std::move(**secret));
    }
  }

  CloudVoiceConfig held;
  if (keys_in_file) {
    if (store && store->keeps_secrets()) {
      bool moved = true;
      for (const auto& key : key_slots(in_file)) {
        if (key.value.empty()) continue;
        if (auto set = store->set_secret(kKeyService, key.account, key.value); !set) {
          kCloudVoiceModuleLog.warn("[CloudVoice] Could not move API key {} to the credential store: {}", key.account, set.error());
          moved = false;
          break;
        }
      }
      if (!moved) {
        held = in_file;
      } else if (auto saved = settings_store::save_config_value(app, kCloudVoiceConfigKey, without_keys(config));
                 !saved) {
        kCloudVoiceModuleLog.warn("[CloudVoice] Could not rewrite the settings without API keys: {}", saved.error());
      } else {
        kCloudVoiceModuleLog.info("[CloudVoice] Moved API keys from the settings file to the credential store");
      }
    } else {
      // Removing them would lose them: they stay where the user put them.
      held = in_file;
      kCloudVoiceModuleLog.warn("[CloudVoice] API keys stay in the settings file in the clear: no persistent credential store");
    }
  }
  state.replace(std::move(config));
  state.set_file_keys(std::move(held));
}

base::json::Value view_for_pages(const CloudVoiceConfig& config, bool keys_kept_flag) {
  CloudVoiceConfig masked = config;
  auto keys_set = base::json::Value::array();
  for (const auto& key : key_slots(config)) {
    if (key.value.empty()) {
      set_slot(masked, key.account, {});
      continue;
    }
    set_slot(masked, key.account, std::string(kKeyMask));
    keys_set.push_back(key.account);
  }
  auto out = base::json::Value::object();
  out["config"] = base::json::encode_value(masked);
  out["keysSet"] = std::move(keys_set);
  out["apiKeysKept"] = keys_kept_flag;
  return out;
}

CloudVoiceConfig keep_unchanged_keys(CloudVoiceConfig incoming, const CloudVoiceConfig& current) {
  for (const auto& account : accounts_of(incoming)) {
    const std::string value = slot_value(incoming, account);
    if (!base::text::is_blank(value) && value != kKeyMask) continue;
    set_slot(incoming, account, slot_value(current, account));
  }
  return incoming;
}

void register_cloud_voice_commands(ipc::CommandTable& table) {
  table.add_sync<ipc::NoArgs>("get_cloud_voice_config", [](const ipc::CommandContext& c, ipc::NoArgs) {
    return base::Result<base::json::Value>(
        view_for_pages(c.app.state<CloudVoiceConfigState>().get(), keys_kept(c.app)));
  });
  table.add_sync<SetCloudVoiceConfigArgs>(
      "set_cloud_voice_config", [](const ipc::CommandContext& c, SetCloudVoiceConfigArgs args) {
        auto incoming = base::json::decode_value<CloudVoiceConfig>(args.config);
        if (!incoming) return base::Result<base::json::Value>(std::unexpected(std::move(incoming.error())));
        auto& state = c.app.state<CloudVoiceConfigState>();
        // A page never holds a key: a blank key or the mask keeps the stored one.
        CloudVoiceConfig merged = keep_unchanged_keys(std::move(*incoming), state.get());
        if (auto saved = save_cloud_voice_config(c.app, merged); !saved) {
          return base::Result<base::json::Value>(std::unexpected(std::move(saved.error())));
        }
        return base::Result<base::json::Value>(view_for_pages(state.get(), keys_kept(c.app)));
      });
}

void register_cloud_voice_module(AppOptions& options, CloudVoiceModuleOptions module) {
  options.modules.emplace_back([module = std::move(module)](const AppHandle& app) {
    auto store = module.credentials ? module.credentials : platform::open_system_credential_store();
    app.manage(std::make_shared<CloudVoiceRuntime>(CloudVoiceRuntime{store, module.env}));
    app.manage(std::make_shared<CloudVoiceConfigState>());
    register_cloud_voice_commands(app.state<ipc::CommandTable>());
    app.state<SetupSteps>().fill("voice_product_runtime", initialize_voice_product_runtime);
    app.state<local_data::LocalDataReset>().add("cloud_voice_config", [](const AppHandle& a) -> base::Status {
      auto& state = a.state<CloudVoiceConfigState>();
      const CloudVoiceConfig current = state.get();
      state.replace(CloudVoiceConfig{});
      state.set_file_keys(CloudVoiceConfig{});
      auto runtime = a.try_state<CloudVoiceRuntime>();
      if (!runtime || !runtime->store) return {};
      for (const auto& key : key_slots(current)) {
        if (key.value.empty()) continue;
        if (auto removed = runtime->store->delete_secret(kKeyService, key.account); !removed) {
          return base::fail("delete API key " + key.account, removed.error());
        }
      }
      return {};
    });
  });
}

}  // namespace app_lib::cloud_voice
