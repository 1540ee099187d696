// The in-memory, recording credential store.
#include "platform/fake/credentials.h"

namespace platform::fake {

void FakeCredentials::when_secrets_kept(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void FakeCredentials::start_keeping() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    keeps_.store(true);
    listeners.swap(listeners_);
  }
  for (const auto& listener : listeners) listener();
}

base::Result<std::optional<std::string>> FakeCredentials::get_secret(std::string_view service,
                                                                     std::string_view account) {
  std::lock_guard lock(mu_);
  calls_.push_back({"get", std::string(service), std::string(account)});
  if (error_) return base::fail(*error_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

base::Status FakeCredentials::set_secret(std::string_view service, std::string_view account,
                                         std::string_view secret) {
  std::lock_guard lock(mu_);
  calls_.push_back({"set", std::string(service), std::string(account)});
  if (error_) return base::fail(*error_);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

base::Status FakeCredentials::delete_secret(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  calls_.push_back({"delete", std::string(service), std::string(account)});
  if (error_) return base::fail(*error_);
  items_.erase({std::string(service), std::string(account)});
  return {};
}

void FakeCredentials::fail_calls(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

std::vector<FakeCredentials::Call> FakeCredentials::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::map<std::pair<std::string, std::string>, std::string> FakeCredentials::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

}  // namespace platform::fake
