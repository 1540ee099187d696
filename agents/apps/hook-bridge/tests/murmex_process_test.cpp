// The real kivo-hook-bridge against the real `murmex` program, both in a temporary
// home: murmex hosts the hook daemon, answers approvals it does not show at once, and
// stops cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process/child.h"
#include "base/process/run.h"
#include "base/testing/shipped_program.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDelegateReason = "Murmex delegates unhandled hook approval to provider-native handling";

bool socket_accepts(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

struct BridgeRun {
  int code = -1;
  std::string out;
  std::string err;
};

class MurmexProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvmx-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  base::process::Environment environment() const {
    auto env = base::process::Environment::clean();
    env.set("HOME", home_.string());
    env.set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env.set("XDG_DATA_HOME", (home_ / ".local" / "share").string());
    env.set("XDG_CACHE_HOME", (home_ / ".cache").string());
    env.set("XDG_STATE_HOME", (home_ / ".local" / "state").string());
    env.set("PATH", "/usr/bin:/bin");
    base::testing::pass_sanitizer_options(env);
    return env;
  }

  BridgeRun bridge(const std::string& args, const std::string& input) const {
    base::process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", std::string(KIVO_HOOK_BRIDGE_BINARY) + " " + args};
    command.env = environment();
    command.env.set("KIVO_HOOK_BRIDGE_LOG", "kivo_hook_bridge_perf=debug");
    command.input = input;
    base::process::RunOptions options;
    options.timeout = 30s;
    auto output = base::process::run(command, options);
    EXPECT_TRUE(output.has_value()) << output.error();
    if (!output) return {};
    return {output->status.code.value_or(-1), output->stdout_data, output->stderr_data};
  }

  std::string log_file() const {
    std::ifstream in(home_ / ".local" / "share" / "murmex" / "logs" / "murmex.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path home_;
};

TEST_F(MurmexProcessTest, BridgeTalksToTheRunningApplication) {
  base::process::Command command;
  command.program = MURMEX_BINARY;
  command.env = environment();
  command.env.set("MURMEX_LOCAL_API_DISABLED", "1");
  command.env.set("MURMEX_ASYNC_WORKER_THREADS", "2");
  // Started with the desktop's usual soft limit of descriptors below the hard one: every
  // waiting approval holds a connection, so murmex raises it to the hard limit.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit inherited = files;
  const bool lowered = files.rlim_max == RLIM_INFINITY || files.rlim_max > 512;
  if (lowered) {
    files.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  auto child = base::process::Child::start(command, base::testing::capturing_stderr());
  (void)::setrlimit(RLIMIT_NOFILE, &inherited);
  ASSERT_TRUE(child) << child.error();

  const auto socket = home_ / ".kivo-hooks" / "kivo.sock";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!socket_accepts(socket) && std::chrono::steady_clock::now() < deadline && !child->exit_status()) {
    (void)child->read_chunk(10ms);  // keeps the pipes moving while murmex starts
  }
  ASSERT_TRUE(socket_accepts(socket)) << child->stderr_data();
  if (lowered) {
    rlimit raised{};
    ASSERT_EQ(::prlimit(child->pid(), RLIMIT_NOFILE, nullptr, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, inherited.rlim_max);
  }

  // Claude prints nothing for the hidden ask; the bridge did receive an answer.
  const BridgeRun bash = bridge("--provider claude --event pre_tool_use",
                          R"({"session_id":"m-1","tool_name":"Bash","tool_input":{"command":"make test"}})");
  EXPECT_EQ(bash.code, 0);
  EXPECT_EQ(bash.out, "");
  EXPECT_NE(bash.err.find("outcome=response_received"), std::string::npos) << bash.err;
  // A provider whose output shows the answer: ask with the delegation reason.
  const BridgeRun shown = bridge("--provider openclaw --event pre_tool_use",
                           R"({"session_id":"m-2","tool_name":"Bash","tool_input":{"command":"make lint"}})");
  EXPECT_EQ(shown.out, "{\"decision\":\"ask\",\"reason\":\"" + std::string(kDelegateReason) + "\"}\n");
  const BridgeRun stop = bridge("--provider codex --event stop", R"({"session_id":"m-3"})");
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "");

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = child->wait(15s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << base::testing::child_output(*child);
  const std::string log = child->stderr_data() + log_file();
  EXPECT_NE(log.find("hook approval hidden response provider=Some(\"claude-code\") session_id=claude:m-1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("decision=Ask reason=" + std::string(kDelegateReason)), std::string::npos);
  EXPECT_NE(log.find("[StartupService] id=hook_daemon status=ready message=" + socket.string()), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// Whether `pid` has ended: gone, or a zombie nobody reaped yet.
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return free;
}

// The Codex app server murmex spawns ends with murmex, however murmex ends: SIGHUP (the
// terminal that started it closed) stops it cleanly, and even SIGKILL leaves no server.
TEST_F(MurmexProcessTest, ASpawnedCodexAppServerEndsWithMurmex) {
  constexpr std::uint16_t kCodexPort = 15731;  // the application's Codex app-server port
  for (const int signal : {SIGHUP, SIGKILL}) {
    SCOPED_TRACE(signal == SIGHUP ? "SIGHUP" : "SIGKILL");
    if (!port_free(kCodexPort)) GTEST_SKIP() << "port " << kCodexPort << " is in use on this machine";
    const auto pids = home_ / "codex-pids";
    std::filesystem::remove(pids);
    std::filesystem::create_directories(home_ / ".local" / "bin");
    {
      std::ofstream codex(home_ / ".local" / "bin" / "codex");
      // Records the pid of each listening server (the same process once it execs).
      codex << "#!/bin/sh\ncase \"$*\" in *--listen*) echo $$ >> '" << pids.string()
            << "';; esac\nexec /usr/bin/python3 '" << SCRIPTED_CODEX << "' \"$@\"\n";
    }
    std::filesystem::permissions(home_ / ".local" / "bin" / "codex", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home_ / ".config" / "com.murmex.app");
    std::ofstream(home_ / ".config" / "com.murmex.app" / "settings.json")
        << R"({"agent_provider_integration_config":{"providers":[{"provider":"codex","displayName":"Codex",)"
           R"("enabled":true,"description":""}],"surfaces":[{"provider":"codex","surface":"cli",)"
           R"("displayName":"Codex CLI","enabled":true,"description":""}]}})";

    base::process::Command command;
    command.program = MURMEX_BINARY;
    command.env = environment();
    command.env.set("MURMEX_LOCAL_API_DISABLED", "1");
    command.env.set("MURMEX_ASYNC_WORKER_THREADS", "2");
    auto child = base::process::Child::start(command, base::testing::capturing_stderr());
    ASSERT_TRUE(child) << child.error();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (child->stderr_data().find("managed app-server ready") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && !child->exit_status()) {
      (void)child->read_chunk(10ms);
    }
    ASSERT_NE(child->stderr_data().find("managed app-server ready"), std::string::npos) << child->stderr_data();
    std::ifstream in(pids);
    int server = 0;
    in >> server;
    ASSERT_GT(server, 0);
    ASSERT_FALSE(process_ended(server));

    ASSERT_EQ(::kill(child->pid(), signal), 0);
    auto status = child->wait(15s);
    ASSERT_TRUE(status) << status.error();
    if (signal == SIGHUP) {
      EXPECT_EQ(status->code, 0) << status->describe() << "\n" << base::testing::child_output(*child);
    }
    const auto ended_by = std::chrono::steady_clock::now() + 20s;
    while (!process_ended(server) && std::chrono::steady_clock::now() < ended_by) {
      std::this_thread::sleep_for(5ms);  // polling a process end
    }
    EXPECT_TRUE(process_ended(server)) << "the Codex app server outlived murmex";
    if (!process_ended(server)) (void)::kill(server, SIGKILL);
  }
}

// murmex started with standard output and standard error on a pipe nobody reads (a
// terminal pipeline that ended, a log reader that went away): every console log line is a
// write to that pipe, and the program lives on through them until it is told to stop.
TEST_F(MurmexProcessTest, ConsoleToAPipeWithoutReaderKeepsRunning) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  auto env = environment();
  env.set("MURMEX_LOCAL_API_DISABLED", "1");
  env.set("MURMEX_ASYNC_WORKER_THREADS", "2");
  std::vector<std::string> env_text = env.resolve(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = MURMEX_BINARY;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);

  const auto socket = home_ / ".kivo-hooks" / "kivo.sock";
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!socket_accepts(socket) && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(20ms);  // polling a process start, not a time rule
  }
  if (!ended) {
    // A hook event makes it log more while it runs.
    EXPECT_EQ(bridge("--provider codex --event stop", R"({"session_id":"p-1"})").code, 0);
    EXPECT_TRUE(socket_accepts(socket));
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(ended) << "exited with " << WEXITSTATUS(status) << " before it was asked to";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
