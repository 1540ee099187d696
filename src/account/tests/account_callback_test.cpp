#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "account_service_fixture.h"
#include "app_lib/account/auth_callback.h"
#include "base/process/run.h"
#include "platform/fake/main_loop_thread.h"

namespace app_lib::murmex_auth_callback {
namespace {

using murmex_account::testing::AccountServiceTest;

TEST(MurmexAuthCallbackQuery, FormEncodingTable) {
  struct Case {
    std::string query;
    bool readable;
    std::optional<std::string> code, state;
  } cases[] = {
      {"code=c1&state=s1", true, "c1", "s1"},
      {"code=&state=", true, "", ""},
      {"state=a%2Bb&code=x+y", true, "x y", "a+b"},
      {"code=1&state=2&extra=3&extra=4&&", true, "1", "2"},
      {"code=%E7%99%BB&state=%zz", true, "\xe7\x99\xbb", "%zz"},  // a bad escape stays as written
      {"code", true, "", std::nullopt},
      {"code=1", true, "1", std::nullopt},
      {"", true, std::nullopt, std::nullopt},
      {"code=1&code=2&state=3", false, std::nullopt, std::nullopt},
      {"code=1&state=2&state=2", false, std::nullopt, std::nullopt},
      {"code=%FF&state=1", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_callback_query(c.query);
    ASSERT_EQ(parsed.has_value(), c.readable) << c.query;
    if (!parsed) continue;
    EXPECT_EQ(parsed->code, c.code) << c.query;
    EXPECT_EQ(parsed->state, c.state) << c.query;
  }
}

TEST(MurmexAuthCallbackQuery, OnlyLoopbackAddressesAreBound) {
  EXPECT_EQ(bindable_addresses({"192.168.1.5", "::1", "10.0.0.1", "127.0.0.1", "127.0.1.1", "fe80::1", "junk"}),
            (std::vector<std::string>{"::1", "127.0.0.1", "127.0.1.1"}));
  EXPECT_TRUE(bindable_addresses({"192.168.1.5"}).empty());
}

using platform::fake::MainLoopThread;

struct CurlAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

class AuthCallbackTest : public AccountServiceTest {
 protected:
  void SetUp() override {
    main_thread = loop_.loop();
    AccountServiceTest::SetUp();
  }
  void TearDown() override { app.reset(); }

  std::string callback_url() {
    auto url = invoke("ensure_murmex_auth_callback_url");
    EXPECT_TRUE(url) << url.error();
    return url ? url->get<std::string>() : std::string();
  }
  std::string base_url() {
    const std::string url = callback_url();
    return url.substr(0, url.size() - kCallbackPath.size());
  }

  // curl from the system against the listener; headers and body of the last answer.
  static CurlAnswer curl(std::vector<std::string> args) {
    base::process::Command command;
    command.program = "curl";
    command.args = {"-sS", "--noproxy", "*", "--max-time", "10", "-D", "/dev/stderr"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto out = base::process::run(command);
    EXPECT_TRUE(out) << out.error();
    CurlAnswer answer;
    if (!out) return answer;
    // With -L, stderr holds every answer's head in turn: keep the last.
    const std::string& heads = out->stderr_data;
    const std::size_t last = heads.rfind("HTTP/");
    if (last == std::string::npos) return answer;  // no answer (curl's own error)
    answer.head = heads.substr(last);
    if (answer.head.size() > 12) answer.status = std::stoi(answer.head.substr(9, 3));
    answer.body = out->stdout_data;
    // With -I the head is the output: the body is what follows it.
    if (answer.body.starts_with("HTTP/")) answer.body.erase(0, answer.body.find("\r\n\r\n") + 4);
    return answer;
  }

  MainLoopThread loop_;
};

TEST_F(AuthCallbackTest, BrowserReturnReachesThePagesAndSignsIn) {
  const std::string url = callback_url();
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://localhost:\d+/murmex-auth/callback)"))) << url;
  EXPECT_EQ(callback_url(), url);  // one listener, one address

  ASSERT_TRUE(windows->create("main", {}));
  ASSERT_TRUE(windows->hide("main"));
  auto answer = curl({"-L", url + "?code=c-7%2F1&state=st+a%2Bte&utm=x"});
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("<title>Murmex 登录完成</title>"), std::string::npos);
  EXPECT_NE(answer.body.find("正在回到 Murmex，你可以继续使用。"), std::string::npos);
  EXPECT_EQ(answer.body.find("<script"), std::string::npos);
  EXPECT_NE(answer.head.find("text/html; charset=utf-8"), std::string::npos);

  const auto events = emitted(kCallbackEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"code":"c-7/1","state":"st a+te"})");
  ASSERT_TRUE(murmex_account::testing::wait_until([&] {
    auto main = windows->state("main");
    return main && main->visible && main->focused;
  }));

  // The pages hand the values on to the exchange, which signs in.
  const auto payload = base::json::parse(events[0].payload).value();
  server_->add_reply(json(200, R"({"user":{"id":"u5"},"accessToken":"cb-tok","tokenExpiresAt":null})"));
  base::json::Value args = {{"request", payload}};
  auto projection = call("exchange_legacy_murmex_auth_code", base::json::write(args));
  EXPECT_EQ(projection["authenticated"], true);
  EXPECT_EQ(server_->requests().back().body, R"({"code":"c-7/1","state":"st a+te"})");
  EXPECT_EQ(state().access_token(), "cb-tok");
}

TEST_F(AuthCallbackTest, MethodsPathsAndQueries) {
  const std::string base = base_url();
  struct Case {
    std::vector<std::string> args;  // curl arguments before the URL
    std::string target;
    int status;
    std::string in_body;   // "" : body must be empty
    std::string in_head;
    std::size_t events;    // callback events after this request, in total
  } cases[] = {
      {{}, "/murmex-auth/callback?code=only", 200, "Murmex 登录回调缺少必要参数，请回到 Murmex 重新登录。",
       "text/html; charset=utf-8", 0},
      {{}, "/murmex-auth/callback", 200, "<title>Murmex 登录失败</title>", "", 0},
      {{}, "/murmex-auth/callback?code=1&code=2&state=3", 400, "Failed to deserialize query string", "", 0},
      {{}, "/murmex-auth/callback?code=%FF&state=1", 400, "Failed to deserialize query string", "", 0},
      {{"-X", "POST"}, "/murmex-auth/callback?code=a&state=b", 405, "", "allow: GET,HEAD", 0},
      {{"-X", "DELETE"}, "/murmex-auth/success", 405, "", "", 0},
      {{}, "/", 404, "", "", 0},
      {{}, "/murmex-auth/callback/", 404, "", "", 0},
      {{"-I"}, "/murmex-auth/success", 200, "", "text/html; charset=utf-8", 0},
      {{}, "/murmex-auth/callback?code=&state=", 303, "", "location: /murmex-auth/success", 1},
      {{"-I"}, "/murmex-auth/callback?code=h&state=h", 303, "", "location: /murmex-auth/success", 2},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back(base + c.target);
    auto answer = curl(args);
    std::string head = answer.head;
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (c.in_body.empty()) {
      EXPECT_TRUE(answer.body.empty()) << c.target << ": " << answer.body;
    } else {
      EXPECT_NE(answer.body.find(c.in_body), std::string::npos) << c.target << ": " << answer.body;
    }
    std::string wanted = c.in_head;
    for (char& ch : wanted) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(head.find(wanted), std::string::npos) << c.target << ": " << answer.head;
    EXPECT_EQ(emitted(kCallbackEvent).size(), c.events) << c.target;
  }
  EXPECT_EQ(emitted(kCallbackEvent)[0].payload, R"({"code":"","state":""})");
  // A HEAD answer announces the GET answer's length.
  auto head = curl({"-I", base + "/murmex-auth/success"});
  EXPECT_NE(head.head.find("Content-Length: " + std::to_string(success_page().size())), std::string::npos)
      << head.head;
}

TEST_F(AuthCallbackTest, OversizedHeaderIsRefused) {
  const std::string base = base_url();
  // A header past the limit ends its connection; the listener serves on.
  auto oversized = curl({"-H", "X-Pad: " + std::string(16 * 1024, 'x'), base + "/murmex-auth/success"});
  EXPECT_NE(oversized.status, 200);
  auto fine = curl({base + "/murmex-auth/success"});
  EXPECT_EQ(fine.status, 200);
}

TEST_F(AuthCallbackTest, MissingMainWindowIsOnlyAWarning) {
  const std::string url = callback_url();
  auto answer = curl({url + "?code=a&state=b"});
  EXPECT_EQ(answer.status, 303);
  EXPECT_EQ(emitted(kCallbackEvent).size(), 1u);
  EXPECT_FALSE(windows->state("main"));  // none was created
}

}  // namespace
}  // namespace app_lib::murmex_auth_callback
