// The managed runtime: start modes, retries on the clock, the spawned server's command
// line and end, the capability token, and the session listing and history from a
// scripted server joined with rollout files.
#include "kivo_tovik_agent_codex/app_server_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/log/testing/capture_sink.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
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

std::string closed_port_url() {
  auto gone = ScriptedAppServer::start();
  return (*gone)->url();
}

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

}  // namespace
}  // namespace kivo_tovik_agent_codex::app_server_runtime
