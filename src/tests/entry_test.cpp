// The `murmex` program as a real process: start-up lines, the environment rules it
// applies, its set-up reporting, and a clean stop on SIGINT and SIGTERM.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <netinet/in.h>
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

INSTANTIATE_TEST_SUITE_P(Murmex, EntryTest, testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
