#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/testing/fake_codex.h"
#include "kivo_tovik_agent_codex/quota.h"

namespace {

namespace quota = kivo_tovik_agent_codex::quota;
using codex_test::Answers;
using Value = base::json::Value;

constexpr const char* kInitialized = R"({"id":{id},"result":{"userAgent":"fake"}})";

quota::CodexQuotaProbe probe_for(const codex_test::fs::path& codex, const codex_test::fs::path& home) {
  quota::CodexQuotaProbe probe;
  probe.child.codex_bin = codex.string();
  probe.child.discovery = kivo_tovik_agent_codex::discovery::CodexDiscoveryConfig::for_home(home);
  probe.limits = {std::chrono::milliseconds(3000), std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)};
  return probe;
}

std::string rate_limits(const std::string& limits) { return R"({"id":{id},"result":)" + limits + "}"; }

// The whole exchange with a server that talks around its answers: the three request
// lines exactly, the windows named by their minutes, the identity and the credits.
TEST(CodexQuotaProbe, ReadsWindowsIdentityAndCredits) {
  codex_test::TempDir dir;
  const auto codex = dir.path() / "bin" / "codex";
  codex_test::write_fake_codex(
      codex, {{"initialize",
               {"starting up", R"({"method":"configWarning","params":{}})", R"({"id":99,"result":{}})", kInitialized}},
              {"account/read", {R"({"id":{id},"result":{"account":{"type":"chatgpt","email":" me@example.com ","planType":"plus"},"requiresOpenaiAuth":true}})"}},
              {"account/rateLimits/read",
               {rate_limits(R"({"rateLimits":{"primary":{"usedPercent":12.5,"windowDurationMins":300,"resetsAt":1760000000},"secondary":{"used_percent":140,"windowDurationMins":10080,"resetsAt":1.5},"credits":{"hasCredits":true,"balance":"  12.00 "}},"rateLimitResetCredits":{"availableCount":2}})")}}});
  auto snapshot = probe_for(codex, dir.path()).fetch_blocking();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  EXPECT_EQ(codex_test::read_file(codex.string() + ".log"),
            "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"kivo-tovik\",\"version\":\"0.1.0\"}}}\n"
            "{\"id\":2,\"method\":\"account/read\",\"params\":{}}\n"
            "{\"id\":3,\"method\":\"account/rateLimits/read\",\"params\":{}}\n");
  EXPECT_EQ(snapshot->source.text(), "local_cli");
  EXPECT_TRUE(snapshot->updated_at_unix_seconds.has_value());
  ASSERT_EQ(snapshot->windows.size(), 2u);
  const auto& five = snapshot->windows[0];
  EXPECT_EQ(five.id, "5h");
  EXPECT_EQ(five.title, "5h limit");
  EXPECT_EQ(five.used_percent, 12.5);
  EXPECT_EQ(five.remaining_percent, 87.5);
  EXPECT_EQ(five.resets_at_unix_seconds, 1760000000);
  const auto& weekly = snapshot->windows[1];
  EXPECT_EQ(weekly.id, "weekly");
  EXPECT_EQ(weekly.title, "Weekly limit");
  EXPECT_EQ(weekly.used_percent, 100.0);
  EXPECT_EQ(weekly.remaining_percent, 0.0);
  EXPECT_EQ(weekly.resets_at_unix_seconds, std::nullopt);
  ASSERT_TRUE(snapshot->identity.has_value());
  EXPECT_EQ(snapshot->identity->email, "me@example.com");
  EXPECT_EQ(snapshot->identity->plan, "plus");
  ASSERT_TRUE(snapshot->credits.has_value());
  EXPECT_EQ(snapshot->credits->balance, "12.00");
  EXPECT_EQ(snapshot->credits->remaining, std::nullopt);
  EXPECT_TRUE(snapshot->credits->has_credits);
  EXPECT_FALSE(snapshot->credits->unlimited);
  EXPECT_EQ(snapshot->credits->rate_limit_resets_available, 2u);
}

TEST(CodexQuotaProbe, AnswersAndFailures) {
  const std::string windows = rate_limits(R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":60},"planType":"pro"}})");
  const struct {
    const char* name;
    Answers answers;
    std::string error;                  // empty: a snapshot
    bool rate_limits_asked = true;
    std::optional<std::string> plan{};  // of a snapshot
  } cases[] = {
      {"api-key account refused before the rate limits",
       {{"initialize", {kInitialized}},
        {"account/read", {R"({"id":{id},"result":{"account":{"type":"apiKey"}}})"}},
        {"account/rateLimits/read", {windows}}},
       "quota unavailable: the current authentication mode does not expose quota data", false},
      {"no account and no OpenAI authentication refused",
       {{"initialize", {kInitialized}},
        {"account/read", {R"({"id":{id},"result":{"account":null,"requiresOpenaiAuth":false}})"}},
        {"account/rateLimits/read", {windows}}},
       "quota unavailable: the current authentication mode does not expose quota data", false},
      {"no account but OpenAI authentication required",
       {{"initialize", {kInitialized}},
        {"account/read", {R"({"id":{id},"result":{"account":null,"requiresOpenaiAuth":true}})"}},
        {"account/rateLimits/read", {windows}}},
       "", true, "pro"},
      {"account read failing is no error",
       {{"initialize", {kInitialized}},
        {"account/read", {R"({"id":{id},"error":{"code":-1,"message":"no"}})"}},
        {"account/rateLimits/read", {windows}}},
       "", true, "pro"},
      {"string percentages give no window",
       {{"initialize", {kInitialized}},
        {"account/read", {R"({"id":{id},"result":{}})"}},
        {"account/rateLimits/read", {rate_limits(R"({"primary":{"usedPercent":"12"},"secondary":{}})")}}},
       "codex app-server returned no quota windows"},
      {"rate limit error",
       {{"initialize", {kInitialized}},
        {"account/read", {R"({"id":{id},"result":{}})"}},
        {"account/rateLimits/read", {R"({"id":{id},"error":{"code":-32600,"message":"auth required"}})"}}},
       R"(codex rpc error: {"code":-32600,"message":"auth required"})"},
      {"server ends", {{"initialize", {"EXIT"}}}, "codex rpc closed stdout", false},
      {"no answer in time", {{"initialize", {"HANG"}}}, "codex rpc request 1 timed out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    codex_test::TempDir dir;
    const auto codex = dir.path() / "codex";
    codex_test::write_fake_codex(codex, c.answers);
    auto probe = probe_for(codex, dir.path());
    probe.limits.initialize = std::chrono::milliseconds(c.error.ends_with("timed out") ? 300 : 3000);
    auto snapshot = probe.fetch_blocking();
    if (c.error.empty()) {
      ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
      EXPECT_EQ(snapshot->identity.has_value() ? snapshot->identity->plan : std::nullopt, c.plan);
      EXPECT_EQ(snapshot->windows.at(0).id, "primary");
      EXPECT_EQ(snapshot->windows.at(0).window_minutes, 60u);
    } else {
      ASSERT_FALSE(snapshot.has_value());
      EXPECT_EQ(snapshot.error().display(), c.error);
    }
    const bool asked = codex_test::read_file(codex.string() + ".log").find("rateLimits") != std::string::npos;
    EXPECT_EQ(asked, c.rate_limits_asked);
  }
}

TEST(CodexQuotaProbe, SpawnFailureAndTheAsyncPath) {
  codex_test::TempDir dir;
  auto missing = probe_for(dir.path() / "absent" / "codex", dir.path()).fetch_blocking();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), kivo_tovik_protocol::TovikError::Kind::kSessionSpawnFailed);
  EXPECT_TRUE(missing.error().display().starts_with("session spawn failed: spawn codex app-server: "))
      << missing.error().display();

  base::rt::Runtime runtime;
  const auto codex = dir.path() / "codex";
  codex_test::write_fake_codex(codex, {{"initialize", {kInitialized}},
                                       {"account/read", {R"({"id":{id},"result":{}})"}},
                                       {"account/rateLimits/read", {rate_limits(R"({"secondary":{"usedPercent":5}})")}}});
  const auto probe = probe_for(codex, dir.path());
  auto snapshot = runtime.block_on(probe.fetch(runtime));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  EXPECT_EQ(snapshot->windows.at(0).id, "secondary");
  EXPECT_EQ(snapshot->windows.at(0).title, "Secondary limit");
  EXPECT_EQ(snapshot->windows.at(0).kind.text(), "secondary");
}

// The probe is a local of the caller that goes (the application exits) while the
// exchange runs on the blocking pool: the job works on its own copy, so it ends with the
// answer instead of reading freed memory (which the address sanitizer reports).
TEST(CodexQuotaProbe, TheProbeMayGoWhileItsJobRuns) {
  codex_test::TempDir dir;
  const auto server = dir.path() / "server";
  codex_test::write_fake_codex(server, {{"initialize", {kInitialized}},
                                        {"account/read", {R"({"id":{id},"result":{}})"}},
                                        {"account/rateLimits/read", {rate_limits(R"({"primary":{"usedPercent":7}})")}}});
  const auto started = dir.path() / "started";
  const auto go = dir.path() / "go";
  // Tells that it runs, then serves once the test lets it (bounded: at most 10 s).
  const auto codex = dir.path() / "codex";
  codex_test::write_executable(codex, "#!/bin/sh\ntouch '" + started.string() + "'\ni=0\nwhile [ ! -e '" +
                                          go.string() + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                          "exec '" + server.string() + "' \"$@\"\n");
  base::rt::Runtime runtime;
  auto probe = std::make_unique<quota::CodexQuotaProbe>(probe_for(codex, dir.path()));
  probe->limits = {std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(20)};
  auto task = runtime.spawn(probe->fetch(runtime));
  for (int i = 0; i < 1000 && !codex_test::fs::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(codex_test::fs::exists(started));
  probe.reset();
  std::ofstream(go).put('\n');
  auto snapshot = task.blocking_join();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(*snapshot) << snapshot->error().display();
  EXPECT_EQ((*snapshot)->windows.at(0).id, "primary");
}

TEST(CodexQuotaAuthentication, ApiKeySpellings) {
  for (const char* text : {"apiKey", "api_key", "API-KEY", "ApiKey"}) EXPECT_TRUE(quota::quota_authentication_is_unsupported(text)) << text;
  for (const char* text : {"chatgpt", "apikeys", ""}) EXPECT_FALSE(quota::quota_authentication_is_unsupported(text)) << text;
  EXPECT_FALSE(quota::reject_unsupported_authentication(Value{{"authMode", "api_key"}}).has_value());
  EXPECT_TRUE(quota::reject_unsupported_authentication(std::nullopt).has_value());
}

}  // namespace
