// The keychain of account sign-ins: the Secret Service over libsecret with every D-Bus
// call bounded in time, or a session-only store when no Secret Service can hold items.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/credentials.h"

namespace platform {

struct KeychainOptions {
  // Upper bound of each call to the Secret Service (bus connection included).
  std::chrono::milliseconds call_timeout{5000};
  // Upper bound of the wait for the user at the desktop's prompt to unlock a keyring
  // (get_secret_unlocking).
  std::chrono::milliseconds prompt_timeout{120000};
};

// Items of the schema "com.murmex.app.Credential" (attributes "service" and "account",
// the same items as open_secret_service_store) in the default collection. Each call is
// cancelled once `call_timeout` has passed. Error texts are libsecret's own message,
// unchanged (a call that ran out of time: "no answer from the secret service within
// <n> ms"). get_secret_without_prompt refuses an item of a locked collection with "the
// keyring is locked"; get_secret_unlocking asks the service to unlock it and waits up to
// `prompt_timeout` for the user. Blocking; thread-safe. Errors of opening: "no session bus", "no default
// collection", or libsecret's message.
[[nodiscard]] base::Result<std::shared_ptr<CredentialStore>> open_bounded_secret_service(KeychainOptions options = {});

// The store of the account keychain: the bounded Secret Service when it can store
// items, else (no bus, no service on it, no default collection) a SessionCredentialStore
// and the reason in `session_only_reason`. Any other failure to open still gives the
// Secret Service store, whose calls then fail with their own error. Blocking; never fails.
struct AccountKeychain {
  std::shared_ptr<CredentialStore> store;
  std::optional<std::string> session_only_reason;  // set when `store` keeps nothing past exit
};
[[nodiscard]] AccountKeychain open_account_keychain(KeychainOptions options = {});

// open_account_keychain, then the one item of `service` and `account` read from it, the
// two together within one `call_timeout`: a service that does not answer costs one bound,
// and is not asked to read once the opening ran out of time. Blocking; never fails.
struct AccountKeychainRead {
  AccountKeychain keychain;
  // The item's secret (none: no such item), or why it was not read: the service's error,
  // or "no answer from the secret service within <n> ms".
  base::Result<std::optional<std::string>> secret;
};
[[nodiscard]] AccountKeychainRead open_account_keychain_and_read(std::string_view service, std::string_view account,
                                                                 KeychainOptions options = {});

}  // namespace platform
