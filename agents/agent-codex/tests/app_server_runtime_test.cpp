// The managed runtime: start modes, retries on the clock, the spawned server's command
// line and end, the capability token, and the session listing and history from a
// scripted server joined with rollout files.
#include "kivo_tovik_agent_codex/app_server_runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "base/log/testing/capture_sink.h"
#include "base/process/child.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/app_server_supervisor.h"
#include "kivo_tovik_agent_codex/listener_owner.h"
#include "kivo_tovik_agent_codex/testing/fake_codex.h"
#include "kivo_tovik_agent_codex/testing/scripted_app_server.h"

namespace kivo_tovik_agent_codex::app_server_runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::ScriptedAppServer;
using testing::SendJson;
using testing::ServerFrame;
using Value = base::json::Value;
using RuntimePtr = std::unique_ptr<CodexAppServerRuntime>;

constexpr const char* kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Value json(std::string_view text) { return Value::parse(text); }

base::rt::RuntimeOptions two_workers() {
  base::rt::RuntimeOptions options;
  options.worker_threads = 2;
  return options;
}

void write_text(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A loopback port just released, for a server of the test's own to listen on.
std::string released_port_url() {
  auto gone = ScriptedAppServer::start();
  return (*gone)->url();
}

// A loopback port held bound but never listened on, for as long as the object lives: a
// connection to it is refused, and no other socket (another test's server) can take it
// meanwhile, as one merely released could be.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

asio::awaitable<std::expected<RuntimePtr, TovikError>> start_runtime(base::rt::Runtime* runtime,
                                                                     CodexAppServerRuntimeConfig config) {
  co_return co_await CodexAppServerRuntime::start(*runtime, std::move(config));
}
asio::awaitable<void> shutdown_of(CodexAppServerRuntime* runtime) { co_await runtime->shutdown(); }
asio::awaitable<std::expected<std::vector<q::SessionSummary>, TovikError>> list_of(CodexAppServerRuntime* runtime) {
  co_return co_await runtime->list_session_summaries();
}
asio::awaitable<std::expected<q::HistorySnapshot, TovikError>> history_of(CodexAppServerRuntime* runtime,
                                                                         std::string id) {
  co_return co_await runtime->read_session_history(std::move(id));
}

class AppServerRuntime : public ::testing::Test {
 protected:
  // The URL of a port nothing listens on, held so until the test ends.
  std::string closed_port_url() {
    closed_ports_.push_back(std::make_unique<ClosedPort>());
    return closed_ports_.back()->url();
  }
  CodexAppServerRuntimeConfig config(std::string url) const {
    CodexAppServerRuntimeConfig c;
    c.listen_url = std::move(url);
    c.approval_policy = "untrusted";
    c.sandbox_mode = "read-only";
    c.child.codex_bin = (dir_.path() / "codex").string();
    c.child.discovery = discovery::CodexDiscoveryConfig::for_home(dir_.path());
    c.connect_timeout = std::chrono::milliseconds(500);
    return c;
  }
  // A codex that records its arguments, where its standard streams go and its process
  // id, then runs `then` (a shell command).
  void write_codex(const std::string& then) const {
    const fs::path log = dir_.path() / "codex.log";
    write_text(dir_.path() / "codex",
               "#!/bin/sh\nin=$(readlink /proc/$$/fd/0)\nout=$(readlink /proc/$$/fd/1)\n"
               "printf '%s\\n' \"$*\" \"$in\" \"$out\" \"$$\" > " + log.string() + ".tmp\nmv " + log.string() + ".tmp " +
                   log.string() + "\n" + then + "\n",
               0755);
  }
  std::vector<std::string> codex_log() const {
    std::ifstream in(dir_.path() / "codex.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  codex_test::TempDir dir_;
  std::vector<std::unique_ptr<ClosedPort>> closed_ports_;
  base::rt::Runtime runtime_{two_workers()};
};

TEST_F(AppServerRuntime, ServerThatExitsAtOnceFailsTheStart) {
  const std::pair<const char*, const char*> cases[] = {
      {"exit 0", "codex app-server exited immediately"},
      {"exit 1", "codex app-server exited with exit code 1"},
  };
  for (const auto& [then, text] : cases) {
    SCOPED_TRACE(then);
    write_codex(then);
    auto c = config(closed_port_url());
    c.start_mode = CodexAppServerRuntimeStartMode::kAlwaysSpawn;
    c.startup_wait = std::chrono::seconds(1);  // room for a loaded machine to run the script
    auto started = runtime_.block_on(start_runtime(&runtime_, c));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), text);
  }
  auto c = config(closed_port_url());
  c.child.codex_bin = (dir_.path() / "missing").string();
  c.start_mode = CodexAppServerRuntimeStartMode::kAlwaysSpawn;
  auto missing = runtime_.block_on(start_runtime(&runtime_, c));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("session spawn failed: spawn codex app-server: "))
      << missing.error().display();
}

TEST_F(AppServerRuntime, SpawnedServerGetsTheTokenAndIsKilledWhenNoConnectionComes) {
  write_codex("exec sleep 600");
  const std::string url = closed_port_url();
  auto c = config(url);
  c.token_file = dir_.path() / "data" / "token";
  c.connect_attempts = 2;
  c.connect_retry_delay = std::chrono::milliseconds(10);
  c.startup_wait = std::chrono::seconds(1);  // room for a loaded machine to run the script before the kill
  base::log::testing::CaptureSink logs;
  auto started = runtime_.block_on(start_runtime(&runtime_, c));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "connect codex app-server client " + url + ": IO error: Connection refused");
  const auto lines = codex_log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "app-server --listen " + url + " --ws-auth capability-token --ws-token-file " +
                          (dir_.path() / "data" / "token").string());
  EXPECT_EQ(lines[1], "/dev/null");
  EXPECT_EQ(lines[2], "/dev/null");
  const int pid = std::stoi(lines[3]);
  EXPECT_NE(::kill(pid, 0), 0) << "the server was killed and reaped";
  EXPECT_TRUE(logs.contains("could not connect to existing server"));
  EXPECT_TRUE(logs.contains("failed to connect after supervisor start"));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find(kToken), std::string::npos);
  }

  struct stat st {};
  ASSERT_EQ(::stat(c.token_file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whether `pid` has ended: gone, or a zombie nobody reaped yet.
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool eventually_ended(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

asio::awaitable<std::expected<app_server_supervisor::CodexAppServerSupervisor, TovikError>> start_supervisor(
    base::rt::Runtime* runtime, app_server_supervisor::CodexAppServerSupervisorConfig config) {
  co_return co_await app_server_supervisor::CodexAppServerSupervisor::start(*runtime, std::move(config));
}

// A server we spawned never outlives its owners: dropping the last supervisor ends it,
// and the exit path's kill reaches one whose supervisor is held elsewhere.
TEST_F(AppServerRuntime, SpawnedServersEndWithTheirSupervisorOrTheExitKill) {
  write_codex("exec sleep 600");
  app_server_supervisor::CodexAppServerSupervisorConfig c;
  c.child = config(closed_port_url()).child;
  c.listen_url = closed_port_url();
  c.startup_wait = std::chrono::milliseconds(200);
  int dropped_pid = -1;
  {
    auto started = runtime_.block_on(start_supervisor(&runtime_, c));
    ASSERT_TRUE(started) << started.error().display();
    dropped_pid = started->pid();
    ASSERT_FALSE(process_ended(dropped_pid));
  }
  EXPECT_TRUE(eventually_ended(dropped_pid)) << "a dropped supervisor leaves its server running";

  auto held = runtime_.block_on(start_supervisor(&runtime_, c));
  ASSERT_TRUE(held) << held.error().display();
  const int held_pid = held->pid();
  ASSERT_FALSE(process_ended(held_pid));
  app_server_supervisor::kill_every_spawned_server();
  EXPECT_TRUE(eventually_ended(held_pid));
  runtime_.block_on(held->shutdown(runtime_));
  EXPECT_EQ(held->pid(), -1);
}

// A server taken over is not our child: its own parent reaps it, and its pid may name
// another program by the time we kill. Every kill (the supervisor's, the exit path's and
// the shutdown's) reaches only the server taken over. The pid is handed to a new program
// on purpose through the kernel's ns_last_pid (root only; skipped elsewhere).
TEST_F(AppServerRuntime, AKillNeverReachesAProgramGivenATakenOverServersPid) {
  const char* last_pid = "/proc/sys/kernel/ns_last_pid";
  if (::access(last_pid, W_OK) != 0) GTEST_SKIP() << "pids cannot be chosen here (needs root)";
  const base::process::Command sleeper{.program = "/bin/sleep", .args = {"600"}};
  auto first = base::process::Child::start(sleeper);
  ASSERT_TRUE(first) << first.error();
  const int pid = first->pid();
  auto adopted = app_server_supervisor::CodexAppServerSupervisor::adopt(pid, "ws://127.0.0.1:1");
  ASSERT_TRUE(first->kill());
  ASSERT_TRUE(first->wait(std::chrono::seconds(10)));  // gone, and reaped by its own parent

  std::optional<base::process::Child> second;
  for (int attempt = 0; attempt < 100 && !second; ++attempt) {
    std::ofstream(last_pid) << pid - 1;
    auto next = base::process::Child::start(sleeper);
    ASSERT_TRUE(next) << next.error();
    if (next->pid() == pid) second = std::move(*next);
  }
  if (!second) GTEST_SKIP() << "pid " << pid << " was not handed out again";
  adopted.kill_now();
  app_server_supervisor::kill_every_spawned_server();
  runtime_.block_on(adopted.shutdown(runtime_));
  EXPECT_FALSE(second->wait(std::chrono::milliseconds(300))) << "the program now at pid " << pid << " was killed";
}

// A server left running by an earlier run of ours (started with our token file) is taken
// over: the runtime owns it and stops it when it stops. One that checks no token (started
// by hand) lets our token in too, and is reused and left running.
TEST_F(AppServerRuntime, AServerWithOurTokenFoundAtStartIsTakenOverAndStoppedWithUs) {
  write_text(dir_.path() / "data" / "token", kToken, 0600);
  write_codex("exec sleep 600");
  const std::string token_file = (dir_.path() / "data" / "token").string();
  const struct {
    std::vector<std::string> auth;
    bool ours;
  } cases[] = {
      {{"--ws-auth", "capability-token", "--ws-token-file", token_file}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ours ? "started with our token file" : "no token checked");
    const std::string url = released_port_url();
    const fs::path pids = dir_.path() / (c.ours ? "pids-ours" : "pids-other");
    base::process::Command command;
    command.program = SCRIPTED_CODEX;
    command.args = {"app-server", "--listen", url};
    command.args.insert(command.args.end(), c.auth.begin(), c.auth.end());
    command.env.set("SCRIPTED_CODEX_PIDS", pids.string());
    auto left = base::process::Child::start(command);
    ASSERT_TRUE(left) << left.error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(pids) && std::chrono::steady_clock::now() < deadline && !left->exit_status()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a process start
    }
    ASSERT_TRUE(fs::exists(pids)) << "the scripted server did not listen";

    auto rc = config(url);
    rc.token_file = token_file;
    auto started = runtime_.block_on(start_runtime(&runtime_, rc));
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_FALSE(fs::exists(dir_.path() / "codex.log")) << "nothing was spawned";
    EXPECT_EQ((*started)->owns_supervisor(), c.ours);
    EXPECT_EQ((*started)->server_pid(), c.ours ? left->pid() : -1);
    runtime_.block_on(shutdown_of(started->get()));
    if (c.ours) {
      EXPECT_TRUE(eventually_ended(left->pid())) << "the server taken over outlived our stop";
    } else {
      EXPECT_FALSE(process_ended(left->pid())) << "a server of someone else's was stopped";
      (void)left->kill();
    }
  }
}

TEST_F(AppServerRuntime, TokenFileIsMadeOnceAndCheckedAfter) {
  const fs::path path = dir_.path() / "data" / "token";
  auto made = ensure_token_file(path);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->size(), 64u);
  EXPECT_EQ(ensure_token_file(path), made);
  ::chmod(path.c_str(), 0644);
  auto loose = ensure_token_file(path);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().display(),
            "codex app-server token file " + path.string() + ": not a file of this user with mode 0600");
  write_text(path, "short", 0600);
  EXPECT_FALSE(ensure_token_file(path));
  EXPECT_FALSE(ensure_token_file("relative/token"));
}

TEST_F(AppServerRuntime, ConnectOnlyRetriesOnTheClockAndNeverSpawns) {
  write_codex("exec sleep 600");
  auto clock = std::make_shared<base::rt::ManualClock>();
  auto options = two_workers();
  options.clock = clock;
  base::rt::Runtime runtime{options};
  auto c = config(closed_port_url());
  c.start_mode = CodexAppServerRuntimeStartMode::kConnectOnly;
  c.connect_attempts = 3;
  base::log::testing::CaptureSink logs;
  auto task = runtime.spawn(start_runtime(&runtime, c));
  int pauses = 0;
  while (!task.is_finished()) {
    if (clock->parked() > 0) {
      clock->advance(std::chrono::milliseconds(250));
      ++pauses;
    } else {
      std::this_thread::yield();
    }
  }
  auto started = task.blocking_join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(pauses, 2);
  for (const char* attempt : {"attempt=1/3", "attempt=2/3", "attempt=3/3"}) {
    EXPECT_TRUE(logs.contains(attempt)) << attempt;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "codex.log")) << "nothing was spawned";
}

// A scripted server with two threads: t1 without a name, t2 named; "thread/read" knows
// t1 only.
ScriptedAppServer::Handler app_threads() {
  return [](const Value& message) {
    std::vector<ServerFrame> frames;
    const std::string method = message.value("method", "");
    if (method == "thread/list") {
      frames.emplace_back(SendJson{ScriptedAppServer::answer(
          message, json(R"({"data":[{"id":"t1","updatedAt":100},{"id":"t2","name":"Named","updatedAt":300}]})"))});
    } else if (method == "thread/read") {
      if (message["params"]["threadId"] == "t1") {
        frames.emplace_back(SendJson{ScriptedAppServer::answer(
            message, json(R"({"thread":{"id":"t1","turns":[{"items":[{"type":"userMessage","content":"hello"},)"
                          R"({"type":"agentMessage","text":"hi there"}]}]}})"))});
      } else {
        frames.emplace_back(SendJson{ScriptedAppServer::error_answer(message, json(R"({"message":"no thread"})"))});
      }
    }
    return frames;
  };
}

std::string rollout(const std::string& id, const std::string& title, const std::string& said) {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":"/w","title":")" + title + "\"}}\n" +
         R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
         said + "\"}]}}\n";
}

TEST_F(AppServerRuntime, EnsureReusesAServerWithOurTokenAndJoinsItsListWithTheFiles) {
  write_codex("exec sleep 600");
  write_text(dir_.path() / "data" / "token", kToken, 0600);
  auto server = ScriptedAppServer::start(testing::ScriptedAppServerOptions::with_token(kToken));
  ASSERT_TRUE(server);
  (*server)->set_handler(app_threads());
  const fs::path root = dir_.path() / "sessions";
  write_text(root / "2025/rollout-a.jsonl", rollout("t1", "Local title", "from file"));
  write_text(root / "2025/rollout-b.jsonl", rollout("t3", "Only local", "older"));
  auto c = config((*server)->url());
  c.token_file = dir_.path() / "data" / "token";
  c.rollout_root = root;
  auto started = runtime_.block_on(start_runtime(&runtime_, c));
  ASSERT_TRUE(started) << started.error().display();
  auto& runtime = **started;
  EXPECT_FALSE(runtime.owns_supervisor());
  EXPECT_FALSE(fs::exists(dir_.path() / "codex.log"));

  auto listed = runtime_.block_on(list_of(&runtime));
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> rows;
  for (const auto& s : *listed) rows.push_back(s.key.session_id + " " + s.source.id + " " + s.title.value_or("-"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "t3 jsonl Only local") << "file times are newer than the scripted ones";
  EXPECT_EQ(rows[1], "t2 app-server Named");
  EXPECT_EQ(rows[2], "t1 app-server Local title");

  auto api = runtime_.block_on(history_of(&runtime, "t1"));
  ASSERT_TRUE(api) << api.error().display();
  EXPECT_EQ(api->source, q::HistorySource::kApi);
  ASSERT_EQ(api->messages.size(), 2u);
  EXPECT_EQ(api->messages[0].text, "hello");
  EXPECT_EQ(api->messages[1].text, "hi there");
  auto local = runtime_.block_on(history_of(&runtime, "t3"));
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_EQ(local->source, q::HistorySource::kPartialTail);
  auto unknown = runtime_.block_on(history_of(&runtime, "t4"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), R"(codex app-server client thread/read failed: {"message":"no thread"})");

  runtime_.block_on(shutdown_of(&runtime));
  EXPECT_EQ((*server)->upgrades().at(0).authorization, std::string("Bearer ") + kToken);
}

// A loopback listener of another account: a child that takes uid 65534 before it makes
// its socket, then copies what each caller sends to a pipe, a NUL after each caller.
class ForeignListener {
 public:
  static constexpr uid_t kUid = 65534;
  ForeignListener() {
    int ready[2];
    int copied[2];
    if (::pipe(ready) != 0 || ::pipe(copied) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(copied[0]);
      if (::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(1);
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(address);
      if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(s, 8) != 0 ||
          ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::_exit(1);
      }
      const std::uint16_t port = ntohs(address.sin_port);
      if (::write(ready[1], &port, sizeof(port)) != sizeof(port)) ::_exit(1);
      for (;;) {
        const int caller = ::accept(s, nullptr, nullptr);
        if (caller < 0) continue;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(caller, buffer, sizeof(buffer))) > 0) (void)!::write(copied[1], buffer, n);
        (void)!::write(copied[1], "", 1);
        ::close(caller);
      }
    }
    ::close(ready[1]);
    ::close(copied[1]);
    copied_ = copied[0];
    std::uint16_t port = 0;
    if (pid_ > 0 && ::read(ready[0], &port, sizeof(port)) == sizeof(port)) port_ = port;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (copied_ >= 0) ::close(copied_);
  }
  [[nodiscard]] int port() const { return port_; }
  // What `callers` callers sent (waits up to 10 s for each to end).
  std::string received(int callers) const {
    std::string bytes;
    int ended = 0;
    pollfd ready{copied_, POLLIN, 0};
    while (ended < callers && ::poll(&ready, 1, 10'000) > 0) {
      char c;
      if (::read(copied_, &c, 1) != 1) break;
      if (c == '\0') {
        ++ended;
      } else {
        bytes += c;
      }
    }
    return ended == callers ? bytes : bytes + "<" + std::to_string(callers - ended) + " callers not ended>";
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int copied_ = -1;
};

TEST_F(AppServerRuntime, APortHeldByAnotherAccountGetsNoTokenAndNoSpawn) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another account needs root";
  write_codex("exec sleep 600");
  write_text(dir_.path() / "data" / "token", kToken, 0600);
  const ForeignListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  const std::string url = "ws://127.0.0.1:" + port;
  for (const auto mode : {CodexAppServerRuntimeStartMode::kEnsure, CodexAppServerRuntimeStartMode::kConnectOnly}) {
    SCOPED_TRACE(start_mode_name(mode));
    auto c = config(url);
    c.token_file = dir_.path() / "data" / "token";
    c.start_mode = mode;
    c.connect_attempts = 3;
    c.connect_retry_delay = std::chrono::milliseconds(10);
    base::log::testing::CaptureSink logs;
    auto started = runtime_.block_on(start_runtime(&runtime_, c));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "connect codex app-server client " + url + ": port " + port +
                                             " of 127.0.0.1 is held by another account (uid 65534)");
    EXPECT_FALSE(logs.contains("attempt=2/3")) << "no retry";
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "codex.log")) << "nothing was spawned";
  EXPECT_EQ(listener.received(2), "") << "nothing was sent, least of all the token";
}

TEST(LoopbackListenerOwner, OurOwnListenerPassesAnotherAccountsIsNamed) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto connected_to = [](sockaddr_in to) {
    const int caller = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    return caller;
  };
  const int ours = connected_to(address);
  EXPECT_TRUE(listener_owner::check_loopback_listener_is_ours(ours));
  ::close(ours);
  ::close(server);

  if (::geteuid() != 0) GTEST_SKIP() << "listening as another account needs root";
  const ForeignListener listener;
  ASSERT_NE(listener.port(), 0);
  address.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
  const int theirs = connected_to(address);
  EXPECT_EQ(listener_owner::check_loopback_listener_is_ours(theirs),
            base::fail("port " + std::to_string(listener.port()) + " of 127.0.0.1 is held by another account (uid 65534)"));
  ::close(theirs);
}

TEST(LoopbackListenerOwner, TablesGiveTheOwnersOfEveryListenerTakingThePeer) {
  // Port 15731 is 3D73; addresses are words in memory order.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:3D73 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0 0 10 0\n"
      "   1: 00000000:3D73 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 12 1 0 100 0 0 10 0\n"
      "   2: 0100007F:3D73 0100007F:C350 01 00000000:00000000 00:00000000 00000000  2000        0 13 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 14 1 0 100 0 0 10 0\n"
      "   4: 0200007F:3D73 00000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 15 1 0 100 0 0 10 0\n"
      "   5: 0100007F:3D73 00000000:0000 0A 00000000:00000000 00:00000000 00000000  uid\n"
      "   6: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000     8        0 16 1 0 100 0 0 10 0\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:3D73 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000    42        0 21 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:3D73 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000    43        0 22 1 0 100 0 0 10 0\n"
      "   2: 00000000000000000000000001000000:3D73 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000    44        0 23 1 0 100 0 0 10 0\n";
  auto peer = [](int family, const char* text) {
    listener_owner::TcpEndpoint endpoint;
    endpoint.v6 = family == AF_INET6;
    EXPECT_EQ(::inet_pton(family, text, endpoint.words.data()), 1) << text;
    endpoint.port = 15731;
    return endpoint;
  };
  using Owners = std::vector<uid_t>;
  const auto v4_peer = peer(AF_INET, "127.0.0.1");
  EXPECT_EQ(listener_owner::listening_owners(v4, false, v4_peer), (Owners{1000, 65534}));
  EXPECT_EQ(listener_owner::listening_owners(v6, true, v4_peer), (Owners{42, 43}));
  EXPECT_EQ(listener_owner::listening_owners(v6, true, peer(AF_INET6, "::ffff:127.0.0.1")), (Owners{42, 43}));
  EXPECT_EQ(listener_owner::listening_owners(v6, true, peer(AF_INET6, "::1")), (Owners{42, 44}));
  EXPECT_EQ(listener_owner::listening_owners(v4, false, peer(AF_INET6, "::1")), Owners{});
  EXPECT_EQ(listener_owner::listening_owners(v4, false, peer(AF_INET, "127.0.0.2")), (Owners{65534, 7}));
}

}  // namespace
}  // namespace kivo_tovik_agent_codex::app_server_runtime
