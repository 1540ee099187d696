// The in-memory session store, the Secret Service store with its error wording, and the
// choice of the application's credential store.
#include "platform/credentials.h"

#include <cstring>

#include "base/log.h"
#include "platform/keychain.h"

namespace platform {
namespace {

constexpr base::log::Target kCredentialsLog{"platform::credentials"};

// Overwrites a secret's bytes before its memory is released.
void wipe(std::string& secret) {
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

}  // namespace

SessionCredentialStore::~SessionCredentialStore() {
  for (auto& [key, secret] : items_) wipe(secret);
}

base::Result<std::optional<std::string>> SessionCredentialStore::get_secret(std::string_view service,
                                                                            std::string_view account) {
  std::lock_guard lock(mu_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

base::Status SessionCredentialStore::set_secret(std::string_view service, std::string_view account,
                                                std::string_view secret) {
  std::lock_guard lock(mu_);
  auto& slot = items_[{std::string(service), std::string(account)}];
  wipe(slot);
  slot.assign(secret);
  return {};
}

base::Status SessionCredentialStore::delete_secret(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it != items_.end()) {
    wipe(it->second);
    items_.erase(it);
  }
  return {};
}

base::Result<std::shared_ptr<CredentialStore>> open_secret_service_store() {
  auto store = open_bounded_secret_service();
  if (!store) return base::fail("secret service", store.error());
  return store;
}

std::shared_ptr<CredentialStore> open_system_credential_store() {
  auto service = open_secret_service_store();
  if (service) return std::move(*service);
  kCredentialsLog.info("[Credentials] {}; secrets are kept for this session only", service.error());
  return std::make_shared<SessionCredentialStore>();
}

}  // namespace platform
