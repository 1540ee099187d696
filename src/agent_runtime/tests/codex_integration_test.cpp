// The Codex integration in a running application, against a scripted codex: the hooks
// are written and exactly ours trusted ("codex_hooks" ready), a failing trust step
// leaves the file and marks the service failed with its cause, the start-up check reads
// the trust states, uninstalling leaves the trust entries alone, each hook job outlives
// the integration, and the runtime reuses a server listening with our token.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../../tests/app_fixture.h"
#include "../../tests/held_blocking_pool.h"
#include "app_lib/agent_runtime/codex_integration.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/codex_runtime/manager.h"
#include "app_lib/startup_service.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/app_server_supervisor.h"
#include "kivo_tovik_agent_codex/installer.h"
#include "kivo_tovik_agent_codex/testing/fake_codex.h"
#include "kivo_tovik_agent_codex/testing/scripted_app_server.h"

namespace {

namespace fs = std::filesystem;
namespace installer = kivo_tovik_agent_codex::installer;
using app_lib::agent_runtime::CodexIntegrationConfig;
using app_lib::agent_runtime::LocalCodexIntegration;
using app_lib::startup_service::StartupServiceStatus;
using Value = base::json::Value;

class CodexIntegrationTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    start();
    bridge_dir_ = home.dir / "bin";
    codex_test::write_executable(bridge_dir_ / "kivo-hook-bridge", "#!/bin/sh\n");
    codex_ = home.dir / "tools" / "codex";
  }

  CodexIntegrationConfig config(bool with_codex = true) const {
    CodexIntegrationConfig c;
    c.home = home.dir;
    c.bridge_dir = bridge_dir_;
    c.data_dir = home.dir / "data";
    c.child.discovery = kivo_tovik_agent_codex::discovery::CodexDiscoveryConfig::for_home(home.dir);
    c.child.discovery.search_directories = std::vector<fs::path>{};
    c.child.discovery.desktop_app_paths.clear();
    if (with_codex) c.child.codex_bin = codex_.string();
    return c;
  }

  // hooks/list as Codex answers it: our seven commands plus the user's own hook
  // (untrusted), ours in `trust` except the first, in `first`.
  std::string listing(const std::string& trust, const std::string& first) const {
    Value hooks = Value::array();
    const std::string bridge = installer::shell_quote((bridge_dir_ / "kivo-hook-bridge").string());
    const std::string file = (home.dir / ".codex/hooks.json").string();
    int n = 0;
    for (const auto& row : installer::CODEX_HOOK_EVENTS) {
      hooks.push_back(Value{{"key", file + ":" + std::string(row.bridge_event) + ":0:0"},
                            {"command", bridge + " --provider codex --event " + std::string(row.bridge_event)},
                            {"sourcePath", file},
                            {"currentHash", "sha256:" + std::to_string(n++)},
                            {"trustStatus", n == 1 ? first : trust}});
    }
    hooks.push_back(Value{{"key", file + ":stop:1:0"}, {"command", "echo mine"}, {"sourcePath", file},
                          {"currentHash", "sha256:user"}, {"trustStatus", "untrusted"}});
    return R"({"id":{id},"result":{"data":[{"cwd":"x","hooks":)" + hooks.dump() + "}]}}";
  }

  std::optional<app_lib::startup_service::StartupServiceSnapshot> service() const {
    return handle().state<app_lib::startup_service::StartupServiceRegistry>().get("codex_hooks");
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return app->runtime().block_on(std::move(task));
  }

  fs::path bridge_dir_;
  fs::path codex_;
};

TEST_F(CodexIntegrationTest, InstallTrustsExactlyOurHooks) {
  codex_test::write_fake_codex(codex_, {{"initialize", {R"({"id":{id},"result":{}})"}},
                                        {"hooks/list#1", {listing("untrusted", "modified")}},
                                        {"hooks/list#2", {listing("trusted", "trusted")}},
                                        {"config/batchWrite", {R"({"id":{id},"result":{"status":"ok"}})"}}});
  LocalCodexIntegration integration(handle(), config());
  auto done = run(integration.install_hooks());
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_NE(done->find("trusted 7 Codex hooks"), std::string::npos) << *done;
  ASSERT_TRUE(service().has_value());
  EXPECT_EQ(service()->status, StartupServiceStatus::ready);

  // The requests: list for the data directory, one batch write of our seven keys with
  // their hashes (the user's hook not among them), list again.
  std::vector<Value> requests;
  std::istringstream lines(codex_test::read_file(codex_.string() + ".log"));
  for (std::string line; std::getline(lines, line);) requests.push_back(base::json::parse(line).value());
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1]["params"], (Value{{"cwds", Value::array({(home.dir / "data").string()})}}));
  const Value& write = requests[2];
  EXPECT_EQ(write["method"], "config/batchWrite");
  EXPECT_EQ(write["params"]["reloadUserConfig"], true);
  ASSERT_EQ(write["params"]["edits"].size(), 1u);
  const Value& edit = write["params"]["edits"][0];
  EXPECT_EQ(edit["keyPath"], "hooks.state");
  EXPECT_EQ(edit["mergeStrategy"], "upsert");
  ASSERT_EQ(edit["value"].size(), 7u);
  const std::string file = (home.dir / ".codex/hooks.json").string();
  EXPECT_EQ(edit["value"][file + ":pre-tool-use:0:0"], (Value{{"trusted_hash", "sha256:0"}}));
  EXPECT_FALSE(edit["value"].contains(file + ":stop:1:0"));
  EXPECT_EQ(requests[3]["method"], "hooks/list");
  EXPECT_TRUE(fs::exists(home.dir / ".codex/hooks.json"));
}

TEST_F(CodexIntegrationTest, FailingTrustKeepsTheFileAndSaysWhy) {
  const struct {
    const char* name;
    bool with_codex;
    codex_test::Answers answers;
    std::string cause;
  } cases[] = {
      {"no codex where discovery looks", false, {}, "Codex capability AppServer has no verified command target"},
      {"one of ours left untrusted",
       true,
       {{"initialize", {R"({"id":{id},"result":{}})"}},
        {"hooks/list#1", {listing("untrusted", "untrusted")}},
        {"hooks/list#2", {listing("trusted", "untrusted")}},
        {"config/batchWrite", {R"({"id":{id},"result":{}})"}}},
       "Codex did not trust 1 of 7 managed hooks"},
      {"batch write refused",
       true,
       {{"initialize", {R"({"id":{id},"result":{}})"}},
        {"hooks/list", {listing("untrusted", "untrusted")}},
        {"config/batchWrite", {R"({"id":{id},"error":{"code":-1,"message":"read-only"}})"}}},
       "config/batchWrite: codex rpc error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    codex_test::write_fake_codex(codex_, c.answers);
    LocalCodexIntegration integration(handle(), config(c.with_codex));
    auto done = run(integration.install_hooks());
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_NE(done->find("warning: "), std::string::npos) << *done;
    EXPECT_TRUE(fs::exists(home.dir / ".codex/hooks.json"));
    ASSERT_TRUE(service().has_value());
    EXPECT_EQ(service()->status, StartupServiceStatus::failed);
    ASSERT_TRUE(service()->message.has_value());
    EXPECT_NE(service()->message->find(c.cause), std::string::npos) << *service()->message;
    EXPECT_NE(service()->message->find("/hooks"), std::string::npos) << *service()->message;
  }
}

TEST_F(CodexIntegrationTest, StartupCheckAndUninstall) {
  LocalCodexIntegration integration(handle(), config());
  // Nothing installed: nothing of ours for Codex to run.
  run(integration.check_hooks());
  EXPECT_EQ(service()->status, StartupServiceStatus::failed);
  EXPECT_NE(service()->message->find("no Murmex hooks in "), std::string::npos);

  ASSERT_TRUE(installer::install({home.dir, bridge_dir_}).has_value());
  codex_test::write_fake_codex(codex_, {{"initialize", {R"({"id":{id},"result":{}})"}},
                                        {"hooks/list", {listing("trusted", "trusted")}}});
  run(integration.check_hooks());
  EXPECT_EQ(service()->status, StartupServiceStatus::ready);
  // Read-only: no write was asked.
  EXPECT_EQ(codex_test::read_file(codex_.string() + ".log").find("batchWrite"), std::string::npos);

  auto removed = run(integration.uninstall_hooks());
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_TRUE(removed->starts_with("removed 7 hooks from ")) << *removed;
  EXPECT_EQ(service()->status, StartupServiceStatus::deferred);
}

boost::asio::awaitable<void> install_with(LocalCodexIntegration& integration) {
  (void)co_await integration.install_hooks();
}
boost::asio::awaitable<void> check_with(LocalCodexIntegration& integration) { co_await integration.check_hooks(); }
boost::asio::awaitable<void> uninstall_with(LocalCodexIntegration& integration) {
  (void)co_await integration.uninstall_hooks();
}

// Each hook job works on its own copy of the configuration. Here the call is stopped
// while its job waits for the blocking pool, as the runtime stops it at exit, and the
// integration goes before the job begins: the job still does all its work, with the
// integration's home, data directory and codex, and reads no freed memory (which the
// address sanitizer reports).
TEST_F(CodexIntegrationTest, EachHookJobOutlivesTheIntegration) {
  const fs::path hooks_file = home.dir / ".codex/hooks.json";
  const struct {
    const char* name;
    boost::asio::awaitable<void> (*call)(LocalCodexIntegration&);
    bool installed_before;
    codex_test::Answers answers;
    std::size_t ours_after;
    std::string_view asked;  // a request the job makes of codex; empty for none
  } cases[] = {
      {"install",
       install_with,
       false,
       {{"initialize", {R"({"id":{id},"result":{}})"}},
        {"hooks/list#1", {listing("untrusted", "untrusted")}},
        {"hooks/list#2", {listing("trusted", "trusted")}},
        {"config/batchWrite", {R"({"id":{id},"result":{"status":"ok"}})"}}},
       7,
       "config/batchWrite"},
      {"check",
       check_with,
       true,
       {{"initialize", {R"({"id":{id},"result":{}})"}}, {"hooks/list", {listing("trusted", "trusted")}}},
       7,
       "hooks/list"},
      {"uninstall", uninstall_with, true, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(home.dir / ".codex", ignored);
    fs::remove_all(home.dir / "data", ignored);
    fs::remove(codex_.string() + ".log", ignored);
    if (c.installed_before) {
      ASSERT_TRUE(installer::install({home.dir, bridge_dir_}).has_value());
    }
    codex_test::write_fake_codex(codex_, c.answers);

    app_lib::testing::HeldBlockingPool pool;
    ASSERT_TRUE(pool.holding());
    const app_lib::AppHandle app_handle(app_lib::AppParts{
        .paths = home.paths(), .windows = std::make_shared<app_lib::PlatformWindowHost>(windows), .runtime = &pool.runtime});
    auto integration = std::make_unique<LocalCodexIntegration>(app_handle, config());
    auto call = pool.start(c.call(*integration));
    call.abort();
    auto stopped = call.blocking_join();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().is_aborted());
    integration.reset();
    pool.drain();

    auto ours = installer::read_managed_commands(hooks_file);
    ASSERT_TRUE(ours.has_value()) << ours.error();
    EXPECT_EQ(ours->size(), c.ours_after);
    const std::string log = codex_test::read_file(codex_.string() + ".log");
    if (!c.asked.empty()) {
      EXPECT_NE(log.find(c.asked), std::string::npos) << log;
      EXPECT_NE(log.find((home.dir / "data").string()), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// The app server's start looks its program up on the blocking pool. Stopped while that
// job waits, as the runtime stops it at exit, the start's frame goes first: the job must
// read a configuration of its own (a read of the frame's is a use after free, which the
// address sanitizer reports), and nothing is spawned.
TEST_F(CodexIntegrationTest, AServerStartStoppedWhileItsProgramIsLookedUpLeavesTheJobItsConfig) {
  namespace supervisor = kivo_tovik_agent_codex::app_server_supervisor;
  codex_test::write_fake_codex(codex_, {});
  app_lib::testing::HeldBlockingPool pool;
  ASSERT_TRUE(pool.holding());
  supervisor::CodexAppServerSupervisorConfig server;
  server.child = config().child;
  server.listen_url = "ws://127.0.0.1:1";
  auto call = pool.start(supervisor::CodexAppServerSupervisor::start(pool.runtime, server));
  call.abort();
  auto stopped = call.blocking_join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is_aborted());
  pool.drain();
  EXPECT_EQ(codex_test::read_file(codex_.string() + ".log"), "");
}

boost::asio::awaitable<std::expected<std::vector<kivo_tovik_protocol::session_query::SessionSummary>,
                                     kivo_tovik_protocol::TovikError>>
list_of(std::shared_ptr<app_lib::codex_runtime::CodexAppServerRuntime> runtime) {
  co_return co_await runtime->list_session_summaries();
}
boost::asio::awaitable<void> shutdown_of(std::shared_ptr<app_lib::codex_runtime::CodexAppServerRuntime> runtime) {
  co_await runtime->shutdown();
}

// The runtime reuses a server that listens with the token of the data directory and
// lists its threads; the server is left running.
TEST_F(CodexIntegrationTest, RuntimeReusesAServerListeningWithOurToken) {
  const std::string token(64, 'a');
  const fs::path token_file = home.dir / "data" / std::string(app_lib::agent_runtime::kCodexTokenFileName);
  fs::create_directories(token_file.parent_path());
  { std::ofstream(token_file) << token; }
  fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write);
  auto server = kivo_tovik_agent_codex::testing::ScriptedAppServer::start(
      kivo_tovik_agent_codex::testing::ScriptedAppServerOptions::with_token(token));
  ASSERT_TRUE(server.has_value());
  (*server)->set_handler([](const Value& message) {
    std::vector<kivo_tovik_agent_codex::testing::ServerFrame> frames;
    if (message.value("method", "") == "thread/list") {
      frames.emplace_back(kivo_tovik_agent_codex::testing::SendJson{
          kivo_tovik_agent_codex::testing::ScriptedAppServer::answer(message, Value::parse(R"({"data":[{"id":"t1"}]})"))});
    }
    return frames;
  });
  auto c = config();
  c.app_server_url = (*server)->url();
  LocalCodexIntegration integration(handle(), c);
  auto started = run(integration.start_runtime());
  ASSERT_TRUE(started.has_value()) << started.error().display();
  EXPECT_EQ((*started)->listen_url(), (*server)->url());
  auto listed = run(list_of(*started));
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().key.session_id, "t1");
  run(shutdown_of(*started));
  EXPECT_EQ((*server)->upgrades().at(0).authorization, "Bearer " + token);
}

// A loopback address nothing listens on (a port just bound and let go).
std::string closed_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  return "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// A broken Codex (its app server exits at once): the managed runtime does not spawn it
// again in a loop. Each failure says why, and the next spawn waits 1 s, then 2 s, on the
// manager's clock.
TEST_F(CodexIntegrationTest, ABrokenCodexIsSpawnedAgainOnlyAfterItsBackoff) {
  const fs::path log = home.dir / "spawns.log";
  codex_test::write_executable(codex_, "#!/bin/sh\n[ \"$1\" = app-server ] && echo spawned >> '" + log.string() +
                                           "'\necho 'codex: broken install' >&2\nexit 3\n");
  auto c = config();
  c.app_server_url = closed_url();
  auto integration = std::make_shared<LocalCodexIntegration>(handle(), c);
  base::rt::ManualClock backoff_clock;
  auto manager = app_lib::codex_runtime::new_codex_runtime_state(integration, &backoff_clock);
  const auto spawns = [&] {
    const std::string text = codex_test::read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };

  auto failed = run(manager->ensure_started());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "codex app-server exited with exit code 3");
  EXPECT_EQ(spawns(), 1);
  for (int i = 0; i < 3; ++i) {
    auto refused = run(manager->list_session_summaries());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "codex app-server exited with exit code 3; the Codex app-server is started again in 1 s");
  }
  EXPECT_EQ(spawns(), 1);
  backoff_clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(run(manager->ensure_started()));
  EXPECT_EQ(spawns(), 2);
  auto later = run(manager->ensure_started());
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().find("started again in 2 s"), std::string::npos) << later.error();
  EXPECT_EQ(spawns(), 2);
}

// No codex to start an app server with: the sessions and a history come from the rollout
// files in Codex's directory (here relocated by CODEX_HOME).
TEST_F(CodexIntegrationTest, WithoutCodexTheSessionsComeFromTheRolloutFiles) {
  const fs::path codex_home = home.dir / "relocated" / "codex";
  ASSERT_EQ(::setenv("CODEX_HOME", codex_home.c_str(), 1), 0);
  const std::string id = "0199a0b1-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
  const fs::path file = codex_home / "sessions" / "2025" / "03" / "01" / ("rollout-2025-03-01T10-00-00-" + id + ".jsonl");
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      << R"({"type":"session_meta","payload":{"id":")" << id << R"(","cwd":"/work/app"}})" "\n"
      << R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix the build"}]}})" "\n"
      << R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]}})" "\n";

  auto c = config(false);
  c.app_server_url = closed_url();
  auto integration = std::make_shared<LocalCodexIntegration>(handle(), c);
  app_lib::agent_runtime::AgentRuntimeConfig facade_config;
  facade_config.home = home.dir;
  facade_config.codex = integration;
  facade_config.env = base::map_env({});
  app_lib::agent_runtime::AgentRuntimeFacade facade(app->runtime(), facade_config);
  handle().manage(app_lib::codex_runtime::new_codex_runtime_state(integration));
  const kivo_tovik_protocol::AgentProvider codex(kivo_tovik_protocol::AgentProvider::Kind::kCodex);

  auto rows = run(facade.list_sessions(handle(), codex, false));
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().key.session_id, id);
  EXPECT_EQ(rows->front().working_dir, "/work/app");
  auto history = run(facade.history(handle(), codex, id));
  ASSERT_TRUE(history.has_value()) << history.error();
  std::vector<std::string> texts;
  for (const auto& message : history->messages) texts.push_back(message.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"fix the build", "done"}));

  // Without rollout files the listing says why Codex cannot list.
  fs::remove(file);
  auto none = run(facade.list_sessions(handle(), codex, false));
  EXPECT_FALSE(none.has_value());
  ::unsetenv("CODEX_HOME");
}

}  // namespace
