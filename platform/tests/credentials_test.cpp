#include "platform/credentials.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/process/child.h"
#include "base/process/command.h"
#include "base/process/run.h"
#include "platform/fake/credentials.h"

namespace {

// The contract every store keeps, run against each in-process implementation.
template <class T>
class CredentialStoreContract : public ::testing::Test {
 protected:
  T store_;
};
using Stores = ::testing::Types<platform::SessionCredentialStore, platform::fake::FakeCredentials>;
TYPED_TEST_SUITE(CredentialStoreContract, Stores);

TYPED_TEST(CredentialStoreContract, SetGetReplaceDelete) {
  auto& store = this->store_;
  auto missing = store.get_secret("svc", "openai");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(store.set_secret("svc", "openai", "sk-one"));
  ASSERT_TRUE(store.set_secret("svc", "deepseek", "sk-two"));
  ASSERT_TRUE(store.set_secret("other", "openai", "sk-three"));
  EXPECT_EQ(*store.get_secret("svc", "openai"), "sk-one");
  EXPECT_EQ(*store.get_secret("other", "openai"), "sk-three");  // service and account both key an item

  ASSERT_TRUE(store.set_secret("svc", "openai", "sk-new"));
  EXPECT_EQ(*store.get_secret("svc", "openai"), "sk-new");

  ASSERT_TRUE(store.delete_secret("svc", "openai"));
  EXPECT_FALSE(*store.get_secret("svc", "openai"));
  EXPECT_EQ(*store.get_secret("svc", "deepseek"), "sk-two");
  EXPECT_TRUE(store.delete_secret("svc", "never-stored"));  // a missing item is success
}

TEST(FakeCredentials, FailsOnRequestAndRecordsCallsWithoutSecrets) {
  platform::fake::FakeCredentials store(/*keeps_secrets=*/false);
  EXPECT_FALSE(store.keeps_secrets());
  ASSERT_TRUE(store.set_secret("svc", "openai", "sk-secret"));
  store.fail_calls("keychain locked");
  auto read = store.get_secret("svc", "openai");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "keychain locked");
  EXPECT_FALSE(store.set_secret("svc", "openai", "x"));
  store.fail_calls(std::nullopt);
  EXPECT_EQ(*store.get_secret("svc", "openai"), "sk-secret");
  using Call = platform::fake::FakeCredentials::Call;
  EXPECT_EQ(store.calls(), (std::vector<Call>{{"set", "svc", "openai"},
                                              {"get", "svc", "openai"},
                                              {"set", "svc", "openai"},
                                              {"get", "svc", "openai"}}));
}

TEST(FallbackCredentialStore, ASaveAsksAgainAndMovesWhatWasHeldIntoTheKeepingStore) {
  auto keeping = std::make_shared<platform::fake::FakeCredentials>();
  bool up = false;
  int asked = 0;
  platform::FallbackCredentialStore store([&]() -> base::Result<std::shared_ptr<platform::CredentialStore>> {
    ++asked;
    if (!up) return base::fail("no answer");
    return std::shared_ptr<platform::CredentialStore>(keeping);
  });
  std::mutex mu;
  std::condition_variable cv;
  int told = 0;
  store.when_secrets_kept([&] {
    std::lock_guard lock(mu);
    ++told;
    cv.notify_all();
  });

  ASSERT_TRUE(store.set_secret("svc", "openai", "sk-one"));
  ASSERT_TRUE(store.set_secret("svc", "gone", "sk-gone"));
  ASSERT_TRUE(store.delete_secret("svc", "gone"));
  EXPECT_FALSE(store.keeps_secrets());
  EXPECT_EQ(*store.get_secret("svc", "openai"), "sk-one");
  EXPECT_EQ(asked, 2);  // each save asked

  up = true;
  ASSERT_TRUE(store.set_secret("svc", "deepseek", "sk-two"));
  EXPECT_TRUE(store.keeps_secrets());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return told == 1; }));
  }
  using Items = std::map<std::pair<std::string, std::string>, std::string>;
  EXPECT_EQ(keeping->items(), (Items{{{"svc", "openai"}, "sk-one"}, {{"svc", "deepseek"}, "sk-two"}}));
  ASSERT_TRUE(store.set_secret("svc", "x", "sk-three"));
  EXPECT_EQ(asked, 3);  // found once, never asked again
}

TEST(SystemCredentialStore, WithoutASessionBusSecretsLiveForTheSessionOnly) {
  // Each test case runs in its own process, so changing the environment stays here.
  const auto runtime_dir = std::filesystem::path(::testing::TempDir()) / "credentials-no-bus";
  std::filesystem::create_directories(runtime_dir);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);

  auto service = platform::open_secret_service_store();
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error(), "secret service: no session bus");

  auto store = platform::open_system_credential_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->keeps_secrets());
  ASSERT_TRUE(store->set_secret("svc", "openai", "sk-session"));
  EXPECT_EQ(*store->get_secret("svc", "openai"), "sk-session");
  std::filesystem::remove_all(runtime_dir);
}

// A private session bus with a real Secret Service (gnome-keyring) on it, in a temporary
// home. Skipped where dbus-daemon, gnome-keyring-daemon or secret-tool is not installed.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
      if (!base::process::find_executable(program, path ? path : "")) GTEST_SKIP() << program << " not installed";
    }
    home_ = std::filesystem::path(::testing::TempDir()) / ("secret-service-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "data");
    const std::string bus = "unix:path=" + (home_ / "bus").string();
    auto env = base::process::Environment::inherit()
                   .set("HOME", home_.string())
                   .set("XDG_DATA_HOME", (home_ / "data").string())
                   .set("XDG_RUNTIME_DIR", home_.string())
                   .set("DBUS_SESSION_BUS_ADDRESS", bus);

    // A session bus without service files: nothing is started on demand, so a bus
    // without a keyring stays without one until the test starts it.
    const auto config = home_ / "bus.conf";
    {
      std::ofstream out(config);
      out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>" << bus << "</listen><auth>EXTERNAL</auth>"
             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    auto daemon = base::process::Child::start({.program = "dbus-daemon",
                                               .args = {"--config-file=" + config.string(), "--nofork"},
                                               .env = env});
    ASSERT_TRUE(daemon) << daemon.error();
    bus_ = std::move(*daemon);
    ASSERT_TRUE(wait_until(200, [&] { return std::filesystem::exists(home_ / "bus"); })) << "bus socket never appeared";

    // This process has not talked to a session bus yet, so GLib reads the address now.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    env_ = env;
    if (!with_keyring()) return;
    start_keyring();
    if (HasFatalFailure()) return;
    auto opened = platform::open_secret_service_store();
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
    ASSERT_TRUE(store_->delete_secret("com.murmex.test", "ready"));
  }

  void start_keyring() {
    const auto& env = env_;
    // The keyring is created and unlocked with the password read from stdin up to EOF.
    // It is ready once an outside client can store an item in the default collection (the
    // login keyring, made from the password); asked from a child process, so that this
    // process meets the service only when it is up. Now and then a freshly started daemon
    // never finishes making the keyring; a new one is started then. Each daemon gets about
    // 4 s (more on a loaded machine, where a store takes longer).
    bool ready = false;
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
      keyring_.reset();
      auto keyring = base::process::Child::start({.program = "gnome-keyring-daemon",
                                                  .args = {"--foreground", "--components=secrets", "--unlock"},
                                                  .env = env},
                                                 {.stderr_mode = base::process::ChildStderr::kCapture});
      ASSERT_TRUE(keyring) << keyring.error();
      keyring_ = std::move(*keyring);
      ASSERT_TRUE(keyring_->write_stdin("test-password", std::chrono::seconds(5)));
      keyring_->close_stdin();
      ready = wait_until(80, [&] {
        auto stored = base::process::run({.program = "secret-tool",
                                          .args = {"store", "--label=ready", "service", "com.murmex.test", "account",
                                                   "ready"},
                                          .env = env,
                                          .input = "1"},
                                         {.timeout = std::chrono::seconds(2)});
        return stored && stored->status.success();
      });
    }
    ASSERT_TRUE(ready) << "the Secret Service never answered: " << keyring_->stderr_data();
  }

  [[nodiscard]] virtual bool with_keyring() const { return true; }

  void TearDown() override {
    keyring_.reset();
    bus_.reset();
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

  // Readiness of the helper programs, polled `times` times 50 ms apart.
  template <class F>
  static bool wait_until(int times, F ready) {
    for (int i = 0; i < times; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::filesystem::path home_;
  base::process::Environment env_ = base::process::Environment::inherit();
  std::optional<base::process::Child> bus_;
  std::optional<base::process::Child> keyring_;
  std::shared_ptr<platform::CredentialStore> store_;
};

TEST_F(SecretServiceTest, KeepsSecretsInTheService) {
  ASSERT_TRUE(store_);
  EXPECT_TRUE(store_->keeps_secrets());
  EXPECT_FALSE(*store_->get_secret("com.murmex.test", "openai"));
  auto first = store_->set_secret("com.murmex.test", "openai", "sk-kept");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(store_->set_secret("com.murmex.test", "deepseek", "sk-other"));
  ASSERT_TRUE(store_->set_secret("com.murmex.test", "openai", "sk-replaced"));

  // A second connection reads what the service holds.
  auto again = platform::open_secret_service_store();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*(*again)->get_secret("com.murmex.test", "openai"), "sk-replaced");
  EXPECT_EQ(*(*again)->get_secret("com.murmex.test", "deepseek"), "sk-other");
  EXPECT_TRUE(platform::open_system_credential_store()->keeps_secrets());

  ASSERT_TRUE(store_->delete_secret("com.murmex.test", "openai"));
  EXPECT_FALSE(*store_->get_secret("com.murmex.test", "openai"));
  EXPECT_TRUE(store_->delete_secret("com.murmex.test", "openai"));  // already gone
  EXPECT_EQ(*store_->get_secret("com.murmex.test", "deepseek"), "sk-other");
}

// A session bus on which no Secret Service runs (and none is started on demand).
class BareSessionBusTest : public SecretServiceTest {
 protected:
  [[nodiscard]] bool with_keyring() const override { return false; }
};

TEST_F(BareSessionBusTest, FallsBackToTheSessionStore) {
  auto service = platform::open_secret_service_store();
  ASSERT_FALSE(service);
  EXPECT_TRUE(service.error().starts_with("secret service: ")) << service.error();
  auto store = platform::open_system_credential_store();
  EXPECT_FALSE(store->keeps_secrets());
}

TEST_F(BareSessionBusTest, AKeyringThatStartsLaterGetsTheSecretsHeldSoFar) {
  auto store = platform::open_system_credential_store();
  ASSERT_FALSE(store->keeps_secrets());
  std::promise<void> kept;
  auto kept_future = kept.get_future();
  store->when_secrets_kept([&kept] { kept.set_value(); });
  ASSERT_TRUE(store->set_secret("com.murmex.test", "openai", "sk-early"));

  start_keyring();
  ASSERT_FALSE(HasFatalFailure());
  // The name's new owner is seen on the bus; no save asks for it.
  ASSERT_EQ(kept_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(store->keeps_secrets());
  auto service = platform::open_secret_service_store();
  ASSERT_TRUE(service) << service.error();
  EXPECT_EQ(*(*service)->get_secret("com.murmex.test", "openai"), "sk-early");
  ASSERT_TRUE(store->set_secret("com.murmex.test", "deepseek", "sk-later"));
  EXPECT_EQ(*(*service)->get_secret("com.murmex.test", "deepseek"), "sk-later");
}

// A keyring that takes the service's name and holds every call (scripted_secret_service.py):
// the application's store is there at once, keeping secrets in memory, and asks the
// keyring once; when the keyring answers, the store keeps secrets and reads them there.
TEST_F(BareSessionBusTest, AHungKeyringHoldsUpNothingAndIsAskedOnce) {
  auto modules = base::process::run({.program = "/usr/bin/python3", .args = {"-c", "import dbus, gi"}});
  if (!modules || !modules->status.success()) GTEST_SKIP() << "needs python3-dbus and python3-gi";
  auto service = base::process::Child::start(
      {.program = "/usr/bin/python3", .args = {MURMEX_SCRIPTED_SECRETS, "hold"}, .env = env_});
  ASSERT_TRUE(service) << service.error();
  auto ready = service->read_line(std::chrono::seconds(30));
  ASSERT_TRUE(ready && *ready && **ready == "ready") << "the scripted Secret Service did not start";
  auto script = [&](const std::string& member, std::vector<std::string> args = {}) {
    std::vector<std::string> all{"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/script",
                                 "org.murmex.ScriptedSecrets." + member};
    all.insert(all.end(), args.begin(), args.end());
    auto out = base::process::run({.program = "dbus-send", .args = all, .env = env_},
                                  {.timeout = std::chrono::seconds(20)});
    return out && out->status.success() ? out->stdout_data : std::string();
  };
  ASSERT_FALSE(script("AddItem", {"dict:string:string:service,com.murmex.test,account,openai,"
                                  "xdg:schema,com.murmex.app.Credential",
                                  "string:sk-kept"})
                   .empty());

  // Bounded well past the test's own steps, so only the keyring's answer ends the search.
  auto store = platform::start_system_credential_store(std::chrono::seconds(120));
  EXPECT_FALSE(store->keeps_secrets());
  std::promise<void> kept;
  auto kept_future = kept.get_future();
  store->when_secrets_kept([&kept] { kept.set_value(); });
  for (int i = 0; i < 3000 && script("Waiting").find("uint32 0") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string held = script("Calls");
  EXPECT_NE(held.find("\"GetAll\""), std::string::npos) << held;
  EXPECT_EQ(held.find("\"GetAll\"") , held.rfind("\"GetAll\"")) << "asked more than once: " << held;
  EXPECT_FALSE(store->keeps_secrets());
  // Meanwhile secrets are kept in memory.
  EXPECT_FALSE(*store->get_secret("com.murmex.test", "openai"));

  ASSERT_FALSE(script("Hold", {"boolean:false"}).empty());
  ASSERT_EQ(kept_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(store->keeps_secrets());
  EXPECT_EQ(*store->get_secret("com.murmex.test", "openai"), "sk-kept");
}

}  // namespace
