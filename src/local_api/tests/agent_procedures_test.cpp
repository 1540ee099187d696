// The agent integration and agent session procedures over real HTTP, on an application
// with the agent runtime in a temporary home, the real bridge placed for hooks, a fake
// Codex integration and a recording companion.
#include <gtest/gtest.h>

#include <thread>

#include "../../session_store/tests/fake_pet.h"
#include "../../tests/fake_codex_integration.h"
#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/agent_setup/runtime_module.h"
#include "app_lib/local_api/domains/agents.h"
#include "app_lib/session_store/host.h"
#include "base/runtime/runtime.h"
#include "local_api_fixture.h"

namespace app_lib::local_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::agent_surface::CapabilityKnown;
using kivo_tovik_protocol::agent_surface::SurfaceKnown;
using kivo_tovik_protocol::session_query::HistorySource;
using kivo_tovik_protocol::session_query::Message;
using kivo_tovik_protocol::session_query::MessageRole;

const AgentProvider kCodex(AgentProvider::Kind::kCodex);

using testing::eventually;

class AgentProceduresTest : public testing::LocalApiTest {
 protected:
  void SetUp() override {
    const fs::path dir = home.dir;
    AppOptions options;
    options.modules.emplace_back([this, dir](const AppHandle& h) {
      auto host = std::make_shared<session_store::HookHostConfig>();
      host->placement.current_exe = [dir]() -> base::Result<fs::path> { return dir / "bin" / "murmex"; };
      host->placement.env = base::map_env({{"KIVO_HOOK_BRIDGE_PATH", KIVO_HOOK_BRIDGE_BINARY}});
      host->placement.login_shell = dir / "no-shell";
      h.manage(host);
      h.manage<codex_runtime::CodexIntegration>(codex);
      h.manage<session_store::PetCompanion>(pet);
      agent_runtime::AgentRuntimeConfig config;
      config.providers = {codex->surfaces};
      config.home = dir;
      config.bridge_dir = dir / "bin";
      config.codex = codex;
      config.env = base::map_env({});
      h.manage(std::make_shared<agent_runtime::AgentRuntimeFacade>(h.runtime(), config));
    });
    agent_runtime::register_agent_runtime_module(options);
    start(std::move(options));
    serve();
  }

  // The answer of an RPC call: its status and its `json` member.
  std::pair<long, Value> rpc(std::string_view procedure, std::string_view input = "") {
    std::string body = input.empty() ? std::string() : R"({"json":)" + std::string(input) + "}";
    auto r = post("/rpc/" + std::string(procedure), body);
    return {r.status, rpc_json(r)};
  }
  Value ok(std::string_view procedure, std::string_view input = "") {
    auto [status, json] = rpc(procedure, input);
    EXPECT_EQ(status, 200) << procedure << " " << json.dump();
    return json;
  }

  std::shared_ptr<app_lib::testing::FakeCodexIntegration> codex = std::make_shared<app_lib::testing::FakeCodexIntegration>();
  std::shared_ptr<session_store::FakePet> pet = std::make_shared<session_store::FakePet>(true);
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
};

TEST_F(AgentProceduresTest, IntegrationProceduresAnswerWithTheirOwnersTextsAndCodes) {
  auto document = post("/api/agentIntegrations/getConfig");
  EXPECT_EQ(document.status, 200);
  EXPECT_EQ(base::json::parse(document.body).value(),
            base::json::encode_value(agent_integrations::default_config()));

  struct Case {
    std::string procedure, input;
    long status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"agentIntegrations/setProviderEnabled", R"({"provider":"gemini","enabled":true})", 500,
            "Unsupported agent provider integration: gemini"},
           {"agentIntegrations/setSurfaceEnabled", R"({"provider":"claude","surface":"tablet","enabled":true})", 500,
            "Unsupported agent surface integration: tablet"},
           {"agentIntegrations/setSurfaceEnabled", R"({"provider":"Claude Code","surface":"cli","enabled":true})", 500,
            "Unsupported agent provider integration: Claude Code"},
           {"agentIntegrations/setTerminalEnabled", R"({"integrationId":"kitty","enabled":true})", 500,
            "Unsupported terminal API integration: kitty"},
           {"agentIntegrations/detectProvider", R"({"provider":"openai"})", 400, "Unsupported hook provider: openai"},
       }) {
    auto [status, json] = rpc(c.procedure, c.input);
    EXPECT_EQ(status, c.status) << c.procedure << " " << c.input;
    EXPECT_EQ(json["message"], c.message) << c.input;
  }
  // The record refuses a switch written as text before anything runs.
  EXPECT_EQ(rpc("agentIntegrations/setTerminalEnabled", R"({"integrationId":"tmux","enabled":"true"})").first, 400);
  EXPECT_EQ(agent_integrations::load_config(handle()), agent_integrations::default_config());
  EXPECT_EQ(ok("agentIntegrations/detectCodex", "{}"), base::json::parse(R"({"installed":false,"path":null,"version":null})").value());

  // The terminal switch, spelled as the user writes it.
  auto terminals = ok("agentIntegrations/setTerminalEnabled", R"({"integrationId":" iTerm2 ","enabled":true})");
  EXPECT_TRUE(agent_integrations::is_terminal_integration_enabled(handle(), "iterm2"));
  EXPECT_EQ(terminals, base::json::encode_value(agent_integrations::load_config(handle())));
}

TEST_F(AgentProceduresTest, CodexSurfacesKeepItsHooksWhileOneStaysOnAndDiscoveryShowsTheSwitches) {
  codex->surfaces->set({app_lib::testing::surface_with(kCodex, SurfaceKnown::kCli, {CapabilityKnown::kQueryQuota}),
                        app_lib::testing::surface_with(kCodex, SurfaceKnown::kDesktop, {CapabilityKnown::kAppServer})});
  auto on = ok("agentIntegrations/setSurfaceEnabled", R"({"provider":"codex","surface":"CLI","enabled":true})");
  auto codex_entry = [](const Value& config) {
    for (const auto& p : config["providers"]) {
      if (p["provider"] == "codex") return p["enabled"];
    }
    return Value();
  };
  EXPECT_EQ(codex_entry(on), true);
  ok("agentIntegrations/setSurfaceEnabled", R"({"provider":"codex","surface":"desktop","enabled":true})");
  auto surfaces = ok("agentIntegrations/discoverSurfaces", R"({"force":true})");
  ASSERT_EQ(surfaces.size(), 2u);
  EXPECT_EQ(surfaces[0]["surface"], "cli");
  EXPECT_EQ(surfaces[0]["enabled"], true);
  EXPECT_EQ(surfaces[1]["enabled"], true);

  ok("agentIntegrations/setSurfaceEnabled", R"({"provider":"codex","surface":"cli","enabled":false})");
  EXPECT_TRUE(agent_integrations::is_provider_enabled(handle(), "codex"));
  {
    std::lock_guard lock(codex->mu);
    EXPECT_EQ(codex->hook_calls, (std::vector<std::string>{"install", "install", "install"}));
  }
  auto off = ok("agentIntegrations/setSurfaceEnabled", R"({"provider":"codex","surface":"desktop","enabled":false})");
  EXPECT_EQ(codex_entry(off), false);
  std::lock_guard lock(codex->mu);
  EXPECT_EQ(codex->hook_calls.back(), "uninstall");
}

TEST_F(AgentProceduresTest, TwoSwitchesChangedAtOnceAreBothKept) {
  // The Codex switch waits in its hook step while the terminal switch is asked for: the
  // terminal change must not be written over by the Codex save that follows.
  codex->hooks_clock = clock.get();
  std::thread codex_call([&] {
    ok("agentIntegrations/setSurfaceEnabled", R"({"provider":"codex","surface":"cli","enabled":true})");
  });
  EXPECT_TRUE(eventually([&] { return clock->pending() == 1; }));
  std::atomic<bool> terminal_done{false};
  std::thread terminal_call([&] {
    ok("agentIntegrations/setTerminalEnabled", R"({"integrationId":"wezterm","enabled":true})");
    terminal_done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(terminal_done.load());  // queued behind the Codex switch
  clock->advance(1s);
  codex_call.join();
  terminal_call.join();
  EXPECT_TRUE(agent_integrations::is_provider_enabled(handle(), "codex"));
  EXPECT_TRUE(agent_integrations::is_terminal_integration_enabled(handle(), "wezterm"));
}

TEST_F(AgentProceduresTest, QuotaOverviewLoadsOnceForManyCallersAndKeepsALoadAnEnableOverlapsOutOfTheCache) {
  codex->surfaces->set({app_lib::testing::surface_with(kCodex, SurfaceKnown::kCli, {CapabilityKnown::kQueryQuota})});
  ok("agentIntegrations/setSurfaceEnabled", R"({"provider":"codex","surface":"cli","enabled":true})");
  {
    std::lock_guard lock(codex->mu);
    kivo_tovik_protocol::quota::QuotaSnapshot snapshot;
    snapshot.provider = kCodex;
    snapshot.windows.push_back(kivo_tovik_protocol::quota::QuotaWindow::make("w", "Window", {}).with_used_percent(40));
    codex->quota = snapshot;
  }
  codex->quota_clock = clock.get();
  std::vector<Value> answers(6);
  std::vector<std::thread> callers;
  for (auto& answer : answers) {
    callers.emplace_back([&] { answer = ok("agentIntegrations/getQuotaOverview", "{}"); });
  }
  EXPECT_TRUE(eventually([&] { return clock->pending() == 1; }));
  std::this_thread::sleep_for(50ms);  // the others reach the loader lock
  clock->advance(1s);
  for (auto& t : callers) t.join();
  EXPECT_EQ(codex->quota_fetches.load(), 1);
  for (const auto& answer : answers) EXPECT_EQ(answer, answers[0]);
  EXPECT_EQ(answers[0]["providers"][0]["provider"], "codex");
  EXPECT_EQ(answers[0]["providers"][0]["status"], "ready");

  // A forced load that a switch overlaps answers its caller but is not kept.
  Value forced;
  std::thread load([&] { forced = ok("agentIntegrations/getQuotaOverview", R"({"forceRefresh":true})"); });
  EXPECT_TRUE(eventually([&] { return clock->pending() == 1; }));
  ok("agentIntegrations/setTerminalEnabled", R"({"integrationId":"tmux","enabled":true})");  // no invalidation
  ok("agentIntegrations/setSurfaceEnabled", R"({"provider":"codex","surface":"desktop","enabled":true})");
  clock->advance(1s);
  load.join();
  EXPECT_EQ(forced["providers"][0]["status"], "ready");
  EXPECT_EQ(codex->quota_fetches.load(), 2);
  codex->quota_clock = nullptr;
  ok("agentIntegrations/getQuotaOverview", "{}");
  EXPECT_EQ(codex->quota_fetches.load(), 3);  // loaded again

  // Switched off, the provider reads "disabled" even from the cache.
  ok("agentIntegrations/setProviderEnabled", R"({"provider":"codex","enabled":false})");
  auto overview = ok("agentIntegrations/getQuotaOverview", "{}");
  EXPECT_EQ(overview["providers"][0]["status"], "disabled");
  EXPECT_EQ(overview["providers"][0]["enabled"], false);
  EXPECT_EQ(overview["providers"][0]["message"], "Agent provider is disabled");
}

TEST_F(AgentProceduresTest, SessionListsFollowTheSwitchesAndWriteEveryKey) {
  session_store::CompanionActiveSession bare;
  bare.provider = "claude-code";
  bare.session_id = "s-1";
  bare.status = "running";
  bare.last_active = "2026-12-16T10:00:00Z";
  session_store::CompanionActiveSession full = bare;
  full.provider = "codex";
  full.session_id = "s-2";
  full.project_name = "murmex";
  full.working_dir = "/work/murmex";
  full.client_kind = "cli";
  full.model = "gpt-5";
  full.local_process_id = 4242;
  pet->set_active({full, bare});
  auto active = post("/api/agentSessions/listActive");
  EXPECT_EQ(active.body,
            R"([{"provider":"codex","sessionId":"s-2","status":"running","lastActive":"2026-12-16T10:00:00Z",)"
            R"("projectName":"murmex","workingDir":"/work/murmex","clientKind":"cli","model":"gpt-5",)"
            R"("localProcessId":4242},{"provider":"claude-code","sessionId":"s-1","status":"running",)"
            R"("lastActive":"2026-12-16T10:00:00Z","projectName":null,"workingDir":null,"clientKind":"unknown",)"
            R"("model":null,"localProcessId":null}])");

  // Both providers off: nothing recent, the live sessions still unified, nothing observed.
  EXPECT_EQ(ok("agentSessions/listRecent", "{}"), Value::array());
  EXPECT_EQ(ok("agentSessions/listUnified", "{}").size(), 2u);
  EXPECT_EQ(ok("agentSessions/listObserved", "{}"), Value::array());

  {
    std::lock_guard lock(codex->runtime->mu);
    std::vector<kivo_tovik_protocol::session_query::SessionSummary> rows;
    for (int i = 0; i < 30; ++i) {
      kivo_tovik_protocol::session_query::SessionSummary s;
      s.provider = kCodex;
      s.key.provider = kCodex;
      s.key.source_id = "app-server";
      s.key.session_id = "c-" + std::to_string(i);
      s.updated_at_unix_seconds = 1'700'000'000 + i;
      rows.push_back(std::move(s));
    }
    codex->runtime->summaries = rows;
  }
  ok("agentIntegrations/setSurfaceEnabled", R"({"provider":"codex","surface":"cli","enabled":true})");
  for (auto [input, count] : std::vector<std::pair<std::string, std::size_t>>{
           {"{}", 5}, {R"({"limit":null})", 5}, {R"({"limit":0})", 1}, {R"({"limit":50})", 20}}) {
    auto rows = ok("agentSessions/listRecent", input);
    EXPECT_EQ(rows.size(), count) << input;
    EXPECT_EQ(rows[0]["sessionId"], "c-29") << input;  // newest first
  }
  EXPECT_EQ(rpc("agentSessions/listRecent", R"({"limit":-1})").first, 400);
  EXPECT_LE(ok("agentSessions/listUnified", R"({"forceRefresh":true})").size(), 20u);
}

TEST_F(AgentProceduresTest, ConversationsNormaliseTheirInputAndMapFailuresToCodes) {
  {
    std::lock_guard lock(codex->runtime->mu);
    kivo_tovik_protocol::session_query::HistorySnapshot history;
    history.source = HistorySource::kApi;
    history.complete = true;
    for (int i = 0; i < 60; ++i) {
      history.messages.push_back(Message{i == 59 ? "" : "m" + std::to_string(i), MessageRole::kUser,
                                         i == 58 ? "   " : "text " + std::to_string(i), i == 59 ? 1'700'000'000 : 0});
    }
    codex->runtime->history = history;
    kivo_tovik_protocol::session_query::SessionSummary known;
    known.provider = kCodex;
    known.key.provider = kCodex;
    known.key.source_id = "app-server";
    known.key.session_id = "abc";
    codex->runtime->summaries = std::vector{known};
  }
  struct Case {
    std::string input;
    long status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"provider":"gemini","sessionId":"x"})", 400, "Unsupported Agent provider: gemini"},
           {R"({"provider":"claude","sessionId":"  "})", 400, "Agent session id is required"},
           {R"({"provider":"codex","sessionId":"codex:abc"})", 500, "Codex provider is disabled"},
       }) {
    auto [status, json] = rpc("agentSessions/getConversation", c.input);
    EXPECT_EQ(status, c.status) << c.input;
    EXPECT_EQ(json["message"], c.message) << c.input;
  }
  // Claude Code is served whatever its switch; an identity no session has is an unknown
  // conversation: 404 with the runtime's message.
  auto unknown = rpc("agentSessions/getConversation", R"({"provider":" Claude Code ","sessionId":"claude:none"})");
  EXPECT_EQ(unknown.first, 404);
  EXPECT_EQ(unknown.second["code"], "NOT_FOUND");
  EXPECT_EQ(unknown.second["message"], "Agent session identity none was not found");

  ok("agentIntegrations/setSurfaceEnabled", R"({"provider":"codex","surface":"cli","enabled":true})");
  auto conversation = ok("agentSessions/getConversation", R"({"provider":"codex","sessionId":" codex:abc "})");
  EXPECT_EQ(conversation["sessionId"], "codex:abc");  // as the caller named it, trimmed
  EXPECT_EQ(conversation["complete"], false);
  EXPECT_EQ(conversation["source"], "api");
  ASSERT_EQ(conversation["messages"].size(), 39u);  // the last 40, the blank one left out
  EXPECT_EQ(conversation["messages"][38]["id"], "history-59");
  EXPECT_EQ(conversation["messages"][38]["createdAtUnixMs"], 1'700'000'000'000);
  EXPECT_EQ(conversation["messages"][0]["createdAtUnixMs"], nullptr);
  {
    std::lock_guard lock(codex->runtime->mu);
    EXPECT_EQ(codex->runtime->history_reads.back(), "abc");
  }
  EXPECT_EQ(ok("agentSessions/getConversation", R"({"provider":"codex","sessionId":"abc","limit":100})")["complete"],
            true);

  {
    std::lock_guard lock(codex->runtime->mu);
    codex->runtime->history = std::unexpected(
        kivo_tovik_protocol::TovikError(kivo_tovik_protocol::TovikError::Kind::kSessionNotFound, "abc"));
  }
  auto gone = rpc("agentSessions/getConversation", R"({"provider":"codex","sessionId":"abc"})");
  EXPECT_EQ(gone.first, 404);
  EXPECT_EQ(gone.second["message"], "session not found: abc");
}

TEST(AgentConversationError, ChoosesTheCodeByTheMessageAndKeepsIt) {
  using domains::agent_sessions::agent_conversation_error;
  for (auto [message, code, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"Session Not Found: abc", "NOT_FOUND", 404},
           {"Agent session identity codex:nope was not found", "NOT_FOUND", 404},
           {"Agent session id is required", "BAD_REQUEST", 400},
           {"UNSUPPORTED AGENT PROVIDER: x", "BAD_REQUEST", 400},
           {"codex rpc closed stdout", "INTERNAL_SERVER_ERROR", 500},
       }) {
    auto error = agent_conversation_error(message);
    EXPECT_EQ(error.code, code) << message;
    EXPECT_EQ(error.status, status) << message;
    EXPECT_EQ(error.message, message);
  }
}

}  // namespace
}  // namespace app_lib::local_api
