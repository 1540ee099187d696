#include <future>
#include <random>

#include <gtest/gtest.h>

#include "account_service_fixture.h"
#include "app_lib/account/wechat.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::murmex_account::wechat {
namespace {

using testing::AccountServiceTest;
using testing::Reply;

TEST(MurmexWeChatRules, StatusMediaTypeCookieAndInterval) {
  const std::tuple<std::string, std::optional<bool>, WeChatQrStatus> statuses[] = {
      {"pending", std::nullopt, WeChatQrStatus::pending},
      {"scanned", false, WeChatQrStatus::scanned},
      {"confirmed", false, WeChatQrStatus::exchanging},
      {"pending", true, WeChatQrStatus::exchanging},
      {"expired", std::nullopt, WeChatQrStatus::expired},
      {"consumed", std::nullopt, WeChatQrStatus::expired},
      {"not_found", std::nullopt, WeChatQrStatus::expired},
      {"invalid_token", std::nullopt, WeChatQrStatus::expired},
      {"Pending", std::nullopt, WeChatQrStatus::failed},
      {"denied", std::nullopt, WeChatQrStatus::failed},
  };
  for (const auto& [status, can, want] : statuses) {
    EXPECT_EQ(normalize_status(StatusResponse{status, can}), want) << status;
  }

  const std::pair<std::optional<std::string>, std::optional<std::string>> types[] = {
      {"image/png", "image/png"},
      {" image/jpg ; charset=binary", "image/jpeg"},
      {"image/jpeg", "image/jpeg"},
      {"image/gif", "image/gif"},
      {"image/webp;q=1", "image/webp"},
      {"IMAGE/PNG", std::nullopt},
      {"image/svg+xml", std::nullopt},
      {"image/png\x01", std::nullopt},
      {"image/p\xc3\xa9ng", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, want] : types) {
    EXPECT_EQ(supported_image_media_type(header ? std::optional<std::string_view>(*header) : std::nullopt), want)
        << header.value_or("(none)");
  }

  const std::pair<std::vector<std::string_view>, std::optional<std::string>> cookies[] = {
      {{"better-auth.session_token=abc; Path=/; HttpOnly"}, "better-auth.session_token=abc"},
      {{"other=1", "better-auth.session_token=; Path=/", "__Secure-better-auth.session_token=x.y"},
       "__Secure-better-auth.session_token=x.y"},
      {{"better-auth.session_token=a\x01" "b", "better-auth.session_token=ok"}, "better-auth.session_token=ok"},
      {{" better-auth.session_token=abc"}, std::nullopt},  // not trimmed
      {{"better-auth.session_tokenabc"}, std::nullopt},
      {{"Better-Auth.session_token=abc"}, std::nullopt},
      {{"better-auth.session_token= v=1 "}, "better-auth.session_token= v=1 "},
      {{}, std::nullopt},
  };
  for (const auto& [values, want] : cookies) EXPECT_EQ(extract_session_cookie(values), want);

  EXPECT_EQ(poll_interval(std::nullopt), 2u);
  EXPECT_EQ(poll_interval(0), 1u);
  EXPECT_EQ(poll_interval(30), 10u);
  EXPECT_EQ(poll_interval(7), 7u);

  const std::pair<std::string, bool> urls[] = {
      {"https://open.weixin.qq.com/connect/qrcode/x", true},
      {"HTTPS://OPEN.WEIXIN.QQ.COM:8443/a?b=c", true},
      {"http://open.weixin.qq.com/x", false},
      {"https://open.weixin.qq.com.evil.example/x", false},
      {"https://evil.example/open.weixin.qq.com", false},
      {"https://user@evil.example@open.weixin.qq.com/", true},  // the host is what counts
      {"not a url", false},
  };
  for (const auto& [url, ok] : urls) EXPECT_EQ(is_allowed_qr_url(url, "open.weixin.qq.com"), ok) << url;
}

TEST(MurmexWeChatRules, GenerationsGuardEveryWrite) {
  WeChatQrLoginState store;
  const auto g1 = store.begin_replacement();
  const auto g2 = store.begin_replacement();
  EXPECT_FALSE(store.install(g1, WeChatAttempt{"old", "t", "e"}));  // overtaken
  ASSERT_TRUE(store.install(g2, WeChatAttempt{"a1", "t", "e"}));
  auto copy = store.snapshot("a1");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->generation, g2);
  EXPECT_EQ(store.snapshot("a2").error().code, kAttemptExpired);
  ASSERT_TRUE(store.claim_exchange("a1"));
  EXPECT_EQ(store.claim_exchange("a1").error().code, kExchanging);
  store.cancel();
  EXPECT_FALSE(store.has_attempt());
  EXPECT_EQ(store.generation(), g2 + 1);
  store.clear_if_current(*copy);  // stale: nothing to do, no failure
  EXPECT_EQ(store.claim_exchange("a1").error().code, kAttemptExpired);
}

class WeChatTest : public AccountServiceTest {
 protected:
  // No case here waits for an answer that never comes; some hold one back on purpose.
  [[nodiscard]] std::chrono::milliseconds request_bound() const override { return product_request_bound(); }

  std::string qr_url(std::string path = "/qr.png") { return qr_->url(path); }

  static std::string create_answer(std::string id, std::string url, std::string interval = "") {
    return R"({"attemptId":")" + id + R"(","qrUrl":")" + url + R"(","exchangeToken":"xt-)" + id +
           R"(","expiresAt":"2030-01-01T00:05:00Z")" + interval + "}";
  }
  static Reply png(std::string bytes = "\x89PNG-bytes") {
    return Reply::response(200, std::move(bytes), {{"Content-Type", "image/png"}});
  }
  static Reply status(std::string s, std::string extra = "") {
    return json(200, R"({"status":")" + s + "\"" + extra + "}");
  }
  static base::http::Headers exchange_headers() {
    return {{"Content-Type", "application/json"},
            {"Set-Cookie", "theme=dark; Path=/"},
            {"Set-Cookie", "better-auth.session_token=; Path=/"},
            {"Set-Cookie", "__Secure-better-auth.session_token=sess.sig; Path=/; HttpOnly; Secure"}};
  }
  static Reply exchanged() { return Reply::response(200, R"({"ok":true})", exchange_headers()); }
  // An answer whose `action` runs after the request arrived and before the body is sent.
  static Reply acting(int status, base::http::Headers headers, std::string body, std::function<void()> action,
                      std::chrono::milliseconds delay = {}) {
    return Reply::head(status, std::move(headers)).run(std::move(action)).delay(delay).chunk(std::move(body)).end_chunks();
  }
  static std::string session_body(std::string token = "wx-tok") {
    return R"({"session":{"token":")" + token + R"(","expiresAt":"2031-01-01T00:00:00Z"},"user":{"id":"w1"}})";
  }
  static Reply session(std::string token = "wx-tok", std::string expires = "2031-01-01T00:00:00Z") {
    return json(200, R"({"session":{"token":")" + token + R"(","expiresAt":")" + expires +
                         R"("},"user":{"id":"w1","name":"Wei","email":null}})");
  }

  // A created attempt with the default answers; its id.
  std::string start_attempt(std::string id) {
    server_->add_reply(json(200, create_answer(id, qr_url())));
    qr_->add_reply(png());
    auto created = call("create_murmex_wechat_qr_login");
    EXPECT_EQ(created["attemptId"], id) << created;
    return id;
  }
  base::json::Value poll(std::string_view id) {
    return call("poll_murmex_wechat_qr_login", R"({"attemptId":")" + std::string(id) + "\"}");
  }
  static base::json::Value poll_answer(std::string_view status) {
    return base::json::parse(R"({"status":")" + std::string(status) + R"(","account":null})").value();
  }
};

TEST_F(WeChatTest, PendingScannedConfirmedSignsInOnce) {
  server_->add_reply(json(200, create_answer("a1", qr_url("/connect/qr?id=7"))));
  qr_->add_reply(png("\x89PNG\r\n"));
  auto created = call("create_murmex_wechat_qr_login");
  EXPECT_EQ(base::json::write(created),
            R"({"attemptId":"a1","qrImageDataUrl":"data:image/png;base64,)" +
                base::hash::base64_encode(base::hash::as_bytes("\x89PNG\r\n")) +
                R"(","expiresAt":"2030-01-01T00:05:00Z","pollIntervalSeconds":2,"status":"pending"})");
  auto r = server_->requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/wechat/qr-login/create");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(qr_->requests().back().target, "/connect/qr?id=7");
  EXPECT_FALSE(qr_->requests().back().headers.contains("Authorization"));

  server_->add_reply(status("pending"));
  EXPECT_EQ(poll("a1"), poll_answer("pending"));
  server_->add_reply(status("scanned", R"(,"canExchange":false)"));
  EXPECT_EQ(poll("a1"), poll_answer("scanned"));
  server_->add_reply(status("confirmed"));
  server_->add_reply(exchanged());
  server_->add_reply(session());
  auto done = poll("a1");
  EXPECT_EQ(done["status"], "exchanging");
  EXPECT_EQ(base::json::write(done["account"]),
            R"({"authenticated":true,"user":{"id":"w1","name":"Wei","email":null,"image":null},)"
            R"("tokenExpiresAt":"2031-01-01T00:00:00Z","needsSignIn":false})");

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i : {1u, 2u, 3u, 4u}) {
    EXPECT_EQ(requests[i].body, R"({"attemptId":"a1","exchangeToken":"xt-a1"})") << i;
    EXPECT_FALSE(requests[i].headers.contains("Authorization"));
  }
  EXPECT_EQ(requests[4].target, "/api/wechat/qr-login/exchange");
  EXPECT_EQ(requests[5].method, "GET");
  EXPECT_EQ(requests[5].target, "/api/auth/get-session");
  EXPECT_EQ(requests[5].headers.get("Cookie"), "__Secure-better-auth.session_token=sess.sig");
  EXPECT_FALSE(requests[5].headers.contains("Authorization"));
  EXPECT_EQ(state().access_token(), "wx-tok");
  const auto events = emitted(kChangedEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(base::json::parse(events[0].payload).value(), done["account"]);
  EXPECT_EQ(poll("a1"), code_of(kAttemptExpired));
  // The exchange token never reaches the page.
  EXPECT_EQ(base::json::write(created).find("xt-a1"), std::string::npos);
}

TEST_F(WeChatTest, QrImageChecks) {
  const std::string exact(kMaxQrImageBytes, 'q');
  struct Case {
    std::string url;
    std::optional<Reply> image;  // none: no request may reach the image host
    std::optional<std::string> media_type;  // none: refused
  } cases[] = {
      {qr_url(), png(exact), "image/png"},
      {qr_url(), Reply::response(200, "j", {{"Content-Type", "image/jpg; q=1"}}), "image/jpeg"},
      {qr_url(), png(exact + "q"), std::nullopt},
      {qr_url(), Reply::head(200, {{"Content-Type", "image/png"}}).chunk(exact).chunk("q").end_chunks(), std::nullopt},
      {qr_url(), Reply::head(200, {{"Content-Type", "image/png"}}).chunk(exact).end_chunks(), "image/png"},
      {qr_url(), Reply::response(200, "x", {{"Content-Type", "IMAGE/PNG"}}), std::nullopt},
      {qr_url(), Reply::response(200, "x"), std::nullopt},
      {qr_url(), png(""), std::nullopt},
      {qr_url(), Reply::response(404, "x", {{"Content-Type", "image/png"}}), std::nullopt},
      {qr_url(), Reply::response(302, "", {{"Location", qr_url("/other.png")}}), std::nullopt},
      {"http://127.0.0.1:" + std::to_string(qr_->port()) + "/qr.png", std::nullopt, std::nullopt},
      {"https://localhost:" + std::to_string(qr_->port()) + "/qr.png", std::nullopt, std::nullopt},
  };
  int id = 0;
  for (auto& c : cases) {
    const std::size_t before = qr_->requests().size();
    const std::string attempt = "q" + std::to_string(id++);
    server_->add_reply(json(200, create_answer(attempt, c.url)));
    const bool expects_request = c.image.has_value();
    if (c.image) qr_->add_reply(std::move(*c.image));
    auto created = call("create_murmex_wechat_qr_login");
    EXPECT_EQ(qr_->requests().size(), before + (expects_request ? 1 : 0)) << c.url;
    if (c.media_type) {
      EXPECT_TRUE(created["qrImageDataUrl"].get<std::string>().starts_with("data:" + *c.media_type + ";base64,"))
          << attempt;
    } else {
      EXPECT_EQ(created, code_of(kQrImageInvalid)) << attempt;
      EXPECT_FALSE(handle().state<WeChatQrLoginState>().has_attempt());
    }
  }
  EXPECT_EQ(qr_->requests().size(), 10u);  // the redirect was not followed
}

TEST_F(WeChatTest, CreateAnswersAndIntervals) {
  const std::pair<std::string, std::uint64_t> intervals[] = {
      {"", 2}, {R"(,"pollIntervalSeconds":null)", 2}, {R"(,"pollIntervalSeconds":0)", 1},
      {R"(,"pollIntervalSeconds":30)", 10}, {R"(,"pollIntervalSeconds":7)", 7}};
  for (const auto& [extra, want] : intervals) {
    server_->add_reply(json(200, create_answer("i", qr_url(), extra)));
    qr_->add_reply(png());
    EXPECT_EQ(call("create_murmex_wechat_qr_login")["pollIntervalSeconds"], want) << extra;
  }
  const std::pair<Reply, std::string> failures[] = {
      {json(200, create_answer("i", qr_url(), R"(,"pollIntervalSeconds":-1)")), "WECHAT_UNAVAILABLE"},
      {json(200, R"({"attemptId":"i","qrUrl":"x","expiresAt":"e"})"), "WECHAT_UNAVAILABLE"},
      {json(200, "<html>"), "WECHAT_UNAVAILABLE"},
      {json(404, ""), "WECHAT_UNAVAILABLE"},
      {json(429, ""), "RATE_LIMITED"},
      {json(503, ""), "WECHAT_UNAVAILABLE"},
      {json(400, ""), "WECHAT_UNAVAILABLE"},
      {Reply::response(307, "", {{"Location", "/elsewhere"}}), "WECHAT_UNAVAILABLE"},
  };
  const std::size_t before = server_->requests().size();
  for (const auto& [reply, code] : failures) {
    server_->add_reply(reply);
    EXPECT_EQ(call("create_murmex_wechat_qr_login"), code_of(code));
    EXPECT_FALSE(handle().state<WeChatQrLoginState>().has_attempt());
  }
  EXPECT_EQ(server_->requests().size(), before + std::size(failures));  // no redirect followed

  // A second create replaces the first.
  start_attempt("first");
  start_attempt("second");
  EXPECT_EQ(poll("first"), code_of(kAttemptExpired));
}

TEST_F(WeChatTest, StatusAndExchangeFailuresRemoveTheAttempt) {
  struct Case {
    std::vector<Reply> replies;  // status, then exchange and session answers
    base::json::Value answer;
  } cases[] = {
      {{json(503, "")}, code_of("WECHAT_UNAVAILABLE")},
      {{json(429, "")}, code_of("RATE_LIMITED")},
      {{json(200, R"({"canExchange":true})")}, code_of("WECHAT_UNAVAILABLE")},
      {{status("consumed")}, poll_answer("expired")},
      {{status("weird")}, poll_answer("failed")},
      {{status("confirmed"), json(200, R"({"ok":true})")}, code_of("WECHAT_EXCHANGE_FAILED")},
      {{status("confirmed"), Reply::response(200, R"({"ok":false})", {{"Set-Cookie", "better-auth.session_token=s"}})},
       code_of("WECHAT_EXCHANGE_FAILED")},
      {{status("confirmed"), json(404, "")}, code_of("WECHAT_UNAVAILABLE")},
      {{status("confirmed"), json(409, "")}, code_of("WECHAT_EXCHANGE_FAILED")},
      {{status("pending", R"(,"canExchange":true)"), exchanged(), session(" \t ")}, code_of("WECHAT_EXCHANGE_FAILED")},
      {{status("confirmed"), exchanged(), json(401, "")}, code_of("WECHAT_EXCHANGE_FAILED")},
      {{status("confirmed"), exchanged(), json(200, R"({"session":{"token":"t"},"user":{"id":"w1"}})")},
       code_of("WECHAT_EXCHANGE_FAILED")},
      {{status("confirmed"), exchanged(), session("t", "2029-01-01T00:00:00Z")}, code_of("SECURE_STORE_UNAVAILABLE")},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string id = start_attempt("f" + std::to_string(n++));
    for (auto& reply : c.replies) server_->add_reply(std::move(reply));
    EXPECT_EQ(poll(id), c.answer) << id;
    EXPECT_EQ(poll(id), code_of(kAttemptExpired)) << id;  // no further request
  }
  EXPECT_FALSE(state().projection().authenticated);
  EXPECT_TRUE(emitted(kChangedEvent).empty());
}

TEST_F(WeChatTest, OverlappingPollsMakeOneExchange) {
  std::mt19937 random(27);
  std::uniform_int_distribution<int> jitter(0, 3);
  for (int run = 0; run < 100; ++run) {
    const std::string id = start_attempt("r" + std::to_string(run));
    const std::size_t seen = server_->requests().size();
    // Both status requests are in before either is answered; then random delays. The
    // answer held back waits well within the client's bound, so it always comes.
    auto both_in = [this, seen] { (void)server_->wait_for_requests(seen + 2, product_request_bound() / 2); };
    for (int i = 0; i < 2; ++i) {
      server_->add_reply(Reply::head(200, {{"Content-Type", "application/json"}})
                             .run(both_in)
                             .delay(std::chrono::milliseconds(jitter(random)))
                             .chunk(R"({"status":"confirmed"})")
                             .end_chunks());
    }
    server_->add_reply(exchanged().delay(std::chrono::milliseconds(jitter(random))));
    server_->add_reply(session("tok-" + std::to_string(run)));
    auto first = std::async(std::launch::async, [&] { return poll(id); });
    auto second = std::async(std::launch::async, [&] { return poll(id); });
    const base::json::Value answers[] = {first.get(), second.get()};
    int signed_in = 0;
    for (const auto& a : answers) {
      if (a.contains("account") && !a["account"].is_null()) {
        ++signed_in;
      } else {
        // The other poll found the exchange claimed, or already committed.
        EXPECT_TRUE(a == poll_answer("exchanging") || a == code_of(kAttemptExpired)) << a;
      }
    }
    ASSERT_EQ(signed_in, 1) << run;
    ASSERT_EQ(server_->requests().size(), seen + 4) << run;
    ASSERT_EQ(emitted(kChangedEvent).size(), static_cast<std::size_t>(run + 1));
    EXPECT_EQ(state().access_token(), "tok-" + std::to_string(run));
  }
}

TEST_F(WeChatTest, CancelDuringCreateOrExchangeStoresNothing) {
  std::mt19937 random(108);
  std::uniform_int_distribution<int> jitter(0, 2);
  std::uniform_int_distribution<int> where(0, 1);
  auto cancel = [this] { EXPECT_TRUE(invoke("cancel_murmex_wechat_qr_login")); };
  auto late = [&] { return std::chrono::milliseconds(jitter(random)); };
  for (int run = 0; run < 100; ++run) {
    // During a create: while the service answers, or while the image downloads.
    const std::string id = "c" + std::to_string(run);
    const base::http::Headers json_type{{"Content-Type", "application/json"}};
    if (where(random) == 0) {
      server_->add_reply(acting(200, json_type, create_answer(id, qr_url()), cancel, late()));
      qr_->add_reply(png());
    } else {
      server_->add_reply(json(200, create_answer(id, qr_url())).delay(late()));
      qr_->add_reply(acting(200, {{"Content-Type", "image/png"}}, "png", cancel, late()));
    }
    ASSERT_EQ(call("create_murmex_wechat_qr_login"), code_of(kAttemptExpired)) << run;
    ASSERT_FALSE(handle().state<WeChatQrLoginState>().has_attempt());
    ASSERT_EQ(poll(id), code_of(kAttemptExpired));

    // During an exchange: with the exchange answer, or with the session answer.
    const std::string next = start_attempt("e" + std::to_string(run));
    server_->add_reply(status("confirmed").delay(late()));
    if (where(random) == 0) {
      server_->add_reply(acting(200, exchange_headers(), R"({"ok":true})", cancel, late()));
      server_->add_reply(session());
    } else {
      server_->add_reply(exchanged().delay(late()));
      server_->add_reply(acting(200, json_type, session_body(), cancel, late()));
    }
    ASSERT_EQ(poll(next), code_of(kAttemptExpired)) << run;
    ASSERT_FALSE(state().access_token()) << run;
  }
  EXPECT_TRUE(emitted(kChangedEvent).empty());
  EXPECT_FALSE(store->text());

  // A poll that sees the attempt consumed while another exchanges: the exchange stores nothing.
  const std::string id = start_attempt("consumed");
  server_->add_reply(status("confirmed"));
  server_->add_reply(exchanged());
  server_->add_reply(acting(200, {{"Content-Type", "application/json"}}, session_body(),
                            [&] { EXPECT_EQ(poll(id), poll_answer("expired")); }));
  server_->add_reply(status("consumed"));
  EXPECT_EQ(poll(id), code_of(kAttemptExpired));
  EXPECT_FALSE(state().access_token());
}

}  // namespace
}  // namespace app_lib::murmex_account::wechat

namespace app_lib::murmex_account::wechat {
namespace {

TEST_F(WeChatTest, TraceLogHoldsNoTokenOrCookie) {
  base::log::testing::CaptureSink sink;
  base::log::set_level(base::log::Level::trace);
  const std::string id = start_attempt("log");
  server_->add_reply(status("confirmed"));
  server_->add_reply(exchanged());
  server_->add_reply(session("wx-secret-tok"));
  EXPECT_EQ(poll(id)["status"], "exchanging");
  base::log::set_level(base::log::Level::info);
  for (const auto& line : sink.lines()) {
    for (std::string_view secret : {"xt-log", "sess.sig", "wx-secret-tok"}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
}

}  // namespace
}  // namespace app_lib::murmex_account::wechat
