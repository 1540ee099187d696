// The `murmex` program as a real process: start-up lines, the environment rules it
// applies, its set-up reporting, and a clean stop on SIGINT and SIGTERM.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http/client.h"
#include "base/process/child.h"
#include "base/testing/free_port.h"
#include "base/testing/shipped_program.h"

namespace {

using namespace std::chrono_literals;

struct EntryCase {
  const char* name;
  const char* log_level;        // nullptr: unset
  const char* worker_threads;   // nullptr: unset
  int stop_signal;
  const char* expected_line;    // must appear on standard error
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class EntryTest : public testing::TestWithParam<EntryCase> {};

// Reads the child's standard error until `text` appears or the child has run 10 s.
bool wait_for_stderr(base::process::Child& child, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (child.stderr_data().find(text) != std::string::npos) return true;
    auto line = child.read_line(50ms);
    if (line && !line->has_value() && child.exit_status()) break;
  }
  return child.stderr_data().find(text) != std::string::npos;
}

TEST_P(EntryTest, StartsAppliesEnvironmentAndStopsCleanly) {
  const EntryCase& c = GetParam();
  const auto home = std::filesystem::path(testing::TempDir()) / ("murmex-entry-" + std::string(c.name));
  std::filesystem::create_directories(home);

  base::process::Command command{.program = MURMEX_BINARY, .working_dir = home};
  command.env = base::process::Environment::clean();
  command.env.set("HOME", home.string()).set("PATH", "/usr/bin:/bin");
  if (c.log_level) command.env.set("MURMEX_LOG_LEVEL", c.log_level);
  if (c.worker_threads) command.env.set("MURMEX_ASYNC_WORKER_THREADS", c.worker_threads);
  command.env.set("MURMEX_LOCAL_API_DISABLED", "1");
  base::testing::pass_sanitizer_options(command.env);

  auto child = base::process::Child::start(command, base::testing::capturing_stderr());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(wait_for_stderr(*child, "murmex started")) << child->stderr_data();
  EXPECT_NE(child->stderr_data().find(c.expected_line), std::string::npos) << child->stderr_data();
  // The application's own set-up ran and reported its start-up service.
  EXPECT_NE(child->stderr_data().find("[StartupService] id=app_settings status=ready"), std::string::npos)
      << child->stderr_data();

  ASSERT_EQ(::kill(child->pid(), c.stop_signal), 0);
  auto status = child->wait(10s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << base::testing::child_output(*child);
  EXPECT_TRUE(wait_for_stderr(*child, "murmex stopped")) << child->stderr_data();
  EXPECT_TRUE(std::filesystem::exists(home / ".local/share/murmex/logs/murmex.log"));
}

const EntryCase kCases[] = {
    {"defaults", nullptr, nullptr, SIGTERM, "with 4 runtime workers"},
    {"sigint", "INFO", "3", SIGINT, "with 3 runtime workers"},
    {"clamped", "Debug", "40", SIGTERM, "with 16 runtime workers"},
    {"invalid_level", "verbose", "0", SIGTERM, "invalid MURMEX_LOG_LEVEL \"verbose\", using info"},
};

using base::testing::free_port;

// The loopback API of a running `murmex`, driven by a real HTTP client.
TEST(MurmexLocalApi, ServesTheLoopbackApiAndRefusesForeignCallers) {
  const auto home = std::filesystem::path(testing::TempDir()) / "murmex-entry-local-api";
  std::filesystem::create_directories(home);
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);

  base::process::Command command{.program = MURMEX_BINARY, .working_dir = home};
  command.env = base::process::Environment::clean();
  command.env.set("HOME", home.string()).set("PATH", "/usr/bin:/bin");
  command.env.set("MURMEX_LOCAL_API_PORT", std::to_string(port));
  base::testing::pass_sanitizer_options(command.env);
  auto child = base::process::Child::start(command, base::testing::capturing_stderr());
  ASSERT_TRUE(child) << child.error();
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(wait_for_stderr(*child, "loopback API listening base_url=" + base_url)) << child->stderr_data();

  // A client of the user's account: the run's token from its file.
  std::ifstream token_file(home / ".config/com.murmex.app/local-api.token");
  std::string token;
  token_file >> token;
  ASSERT_EQ(token.size(), 64u);

  base::http::Client client;
  auto call = [&](std::string method, std::string path, base::http::Headers headers = {}) {
    headers.add("Authorization", "Bearer " + token);
    base::http::Request request{.method = std::move(method), .url = base_url + path, .headers = std::move(headers)};
    auto response = client.send(request);
    EXPECT_TRUE(response) << response.error().message;
    return response ? *response : base::http::Response{};
  };
  auto info = call("POST", "/rpc/system/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"baseUrl\":\"" + base_url), std::string::npos) << info.body;
  EXPECT_EQ(call("PUT", "/rpc/system/info").status, 405);
  base::http::Headers foreign;
  foreign.add("Origin", "https://example.com");
  EXPECT_EQ(call("POST", "/rpc/system/info", foreign).status, 403);
  base::http::Headers rebinding;
  rebinding.add("Host", "attacker.example:" + std::to_string(port));
  EXPECT_EQ(call("POST", "/rpc/system/info", rebinding).status, 403);
  EXPECT_EQ(call("GET", "/rpc/appSettings/setLocale?data=%7B%22json%22%3A%7B%22locale%22%3A%22zh%22%7D%7D").status,
            405);

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = child->wait(10s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << base::testing::child_output(*child);
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// A `murmex` in `home` with the local API off; its standard error captured.
base::Result<base::process::Child> start_in_home(const std::filesystem::path& home) {
  base::process::Command command{.program = MURMEX_BINARY, .working_dir = home};
  command.env = base::process::Environment::clean();
  command.env.set("HOME", home.string()).set("PATH", "/usr/bin:/bin");
  command.env.set("MURMEX_LOCAL_API_DISABLED", "1");
  base::testing::pass_sanitizer_options(command.env);
  return base::process::Child::start(command, base::testing::capturing_stderr());
}

void stop(base::process::Child& child) {
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  auto status = child.wait(15s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << base::testing::child_output(child);
}

// The agents' homes come from the user's shell as a terminal starts it: a Debian-style
// ~/.profile sources ~/.bashrc, whose exports follow its "not interactive: return". A
// shell whose ~/.bashrc never returns does not hold up the start, and is killed at the
// read's bound (the defaults stand then).
TEST(MurmexLoginShell, HomesFromTheRcFileAndNoWaitForAHangingShell) {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_shell == nullptr || std::string(entry->pw_shell) != "/bin/bash") {
    GTEST_SKIP() << "the user's login shell is not /bin/bash";
  }
  const auto root = std::filesystem::path(testing::TempDir()) / "murmex-entry-login-shell";
  std::filesystem::remove_all(root);
  const char* profile = "if [ -n \"$BASH_VERSION\" ] && [ -f \"$HOME/.bashrc\" ]; then . \"$HOME/.bashrc\"; fi\n";
  const char* guard = "case $- in\n  *i*) ;;\n  *) return;;\nesac\n";

  const auto exported = root / "exported";
  std::filesystem::create_directories(exported);
  std::ofstream(exported / ".profile") << profile;
  std::ofstream(exported / ".bashrc") << guard << "echo 'hello from bashrc'\nexport CLAUDE_CONFIG_DIR=\"$HOME/claude-rc\"\n"
                                      << "export CODEX_HOME=\"$HOME/codex-rc\"\n";
  {
    auto child = start_in_home(exported);
    ASSERT_TRUE(child) << child.error();
    const std::string expected = "agent homes: Claude Code " + (exported / "claude-rc").string() +
                                 " ($CLAUDE_CONFIG_DIR of the login shell /bin/bash), Codex " +
                                 (exported / "codex-rc").string() + " ($CODEX_HOME of the login shell /bin/bash)";
    EXPECT_TRUE(wait_for_stderr(*child, expected)) << child->stderr_data();
    stop(*child);
  }

  const auto hanging = root / "hanging";
  std::filesystem::create_directories(hanging);
  std::ofstream(hanging / ".profile") << profile;
  std::ofstream(hanging / ".bashrc") << guard << "echo $$ > \"$HOME/shell.pid\"\n"
                                     << "while :; do sleep 0.05; done\nexport CLAUDE_CONFIG_DIR=\"$HOME/never\"\n";
  auto child = start_in_home(hanging);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(wait_for_stderr(*child, "murmex started")) << child->stderr_data();
  pid_t shell = 0;
  for (int i = 0; i < 200 && shell == 0; ++i) {
    std::ifstream in(hanging / "shell.pid");
    if (!(in >> shell)) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(shell, 0);
  // Started while the shell still hangs in its start file.
  EXPECT_TRUE(process_alive(shell));
  EXPECT_EQ(child->stderr_data().find("agent homes:"), std::string::npos) << child->stderr_data();
  // The bound ends it: the defaults stand and no shell is left.
  EXPECT_TRUE(wait_for_stderr(*child, "agent homes: Claude Code " + (hanging / ".claude").string() + " (default)"))
      << child->stderr_data();
  for (int i = 0; i < 200 && process_alive(shell); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(process_alive(shell));
  stop(*child);
}

INSTANTIATE_TEST_SUITE_P(Murmex, EntryTest, testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
