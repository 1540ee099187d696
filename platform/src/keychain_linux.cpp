// The account keychain on Linux: libsecret's synchronous calls, each with a cancellable
// that a watchdog thread fires once the call's time is up.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <libsecret/secret.h>

#include "platform/keychain.h"

namespace platform {
namespace {

constexpr const char* kSchemaName = "com.murmex.app.Credential";

// A session bus is only worth asking when its address is known; otherwise GLib would
// try to autolaunch one.
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir) return false;
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::path(runtime_dir) / "bus", ec);
}

// One bounded call: cancels its GCancellable when the time is up.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()), timeout_(timeout) {
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout_, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  [[nodiscard]] GCancellable* cancellable() const { return cancellable_; }

  // The error's text (consumed), naming the time-out when the watchdog fired.
  [[nodiscard]] std::string message(GError* error) const {
    std::string text;
    if (g_cancellable_is_cancelled(cancellable_)) {
      text = "no answer from the secret service within " + std::to_string(timeout_.count()) + " ms";
    } else {
      text = error && error->message ? error->message : "unknown error";
    }
    if (error) g_error_free(error);
    return text;
  }

 private:
  GCancellable* cancellable_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

class BoundedSecretService final : public CredentialStore {
 public:
  explicit BoundedSecretService(KeychainOptions options)
      : timeout_(options.call_timeout),
        prompt_timeout_(options.prompt_timeout),
        schema_(secret_schema_new(kSchemaName, SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                  "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}
  BoundedSecretService(const BoundedSecretService&) = delete;
  BoundedSecretService& operator=(const BoundedSecretService&) = delete;
  ~BoundedSecretService() override { secret_schema_unref(schema_); }

  base::Result<std::optional<std::string>> get_secret(std::string_view service, std::string_view account) override {
    Deadline deadline(timeout_);
    return lookup(deadline, service, account);
  }

  // One lookup within a deadline the caller may share with other calls.
  base::Result<std::optional<std::string>> lookup(const Deadline& deadline, std::string_view service,
                                                  std::string_view account) {
    const std::string s(service), a(account);
    if (g_cancellable_is_cancelled(deadline.cancellable())) return std::unexpected(deadline.message(nullptr));
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema_, deadline.cancellable(), &error, "service", s.c_str(),
                                                "account", a.c_str(), nullptr);
    if (error || g_cancellable_is_cancelled(deadline.cancellable())) {
      if (secret) secret_password_free(secret);
      return std::unexpected(deadline.message(error));
    }
    if (!secret) return std::optional<std::string>{};
    std::optional<std::string> out(secret);
    secret_password_free(secret);  // clears the memory before freeing it
    return out;
  }

  base::Result<std::optional<std::string>> get_secret_without_prompt(std::string_view service,
                                                                     std::string_view account) override {
    return read_item(service, account, false);
  }
  base::Result<std::optional<std::string>> get_secret_unlocking(std::string_view service,
                                                                std::string_view account) override {
    return read_item(service, account, true);
  }

  base::Status set_secret(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string s(service), a(account), label = "Murmex: " + s + " " + a;
    std::string value(secret);
    Deadline deadline(timeout_);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                   deadline.cancellable(), &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    volatile char* bytes = value.data();
    for (std::size_t i = 0; i < value.size(); ++i) bytes[i] = 0;
    if (error || !stored) return std::unexpected(deadline.message(error));
    return {};
  }

  base::Status delete_secret(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    Deadline deadline(timeout_);
    GError* error = nullptr;
    // False without an error means there was no such item: success.
    (void)secret_password_clear_sync(schema_, deadline.cancellable(), &error, "service", s.c_str(), "account",
                                     a.c_str(), nullptr);
    if (error) return std::unexpected(deadline.message(error));
    return {};
  }

  bool keeps_secrets() const override { return true; }

 private:
  // The item's secret by a search that unlocks nothing: an item of a locked collection
  // is unlocked first when `unlock` (the service prompts the user, who has the prompt's
  // bound to answer), else refused. Each call to the service has its own bound.
  base::Result<std::optional<std::string>> read_item(std::string_view service, std::string_view account,
                                                     bool unlock) {
    const std::string s(service), a(account);
    Deadline deadline(timeout_);
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
    if (!secrets) return std::unexpected(deadline.message(error));
    GHashTable* attributes = secret_attributes_build(schema_, "service", s.c_str(), "account", a.c_str(), nullptr);
    GList* found = secret_service_search_sync(secrets, schema_, attributes, SECRET_SEARCH_LOAD_SECRETS,
                                              deadline.cancellable(), &error);
    g_hash_table_unref(attributes);
    if (error) {
      g_list_free_full(found, g_object_unref);
      g_object_unref(secrets);
      return std::unexpected(deadline.message(error));
    }
    if (!found) {
      g_object_unref(secrets);
      return std::optional<std::string>{};
    }
    auto* item = static_cast<SecretItem*>(g_object_ref(found->data));
    g_list_free_full(found, g_object_unref);
    base::Result<std::optional<std::string>> out = base::fail("the keyring is locked");
    if (secret_item_get_locked(item) && unlock) {
      Deadline prompt(prompt_timeout_);
      GList* objects = g_list_append(nullptr, item);
      GList* unlocked = nullptr;
      const gint count = secret_service_unlock_sync(secrets, objects, prompt.cancellable(), &unlocked, &error);
      g_list_free(objects);
      g_list_free_full(unlocked, g_object_unref);
      if (error) {
        out = std::unexpected(prompt.message(error));
      } else if (count > 0) {
        Deadline load(timeout_);
        if (!secret_item_load_secret_sync(item, load.cancellable(), &error)) out = std::unexpected(load.message(error));
      }
    }
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      out = std::optional<std::string>(std::string(bytes, length));
      secret_value_unref(value);
    }
    g_object_unref(item);
    g_object_unref(secrets);
    return out;
  }

  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds prompt_timeout_;
  SecretSchema* schema_;
};

enum class Probe { ok, unreachable, failed };

// Whether the service answers and has a default collection to store into.
Probe probe_default_collection(const Deadline& deadline, std::string& why) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &error);
  if (!service) {
    const bool no_bus = error && (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR);
    why = deadline.message(error);
    return no_bus ? Probe::unreachable : Probe::failed;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
  g_object_unref(service);
  if (collection) {
    g_object_unref(collection);
    return Probe::ok;
  }
  if (!error) {
    why = "no default collection";
    return Probe::unreachable;
  }
  // No owner of the service name on the bus, or no bus at all: nothing to store into.
  const bool unreachable = !g_cancellable_is_cancelled(deadline.cancellable()) &&
                           (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                            error->domain == G_IO_ERROR);
  why = deadline.message(error);
  return unreachable ? Probe::unreachable : Probe::failed;
}

}  // namespace

base::Result<std::shared_ptr<CredentialStore>> open_bounded_secret_service(KeychainOptions options) {
  if (!session_bus_known()) return base::fail("no session bus");
  std::string why;
  Deadline deadline(options.call_timeout);
  if (probe_default_collection(deadline, why) != Probe::ok) return std::unexpected(why);
  return std::shared_ptr<CredentialStore>(std::make_shared<BoundedSecretService>(options));
}

namespace {
// The keychain store as the probe within `deadline` finds it; `why` says what the probe met.
AccountKeychain open_account_keychain_within(const Deadline& deadline, const KeychainOptions& options,
                                             std::string& why) {
  if (!session_bus_known()) {
    why = "no session bus";
    return {std::make_shared<SessionCredentialStore>(), why};
  }
  switch (probe_default_collection(deadline, why)) {
    case Probe::ok:
    case Probe::failed:
      return {std::make_shared<BoundedSecretService>(options), std::nullopt};
    case Probe::unreachable:
      break;
  }
  return {std::make_shared<SessionCredentialStore>(), why};
}
}  // namespace

AccountKeychain open_account_keychain(KeychainOptions options) {
  Deadline deadline(options.call_timeout);
  std::string why;
  return open_account_keychain_within(deadline, options, why);
}

AccountKeychainRead open_account_keychain_and_read(std::string_view service, std::string_view account,
                                                   KeychainOptions options) {
  Deadline deadline(options.call_timeout);
  std::string why;
  AccountKeychain keychain = open_account_keychain_within(deadline, options, why);
  // A session-only store holds nothing yet.
  if (keychain.session_only_reason) return {std::move(keychain), std::optional<std::string>{}};
  if (g_cancellable_is_cancelled(deadline.cancellable())) {
    return {std::move(keychain), base::fail(deadline.message(nullptr))};
  }
  auto* service_store = static_cast<BoundedSecretService*>(keychain.store.get());
  auto secret = service_store->lookup(deadline, service, account);
  return {std::move(keychain), std::move(secret)};
}

}  // namespace platform
