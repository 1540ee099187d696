// The Secret Service backend of the credential store, over libsecret's synchronous
// password calls.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <libsecret/secret.h>

#include "platform/credentials.h"

namespace platform {
namespace {

constexpr const char* kSchemaName = "com.murmex.app.Credential";
// Longest wait for one call: a hung service must not stall start-up or a settings save
// for D-Bus's own 25 s default.
constexpr std::chrono::milliseconds kCallTimeout{5000};
// An item nobody stores: looking it up proves a service answers on the bus.
constexpr const char* kProbeService = "com.murmex.app.probe";

// A cancellable that cancels itself once the time is up; the call it is handed to then
// fails with G_IO_ERROR_CANCELLED.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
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
    timer_.join();
    g_object_unref(cancellable_);
  }
  [[nodiscard]] GCancellable* cancellable() const { return cancellable_; }
  [[nodiscard]] bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread timer_;
};

std::string take_message(GError* error, Deadline& deadline) {
  if (deadline.expired()) {
    if (error) g_error_free(error);
    return "no answer within " + std::to_string(kCallTimeout.count()) + " ms";
  }
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

// A session bus is only worth asking when its address is known; without one, GLib would
// try to autolaunch a bus, which on a headless machine hangs or spawns a stray daemon.
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir) return false;
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::path(runtime_dir) / "bus", ec);
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore()
      : schema_(secret_schema_new(kSchemaName, SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                  "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;
  ~SecretServiceStore() override { secret_schema_unref(schema_); }

  base::Result<std::optional<std::string>> get_secret(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    Deadline deadline(kCallTimeout);
    gchar* secret = secret_password_lookup_sync(schema_, deadline.cancellable(), &error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
    if (error) return base::fail("secret service: read " + s, take_message(error, deadline));
    if (!secret) return std::optional<std::string>{};
    std::optional<std::string> out(secret);
    secret_password_free(secret);  // clears the memory before freeing it
    return out;
  }

  base::Status set_secret(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string s(service), a(account), label = "Murmex: " + s + " " + a;
    std::string value(secret);
    GError* error = nullptr;
    Deadline deadline(kCallTimeout);
    const gboolean stored = secret_password_store_sync(schema_, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       value.c_str(), deadline.cancellable(), &error, "service", s.c_str(),
                                                       "account", a.c_str(), nullptr);
    for (char& c : value) c = 0;
    if (error || !stored) return base::fail("secret service: store " + s, take_message(error, deadline));
    return {};
  }

  base::Status delete_secret(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    Deadline deadline(kCallTimeout);
    // False without an error means there was no such item: success.
    (void)secret_password_clear_sync(schema_, deadline.cancellable(), &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return base::fail("secret service: delete " + s, take_message(error, deadline));
    return {};
  }

  bool keeps_secrets() const override { return true; }

  // Whether a Secret Service answers (a lookup of an item that never exists) and has a
  // default collection to store items in.
  [[nodiscard]] base::Status probe() {
    auto found = get_secret(kProbeService, "probe");
    if (!found) return std::unexpected(found.error());
    GError* error = nullptr;
    Deadline deadline(kCallTimeout);
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &error);
    if (!service) return base::fail("secret service", take_message(error, deadline));
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, deadline.cancellable(),
                                                                    &error);
    g_object_unref(service);
    if (error) return base::fail("secret service", take_message(error, deadline));
    if (!collection) return base::fail("secret service", "no default collection");
    g_object_unref(collection);
    return {};
  }

 private:
  SecretSchema* schema_;
};

}  // namespace

base::Result<std::shared_ptr<CredentialStore>> open_secret_service_store() {
  if (!session_bus_known()) return base::fail("secret service", "no session bus");
  auto store = std::make_shared<SecretServiceStore>();
  if (auto probed = store->probe(); !probed) return std::unexpected(probed.error());
  return std::shared_ptr<CredentialStore>(std::move(store));
}

}  // namespace platform
