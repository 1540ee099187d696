#include <gtest/gtest.h>

#include "account_service_fixture.h"
#include "app_lib/account/client.h"
#include "app_lib/account/profile.h"
#include "base/log.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::murmex_account {
namespace {

using base::http::testing::RecordedRequest;
using base::http::testing::Reply;
using base::http::testing::ScriptedServer;
using testing::credential;

TEST(MurmexAccountNames, DisplayNameRule) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  Ada  ", "Ada"},
      {"a", std::nullopt},
      {" a ", std::nullopt},
      {std::string(50, 'x'), std::string(50, 'x')},
      {std::string(51, 'x'), std::nullopt},
      {"Ad\ta", std::nullopt},
      {"Ad\x7f" "a", std::nullopt},
      {"Ad\xc2\x85" "a", std::nullopt},  // U+0085, a C1 control
      {"Ad\xc2\xa0" "a", "Ad\xc2\xa0" "a"},  // U+00A0 is allowed
  };
  for (const auto& [in, out] : cases) {
    auto got = profile::normalize_display_name(in);
    if (out) {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(*got, *out);
    } else {
      ASSERT_FALSE(got) << in;
      EXPECT_EQ(got.error().code, "INVALID_DISPLAY_NAME");
    }
  }
  std::string cjk;
  for (int i = 0; i < 50; ++i) cjk += "\xe5\x90\x8d";  // 名, three bytes each
  EXPECT_TRUE(profile::normalize_display_name(cjk));
  EXPECT_FALSE(profile::normalize_display_name(cjk + "\xe5\x90\x8d"));
}

TEST(MurmexAccountNames, EmailIsTrimmedAndFullyLowerCased) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Ada@Example.COM \n", "ada@example.com"},
      {"ÜLRICH@BEISPIEL.DE", "ülrich@beispiel.de"},
      {"\xc4\xb0nci@x.tr", "i\xcc\x87nci@x.tr"},  // İ in the root locale: i + combining dot
      {"ΣΑΣ@x.gr", "σας@x.gr"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_email(in), out) << in;
}

TEST(MurmexAccountErrors, SignInStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    std::string code;
  } cases[] = {
      {401, R"({"code":"EMAIL_NOT_VERIFIED"})", "EMAIL_NOT_VERIFIED"},
      {400, R"({"error":{"code":"EMAIL_NOT_VERIFIED"}})", "EMAIL_NOT_VERIFIED"},
      {400, R"({"code":"INVALID_EMAIL"})", "INVALID_CREDENTIALS"},
      {403, R"({"code":"INVALID_EMAIL_OR_PASSWORD"})", "INVALID_CREDENTIALS"},
      {401, "", "INVALID_CREDENTIALS"},
      {401, R"({"code":"SOMETHING_ELSE"})", "INVALID_CREDENTIALS"},
      {429, R"({"code":7})", "RATE_LIMITED"},
      {403, "", "AUTH_UNAVAILABLE"},
      {404, R"({"error":"x"})", "AUTH_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    auto body = base::json::parse(c.body);
    EXPECT_EQ(client::map_better_auth_error(c.status, body ? *body : base::json::Value(nullptr)), c.code)
        << c.status << " " << c.body;
  }
}

using testing::AccountServiceTest;

TEST_F(AccountServiceTest, SignInSendsTheExactRequestAndAnnounces) {
  server_->add_reply(json(200, sign_in_answer()));
  auto reply = sign_in();
  EXPECT_EQ(base::json::write(reply),
            R"({"authenticated":true,"user":{"id":"u1","name":"Ada","email":"ada@example.com","image":null},"tokenExpiresAt":null,"needsSignIn":false})");
  ASSERT_EQ(server_->requests().size(), 1u);
  const RecordedRequest r = server_->requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/auth/sign-in/email");
  EXPECT_EQ(r.body, R"({"email":"ada@example.com","password":"  pw 1 ","rememberMe":true})");
  EXPECT_EQ(r.headers.get("Accept"), "*/*");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(r.headers.contains("Authorization"));
  EXPECT_FALSE(r.headers.contains("User-Agent"));
  EXPECT_FALSE(r.headers.contains("Cookie"));
  EXPECT_EQ(emitted(kChangedEvent).size(), 1u);
  EXPECT_EQ(state().access_token(), "issued-token-7f3a");
  EXPECT_EQ(*store->text(), R"({"user":{"id":"u1","name":"Ada","email":"ada@example.com","image":null},)"
                            R"("accessToken":"issued-token-7f3a","tokenExpiresAt":null})");
}

TEST_F(AccountServiceTest, SignInFailuresLeaveTheAccountAsItWas) {
  ASSERT_TRUE(state().save(credential("u0", "previous")));
  const std::string big = R"({"code":"EMAIL_NOT_VERIFIED","pad":")" + std::string(std::size_t{1} << 20, 'x') + "\"}";
  struct Case {
    std::optional<Reply> reply;  // none: refused before any request
    std::string email, password, code;
  } cases[] = {
      {std::nullopt, "no-at-sign", "pw", "INVALID_CREDENTIALS"},
      {std::nullopt, "a@b", "", "INVALID_CREDENTIALS"},
      {json(503, R"({"code":"INVALID_EMAIL_OR_PASSWORD"})"), "a@b", "pw", "AUTH_UNAVAILABLE"},
      {json(401, R"({"code":"EMAIL_NOT_VERIFIED"})"), "a@b", "pw", "EMAIL_NOT_VERIFIED"},
      {json(429, "slow down"), "a@b", "pw", "RATE_LIMITED"},
      {json(403, ""), "a@b", "pw", "AUTH_UNAVAILABLE"},
      // A body over the limit is unreadable: only the status speaks.
      {json(400, big), "a@b", "pw", "AUTH_UNAVAILABLE"},
      {json(200, R"({"token":"  ","user":{"id":"u1"}})"), "a@b", "pw", "AUTH_UNAVAILABLE"},
      {json(200, R"({"token":"t","user":{"id":" "}})"), "a@b", "pw", "AUTH_UNAVAILABLE"},
      {json(200, R"({"token":"t"})"), "a@b", "pw", "AUTH_UNAVAILABLE"},
      {json(200, "<html>"), "a@b", "pw", "AUTH_UNAVAILABLE"},
      {Reply::head(200, {{"Content-Type", "application/json"}}).stall(), "a@b", "pw", "AUTH_UNAVAILABLE"},
  };
  std::size_t expected_requests = 0;
  for (auto& c : cases) {
    if (c.reply) {
      server_->add_reply(std::move(*c.reply));
      ++expected_requests;
    }
    EXPECT_EQ(sign_in(c.email, c.password), base::json::parse(R"({"code":")" + c.code + "\"}").value())
        << c.email << " -> " << c.code;
    EXPECT_EQ(server_->requests().size(), expected_requests) << c.code;
  }
  EXPECT_EQ(state().access_token(), "previous");
  EXPECT_TRUE(emitted(kChangedEvent).empty());

  server_->add_reply(json(200, sign_in_answer()));
  store->fail_save = true;
  EXPECT_EQ(sign_in(), base::json::parse(R"({"code":"SECURE_STORE_UNAVAILABLE"})").value());
  EXPECT_EQ(state().access_token(), "previous");
}

TEST_F(AccountServiceTest, RedirectsNeverCarrySecretsAway) {
  auto other = start_server();
  // Same origin: the password may follow a 307.
  server_->add_reply(Reply::response(307, "", {{"Location", "/api/auth/sign-in/email2"}}));
  server_->add_reply(json(200, sign_in_answer()));
  EXPECT_EQ(sign_in()["authenticated"], true);
  ASSERT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(server_->requests()[1].target, "/api/auth/sign-in/email2");
  EXPECT_NE(server_->requests()[1].body.find("\"password\""), std::string::npos);

  const std::string unavailable = R"({"code":"AUTH_UNAVAILABLE"})";
  // To plain http, or to another port, the password is not resent.
  server_->add_reply(Reply::response(307, "", {{"Location", "http://127.0.0.1:" + std::to_string(other->port()) + "/x"}}));
  EXPECT_EQ(sign_in(), base::json::parse(unavailable).value());
  server_->add_reply(Reply::response(308, "", {{"Location", other->url("/x")}}));
  EXPECT_EQ(sign_in(), base::json::parse(unavailable).value());
  EXPECT_EQ(other->requests().size(), 0u);

  // A name change redirected to another port goes there without the bearer.
  other->add_reply(json(401, ""));
  server_->add_reply(Reply::response(307, "", {{"Location", other->url("/api/account/profile")}}));
  EXPECT_EQ(invoke("update_murmex_account_name", R"({"request":{"name":"Bea"}})").error(), R"({"code":"LOGIN_REQUIRED"})");
  ASSERT_EQ(other->requests().size(), 1u);
  EXPECT_FALSE(other->requests()[0].headers.contains("Authorization"));
  EXPECT_EQ(server_->requests().back().headers.get("Authorization"), "Bearer issued-token-7f3a");
}

TEST_F(AccountServiceTest, TheTimeBoundCoversEveryRedirectHop) {
  // Each hop answers within the request's bound (1.5 s); the three together do not.
  for (int hop = 0; hop < 3; ++hop) {
    Reply slow;
    slow.delay(std::chrono::milliseconds(700))
        .write("HTTP/1.1 302 Found\r\nLocation: " + server_->url("/api/auth/sign-in/email") +
               "\r\nContent-Length: 0\r\n\r\n");
    server_->add_reply(std::move(slow));
  }
  server_->add_reply(json(200, sign_in_answer()));
  EXPECT_EQ(sign_in(), base::json::parse(R"({"code":"AUTH_UNAVAILABLE"})").value());
  EXPECT_LE(server_->requests().size(), 3u);
}

TEST_F(AccountServiceTest, NameChange) {
  ASSERT_TRUE(state().save(credential("u1", "tok-n")));
  server_->add_reply(json(200, R"({"user":{"id":"u1","name":"  Bea B  ","email":null}})"));
  auto reply = invoke("update_murmex_account_name", R"({"request":{"name":"  Bea B "}})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["user"]["name"], "  Bea B  ");  // the service's name as received
  const auto r = server_->requests().back();
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/api/account/profile");
  EXPECT_EQ(r.body, R"({"name":"Bea B"})");
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer tok-n");
  EXPECT_EQ(emitted(kChangedEvent).size(), 1u);

  struct Case {
    std::optional<Reply> reply;
    std::string name, code;
  } cases[] = {
      {std::nullopt, "x", "INVALID_DISPLAY_NAME"},
      {json(400, ""), "Bea", "INVALID_DISPLAY_NAME"},
      {json(401, ""), "Bea", "LOGIN_REQUIRED"},
      {json(403, ""), "Bea", "LOGIN_REQUIRED"},
      {json(404, ""), "Bea", "AUTH_UNAVAILABLE"},
      {json(500, ""), "Bea", "AUTH_UNAVAILABLE"},
      {json(200, R"({"user":{"id":"u2","name":"Bea"}})"), "Bea", "AUTH_UNAVAILABLE"},
      {json(200, R"({"user":{"id":"u1","name":null}})"), "Bea", "AUTH_UNAVAILABLE"},
      {json(200, R"({"user":{"id":"u1","name":"B"}})"), "Bea", "AUTH_UNAVAILABLE"},
  };
  for (auto& c : cases) {
    if (c.reply) server_->add_reply(std::move(*c.reply));
    EXPECT_EQ(invoke("update_murmex_account_name", R"({"request":{"name":")" + c.name + "\"}}").error(),
              R"({"code":")" + c.code + "\"}");
  }
  EXPECT_EQ(state().projection().user->name, "  Bea B  ");

  // Signed out while the request runs: the service's acceptance is not applied.
  // The sign-out runs after the status line and before the body, while the client waits.
  server_->add_reply(Reply::head(200, {{"Content-Type", "application/json"}})
                         .run([this] { (void)state().sign_out(); })
                         .chunk(R"({"user":{"id":"u1","name":"Late"}})")
                         .end_chunks());
  auto late = invoke("update_murmex_account_name", R"({"request":{"name":"Late"}})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), R"({"code":"LOGIN_REQUIRED"})");
  EXPECT_FALSE(store->text());
  EXPECT_EQ(invoke("update_murmex_account_name", R"({"request":{"name":"Bea"}})").error(), R"({"code":"LOGIN_REQUIRED"})");
}

TEST_F(AccountServiceTest, CodeExchange) {
  const auto exchange = [this](std::string code, std::string st = "s1") {
    auto reply = invoke("exchange_legacy_murmex_auth_code",
                        R"({"request":{"code":")" + code + R"(","state":")" + st + "\"}}");
    return reply ? *reply : base::json::parse(reply.error()).value();
  };
  const auto code_of = [](std::string code) { return base::json::parse(R"({"code":")" + code + "\"}").value(); };
  EXPECT_EQ(exchange(" "), code_of("INVALID_OR_EXPIRED_CODE"));
  EXPECT_EQ(exchange("c1", "  "), code_of("INVALID_OR_EXPIRED_CODE"));
  EXPECT_TRUE(server_->requests().empty());

  server_->add_reply(json(400, R"({"error":"INVALID_OR_EXPIRED_CODE"})"));
  EXPECT_EQ(exchange("c1"), code_of("INVALID_OR_EXPIRED_CODE"));
  server_->add_reply(json(429, ""));
  EXPECT_EQ(exchange("c1"), code_of("RATE_LIMITED"));
  server_->add_reply(json(502, R"({"error":"INVALID_OR_EXPIRED_CODE"})"));
  EXPECT_EQ(exchange("c1"), code_of("AUTH_UNAVAILABLE"));
  server_->add_reply(json(200, R"({"user":{"id":"u3"},"accessToken":"x-tok","tokenExpiresAt":"2029-06-01T00:00:00Z"})"));
  EXPECT_EQ(exchange("c1"), code_of("SECURE_STORE_UNAVAILABLE"));
  EXPECT_FALSE(state().projection().authenticated);
  EXPECT_TRUE(emitted(kChangedEvent).empty());

  server_->add_reply(json(200, R"({"user":{"id":"u3"},"accessToken":"x-tok","tokenExpiresAt":"2031-06-01T00:00:00+02:00"})"));
  auto reply = exchange(" c1 ", "st ate");
  EXPECT_EQ(reply["tokenExpiresAt"], "2031-06-01T00:00:00+02:00");
  EXPECT_EQ(server_->requests().back().target, "/api/desktop/auth/exchange");
  EXPECT_EQ(server_->requests().back().body, R"({"code":" c1 ","state":"st ate"})");
  EXPECT_EQ(state().access_token(), "x-tok");
  EXPECT_EQ(emitted(kChangedEvent).size(), 1u);
}

TEST_F(AccountServiceTest, TraceLogHoldsNoSecret) {
  base::log::testing::CaptureSink sink;
  base::log::set_level(base::log::Level::trace);
  server_->add_reply(json(200, sign_in_answer("tok-trace-91")));
  server_->add_reply(json(200, R"({"user":{"id":"u1","name":"Bea"}})"));
  EXPECT_EQ(sign_in("a@b", "pw-trace-55")["authenticated"], true);
  EXPECT_TRUE(invoke("update_murmex_account_name", R"({"request":{"name":"Bea"}})"));
  EXPECT_TRUE(invoke("sign_out_murmex_account"));
  base::log::set_level(base::log::Level::info);
  for (const auto& line : sink.lines()) {
    EXPECT_EQ(line.message.find("tok-trace-91"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("pw-trace-55"), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace app_lib::murmex_account
