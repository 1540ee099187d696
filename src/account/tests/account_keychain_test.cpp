// The account credential in a real Secret Service: Debian's gnome-keyring on a private
// D-Bus session, driven through child runs of this test program.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "app_lib/account/credential_store.h"
#include "app_lib/startup_service.h"
#include "base/log/testing/capture_sink.h"
#include "base/process/child.h"
#include "base/process/run.h"
#include "platform/keychain.h"

#include <sys/socket.h>
#include <sys/un.h>

namespace app_lib::murmex_account {
namespace {

using testing::credential;

constexpr const char* kStepVariable = "MURMEX_ACCOUNT_KEYCHAIN_STEP";
constexpr std::string_view kToken = "tok-kr-5ec7e7";
// Printed by the late-keyring step once it wants the Secret Service to come up.
constexpr std::string_view kKeyringWanted = "keyring wanted";

std::string step() {
  const char* value = std::getenv(kStepVariable);
  return value ? value : "";
}

// A call to the scripted Secret Service's script interface; its reply as dbus-send prints it.
std::string script_call(const std::string& member, std::vector<std::string> args = {}) {
  std::vector<std::string> all{"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/script",
                               "org.murmex.ScriptedSecrets." + member};
  all.insert(all.end(), args.begin(), args.end());
  auto out = base::process::run({.program = "dbus-send", .args = all}, {.timeout = std::chrono::seconds(20)});
  if (!out || !out->status.success()) return "";
  return out->stdout_data;
}

// The calls the scripted service got, in order.
std::vector<std::string> service_calls() {
  std::vector<std::string> calls;
  const std::string reply = script_call("Calls");
  for (std::size_t at = reply.find("string \""); at != std::string::npos; at = reply.find("string \"", at)) {
    at += 8;
    const auto end = reply.find('"', at);
    calls.push_back(reply.substr(at, end - at));
  }
  return calls;
}

// One step of the scenarios below, run only inside the child processes.
class AccountKeychainChild : public testing::AccountAppTest {
 protected:
  // The keychain's start-up entry once the background opening has set it.
  std::optional<startup_service::StartupServiceSnapshot> keychain_entry_when_open() {
    auto& registry = handle().state<startup_service::StartupServiceRegistry>();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto entry = registry.get(kKeychainService);
      if (entry && entry->status != startup_service::StartupServiceStatus::pending) return entry;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The scripted keyring holds every call. The start does not wait for it; the one
  // opening-and-read answers once the keyring does, or gives up at its bound.
  void hung_keyring_step(bool times_out) {
    base::log::testing::CaptureSink logs;
    AccountModuleOptions module;
    module.store = nullptr;  // the platform keychain
    module.keychain_timeout = times_out ? std::chrono::milliseconds(300) : std::chrono::seconds(120);
    AppOptions options;
    options.paths = base::Paths::rooted_at(std::getenv("HOME"));
    register_account_module(options, std::move(module));
    start(std::move(options));
    auto& registry = handle().state<startup_service::StartupServiceRegistry>();
    if (!times_out) {
      // Started, and the keyring has answered nothing yet: it still holds the first call.
      EXPECT_EQ(registry.get(kKeychainService)->status, startup_service::StartupServiceStatus::pending);
      EXPECT_FALSE(state().projection().authenticated);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (script_call("Waiting").find("uint32 0") != std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(service_calls(), std::vector<std::string>{"GetAll"});
      EXPECT_FALSE(state().projection().authenticated);
      ASSERT_FALSE(script_call("Hold", {"boolean:false"}).empty());
    }
    auto entry = keychain_entry_when_open();
    ASSERT_TRUE(entry);
    std::size_t warnings = 0;
    for (const auto& line : logs.lines()) {
      warnings += line.level == base::log::Level::warn;
    }
    const auto calls = service_calls();
    if (times_out) {
      // One bound, and no read after it ran out: the keyring is only asked whether it is
      // there (again and again, until it answers), and the sign-in lasts for this run, as
      // without a keyring; said once, with the reason.
      ASSERT_FALSE(calls.empty());
      EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const std::string& c) { return c == "GetAll"; }))
          << ::testing::PrintToString(calls);
      EXPECT_EQ(entry->status, startup_service::StartupServiceStatus::deferred);
      EXPECT_EQ(warnings, 1u);
      bool told = false;
      for (const auto& line : logs.lines()) {
        told = told || line.message == "[MurmexAccount] No Secret Service to keep the sign-in (no answer from the "
                                       "secret service within 300 ms): a sign-in lasts until Murmex exits, unless a "
                                       "Secret Service starts meanwhile";
      }
      EXPECT_TRUE(told);
      EXPECT_FALSE(state().projection().authenticated);
      return;
    }
    EXPECT_EQ(entry->status, startup_service::StartupServiceStatus::ready);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!state().projection().authenticated && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(state().access_token() == kToken);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SearchItems"), 1) << "the item was read more than once";
    EXPECT_EQ(warnings, 0u);
    const auto changed = emitted(std::string(kChangedEvent));
    ASSERT_FALSE(changed.empty());
    EXPECT_NE(changed.back().payload.find(R"("authenticated":true)"), std::string::npos);
  }

  // A Secret Service that holds its name but answers late (6 s, past the 5 s bound), or
  // whose collection is locked: the start gets no answer, and the sign-in is read again
  // until it has one: once the slow one answers; once the locked one is unlocked
  // elsewhere (those reads never prompt); or at once with the unlock prompt when the
  // token is wanted, as a dictation wants it.
  void unanswered_keyring_step(const std::string& scenario) {
    AccountModuleOptions module;
    module.store = nullptr;  // the platform keychain
    module.keychain_timeout = std::chrono::seconds(scenario == "answers_late" ? 5 : 2);
    AppOptions options;
    options.paths = base::Paths::rooted_at(std::getenv("HOME"));
    register_account_module(options, std::move(module));
    start(std::move(options));
    auto entry = keychain_entry_when_open();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(state().projection().authenticated) << "the start's read answered";
    const auto prompts = [] {
      const auto calls = service_calls();
      return std::count(calls.begin(), calls.end(), "Prompt");
    };
    const auto until = [](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return done();
    };
    if (scenario == "answers_late") {
      EXPECT_EQ(entry->status, startup_service::StartupServiceStatus::deferred);
    } else {
      EXPECT_EQ(entry->status, startup_service::StartupServiceStatus::ready);
      // The start's read (libsecret's lookup prompts) was cut off; the reads again
      // meanwhile ask nobody.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      const auto asked = prompts();
      EXPECT_LE(asked, 1);
      EXPECT_FALSE(state().projection().authenticated);
      if (scenario == "locked_wanted") {
        EXPECT_FALSE(state().access_token());  // a dictation asks for the token
        ASSERT_TRUE(until([&] { return prompts() == asked + 1; }))
            << "the wanted token asked nobody to unlock the keyring";
      }
      ASSERT_FALSE(script_call("UnlockCollection").empty());
      EXPECT_TRUE(until([&] { return state().projection().authenticated; })) << "the sign-in was never read again";
      EXPECT_EQ(prompts(), asked + (scenario == "locked_wanted" ? 1 : 0)) << "a read again asked the user";
    }
    EXPECT_TRUE(until([&] { return state().projection().authenticated; })) << "the sign-in was never read again";
    EXPECT_TRUE(state().access_token() == kToken);
    const auto changed = emitted(std::string(kChangedEvent));
    ASSERT_FALSE(changed.empty());
    EXPECT_NE(changed.back().payload.find(R"("authenticated":true)"), std::string::npos);
  }

  // No Secret Service at the start; the scripted one comes up later on the same bus
  // (started by the parent once this step asks for it), holding an earlier sign-in (u1). Before it does, the account signs in (u2), signs
  // out, or does nothing.
  void late_keyring_step(const std::string& meanwhile) {
    AccountModuleOptions module;
    module.store = nullptr;  // the platform keychain
    module.keychain_timeout = std::chrono::seconds(5);
    AppOptions options;
    options.paths = base::Paths::rooted_at(std::getenv("HOME"));
    register_account_module(options, std::move(module));
    start(std::move(options));
    auto entry = keychain_entry_when_open();
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->status, startup_service::StartupServiceStatus::deferred) << entry->message.value_or("");
    EXPECT_FALSE(state().projection().authenticated);
    constexpr std::string_view kNewToken = "tok-kr-n3w";
    if (meanwhile == "sign_in") {
      ASSERT_TRUE(state().save(credential("u2", std::string(kNewToken))));
    } else if (meanwhile == "sign_out") {
      auto out = invoke("sign_out_murmex_account");
      ASSERT_TRUE(out) << out.error();
    }

    // The parent brings the Secret Service up on this bus now.
    std::cout << "\n" << kKeyringWanted << std::endl;

    auto& registry = handle().state<startup_service::StartupServiceRegistry>();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (registry.get(kKeychainService)->status != startup_service::StartupServiceStatus::ready &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(registry.get(kKeychainService)->status, startup_service::StartupServiceStatus::ready)
        << "the late Secret Service was never taken";

    auto keyring = platform::open_bounded_secret_service();
    ASSERT_TRUE(keyring) << keyring.error();
    auto kept = (*keyring)->get_secret(kAppIdentifier, kKeychainAccount);
    ASSERT_TRUE(kept) << kept.error();
    if (meanwhile == "sign_in") {
      // The sign-in made meanwhile wins, and the keyring keeps it for the next start.
      EXPECT_TRUE(state().access_token() == kNewToken);
      ASSERT_TRUE(*kept);
      EXPECT_NE(kept->value().find(R"("id":"u2")"), std::string::npos);
      EXPECT_NE(kept->value().find(kNewToken), std::string::npos);
    } else if (meanwhile == "sign_out") {
      // The sign-out made meanwhile wins: the earlier sign-in is not taken, and is gone.
      EXPECT_FALSE(state().projection().authenticated);
      EXPECT_FALSE(*kept) << "the keyring still holds the sign-in the user signed out of";
    } else {
      EXPECT_TRUE(state().access_token() == kToken);
      const auto changed = emitted(std::string(kChangedEvent));
      ASSERT_FALSE(changed.empty());
      EXPECT_NE(changed.back().payload.find(R"("authenticated":true)"), std::string::npos);
    }
    if (kept->has_value()) wipe(**kept);
  }
};

TEST_F(AccountKeychainChild, Step) {
  if (step().empty()) GTEST_SKIP() << "runs only as a step of AccountKeychain";
  if (step().starts_with("late_keyring")) {
    late_keyring_step(step().substr(std::string_view("late_keyring").size() + (step().size() > 12 ? 1 : 0)));
    return;
  }
  if (step() == "stalled_bus") {
    // A bus that accepts the connection and never answers: the call is cut off in time.
    auto keychain = platform::open_account_keychain({std::chrono::milliseconds(300)});
    ASSERT_TRUE(keychain.session_only_reason);
    EXPECT_EQ(*keychain.session_only_reason, "no answer from the secret service within 300 ms");
    return;
  }
  if (step() == "answers_late" || step() == "locked_elsewhere" || step() == "locked_wanted") {
    unanswered_keyring_step(step());
    return;
  }
  if (step() == "hung_keyring" || step() == "keyring_times_out") {
    hung_keyring_step(step() == "keyring_times_out");
    return;
  }
  AccountModuleOptions module;
  module.store = nullptr;  // the platform keychain
  AppOptions options;
  options.paths = base::Paths::rooted_at(std::getenv("HOME"));  // the scenario's home, scanned afterwards
  register_account_module(options, std::move(module));
  start(std::move(options));
  // The keychain is opened and read in the background.
  auto entry = keychain_entry_when_open();
  ASSERT_TRUE(entry);

  if (step() == "sign_in") {
    EXPECT_EQ(entry->status, startup_service::StartupServiceStatus::ready);
    EXPECT_FALSE(state().projection().authenticated);
    ASSERT_TRUE(state().save(credential("u1", std::string(kToken))));
  } else if (step() == "restart") {
    EXPECT_TRUE(state().projection().authenticated);
    EXPECT_TRUE(state().access_token() == kToken);
    auto out = invoke("sign_out_murmex_account");
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(state().access_token());
  } else if (step() == "no_bus") {
    EXPECT_EQ(entry->status, startup_service::StartupServiceStatus::deferred);
    EXPECT_NE(entry->message.value_or("").find("no session bus"), std::string::npos);
    EXPECT_FALSE(state().projection().authenticated);
    ASSERT_TRUE(state().save(credential("u1", std::string(kToken))));  // kept for this run
    EXPECT_TRUE(state().access_token() == kToken);
  } else {
    FAIL() << "unknown step";
  }
}

bool tools_present() {
  const char* path = std::getenv("PATH");
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (!base::process::find_executable(tool, path ? path : "")) return false;
  }
  return true;
}

// No file under `dir` holds `needle` in the clear.
void expect_nowhere(const std::filesystem::path& dir, std::string_view needle) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(needle), std::string::npos) << entry.path();
  }
}

class AccountKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!step().empty()) GTEST_SKIP() << "inside a child step";
    if (!tools_present()) GTEST_SKIP() << "needs dbus-run-session, gnome-keyring-daemon and secret-tool";
  }

  // Runs `script` (bash, $1 the home, $2 this program) in a fresh D-Bus session with an
  // unlocked gnome-keyring whose files live in the home.
  base::process::Output in_session(const std::string& script) {
    const std::string prelude =
        "set -u; export HOME=\"$1\" XDG_DATA_HOME=\"$1/data\" XDG_CONFIG_HOME=\"$1/config\"\n"
        "printf %s test-keyring-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 9\n"
        "lookup() { secret-tool lookup service com.murmex.app account murmex-account-session; }\n"
        "child() { env MURMEX_ACCOUNT_KEYCHAIN_STEP=\"$1\" \"$SELF\" --gtest_filter=AccountKeychainChild.Step >>\"$HOME/child.log\" 2>&1; }\n";
    base::process::Command command{.program = "dbus-run-session",
                                   .args = {"--", "bash", "-c", prelude + script, "keychain", home_.dir.string()}};
    command.env.set("SELF", std::filesystem::read_symlink("/proc/self/exe").string());
    auto out = base::process::run(command, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : base::process::Output{};
  }

  // Starts a private session bus (dbus-daemon) in the home into `daemon`: the
  // environment of its clients.
  base::process::Environment private_bus(std::optional<base::process::Child>& daemon) {
    const std::string bus = "unix:path=" + (home_.dir / "bus").string();
    const auto config = home_.dir / "bus.conf";
    {
      std::ofstream out(config);
      out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>" << bus << "</listen><auth>EXTERNAL</auth>"
             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    auto env = base::process::Environment::inherit()
                   .set("HOME", home_.dir.string())
                   .set("XDG_DATA_HOME", (home_.dir / "data").string())
                   .set("DBUS_SESSION_BUS_ADDRESS", bus);
    std::filesystem::remove(home_.dir / "bus");
    auto started = base::process::Child::start(
        {.program = "dbus-daemon", .args = {"--config-file=" + config.string(), "--nofork"}, .env = env});
    EXPECT_TRUE(started) << started.error();
    if (!started) return env;
    daemon.emplace(std::move(*started));
    for (int i = 0; i < 400 && !std::filesystem::exists(home_.dir / "bus"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return env;
  }

  app_lib::testing::TempHome home_;
};

TEST_F(AccountKeychain, SignInSurvivesARestartAndSignOutRemovesTheItem) {
  auto first = in_session("child sign_in || exit 10; printf '\\n--item--\\n'; lookup || exit 11");
  ASSERT_TRUE(first.status.success()) << first.status.describe() << first.stderr_data;
  // The daemon may print its control address first.
  const auto item_at = first.stdout_data.find("\n--item--\n");
  ASSERT_NE(item_at, std::string::npos) << first.stdout_data;
  EXPECT_EQ(first.stdout_data.substr(item_at + 10),
            R"({"user":{"id":"u1","name":"Ada","email":"ada@example.com","image":null},"accessToken":")" +
                std::string(kToken) + R"(","tokenExpiresAt":null})");

  auto second = in_session("child restart || exit 20; if lookup; then exit 21; fi; exit 0");
  ASSERT_TRUE(second.status.success()) << second.status.describe() << second.stderr_data;
  ASSERT_TRUE(std::filesystem::exists(home_.dir / "data" / "keyrings"));
  expect_nowhere(home_.dir, kToken);
}

TEST_F(AccountKeychain, WithoutABusTheSignInLastsForTheRun) {
  base::process::Command command{.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                                 .args = {"--gtest_filter=AccountKeychainChild.Step"}};
  command.env.set(kStepVariable, "no_bus").set("HOME", home_.dir.string()).set("XDG_DATA_HOME", (home_.dir / "data").string());
  command.env.remove("DBUS_SESSION_BUS_ADDRESS").remove("XDG_RUNTIME_DIR");
  auto out = base::process::run(command, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success()) << out->stdout_data;
  EXPECT_EQ(out->stdout_data.find(kToken), std::string::npos);
  expect_nowhere(home_.dir, kToken);
}

// A private session bus without a Secret Service at the start; the scripted one comes up
// later (started here once the account has given up on it), holding an earlier sign-in.
// What the account has then: the stored sign-in, or the sign-in or sign-out made
// meanwhile, kept in the keyring.
TEST_F(AccountKeychain, AKeyringThatComesUpLaterIsFollowed) {
  const char* path = std::getenv("PATH");
  if (!base::process::find_executable("dbus-daemon", path ? path : "")) GTEST_SKIP() << "needs dbus-daemon";
  auto modules = base::process::run({.program = "/usr/bin/python3", .args = {"-c", "import dbus, gi"}});
  if (!modules || !modules->status.success()) GTEST_SKIP() << "needs python3-dbus and python3-gi";
  const auto item_file = home_.dir / "item.json";
  for (const char* meanwhile : {"", "sign_in", "sign_out"}) {
    SCOPED_TRACE(meanwhile);
    std::optional<base::process::Child> daemon;
    auto env = private_bus(daemon);
    ASSERT_TRUE(daemon);
    base::process::Command command{.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                                   .args = {"--gtest_filter=AccountKeychainChild.Step"}};
    command.env = env;
    command.env.set(kStepVariable, std::string("late_keyring") + (*meanwhile ? "_" : "") + meanwhile);
    auto child = base::process::Child::start(command, {.stderr_mode = base::process::ChildStderr::kCapture});
    ASSERT_TRUE(child) << child.error();

    // The child's output up to its request for the keyring (or its end).
    std::string output;
    bool wanted = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!wanted && std::chrono::steady_clock::now() < until) {
      auto line = child->read_line(std::chrono::seconds(1));
      if (!line) continue;  // timed out: nothing yet
      if (!*line) break;    // the child ended
      output += **line + "\n";
      wanted = **line == kKeyringWanted;
    }
    ASSERT_TRUE(wanted) << "the child never asked for the keyring:\n" << output << child->stderr_data();

    {
      std::ofstream out(item_file);
      out << R"({"attributes":{"service":"com.murmex.app","account":"murmex-account-session",)"
          << R"("xdg:schema":"com.murmex.app.Credential"},"secret":)"
          << R"("{\"user\":{\"id\":\"u1\",\"name\":\"Ada\",\"email\":\"ada@example.com\",\"image\":null},)"
          << R"(\"accessToken\":\")" << kToken << R"(\",\"tokenExpiresAt\":null}"})";
    }
    auto service = base::process::Child::start(
        {.program = "/usr/bin/python3", .args = {MURMEX_SCRIPTED_SECRETS, "--item-file", item_file.string()}, .env = env});
    ASSERT_TRUE(service) << service.error();
    auto ready = service->read_line(std::chrono::seconds(30));
    std::filesystem::remove(item_file);
    ASSERT_TRUE(ready && *ready && **ready == "ready") << "the scripted Secret Service did not start";

    auto status = child->wait(std::chrono::seconds(120));
    for (;;) {
      auto chunk = child->read_chunk(std::chrono::seconds(5));
      if (!chunk || !*chunk) break;
      output += **chunk;
    }
    ASSERT_TRUE(status) << status.error() << "\n" << output;
    EXPECT_TRUE(status->success()) << output << child->stderr_data();
    EXPECT_EQ(output.find(kToken), std::string::npos);
    expect_nowhere(home_.dir, kToken);
  }
}

// A private session bus whose Secret Service (scripted_secret_service.py) holds every
// call, with the account's item in it.
TEST_F(AccountKeychain, AHungKeyringHoldsUpNothingAndIsAskedOnce) {
  const char* path = std::getenv("PATH");
  if (!base::process::find_executable("dbus-daemon", path ? path : "") ||
      !base::process::find_executable("dbus-send", path ? path : "")) {
    GTEST_SKIP() << "needs dbus-daemon and dbus-send";
  }
  auto modules = base::process::run({.program = "/usr/bin/python3", .args = {"-c", "import dbus, gi"}});
  if (!modules || !modules->status.success()) GTEST_SKIP() << "needs python3-dbus and python3-gi";

  const std::string bus = "unix:path=" + (home_.dir / "bus").string();
  const auto config = home_.dir / "bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>" << bus << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  for (const char* scenario : {"hung_keyring", "keyring_times_out"}) {
    SCOPED_TRACE(scenario);
    auto env = base::process::Environment::inherit()
                   .set("HOME", home_.dir.string())
                   .set("XDG_DATA_HOME", (home_.dir / "data").string())
                   .set("DBUS_SESSION_BUS_ADDRESS", bus);
    std::filesystem::remove(home_.dir / "bus");
    auto daemon = base::process::Child::start(
        {.program = "dbus-daemon", .args = {"--config-file=" + config.string(), "--nofork"}, .env = env});
    ASSERT_TRUE(daemon) << daemon.error();
    for (int i = 0; i < 400 && !std::filesystem::exists(home_.dir / "bus"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    auto service = base::process::Child::start(
        {.program = "/usr/bin/python3", .args = {MURMEX_SCRIPTED_SECRETS, "hold"}, .env = env});
    ASSERT_TRUE(service) << service.error();
    auto ready = service->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(ready && *ready && **ready == "ready") << "the scripted Secret Service did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);  // for script_call here
    const std::string item = R"({"user":{"id":"u1","name":"Ada","email":"ada@example.com","image":null},)"
                             R"("accessToken":")" + std::string(kToken) + R"(","tokenExpiresAt":null})";
    ASSERT_FALSE(script_call("AddItem", {"dict:string:string:service,com.murmex.app,account,murmex-account-session,"
                                         "xdg:schema,com.murmex.app.Credential",
                                         "string:" + item})
                     .empty());

    base::process::Command command{.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                                   .args = {"--gtest_filter=AccountKeychainChild.Step"}};
    command.env = env;
    command.env.set(kStepVariable, scenario);
    auto out = base::process::run(command, {.timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success()) << out->stdout_data;
    EXPECT_EQ(out->stdout_data.find(kToken), std::string::npos);
    expect_nowhere(home_.dir, kToken);
  }
}

// A private session bus whose scripted Secret Service holds the account's item but gives
// the start no answer: it answers 6 s late, or its collection is locked (unlocked later,
// elsewhere or at the prompt a wanted token brings). Before, the account stayed signed out
// for the run: the late one counted as none and was only followed when a name appeared on
// the bus, and a read that failed was never tried again.
TEST_F(AccountKeychain, AKeyringThatAnswersLateOrIsLockedIsReadOnceItAnswers) {
  const char* path = std::getenv("PATH");
  if (!base::process::find_executable("dbus-daemon", path ? path : "") ||
      !base::process::find_executable("dbus-send", path ? path : "")) {
    GTEST_SKIP() << "needs dbus-daemon and dbus-send";
  }
  auto modules = base::process::run({.program = "/usr/bin/python3", .args = {"-c", "import dbus, gi"}});
  if (!modules || !modules->status.success()) GTEST_SKIP() << "needs python3-dbus and python3-gi";
  const auto item_file = home_.dir / "item.json";
  struct Scenario {
    const char* step;
    std::vector<std::string> service_args;
  };
  for (const Scenario& scenario : {Scenario{"answers_late", {"--late", "6"}}, Scenario{"locked_elsewhere", {"--locked"}},
                                   Scenario{"locked_wanted", {"--locked"}}}) {
    SCOPED_TRACE(scenario.step);
    std::optional<base::process::Child> daemon;
    auto env = private_bus(daemon);
    ASSERT_TRUE(daemon);
    {
      std::ofstream out(item_file);
      out << R"({"attributes":{"service":"com.murmex.app","account":"murmex-account-session",)"
          << R"("xdg:schema":"com.murmex.app.Credential"},"secret":)"
          << R"("{\"user\":{\"id\":\"u1\",\"name\":\"Ada\",\"email\":\"ada@example.com\",\"image\":null},)"
          << R"(\"accessToken\":\")" << kToken << R"(\",\"tokenExpiresAt\":null}"})";
    }
    std::vector<std::string> args{MURMEX_SCRIPTED_SECRETS, "--item-file", item_file.string()};
    args.insert(args.end(), scenario.service_args.begin(), scenario.service_args.end());
    auto service = base::process::Child::start({.program = "/usr/bin/python3", .args = args, .env = env});
    ASSERT_TRUE(service) << service.error();
    auto ready = service->read_line(std::chrono::seconds(30));
    std::filesystem::remove(item_file);
    ASSERT_TRUE(ready && *ready && **ready == "ready") << "the scripted Secret Service did not start";

    base::process::Command command{.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                                   .args = {"--gtest_filter=AccountKeychainChild.Step"}};
    command.env = env;
    command.env.set(kStepVariable, scenario.step);
    auto out = base::process::run(command, {.timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success()) << out->stdout_data;
    EXPECT_EQ(out->stdout_data.find(kToken), std::string::npos);
    expect_nowhere(home_.dir, kToken);
  }
}

TEST_F(AccountKeychain, AStalledBusIsCutOffInTime) {
  const auto socket_path = home_.dir / "bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
  std::copy_n(socket_path.c_str(), socket_path.string().size(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // never accepted: the client waits for the bus's greeting

  base::process::Command command{.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                                 .args = {"--gtest_filter=AccountKeychainChild.Step"}};
  command.env.set(kStepVariable, "stalled_bus").set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string());
  auto out = base::process::run(command, {.timeout = std::chrono::seconds(30)});
  ::close(listener);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success()) << out->stdout_data;
}

}  // namespace
}  // namespace app_lib::murmex_account
