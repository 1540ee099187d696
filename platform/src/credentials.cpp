// The in-memory session store, the Secret Service store with its error wording, the
// store that waits for a late Secret Service, and the choice of the application's store.
#include "platform/credentials.h"

#include <chrono>
#include <cstring>

#include "base/log.h"
#include "dbus/connection.h"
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

base::Status SessionCredentialStore::move_items_into(CredentialStore& target) {
  std::lock_guard lock(mu_);
  base::Status result;
  for (auto it = items_.begin(); it != items_.end();) {
    if (auto stored = target.set_secret(it->first.first, it->first.second, it->second); !stored) {
      if (result) result = std::move(stored);
      ++it;
      continue;
    }
    wipe(it->second);
    it = items_.erase(it);
  }
  return result;
}

// The session-bus match that asks for the Secret Service again when its name gets an
// owner: 1 s later, and as a service may own the name before its default collection
// exists, again 2, 4, 8 and 16 s later.
struct FallbackCredentialStore::BusWatch {
  std::unique_ptr<dbus::Connection> bus;
};

namespace {
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// Asks `delay` from now, and again with the delay doubled up to 16 s.
void ask_after(dbus::Connection& bus, FallbackCredentialStore& store, std::chrono::milliseconds delay) {
  bus.post_after(delay, [&bus, &store, delay] {
    if (store.find_keeping_store() || delay >= std::chrono::seconds(16)) return;
    ask_after(bus, store, delay * 2);
  });
}
}  // namespace

FallbackCredentialStore::FallbackCredentialStore(Opener open) : open_(std::move(open)) {}

namespace {
// A listener may hold the last reference to the store: its own thread is not waited for.
void join_unless_self(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}
}  // namespace

FallbackCredentialStore::~FallbackCredentialStore() {
  std::thread searcher;
  {
    std::lock_guard lock(mu_);
    searcher = std::move(searcher_);
  }
  join_unless_self(searcher);  // bounded by the opener's own bound
  watch_.reset();  // no more searches start
  std::vector<std::thread> notifiers;
  {
    std::lock_guard lock(mu_);
    notifiers.swap(notifiers_);
  }
  for (auto& notifier : notifiers) join_unless_self(notifier);
}

std::shared_ptr<CredentialStore> FallbackCredentialStore::current() const {
  std::lock_guard lock(mu_);
  return current_ ? current_ : session_;
}

base::Result<std::optional<std::string>> FallbackCredentialStore::get_secret(std::string_view service,
                                                                             std::string_view account) {
  return current()->get_secret(service, account);
}

base::Status FallbackCredentialStore::set_secret(std::string_view service, std::string_view account,
                                                 std::string_view secret) {
  if (!kept_.load()) (void)find_keeping_store();
  return current()->set_secret(service, account, secret);
}

base::Status FallbackCredentialStore::delete_secret(std::string_view service, std::string_view account) {
  if (auto removed = session_->delete_secret(service, account); !removed) return removed;
  if (!kept_.load()) return {};
  return current()->delete_secret(service, account);
}

base::Result<std::optional<std::string>> FallbackCredentialStore::get_secret_without_prompt(std::string_view service,
                                                                                           std::string_view account) {
  if (std::string why; !kept_.load() && !find_keeping_store(&why)) return base::fail(why);
  return current()->get_secret_without_prompt(service, account);
}

base::Result<std::optional<std::string>> FallbackCredentialStore::get_secret_unlocking(std::string_view service,
                                                                                      std::string_view account) {
  if (std::string why; !kept_.load() && !find_keeping_store(&why)) return base::fail(why);
  return current()->get_secret_unlocking(service, account);
}

void FallbackCredentialStore::when_secrets_kept(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  if (!kept_.load()) {
    listeners_.push_back(std::move(listener));
    return;
  }
  // The search answered between the caller's keeps_secrets() and now.
  notifiers_.emplace_back(std::move(listener));
}

bool FallbackCredentialStore::find_keeping_store(std::string* why) {
  std::lock_guard finding(finding_);
  if (kept_.load()) return true;
  auto opened = open_();
  if (!opened) {
    if (why) *why = opened.error();
    return false;
  }
  if (!*opened || !(*opened)->keeps_secrets()) {
    if (why) *why = "the store keeps no secrets";
    return false;
  }
  std::shared_ptr<CredentialStore> keeping = std::move(*opened);
  if (auto moved = session_->move_items_into(*keeping); !moved) {
    kCredentialsLog.warn("[Credentials] The secret service answers but took no secret: {}", moved.error());
    return false;
  }
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    current_ = std::move(keeping);
    kept_.store(true);
    listeners.swap(listeners_);
    // The listeners may save secrets themselves, or be running inside a save that is
    // waiting for this search: they run on a thread of their own.
    if (!listeners.empty()) {
      notifiers_.emplace_back([listeners = std::move(listeners)] {
        for (const auto& listener : listeners) listener();
      });
    }
  }
  kCredentialsLog.info("[Credentials] The secret service answers; secrets are kept from now on");
  return true;
}

void FallbackCredentialStore::watch_session_bus() {
  std::lock_guard lock(mu_);
  if (watch_ || kept_.load()) return;
  auto bus = dbus::Connection::open_session("murmex-secrets", [] {});
  if (!bus) {
    kCredentialsLog.info("[Credentials] Not watching for a secret service: {}", bus.error());
    return;
  }
  dbus::Connection& connection = **bus;
  connection.add_match(std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                           kSecretServiceName + "'",
                       [this, &connection](sd_bus_message* m) {
                         const char* name = nullptr;
                         const char* old_owner = nullptr;
                         const char* new_owner = nullptr;
                         if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return;
                         if (!new_owner || !*new_owner || kept_.load()) return;
                         // A service that has just taken its name may still be setting up.
                         ask_after(connection, *this, std::chrono::seconds(1));
                       });
  watch_ = std::make_unique<BusWatch>(BusWatch{std::move(*bus)});
}

void FallbackCredentialStore::search_in_background() {
  std::lock_guard lock(mu_);
  if (searcher_.joinable() || kept_.load()) return;
  searcher_ = std::thread([this] {
    std::string why;
    if (find_keeping_store(&why)) return;
    kCredentialsLog.info("[Credentials] {}; secrets are kept in memory until a secret service answers", why);
    watch_session_bus();
  });
}

base::Result<std::shared_ptr<CredentialStore>> open_secret_service_store() {
  auto store = open_bounded_secret_service();
  if (!store) return base::fail("secret service", store.error());
  return store;
}

std::shared_ptr<CredentialStore> open_system_credential_store() {
  auto service = open_secret_service_store();
  if (service) return std::move(*service);
  kCredentialsLog.info("[Credentials] {}; secrets are kept in memory until a secret service answers", service.error());
  auto store = std::make_shared<FallbackCredentialStore>([] { return open_secret_service_store(); });
  store->watch_session_bus();
  return store;
}

std::shared_ptr<CredentialStore> start_system_credential_store(std::chrono::milliseconds call_timeout) {
  auto store = std::make_shared<FallbackCredentialStore>([call_timeout]() -> base::Result<std::shared_ptr<CredentialStore>> {
    auto opened = open_bounded_secret_service({call_timeout});
    if (!opened) return base::fail("secret service", opened.error());
    return opened;
  });
  store->search_in_background();
  return store;
}

}  // namespace platform
