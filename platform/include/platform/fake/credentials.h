// An in-memory, recording credential store for tests.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentials.h"

namespace platform::fake {

// Holds items in memory. Knobs: make every call fail with a given error, and whether it
// says secrets are kept. Records the (operation, service, account) of each call, never
// the secret. Thread-safe.
class FakeCredentials final : public CredentialStore {
 public:
  struct Call {
    std::string operation;  // "get", "set" or "delete"
    std::string service;
    std::string account;
    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit FakeCredentials(bool keeps_secrets = true) : keeps_(keeps_secrets) {}

  [[nodiscard]] base::Result<std::optional<std::string>> get_secret(std::string_view service,
                                                                    std::string_view account) override;
  [[nodiscard]] base::Status set_secret(std::string_view service, std::string_view account,
                                        std::string_view secret) override;
  [[nodiscard]] base::Status delete_secret(std::string_view service, std::string_view account) override;
  [[nodiscard]] bool keeps_secrets() const override { return keeps_.load(); }
  void when_secrets_kept(std::function<void()> listener) override;

  // From now on secrets are kept; runs the listeners of when_secrets_kept on the calling
  // thread (a keyring that came up late).
  void start_keeping();

  // Every later call fails with `error` (none: calls work again).
  void fail_calls(std::optional<std::string> error);
  [[nodiscard]] std::vector<Call> calls() const;
  // The items as (service, account) -> secret, for assertions.
  [[nodiscard]] std::map<std::pair<std::string, std::string>, std::string> items() const;

 private:
  std::atomic<bool> keeps_;
  mutable std::mutex mu_;
  std::vector<std::function<void()>> listeners_;
  std::optional<std::string> error_;
  std::vector<Call> calls_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace platform::fake
