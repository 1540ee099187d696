// The real kivo-hook-bridge binary run as agent tools run it (/bin/sh -c with the
// command line, hook JSON on standard input, a temporary home) against a running hook
// daemon, a scripted listener, or nothing at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/process/run.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/daemon.h"
#include "kivo_tovik_protocol/frame.h"
#include "scripted_listener.h"

namespace {

namespace hooks = kivo_tovik_core::hooks;
namespace types = kivo_tovik_core::hooks::types;
using bridge_test::Script;
using bridge_test::ScriptedListener;
using kivo_tovik_protocol::ApprovalDecision;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

class BridgeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvbp-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home_ = dir;
    socket_ = home_ / ".kivo-hooks" / "kivo.sock";
  }
  void TearDown() override {
    daemon_.reset();
    events_.reset();
    runtime_.reset();
    std::filesystem::remove_all(home_);
  }

  void start_daemon() {
    base::rt::RuntimeOptions options;
    options.worker_threads = 2;
    runtime_ = std::make_unique<base::rt::Runtime>(options);
    hooks::DaemonConfig config;
    config.socket_path = socket_;
    config.home = home_;
    config.env = base::map_env({});
    auto started = hooks::HookDaemon::start(*runtime_, config);
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = *started;
    events_.emplace(daemon_->subscribe());
  }

  // Runs "<bridge> <args>" through /bin/sh -c with a clean environment.
  Ran bridge(const std::string& args, const std::string& input,
             std::map<std::string, std::string> env = {}) const {
    base::process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", std::string(KIVO_HOOK_BRIDGE_BINARY) + " " + args};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", home_.string());
    for (const auto& [k, v] : env) command.env.set(k, v);
    command.input = input;
    auto output = base::process::run(command);
    EXPECT_TRUE(output.has_value()) << output.error();
    if (!output) return {};
    return {output->status.code.value_or(-1), output->stdout_data, output->stderr_data};
  }

  // Runs "<bridge> <args>" directly with `input` on standard input and standard output a
  // pipe whose reader has already gone; the wait status.
  int bridge_into_closed_pipe(const std::vector<std::string>& args, const std::string& input) const {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    ::close(out[0]);  // nobody reads the bridge's output
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_text{KIVO_HOOK_BRIDGE_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home = "HOME=" + home_.string();
    char* envp[] = {home.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, KIVO_HOOK_BRIDGE_BINARY, &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(spawned, 0);
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  // Waits for the daemon's next approval request and returns its id.
  std::optional<kivo_tovik_protocol::Uuid> next_approval() {
    for (;;) {
      auto event = events_->blocking_recv();
      if (!event) return std::nullopt;
      if (const auto* a = std::get_if<types::ApprovalRequested>(&*event)) return a->request_id;
      // Answered without the user: no approval will come.
      if (std::holds_alternative<types::AutoResolved>(*event)) return std::nullopt;
    }
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path home_;
  std::filesystem::path socket_;
  std::unique_ptr<base::rt::Runtime> runtime_;
  std::shared_ptr<hooks::HookDaemon> daemon_;
  std::optional<base::rt::BroadcastReceiver<types::SessionEvent>> events_;
};

TEST_F(BridgeProcessTest, ClaudeBashWaitsForTheUsersAnswer) {
  start_daemon();
  struct Case {
    std::string event;
    ApprovalDecision decision;
    std::string expected;
  };
  const Case cases[] = {
      {"pre_tool_use", ApprovalDecision::kAllow,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"ok by user"}})"
       "\n"},
      {"permission-request", ApprovalDecision::kDeny,
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"ok by user"}}})"
       "\n"},
  };
  for (const auto& c : cases) {
    // A command of its own per case: the daemon replays an answer to the same call.
    const std::string hook =
        R"({"session_id":"s-1","tool_name":"Bash","tool_input":{"command":"rm -rf )" + c.event + R"("}})";
    Ran ran;
    std::thread agent([&] { ran = bridge("--provider claude --event " + c.event, hook); });
    const auto id = next_approval();
    if (!id) agent.join();
    ASSERT_TRUE(id) << ran.err;
    const auto resolved = runtime_->block_on(daemon_->resolve_approval(*id, c.decision, std::string("ok by user")));
    EXPECT_TRUE(resolved.has_value()) << resolved.error();
    agent.join();
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, c.expected) << c.event;
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(BridgeProcessTest, PolicyAllowArrivesAsAskAndPrintsAsAskPerProvider) {
  start_daemon();
  const std::string hook = R"({"session_id":"s-2","tool_name":"Read","tool_input":{"file_path":"/etc/hosts"}})";
  const std::pair<std::string, std::string> cases[] = {
      {"claude", ""},
      {"codex", ""},
      {"openclaw", "{\"decision\":\"ask\",\"reason\":null}\n"},
      {"hermes", "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"ask\"}}\n"},
  };
  for (const auto& [provider, expected] : cases) {
    const Ran ran = bridge("--provider " + provider + " --event pre-tool-use", hook);
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, expected) << provider;
  }
}

TEST_F(BridgeProcessTest, OrdinaryEventReachesTheDaemonWithItsTerminal) {
  start_daemon();
  // The hook runs through `sh -c`, as the agents run their hooks, and the shell goes on
  // after the bridge: the agent is the process that started that shell, this test.
  const auto shell = home_ / "shell.pid";
  const Ran ran = bridge("--provider codex --event session-start; echo $$ > " + shell.string(),
                         R"({"session_id":"t-1"})", {{"TMUX", "/tmp/tmux-0/default,99,3"}, {"TMUX_PANE", "%4"}});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "");
  auto event = events_->blocking_recv();
  ASSERT_TRUE(event);
  const auto* created = std::get_if<types::Created>(&*event);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->snapshot.session_id, "codex:t-1");
  ASSERT_TRUE(created->snapshot.terminal_context);
  EXPECT_EQ(created->snapshot.terminal_context->tmux_pane, "%4");
  EXPECT_EQ(created->snapshot.terminal_context->tmux_server_pid, 99u);
  // The agent that ran the hook, neither the bridge that has exited since nor its shell.
  std::uint32_t shell_pid = 0;
  std::ifstream(shell) >> shell_pid;
  EXPECT_NE(created->snapshot.terminal_context->process_id, shell_pid);
  EXPECT_EQ(created->snapshot.terminal_context->process_id, static_cast<std::uint32_t>(::getpid()));
}

// An event whose input comes after the bridge's 100 ms read cap names no session: it is
// not delivered (no "unknown" session), and the agent gets the empty answer and status 0.
TEST_F(BridgeProcessTest, InputAfterTheReadCapIsNotDelivered) {
  start_daemon();
  base::process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", R"((sleep 0.5; printf '%s' '{"session_id":"late-1"}') | )" +
                            std::string(KIVO_HOOK_BRIDGE_BINARY) + " --provider claude --event session-start"};
  command.env = base::process::Environment::clean();
  command.env.set("HOME", home_.string()).set("PATH", "/usr/bin:/bin");
  auto late = base::process::run(command);
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->status.code, 0);
  EXPECT_EQ(late->stdout_data, "");
  // The next event in time is the first the daemon sees.
  EXPECT_EQ(bridge("--provider claude --event session-start", R"({"session_id":"t-2"})").code, 0);
  auto event = events_->blocking_recv();
  ASSERT_TRUE(event);
  const auto* created = std::get_if<types::Created>(&*event);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->snapshot.session_id, "claude:t-2");
}

TEST_F(BridgeProcessTest, NoApplicationRunning) {
  const Ran stop = bridge("--provider codex --event stop", "");
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "");
  // An approval event without the application gets the substitute ask.
  EXPECT_EQ(bridge("--provider claude --event pre_tool_use", "{}").out, "");
  EXPECT_EQ(bridge("--provider openclaw --event pre_tool_use", "{}").out, "{\"decision\":\"ask\",\"reason\":null}\n");
}

// An agent that stopped reading (closed the pipe or timed the hook out) before the answer
// or the version is written: the bridge still ends with status 0, not by SIGPIPE.
TEST_F(BridgeProcessTest, ClosedOutputPipeStillEndsWithStatusZero) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"event answer", {"--provider", "openclaw", "--event", "pre_tool_use"}, "{}"},
      {"version", {"--version"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = bridge_into_closed_pipe(c.args, c.input);
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
}

TEST_F(BridgeProcessTest, ScriptedOutcomesOfTheAnswerWait) {
  const std::string ask = "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"ask\"}}\n";
  struct Case {
    const char* name;
    Script script;
    std::string bytes;
    std::string expected_out;
    std::string outcome;
  };
  const Case cases[] = {
      {"answer", Script::kAnswer,
       kivo_tovik_protocol::hook::encode_frame(
           kivo_tovik_protocol::BridgeResponse{kivo_tovik_protocol::Uuid::new_v4(), ApprovalDecision::kAllow, {}, {}}),
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\"}}\n",
       "response_received"},
      {"zero length", Script::kAnswer, std::string("\0\0\0\0", 4), ask, "response_error"},
      {"truncated", Script::kAnswer, std::string("\x40\0\0\0{\"id", 8), ask, "response_error"},
      {"close", Script::kClose, {}, ask, "response_error"},
  };
  for (const auto& c : cases) {
    ScriptedListener listener(socket_, c.script, c.bytes);
    ASSERT_TRUE(listener.bound());
    const Ran ran = bridge("--provider tester --event pre_tool_use", R"({"session_id":"x","tool_name":"Bash"})",
                           {{"KIVO_HOOK_BRIDGE_LOG", "kivo_hook_bridge_perf=debug"}});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, c.expected_out) << c.name;
    EXPECT_NE(ran.err.find("stage=transport outcome=" + c.outcome + " expects_response=true"), std::string::npos)
        << c.name << ": " << ran.err;
    EXPECT_NE(ran.err.find("stage=bridge provider=Custom(\"tester\") event=PreToolUse"), std::string::npos) << ran.err;
    const auto envelope = kivo_tovik_protocol::hook::parse_envelope(listener.received());
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_TRUE(envelope->expects_response);
    EXPECT_EQ(envelope->tool_name, "Bash");
  }
}

TEST_F(BridgeProcessTest, StatusLineMockWritesTheCache) {
  const auto cache = home_ / "nested" / "quota.json";
  const Ran ran = bridge("--provider claude --status-line --mock --status-line-cache " + cache.string(), "");
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "Tovik quota: 5h 80% left | 7d 60% left\n");
  const std::string file = read(cache);
  const auto parsed = base::json::parse(file);
  ASSERT_TRUE(parsed) << file;
  const auto now = (*parsed)["updated_at_unix_seconds"].get<std::int64_t>();
  // The mock's windows reset 5 h and 7 d after the moment it made its payload, which is
  // the write's second or the one before it.
  const auto made = (*parsed)["windows"][0]["resets_at_unix_seconds"].get<std::int64_t>() - 18000;
  EXPECT_TRUE(made == now || made == now - 1) << file;
  const std::string expected = R"({
  "provider": "claude",
  "source": "status_line",
  "updated_at_unix_seconds": )" + std::to_string(now) + R"(,
  "windows": [
    {
      "id": "5h",
      "title": "5h limit",
      "kind": "session",
      "used_percent": 20.0,
      "remaining_percent": 80.0,
      "resets_at_unix_seconds": )" + std::to_string(made + 18000) + R"(,
      "usage_known": true
    },
    {
      "id": "weekly",
      "title": "Weekly limit",
      "kind": "weekly",
      "used_percent": 40.0,
      "remaining_percent": 60.0,
      "resets_at_unix_seconds": )" + std::to_string(made + 604800) + R"(,
      "usage_known": true
    }
  ]
})";
  EXPECT_EQ(file, expected);

  // Without the option the default cache in the home directory is written.
  EXPECT_EQ(bridge("--provider claude --statusline --mock", "").out, "Tovik quota: 5h 80% left | 7d 60% left\n");
  EXPECT_TRUE(std::filesystem::exists(home_ / ".kivo-hooks" / "claude-statusline-quota.json"));
  // Standard input, a capture failure, and the modes that print nothing.
  EXPECT_EQ(bridge("--provider claude --status-line --status-line-cache " + cache.string(),
                   R"({"rate_limits":{"five_hour":{"used_percentage":42.4}}})")
                .out,
            "Tovik quota: 5h 58% left\n");
  EXPECT_EQ(bridge("--provider claude --status-line", "").out, "Tovik quota: unavailable\n");
  EXPECT_EQ(bridge("--provider codex --status-line --mock", "").out, "");
  EXPECT_EQ(bridge("--provider claude --status-line --mock --status-line-cache", "").out, "");
}

TEST_F(BridgeProcessTest, CommandLine) {
  const Ran help = bridge("--version --help", "");
  EXPECT_TRUE(help.out.starts_with("kivo-hook-bridge 0.1.0\nForwards agent hook events to the Kivo Tovik hook daemon.\n"));
  EXPECT_NE(help.out.find("  KIVO_HOOK_BRIDGE_LOG=kivo_hook_bridge_perf=debug\n"), std::string::npos);
  EXPECT_NE(help.out.find("  path: " + std::string(KIVO_HOOK_BRIDGE_BINARY) + "\n"), std::string::npos);
  EXPECT_EQ(bridge("--info -V", "").out, "kivo-hook-bridge 0.1.0\n");
  EXPECT_EQ(bridge("--provider -h", "").out, help.out);
  const Ran info = bridge("--info", "");
  EXPECT_TRUE(info.out.starts_with("name=kivo-hook-bridge\nversion=0.1.0\nexecutable=" +
                                   std::string(KIVO_HOOK_BRIDGE_BINARY) + "\nmodified_at=")) << info.out;

  start_daemon();
  // Failures print nothing and end with status 0.
  for (const std::string args : {"--provider=claude --event stop", "--provider claude", "--provider claude --event",
                                 "--provider claude --event Pre-Tool-Use", "--provider claude --event stop"}) {
    const Ran ran = bridge(args, args.ends_with("stop") ? "not json" : "{}");
    EXPECT_EQ(ran.code, 0) << args;
    EXPECT_EQ(ran.out, "") << args;
    EXPECT_EQ(ran.err, "") << args;
  }
  // Hook mode ignores the status-line options.
  EXPECT_EQ(bridge("--provider openclaw --event pre_tool_use --mock --status-line-cache", "{}").out,
            "{\"decision\":\"ask\",\"reason\":null}\n");
}

}  // namespace
