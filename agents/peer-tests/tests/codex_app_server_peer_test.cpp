// The real `codex app-server`, spawned and reused by our runtime, offline against the
// scripted model server: its caller check (our token, no Origin), the session listing
// and history, approvals answered through the client, and nothing left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/codec.h"
#include "base/process/run.h"
#include "base/runtime/runtime.h"
#include "base/ws/ws_connect.h"
#include "kivo_tovik_agent_codex/app_server_runtime.h"
#include "kivo_tovik_agent_codex/params.h"
#include "murmex_peer_tests/peer_agents.h"
#include "base/testing/free_port.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace codex = kivo_tovik_agent_codex;
namespace client = kivo_tovik_agent_codex::app_server_client;
namespace runtime_ns = kivo_tovik_agent_codex::app_server_runtime;
namespace process = base::process;
using murmex_peer_tests::ModelServer;
using Value = base::json::Value;
using RuntimePtr = std::unique_ptr<runtime_ns::CodexAppServerRuntime>;
using kivo_tovik_protocol::TovikError;

constexpr const char* kFinalText = "peer app server done";
constexpr auto kTurnLimit = std::chrono::seconds(90);

using base::testing::free_port;

bool process_group_alive(int pid) { return pid > 0 && ::kill(-pid, 0) == 0; }

// Members of the group that are not zombies (a killed member's parent may reap it a
// moment later).
std::vector<std::string> live_members(int pgid) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    int group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != "Z") out.push_back(entry.path().filename().string() + " " + line.substr(0, close + 1));
  }
  return out;
}

// Members of the group still alive `bound` after the leader was killed and reaped. The
// reap waits for the leader alone: the server it started got the same SIGKILL but, no
// child of ours, finishes dying in its own time (on a loaded machine it was seen still
// running, its kill pending, as the reap returned).
std::vector<std::string> members_left(int pgid, std::chrono::seconds bound = std::chrono::seconds(10)) {
  auto left = live_members(pgid);
  for (const auto end = std::chrono::steady_clock::now() + bound; !left.empty() && std::chrono::steady_clock::now() < end;
       left = live_members(pgid)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return left;
}

asio::awaitable<std::expected<RuntimePtr, TovikError>> start_runtime(base::rt::Runtime* rt,
                                                                     runtime_ns::CodexAppServerRuntimeConfig config) {
  co_return co_await runtime_ns::CodexAppServerRuntime::start(*rt, std::move(config));
}
asio::awaitable<void> shutdown_of(runtime_ns::CodexAppServerRuntime* r) { co_await r->shutdown(); }
asio::awaitable<client::CommandResult> call_on(runtime_ns::CodexAppServerRuntime* r, client::HostCommandKind kind) {
  co_return co_await r->client().call(std::move(kind));
}
asio::awaitable<std::expected<std::vector<kivo_tovik_protocol::session_query::SessionSummary>, TovikError>> list_of(
    runtime_ns::CodexAppServerRuntime* r) {
  co_return co_await r->list_session_summaries();
}
asio::awaitable<std::expected<kivo_tovik_protocol::session_query::HistorySnapshot, TovikError>> history_of(
    runtime_ns::CodexAppServerRuntime* r, std::string id) {
  co_return co_await r->read_session_history(std::move(id));
}
// The upgrade as an outside process would try it: `bearer` and `origin` when given. The
// bound is the one for every answer of the server here: on two busy cores its answers
// were seen to take more than 8 s, and an upgrade that runs out of time is neither the
// refusal nor the acceptance the test looks for.
asio::awaitable<base::Result<base::ws::WsHalves>> raw_upgrade(std::string url, std::optional<std::string> bearer,
                                                             std::optional<std::string> origin) {
  auto request = base::ws::HandshakeRequest::from_url(url);
  if (!request) co_return std::unexpected(request.error());
  if (bearer) (void)request->set_header("Authorization", "Bearer " + *bearer);
  if (origin) (void)request->set_header("Origin", *origin);
  base::ws::ConnectOptions options;
  options.limit = std::chrono::seconds(60);
  co_return co_await base::ws::connect_request(std::move(*request), std::move(url), std::move(options));
}

class CodexAppServerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& peers = murmex_peer_tests::peer_environment();
    if (!peers.skip_reason.empty()) GTEST_SKIP() << peers.skip_reason;
    ASSERT_TRUE(peers.setup_error.empty()) << peers.setup_error;
    char dir[] = "/tmp/murmex-appsrv-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home_ = dir;
    for (const char* sub : {"work", "tmp", "data", ".codex"}) fs::create_directories(home_ / sub);
  }
  void TearDown() override {
    server_.reset();
    if (!home_.empty()) {
      std::error_code ignored;
      fs::remove_all(home_, ignored);
    }
  }

  void start_model(const Value& tool_input) {
    auto server = ModelServer::start(ModelServer::Api::kResponses, home_ / "model-requests.jsonl",
                                     base::json::write(tool_input), kFinalText);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    std::string config;
    config += "model = \"peer-model\"\nmodel_provider = \"peer\"\n\n";
    config += "[model_providers.peer]\nname = \"peer\"\n";
    config += "base_url = \"http://127.0.0.1:" + server_->port() + "/v1\"\n";
    config += "wire_api = \"responses\"\nenv_key = \"MURMEX_PEER_KEY\"\n";
    config += "request_max_retries = 0\nstream_max_retries = 0\n\n[analytics]\nenabled = false\n";
    std::ofstream(home_ / ".codex" / "config.toml") << config;
  }

  static fs::path codex_binary() { return murmex_peer_tests::peer_environment().cache / "node_modules/.bin/codex"; }

  process::Environment codex_env() const {
    auto env = process::Environment::clean();
    env.set("PATH", "/usr/local/bin:/usr/bin:/bin").set("HOME", home_.string()).set("LANG", "C.UTF-8");
    env.set("TMPDIR", (home_ / "tmp").string()).set("CODEX_HOME", (home_ / ".codex").string());
    env.set("MURMEX_PEER_KEY", "peer-test");
    return env;
  }

  runtime_ns::CodexAppServerRuntimeConfig config(std::string approval_policy = "never") const {
    auto c = runtime_ns::CodexAppServerRuntimeConfig::for_home(home_);
    c.child.codex_bin = codex_binary().string();
    c.child.env = codex_env();
    c.listen_url = "ws://127.0.0.1:" + std::to_string(port_);
    c.approval_policy = std::move(approval_policy);
    c.sandbox_mode = "read-only";
    c.token_file = home_ / "data" / "codex-app-server.token";
    c.rollout_root = home_ / ".codex" / "sessions";
    c.connect_attempts = 80;  // the first start of the server on a loaded machine
    // A runtime that finds the server listening reuses it after one connect: within the
    // 5 s the application allows, a busy server's answer may not come, and the runtime
    // would then start a server of its own.
    c.connect_timeout = std::chrono::seconds(60);
    return c;
  }

  RuntimePtr start(runtime_ns::CodexAppServerRuntimeConfig c) {
    auto started = rt_.block_on(start_runtime(&rt_, std::move(c)));
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    return started ? std::move(*started) : nullptr;
  }
  client::CommandResult call(runtime_ns::CodexAppServerRuntime& r, client::HostCommandKind kind) {
    return rt_.block_on(call_on(&r, std::move(kind)));
  }

  // A finished `codex exec` session; its thread id.
  std::string run_exec(const std::string& prompt) {
    process::Command command;
    command.program = codex_binary().string();
    command.args = {"exec", "--skip-git-repo-check", "--json", prompt};
    command.working_dir = home_ / "work";
    command.env = codex_env();
    process::RunOptions options;
    options.timeout = kTurnLimit;
    auto output = process::run(command, options);
    EXPECT_TRUE(output.has_value()) << (output ? "" : output.error());
    if (!output) return {};
    EXPECT_TRUE(output->status.success()) << output->stderr_data;
    std::istringstream lines(output->stdout_data);
    for (std::string line; std::getline(lines, line);) {
      auto parsed = base::json::parse(line);
      if (parsed && parsed->value("type", "") == "thread.started") return parsed->value("thread_id", "");
    }
    ADD_FAILURE() << "no thread.started in " << output->stdout_data;
    return {};
  }

  // Raw events until one with `method` (for `limit`); the message, or null.
  static Value wait_method(base::rt::BroadcastReceiver<client::CodexAppServerRawEvent>& raw, std::string_view method,
                           std::chrono::seconds limit = kTurnLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto got = raw.try_recv();
      if (got) {
        if (got->message.value("method", "") == method) return got->message;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Value();
  }

  fs::path home_;
  std::uint16_t port_ = free_port();
  std::unique_ptr<ModelServer> server_;
  base::rt::Runtime rt_{};
};

TEST_F(CodexAppServerPeer, SpawnsChecksCallersListsReadsAndLeavesNothing) {
  start_model(Value{{"cmd", "echo peer-listing"}});
  const std::string exec_id = run_exec("say something for the listing");
  ASSERT_FALSE(exec_id.empty());

  auto owner = start(config());
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->owns_supervisor());
  const int pid = owner->server_pid();
  EXPECT_TRUE(process_group_alive(pid));
  std::ifstream token_in(home_ / "data" / "codex-app-server.token");
  std::string token;
  token_in >> token;
  ASSERT_EQ(token.size(), 64u);

  auto bare = rt_.block_on(raw_upgrade(owner->listen_url(), std::nullopt, std::nullopt));
  ASSERT_FALSE(bare) << "an upgrade without the token is refused";
  EXPECT_TRUE(bare.error().starts_with("HTTP error: 4")) << bare.error();
  auto with_origin = rt_.block_on(raw_upgrade(owner->listen_url(), token, std::string("http://evil.example")));
  ASSERT_FALSE(with_origin) << "an upgrade with an Origin is refused";
  EXPECT_TRUE(with_origin.error().starts_with("HTTP error: 4")) << with_origin.error();
  auto proper = rt_.block_on(raw_upgrade(owner->listen_url(), token, std::nullopt));
  EXPECT_TRUE(proper) << proper.error();

  auto raw = owner->client().subscribe_raw();
  auto started = call(*owner, client::commands::StartSession{
                                  client::SendMessageRequest{"start a session through the client", home_ / "work", {}}});
  ASSERT_TRUE(started) << started.error().display();
  const std::string client_id = started->get<std::string>();
  EXPECT_FALSE(wait_method(raw, "turn/completed").is_null());

  auto listed = rt_.block_on(list_of(owner.get()));
  ASSERT_TRUE(listed) << listed.error().display();
  int exec_rows = 0;
  int client_rows = 0;
  for (const auto& row : *listed) {
    exec_rows += row.key.session_id == exec_id ? 1 : 0;
    client_rows += row.key.session_id == client_id ? 1 : 0;
  }
  EXPECT_EQ(exec_rows, 1);
  EXPECT_EQ(client_rows, 1);

  auto history = rt_.block_on(history_of(owner.get(), exec_id));
  ASSERT_TRUE(history) << history.error().display();
  EXPECT_EQ(history->source, kivo_tovik_protocol::session_query::HistorySource::kApi);
  std::string texts;
  for (const auto& m : history->messages) texts += m.text + "\n";
  EXPECT_NE(texts.find("say something for the listing"), std::string::npos) << texts;
  EXPECT_NE(texts.find(kFinalText), std::string::npos) << texts;

  // A second runtime finds the server listening with our token, reuses it and leaves it.
  auto reuser = start(config());
  ASSERT_TRUE(reuser);
  EXPECT_FALSE(reuser->owns_supervisor());
  rt_.block_on(shutdown_of(reuser.get()));
  EXPECT_TRUE(process_group_alive(pid));

  rt_.block_on(shutdown_of(owner.get()));
  const auto left = members_left(pid);
  EXPECT_TRUE(left.empty()) << "the server and its launcher are gone; left: " << (left.empty() ? "" : left[0]);
}

class CodexAppServerApproval : public CodexAppServerPeer, public ::testing::WithParamInterface<bool> {};

TEST_P(CodexAppServerApproval, EscalatedCommandWaitsForTheAnswer) {
  const bool allow = GetParam();
  start_model(Value{{"cmd", "touch approved.txt"},
                    {"sandbox_permissions", "require_escalated"},
                    {"justification", "Write approved.txt?"}});
  ::setenv("KIVO_CODEX_APPROVAL_POLICY", "on-request", 1);
  auto policy = codex::params::resolve_approval_policy(std::nullopt);
  ::unsetenv("KIVO_CODEX_APPROVAL_POLICY");
  ASSERT_EQ(policy, "on-request");
  auto owner = start(config(policy));
  ASSERT_TRUE(owner);
  auto raw = owner->client().subscribe_raw();
  auto started = call(*owner, client::commands::StartSession{
                                  client::SendMessageRequest{"write the file", home_ / "work", {}}});
  ASSERT_TRUE(started) << started.error().display();
  const Value request = wait_method(raw, "item/commandExecution/requestApproval");
  ASSERT_FALSE(request.is_null()) << "no approval request";

  auto unknown = call(*owner, client::commands::RespondApproval{
                                  kivo_tovik_protocol::ApprovalResponse{"not-a-request", {}, {}, {}}});
  EXPECT_FALSE(unknown) << "an id the server never sent writes nothing";

  const auto decision = allow ? kivo_tovik_protocol::ApprovalDecision::kAllow : kivo_tovik_protocol::ApprovalDecision::kDeny;
  const std::string id = request["id"].is_string() ? request["id"].get<std::string>() : base::json::write(request["id"]);
  auto answered =
      call(*owner, client::commands::RespondApproval{kivo_tovik_protocol::ApprovalResponse{id, {}, {}, decision}});
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_FALSE(wait_method(raw, "turn/completed").is_null());
  EXPECT_EQ(fs::exists(home_ / "work" / "approved.txt"), allow);
  rt_.block_on(shutdown_of(owner.get()));
}

INSTANTIATE_TEST_SUITE_P(Answers, CodexAppServerApproval, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& case_info) { return case_info.param ? "Allow" : "Deny"; });

}  // namespace

int main(int argc, char** argv) { return murmex_peer_tests::run_peer_tests(argc, argv); }
