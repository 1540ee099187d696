// The account credential in the platform keychain: one item, service the application
// id and account "murmex-account-session", data the credential's JSON.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app_lib/account/state.h"
#include "platform/credentials.h"

namespace app_lib::murmex_account {

inline constexpr std::string_view kKeychainAccount = "murmex-account-session";

// Errors: "read Murmex credential from Keychain: <cause>", "Murmex credential contains
// invalid UTF-8", "save Murmex credential to Keychain: <cause>", "delete Murmex
// credential from Keychain: <cause>". Thread-safe as its platform store is; blocking.
class PlatformCredentialStore final : public MurmexAccountCredentialStore {
 public:
  explicit PlatformCredentialStore(std::shared_ptr<platform::CredentialStore> keychain);
  [[nodiscard]] base::Result<std::optional<std::string>> load() override;
  [[nodiscard]] base::Status save(std::string_view text) override;
  [[nodiscard]] base::Status remove() override;
  [[nodiscard]] bool keeps_credential() const { return keychain_->keeps_secrets(); }

 private:
  std::shared_ptr<platform::CredentialStore> keychain_;
};

// The platform keychain store: the Secret Service when it can hold items, else a
// session-only store; `session_only_reason` says why the sign-in will not be kept.
struct OpenedCredentialStore {
  std::shared_ptr<PlatformCredentialStore> store;
  std::optional<std::string> session_only_reason;
};
[[nodiscard]] OpenedCredentialStore open_platform_credential_store();

}  // namespace app_lib::murmex_account
