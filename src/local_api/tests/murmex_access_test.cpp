// The real `murmex` behind its access token, called by the real curl: from the user's
// account with the token, and from a second Unix account made for the test, which
// reaches the port but not the token file; across a restart; logging at trace level.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process/child.h"
#include "base/process/run.h"
#include "base/testing/free_port.h"
#include "base/testing/shipped_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using base::testing::free_port;

base::process::Output run(std::string program, std::vector<std::string> args, std::optional<std::string> input = {}) {
  base::process::Command command{.program = std::move(program), .args = std::move(args), .working_dir = "/"};
  command.env = base::process::Environment::clean();
  command.env.set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  command.input = std::move(input);
  auto out = base::process::run(command, {.timeout = 30s});
  EXPECT_TRUE(out) << out.error();
  return out ? *out : base::process::Output{};
}

// A system account without a home, removed with the object.
struct SecondAccount {
  std::string name = "mxtok" + std::to_string(::getpid());
  uid_t uid = 0;
  gid_t gid = 0;
  bool created = false;

  // useradd waits for no lock: another test of the machine may hold /etc/passwd for a
  // moment, so a refused lock is tried again a bounded number of times.
  bool create() {
    for (int attempt = 0; attempt < 50 && !created; ++attempt) {
      auto out = run("useradd", {"--system", "--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin",
                                 name});
      created = out.status.success();
      if (!created && out.stderr_data.find("lock") == std::string::npos) {
        ADD_FAILURE() << "useradd " << name << ": " << out.status.describe() << " " << out.stderr_data;
        return false;
      }
      if (!created) std::this_thread::sleep_for(20ms);
    }
    const passwd* entry = ::getpwnam(name.c_str());
    if (!created || entry == nullptr) return false;
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    return true;
  }
  ~SecondAccount() {
    if (!created) return;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (run("userdel", {name}).status.success()) return;
      std::this_thread::sleep_for(20ms);
    }
  }
  // `program args...` run as this account, its groups cleared.
  base::process::Output as(std::string program, std::vector<std::string> args, std::optional<std::string> input = {}) {
    std::vector<std::string> all{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                 "--clear-groups", "--", std::move(program)};
    all.insert(all.end(), args.begin(), args.end());
    return run("setpriv", std::move(all), std::move(input));
  }
};

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// The real curl; the token, when given, goes in as a header read from standard input (as
// the README shows), so it never appears in a command line another account can list. A
// `stream` is read unbuffered (-N) for a second and then left, as its end never comes.
CurlAnswer curl(SecondAccount* account, const std::string& method, const std::string& url,
                const std::optional<std::string>& token, const std::string& body = {}, bool stream = false) {
  std::vector<std::string> args{"-sS", "-o", "-", "-w", "\n%{http_code}", "-X", method};
  if (stream) args.insert(args.end(), {"-N", "--max-time", "1"});
  std::optional<std::string> input;
  if (token) {
    args.insert(args.end(), {"-H", "@-"});
    input = "Authorization: Bearer " + *token + "\n";
  }
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  args.push_back(url);
  auto out = account ? account->as("/usr/bin/curl", args, input) : run("/usr/bin/curl", args, input);
  // curl's exit code 28: the time limit ended the transfer.
  EXPECT_TRUE(out.status.success() || (stream && out.status.code == 28)) << out.status.describe() << " "
                                                                          << out.stderr_data;
  CurlAnswer answer;
  const auto newline = out.stdout_data.rfind('\n');
  if (newline == std::string::npos) return answer;
  answer.body = out.stdout_data.substr(0, newline);
  answer.status = std::atoi(out.stdout_data.c_str() + newline + 1);
  return answer;
}

// One run of `murmex` in `home` on `port`, logging at trace level.
struct Murmex {
  std::optional<base::process::Child> child;
  std::string base_url;
  std::string stderr_text;

  bool start(const fs::path& home, std::uint16_t port) {
    base::process::Command command{.program = MURMEX_BINARY, .working_dir = home};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", home.string()).set("PATH", "/usr/bin:/bin").set("MURMEX_LOG_LEVEL", "trace");
    command.env.set("MURMEX_LOCAL_API_PORT", std::to_string(port));
    base::testing::pass_sanitizer_options(command.env);
    auto started = base::process::Child::start(
        command, {.stderr_mode = base::process::ChildStderr::kCapture, .stderr_cap = std::size_t{8} << 20});
    EXPECT_TRUE(started) << started.error();
    if (!started) return false;
    child.emplace(std::move(*started));
    base_url = "http://127.0.0.1:" + std::to_string(port);
    const std::string ready = "loopback API listening base_url=" + base_url;
    for (int i = 0; i < 200 && child->stderr_data().find(ready) == std::string::npos; ++i) {
      auto line = child->read_line(50ms);
      if (line && !line->has_value() && child->exit_status()) break;
    }
    const bool up = child->stderr_data().find(ready) != std::string::npos;
    EXPECT_TRUE(up) << child->stderr_data();
    return up;
  }
  // SIGTERM and a clean exit.
  void stop() {
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    auto status = child->wait(10s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->code, 0) << status->describe() << "\n" << base::testing::child_output(*child);
    stderr_text = child->stderr_data();
    EXPECT_FALSE(child->stderr_truncated());
  }
};

TEST(MurmexAccessToken, OnlyTheUsersOwnAccountGetsInAndEveryRunHasItsOwnToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the second Unix account";
  SecondAccount other;
  ASSERT_TRUE(other.create());

  // The home and its .config are open to others, so that only the token's own directory
  // and file keep the second account out.
  const fs::path home = fs::path(testing::TempDir()) / ("murmex-access-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / ".config");
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home / ".config").c_str(), 0755), 0);
  const fs::path config = home / ".config" / "com.murmex.app";
  const fs::path token_file = config / "local-api.token";
  const fs::path endpoint_file = config / "local-api.json";
  const fs::path settings = config / "settings.json";
  const std::string set_zh = R"({"json":{"locale":"zh"}})";
  const std::string set_en = R"({"json":{"locale":"en"}})";

  Murmex first;
  ASSERT_TRUE(first.start(home, free_port()));
  const std::string token = slurp(token_file);
  ASSERT_EQ(token.size(), 64u) << token;
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(token_file), 0600u);
  EXPECT_NE(first.child->stderr_data().find("[LocalApi] access token written to " + token_file.string()),
            std::string::npos);
  // Beside it, where this run serves, with the same token.
  EXPECT_EQ(slurp(endpoint_file), R"({"token":")" + token + R"(","url":")" + first.base_url + "\"}\n");
  EXPECT_EQ(mode_of(endpoint_file), 0600u);

  // The user's account: the token lets a change through.
  auto changed = curl(nullptr, "POST", first.base_url + "/rpc/appSettings/setLocale", token, set_en);
  EXPECT_EQ(changed.status, 200) << changed.body;
  const std::string settings_before = slurp(settings);
  ASSERT_FALSE(settings_before.empty());

  // The second account reaches the configuration's parent and the port, not the token.
  EXPECT_TRUE(other.as("/bin/ls", {(home / ".config").string()}).status.success());
  auto peek = other.as("/bin/cat", {token_file.string()});
  EXPECT_FALSE(peek.status.success());
  EXPECT_NE(peek.stderr_data.find("Permission denied"), std::string::npos) << peek.stderr_data;
  EXPECT_EQ(curl(&other, "GET", first.base_url + "/openapi.json", std::nullopt).status, 200);
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  for (const auto& attempt : std::vector<std::optional<std::string>>{std::nullopt, wrong}) {
    auto refused = curl(&other, "POST", first.base_url + "/rpc/appSettings/setLocale", attempt, set_zh);
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_NE(refused.body.find("\"code\":\"UNAUTHORIZED\""), std::string::npos) << refused.body;
    EXPECT_EQ(curl(&other, "POST", first.base_url + "/api/memoryProfile/clearProfile", attempt).status, 401);
  }
  EXPECT_EQ(slurp(settings), settings_before);

  // The event stream takes the token in its query, answers and stays open.
  EXPECT_EQ(curl(nullptr, "GET", first.base_url + "/events/local-agent?access_token=" + token, std::nullopt, {}, true)
                .status,
            200);
  EXPECT_EQ(curl(&other, "GET", first.base_url + "/events/local-agent?access_token=" + wrong, std::nullopt).status,
            401);

  EXPECT_FALSE(other.as("/bin/cat", {endpoint_file.string()}).status.success());

  first.stop();
  EXPECT_FALSE(fs::exists(token_file));
  EXPECT_FALSE(fs::exists(endpoint_file));

  // The next run: a new token; the previous one opens nothing, for anyone.
  Murmex second;
  ASSERT_TRUE(second.start(home, free_port()));
  const std::string next = slurp(token_file);
  ASSERT_EQ(next.size(), 64u);
  EXPECT_NE(next, token);
  EXPECT_EQ(mode_of(token_file), 0600u);
  for (SecondAccount* account : {&other, static_cast<SecondAccount*>(nullptr)}) {
    auto stale = curl(account, "POST", second.base_url + "/rpc/appSettings/setLocale", token, set_zh);
    EXPECT_EQ(stale.status, 401) << stale.body;
  }
  EXPECT_EQ(slurp(settings), settings_before);
  auto now = curl(nullptr, "POST", second.base_url + "/rpc/appSettings/setLocale", next, set_zh);
  EXPECT_EQ(now.status, 200) << now.body;
  EXPECT_NE(slurp(settings), settings_before);
  second.stop();
  EXPECT_FALSE(fs::exists(token_file));
  EXPECT_FALSE(fs::exists(endpoint_file));

  // No line of either run, on standard error or in the log file, holds a token.
  const std::string log_file = slurp(home / ".local/share/murmex/logs/murmex.log");
  EXPECT_NE(log_file.find("[LocalApi] access token written to " + token_file.string()), std::string::npos);
  // The request lines of the trace level name the path, never its query.
  EXPECT_NE(first.stderr_text.find("[LocalApi] GET /events/local-agent answered 200"), std::string::npos);
  EXPECT_NE(log_file.find("[LocalApi] GET /events/local-agent answered 401"), std::string::npos);
  EXPECT_NE(second.stderr_text.find("[LocalApi] POST /rpc/appSettings/setLocale answered 401"), std::string::npos);
  for (const std::string* text : std::vector<const std::string*>{&first.stderr_text, &second.stderr_text, &log_file}) {
    EXPECT_EQ(text->find("access_token="), std::string::npos);
    EXPECT_EQ(text->find(token), std::string::npos);
    EXPECT_EQ(text->find(next), std::string::npos);
  }
  fs::remove_all(home);
}

}  // namespace
