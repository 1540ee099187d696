// The cloud voice module: the managed settings, their keys in the credential store, the
// pages' view (which keys are set, never the keys), saving, and the registration of the
// commands, state and start-up step.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/cloud_voice/types.h"
#include "app_lib/run.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace platform {
class CredentialStore;
}  // namespace platform

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::cloud_voice {

// Credential-store items of the settings' keys: this service, one account per key slot
// ("volcano.accessKey", "xiaomi.apiKey", "openai.apiKey", "xai.apiKey",
// "providers.<id>.api_key").
inline constexpr std::string_view kKeyService = "com.murmex.app.cloud_voice";
// What a page sees in place of a set key; sending it back (or a blank) keeps the key.
inline constexpr std::string_view kKeyMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The key slots of `config` with their values (empty ones included for the fixed
// slots), in a fixed order.
struct KeySlot {
  std::string account;
  std::string value;
};
[[nodiscard]] std::vector<KeySlot> key_slots(const CloudVoiceConfig& config);
// `config` with every key slot emptied.
[[nodiscard]] CloudVoiceConfig without_keys(CloudVoiceConfig config);

// Managed state: the current settings (keys included, in memory only) behind one lock,
// held only to copy or replace. `file_keys` are the slots whose keys were found in the
// settings file at start with no persistent credential store to take them: every write
// keeps them in the file as they were, so they are not lost.
class CloudVoiceConfigState {
 public:
  explicit CloudVoiceConfigState(CloudVoiceConfig initial = {}) : value_(std::move(initial)) {}
  [[nodiscard]] CloudVoiceConfig get() const;
  void replace(CloudVoiceConfig value);
  [[nodiscard]] CloudVoiceConfig file_keys() const;
  void set_file_keys(CloudVoiceConfig keys);

 private:
  mutable std::mutex mu_;
  CloudVoiceConfig value_;
  CloudVoiceConfig file_keys_;  // only key slots are meaningful
};

// Managed state: where keys live and which environment the module reads.
struct CloudVoiceRuntime {
  std::shared_ptr<platform::CredentialStore> store;  // none: keys are refused
  base::EnvLookup env = base::process_env();
};

// The settings file form of `config`: keys out, except the slots held in the file.
[[nodiscard]] CloudVoiceConfig file_form(const CloudVoiceConfig& config, const CloudVoiceConfig& file_keys);

// Writes the keys of `next` that differ from `previous` into the credential store and
// removes the items of keys that became empty, then saves the file form under
// "cloud_voice_config" and installs `next`. Errors: "Failed to store API key for
// <slot>: <cause>" or save_config_value's texts; on error nothing is installed.
[[nodiscard]] base::Status save_cloud_voice_config(const AppHandle& app, const CloudVoiceConfig& next);

// Reads the stored settings at start: the file's value (a wrong type anywhere: the
// default), each empty key slot from the credential store. Keys found in the file move
// to a persistent credential store and the file is rewritten without them; with no
// persistent store they stay in the file (one warning) and are remembered as file keys.
void load_stored_cloud_voice_config(const AppHandle& app);

// The pages' form: the settings with each set key replaced by kKeyMask, the slots that
// hold a key, and whether keys outlive this run.
[[nodiscard]] base::json::Value view_for_pages(const CloudVoiceConfig& config, bool keys_kept);
// Incoming settings from a page: a blank or masked key keeps the current one.
[[nodiscard]] CloudVoiceConfig keep_unchanged_keys(CloudVoiceConfig incoming, const CloudVoiceConfig& current);

struct CloudVoiceModuleOptions {
  // Where keys go; none opens the system credential store (session-only without one).
  std::shared_ptr<platform::CredentialStore> credentials{};
  base::EnvLookup env = base::process_env();
};

// Adds the module: manages CloudVoiceConfigState (defaults) and CloudVoiceRuntime,
// registers "get_cloud_voice_config" and "set_cloud_voice_config", fills the set-up step
// "voice_product_runtime" with initialize_voice_product_runtime and the local data reset
// hook "cloud_voice_config".
void register_cloud_voice_module(AppOptions& options, CloudVoiceModuleOptions module = {});

void register_cloud_voice_commands(ipc::CommandTable& table);

}  // namespace app_lib::cloud_voice
