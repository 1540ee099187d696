// Secrets of the user (API keys, tokens) kept by the desktop's credential store: get, set
// and delete one secret by service and account.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
  // get_secret that never asks the user: an item of a locked keyring fails with "the
  // keyring is locked". Stores that never ask anyone: get_secret.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> get_secret_without_prompt(std::string_view service,
                                                                                          std::string_view account) {
    return get_secret(service, account);
  }
  // get_secret where an item's keyring is locked asks the user to unlock it (the
  // desktop's prompt), waiting for them longer than a call may take. Stores that never
  // ask anyone: get_secret.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> get_secret_unlocking(std::string_view service,
                                                                                     std::string_view account) {
    return get_secret(service, account);
  }
  // Whether stored secrets outlive this process (false: they are lost at exit).
  [[nodiscard]] virtual bool keeps_secrets() const = 0;
  // Runs `listener` once, on a thread of the store's own, when a store that kept nothing
  // starts keeping secrets (a keyring that came up late), or at once when it has started
  // since the caller last asked keeps_secrets(). Stores whose answer never changes never
  // call it.
  virtual void when_secrets_kept(std::function<void()> listener) { (void)listener; }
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

  // Moves every item into `target`; an item `target` refuses stays here. The first
  // refusal's error, if any.
  [[nodiscard]] base::Status move_items_into(CredentialStore& target);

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

// The Secret Service when it answers, else secrets held in memory until it does: the
// service is asked again before each save and whenever its bus name gets an owner on the
// session bus. When it answers, the secrets held in memory move into it and the listeners
// of when_secrets_kept run. Thread-safe.
class FallbackCredentialStore final : public CredentialStore {
 public:
  using Opener = std::function<base::Result<std::shared_ptr<CredentialStore>>()>;
  // `open` gives a store that keeps secrets, or why there is none (asked now and again).
  explicit FallbackCredentialStore(Opener open);
  FallbackCredentialStore(const FallbackCredentialStore&) = delete;
  FallbackCredentialStore& operator=(const FallbackCredentialStore&) = delete;
  ~FallbackCredentialStore() override;

  [[nodiscard]] base::Result<std::optional<std::string>> get_secret(std::string_view service,
                                                                    std::string_view account) override;
  [[nodiscard]] base::Status set_secret(std::string_view service, std::string_view account,
                                        std::string_view secret) override;
  [[nodiscard]] base::Status delete_secret(std::string_view service, std::string_view account) override;
  // The keeping store's answer: until one is found, it is asked for first, and without one
  // the read fails with why (what memory holds is no answer of a keyring).
  [[nodiscard]] base::Result<std::optional<std::string>> get_secret_without_prompt(std::string_view service,
                                                                                  std::string_view account) override;
  [[nodiscard]] base::Result<std::optional<std::string>> get_secret_unlocking(std::string_view service,
                                                                             std::string_view account) override;
  [[nodiscard]] bool keeps_secrets() const override { return kept_.load(); }
  void when_secrets_kept(std::function<void()> listener) override;

  // Asks for a keeping store unless one is in use; answers keeps_secrets(). Blocking.
  // `why`, when given, gets the opener's error.
  bool find_keeping_store(std::string* why = nullptr);
  // Asks again each time "org.freedesktop.secrets" gets an owner on the session bus
  // (nothing when there is no session bus). Idempotent.
  void watch_session_bus();
  // Asks once on a thread of the store's own and returns at once; when that finds no
  // keeping store, logs why (once) and watches the session bus. Until it answers, the
  // store keeps secrets in memory, as when the service does not answer.
  void search_in_background();

  struct BusWatch;

 private:
  [[nodiscard]] std::shared_ptr<CredentialStore> current() const;

  Opener open_;
  std::atomic<bool> kept_{false};
  mutable std::mutex mu_;  // current_, listeners_, notifier_
  std::shared_ptr<CredentialStore> current_;
  std::shared_ptr<SessionCredentialStore> session_ = std::make_shared<SessionCredentialStore>();
  std::vector<std::function<void()>> listeners_;
  std::mutex finding_;  // one search at a time
  std::unique_ptr<BusWatch> watch_;
  std::vector<std::thread> notifiers_;  // under mu_
  std::thread searcher_;                // under mu_
};

// The store the application uses: the Secret Service when it is reachable, else a
// FallbackCredentialStore that keeps asking for it (check keeps_secrets()). Blocking;
// never fails.
[[nodiscard]] std::shared_ptr<CredentialStore> open_system_credential_store();
// The same store without waiting for the Secret Service: a FallbackCredentialStore whose
// one bounded search runs in the background (search_in_background). Those that need the
// service's secrets read them when when_secrets_kept tells them. Never fails.
// `call_timeout` bounds each call to the service (the search's included).
[[nodiscard]] std::shared_ptr<CredentialStore> start_system_credential_store(
    std::chrono::milliseconds call_timeout = std::chrono::milliseconds(5000));

}  // namespace platform
