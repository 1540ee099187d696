// The account credential as one item of the platform keychain.
#include "app_lib/account/credential_store.h"

#include "app_lib/app_handle.h"
#include "base/text.h"
#include "platform/keychain.h"

namespace app_lib::murmex_account {

PlatformCredentialStore::PlatformCredentialStore(std::shared_ptr<platform::CredentialStore> keychain)
    : keychain_(std::move(keychain)) {}

base::Result<std::optional<std::string>> PlatformCredentialStore::load() {
  auto found = keychain_->get_secret(kAppIdentifier, kKeychainAccount);
  if (!found) return base::fail("read Murmex credential from Keychain", found.error());
  if (*found && !base::text::is_valid_utf8(**found)) {
    wipe(**found);
    return base::fail("Murmex credential contains invalid UTF-8");
  }
  return found;
}

base::Status PlatformCredentialStore::save(std::string_view text) {
  auto stored = keychain_->set_secret(kAppIdentifier, kKeychainAccount, text);
  if (!stored) return base::fail("save Murmex credential to Keychain", stored.error());
  return {};
}

base::Status PlatformCredentialStore::remove() {
  auto removed = keychain_->delete_secret(kAppIdentifier, kKeychainAccount);
  if (!removed) return base::fail("delete Murmex credential from Keychain", removed.error());
  return {};
}

OpenedCredentialStore open_platform_credential_store() {
  auto keychain = platform::open_account_keychain();
  return {std::make_shared<PlatformCredentialStore>(std::move(keychain.store)), std::move(keychain.session_only_reason)};
}

}  // namespace app_lib::murmex_account
