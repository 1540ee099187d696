// Secrets of the user (API keys, tokens) kept by the desktop's credential store: get, set
// and delete one secret by service and account.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace platform {

// One item per (service, account) pair. Implementations never log a secret or write it
// anywhere in the clear. Calls may block (a round trip to a system service); safe from
// any thread, never from the main thread of a window system.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of the item, or none when there is no such item.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> get_secret(std::string_view service,
                                                                            std::string_view account) = 0;
  // Creates or replaces the item.
  [[nodiscard]] virtual base::Status set_secret(std::string_view service, std::string_view account,
                                                std::string_view secret) = 0;
  // Removes the item; a missing item is success.
  [[nodiscard]] virtual base::Status delete_secret(std::string_view service, std::string_view account) = 0;
  // Whether stored secrets outlive this process (false: they are lost at exit).
  [[nodiscard]] virtual bool keeps_secrets() const = 0;
};

// Secrets held in this process's memory only, for a machine without a credential
// service: nothing is written anywhere and every secret is gone at exit. Memory that held
// a replaced or removed secret is cleared. Thread-safe.
class SessionCredentialStore final : public CredentialStore {
 public:
  SessionCredentialStore() = default;
  SessionCredentialStore(const SessionCredentialStore&) = delete;
  SessionCredentialStore& operator=(const SessionCredentialStore&) = delete;
  ~SessionCredentialStore() override;

  [[nodiscard]] base::Result<std::optional<std::string>> get_secret(std::string_view service,
                                                                    std::string_view account) override;
  [[nodiscard]] base::Status set_secret(std::string_view service, std::string_view account,
                                        std::string_view secret) override;
  [[nodiscard]] base::Status delete_secret(std::string_view service, std::string_view account) override;
  [[nodiscard]] bool keeps_secrets() const override { return false; }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The desktop's Secret Service (over libsecret) when one answers on the session bus:
// items of the schema "com.murmex.app.Credential" with the attributes "service" and
// "account", in the default collection. Errors: "secret service: <cause>" (no session bus,
// no service on it, or no default collection); a call without an answer within 5 s fails
// with "no answer from the secret service within 5000 ms". Blocking.
[[nodiscard]] base::Result<std::shared_ptr<CredentialStore>> open_secret_service_store();

// The store the application uses: the Secret Service when it is reachable, else a
// SessionCredentialStore (check keeps_secrets()). Blocking; never fails.
[[nodiscard]] std::shared_ptr<CredentialStore> open_system_credential_store();

}  // namespace platform
