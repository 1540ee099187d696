// Registration of the account module: the keychain, the shared account state (managed
// and in the process-wide slot), the account commands and the start-up endpoint line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "app_lib/account/client.h"
#include "app_lib/account/state.h"
#include "app_lib/run.h"
#include "base/env.h"

namespace app_lib::murmex_account {

inline constexpr std::string_view kKeychainService = "murmex_account_keychain";

struct AccountModuleOptions {
  // The credential store; none opens the platform keychain.
  std::shared_ptr<MurmexAccountCredentialStore> store{};
  // Wall-clock time for credential expiry; none uses the real clock.
  std::shared_ptr<const base::rt::Clock> clock{};
  client::AccountHttpOptions http{};
  base::EnvLookup env = base::process_env();
  // The one host whose WeChat login QR images are downloaded (https only).
  std::string wechat_qr_host{client::kDefaultWeChatQrHost};
  // The bound of the platform keychain's opening and first read, together.
  std::chrono::milliseconds keychain_timeout{5000};
};

// Adds the module: at start it creates the account state (reading the store once),
// publishes it in the slot unless already set, manages it with the empty callback and
// WeChat login states, registers the account commands and fills the
// "service_base_urls" step with the endpoint line. The platform keychain is opened and
// read on the blocking pool instead, once, within `keychain_timeout`: the start does not
// wait for it, and the state signs in (telling the pages) when the read answers.
void register_account_module(AppOptions& options);
void register_account_module(AppOptions& options, AccountModuleOptions module);

// The command names, for tests and the pages' contract.
void register_account_commands(const AppHandle& app);

}  // namespace app_lib::murmex_account
