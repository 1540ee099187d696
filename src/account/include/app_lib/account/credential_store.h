// The account credential in the platform keychain: one item, service the application
// id and account "murmex-account-session", data the credential's JSON.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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
  [[nodiscard]] base::Result<std::optional<std::string>> load_without_prompt() override;
  [[nodiscard]] base::Result<std::optional<std::string>> load_unlocking() override;
  [[nodiscard]] bool keeps_credential() const { return keychain_->keeps_secrets(); }

 private:
  std::shared_ptr<platform::CredentialStore> keychain_;
};

// A keychain answer worded as PlatformCredentialStore::load words it.
[[nodiscard]] base::Result<std::optional<std::string>> credential_read(base::Result<std::optional<std::string>> found);

// The account's store while the platform keychain opens in the background: each call
// waits for open() (at most `wait`, else "the keychain is still opening"), then goes to
// the store it was given. Thread-safe.
class KeychainInBackground final : public MurmexAccountCredentialStore {
 public:
  explicit KeychainInBackground(std::chrono::milliseconds wait) : wait_(wait) {}
  void open(std::shared_ptr<MurmexAccountCredentialStore> store);
  [[nodiscard]] base::Result<std::optional<std::string>> load() override;
  [[nodiscard]] base::Status save(std::string_view text) override;
  [[nodiscard]] base::Status remove() override;
  [[nodiscard]] base::Result<std::optional<std::string>> load_without_prompt() override;
  [[nodiscard]] base::Result<std::optional<std::string>> load_unlocking() override;

 private:
  [[nodiscard]] std::shared_ptr<MurmexAccountCredentialStore> opened();

  std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<MurmexAccountCredentialStore> store_;  // under mu_
};

}  // namespace app_lib::murmex_account
