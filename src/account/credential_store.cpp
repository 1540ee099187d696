// The account credential as one item of the platform keychain.
#include "app_lib/account/credential_store.h"

#include "app_lib/app_handle.h"
#include "base/text.h"

namespace app_lib::murmex_account {

PlatformCredentialStore::PlatformCredentialStore(std::shared_ptr<platform::CredentialStore> keychain)
    : keychain_(std::move(keychain)) {}

base::Result<std::optional<std::string>> credential_read(base::Result<std::optional<std::string>> found) {
  if (!found) return base::fail("read Murmex credential from Keychain", found.error());
  if (*found && !base::text::is_valid_utf8(**found)) {
    wipe(**found);
    return base::fail("Murmex credential contains invalid UTF-8");
  }
  return found;
}

base::Result<std::optional<std::string>> PlatformCredentialStore::load() {
  return credential_read(keychain_->get_secret(kAppIdentifier, kKeychainAccount));
}

base::Result<std::optional<std::string>> PlatformCredentialStore::load_without_prompt() {
  return credential_read(keychain_->get_secret_without_prompt(kAppIdentifier, kKeychainAccount));
}

base::Result<std::optional<std::string>> PlatformCredentialStore::load_unlocking() {
  return credential_read(keychain_->get_secret_unlocking(kAppIdentifier, kKeychainAccount));
}

void KeychainInBackground::open(std::shared_ptr<MurmexAccountCredentialStore> store) {
  {
    std::lock_guard lock(mu_);
    store_ = std::move(store);
  }
  cv_.notify_all();
}

std::shared_ptr<MurmexAccountCredentialStore> KeychainInBackground::opened() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait_, [&] { return store_ != nullptr; });
  return store_;
}

base::Result<std::optional<std::string>> KeychainInBackground::load() {
  auto store = opened();
  if (!store) return base::fail("the keychain is still opening");
  return store->load();
}

base::Result<std::optional<std::string>> KeychainInBackground::load_without_prompt() {
  auto store = opened();
  if (!store) return base::fail("the keychain is still opening");
  return store->load_without_prompt();
}

base::Result<std::optional<std::string>> KeychainInBackground::load_unlocking() {
  auto store = opened();
  if (!store) return base::fail("the keychain is still opening");
  return store->load_unlocking();
}

base::Status KeychainInBackground::save(std::string_view text) {
  auto store = opened();
  if (!store) return base::fail("save Murmex credential to Keychain: the keychain is still opening");
  return store->save(text);
}

base::Status KeychainInBackground::remove() {
  auto store = opened();
  if (!store) return base::fail("delete Murmex credential from Keychain: the keychain is still opening");
  return store->remove();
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

}  // namespace app_lib::murmex_account
