#include <gtest/gtest.h>

#include "account_service_fixture.h"
#include "app_lib/account/registration.h"

namespace app_lib::murmex_account::registration {
namespace {

using testing::AccountServiceTest;
using testing::Reply;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(MurmexRegistrationRules, NameEmailPasswordAndCode) {
  const std::pair<std::string, std::optional<std::string>> names[] = {
      {"  A  ", std::nullopt},
      {repeat("\xe5\x90\x8d", 50), repeat("\xe5\x90\x8d", 50)},  // 50 CJK scalars
      {repeat("\xe5\x90\x8d", 51), std::nullopt},
      {"Ad\na", std::nullopt},
      {"Ad\xc2\x85" "a", std::nullopt},      // U+0085 inside
      {"\nAda\xc2\x85", "Ada"},               // at either end: trimmed away
      {"Ada Lovelace", "Ada Lovelace"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},  // two emoji
  };
  for (const auto& [in, out] : names) {
    auto got = normalize_registration_name(in);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, out) << in;
    if (!got) {
      EXPECT_EQ(got.error().code, "INVALID_REGISTRATION_INPUT");
    }
  }

  const std::pair<std::string, std::optional<std::string>> emails[] = {
      {"  Ada@Example.COM ", "ada@example.com"},
      {"ada @example.com", std::nullopt},
      {"ada\xe3\x80\x80@example.com", std::nullopt},  // U+3000 inside
      {"ada\xc2\xa0@x", std::nullopt},                // U+00A0 inside
      {"ada.example.com", std::nullopt},
      {"@", "@"},
  };
  for (const auto& [in, out] : emails) {
    auto got = normalize_registration_email(in);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, out) << in;
  }

  const std::string astral = "\xf0\x9f\x94\x91";  // one scalar, two UTF-16 units
  const std::pair<std::string, std::optional<std::string>> passwords[] = {
      {"12345678", std::nullopt},
      {"1234567", "PASSWORD_TOO_SHORT"},
      {" 123456 ", std::nullopt},  // spaces count
      {repeat(astral, 64), std::nullopt},
      {repeat(astral, 65), "PASSWORD_TOO_LONG"},
      {std::string(128, 'x'), std::nullopt},
      {std::string(129, 'x'), "PASSWORD_TOO_LONG"},
      {repeat(astral, 3) + "x", "PASSWORD_TOO_SHORT"},  // 7 units
  };
  for (const auto& [in, code] : passwords) {
    auto got = validate_registration_password(in);
    EXPECT_EQ(got ? std::nullopt : std::optional(got.error().code), code) << in.size();
  }

  for (std::string_view bad : {" 12345", "12345", "1234567", "１２３４５６", "12a456", ""}) {
    EXPECT_FALSE(is_registration_code(bad)) << bad;
  }
  EXPECT_TRUE(is_registration_code("012345"));
}

TEST(MurmexRegistrationRules, ServiceErrorsByCodeThenStatus) {
  struct Case {
    int status;
    std::string body;
    std::string registration, otp;
  } cases[] = {
      {400, R"({"code":"INVALID_NAME"})", "INVALID_REGISTRATION_INPUT", "AUTH_UNAVAILABLE"},
      {422, R"({"error":{"code":"INVALID_EMAIL"}})", "INVALID_REGISTRATION_INPUT", "INVALID_REGISTRATION_INPUT"},
      {400, R"({"code":"PASSWORD_TOO_SHORT"})", "PASSWORD_TOO_SHORT", "AUTH_UNAVAILABLE"},
      {503, R"({"code":"PASSWORD_TOO_LONG"})", "PASSWORD_TOO_LONG", "AUTH_UNAVAILABLE"},
      {400, R"({"error":{"code":"OTP_EXPIRED"}})", "AUTH_UNAVAILABLE", "INVALID_OR_EXPIRED_OTP"},
      {500, R"({"code":"INVALID_OTP"})", "AUTH_UNAVAILABLE", "INVALID_OR_EXPIRED_OTP"},
      {429, R"({"code":"TOO_MANY_ATTEMPTS"})", "RATE_LIMITED", "TOO_MANY_OTP_ATTEMPTS"},
      {429, R"({"code":5})", "RATE_LIMITED", "RATE_LIMITED"},
      {429, R"({"code":"invalid_otp"})", "RATE_LIMITED", "RATE_LIMITED"},  // case-sensitive
      {422, R"({"code":"USER_ALREADY_EXISTS"})", "AUTH_UNAVAILABLE", "AUTH_UNAVAILABLE"},
      {502, "null", "AUTH_UNAVAILABLE", "AUTH_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    const auto body = base::json::parse(c.body).value();
    const auto status = static_cast<std::uint16_t>(c.status);
    EXPECT_EQ(map_registration_error(status, body), c.registration) << c.status << " " << c.body;
    EXPECT_EQ(map_otp_error(status, body), c.otp) << c.status << " " << c.body;
  }
}

TEST(MurmexRegistrationRules, AnswersAcceptedOnlyInTheirShape) {
  const std::pair<std::string, bool> sign_up[] = {
      {R"({"token":null,"user":{"id":"u1"}})", true},
      {R"({"user":{"id":"u1"},"extra":1})", true},
      {R"({"token":"","user":{"id":"u1"}})", false},
      {R"({"token":"t","user":{"id":"u1"}})", false},
      {R"({"user":{"id":"  "}})", false},
      {R"({"user":{}})", false},
      {R"({"token":5,"user":{"id":"u1"}})", false},
  };
  for (const auto& [body, ok] : sign_up) {
    EXPECT_EQ(decode_registration_response(base::json::parse(body).value()).has_value(), ok) << body;
  }
  const std::pair<std::string, bool> verify[] = {
      {R"({"status":true,"token":"t","user":{"id":"u1"}})", true},
      {R"({"status":false,"token":"t","user":{"id":"u1"}})", false},
      {R"({"status":true,"token":"  ","user":{"id":"u1"}})", false},
      {R"({"status":true,"token":null,"user":{"id":"u1"}})", false},
      {R"({"status":true,"token":"t"})", false},
      {R"({"token":"t","user":{"id":"u1"}})", false},
  };
  for (const auto& [body, ok] : verify) {
    EXPECT_EQ(decode_otp_verification_response(base::json::parse(body).value()).has_value(), ok) << body;
  }
}

TEST_F(AccountServiceTest, RegisterVerifyAndResend) {
  server_->add_reply(json(200, R"({"token":null,"user":{"id":"u9","name":"Bea"}})"));
  auto pending = call("register_murmex_account",
                      R"({"request":{"name":"  Bea B ","email":" Bea@Example.COM ","password":" secret 12 "}})");
  EXPECT_EQ(pending, base::json::parse(R"({"pendingEmail":"bea@example.com"})").value());
  auto r = server_->requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/auth/sign-up/email");
  EXPECT_EQ(r.body, R"({"name":"Bea B","email":"bea@example.com","password":" secret 12 ","rememberMe":true})");
  EXPECT_FALSE(r.headers.contains("Authorization"));
  EXPECT_FALSE(state().projection().authenticated);
  EXPECT_TRUE(emitted(kChangedEvent).empty());

  server_->add_reply(json(200, R"({"success":true})"));
  EXPECT_EQ(call("resend_murmex_registration_otp", R"({"request":{"email":"BEA@example.com"}})"),
            base::json::parse(R"({"success":true})").value());
  EXPECT_EQ(server_->requests().back().target, "/api/auth/email-otp/send-verification-otp");
  EXPECT_EQ(server_->requests().back().body, R"({"email":"bea@example.com","type":"email-verification"})");

  // The token is kept exactly as received, surrounding spaces included.
  server_->add_reply(json(200, R"({"status":true,"token":" tok-reg ","user":{"id":"u9","name":"Bea","email":"bea@example.com"}})"));
  auto projection = call("verify_murmex_registration_otp", R"({"request":{"email":"Bea@Example.com","otp":"042017"}})");
  EXPECT_EQ(projection["authenticated"], true);
  EXPECT_EQ(projection["user"]["id"], "u9");
  r = server_->requests().back();
  EXPECT_EQ(r.target, "/api/auth/email-otp/verify-email");
  EXPECT_EQ(r.body, R"({"email":"bea@example.com","otp":"042017"})");
  EXPECT_EQ(state().access_token(), " tok-reg ");
  EXPECT_NE(store->text()->find(R"("accessToken":" tok-reg ","tokenExpiresAt":null)"), std::string::npos);
  // The event went out before the answer, with the same projection.
  const auto events = emitted(kChangedEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(base::json::parse(events[0].payload).value(), projection);
}

TEST_F(AccountServiceTest, RegistrationFailuresSaveNothing) {
  ASSERT_TRUE(state().save(testing::credential("u0", "previous")));
  const auto reg = [](std::string name, std::string email, std::string password) {
    return R"({"request":{"name":")" + name + R"(","email":")" + email + R"(","password":")" + password + "\"}}";
  };
  const auto otp = [](std::string email, std::string code) {
    return R"({"request":{"email":")" + email + R"(","otp":")" + code + "\"}}";
  };
  struct Case {
    std::string command, args;
    std::optional<Reply> reply;  // none: refused before any request
    std::string code;
  } cases[] = {
      // Local rules, in order: the name before the e-mail before the password.
      {"register_murmex_account", reg("A", "no-at", "short"), std::nullopt, "INVALID_REGISTRATION_INPUT"},
      {"register_murmex_account", reg("Ann", "no-at", "short"), std::nullopt, "INVALID_REGISTRATION_INPUT"},
      {"register_murmex_account", reg("Ann", "a@b", "short"), std::nullopt, "PASSWORD_TOO_SHORT"},
      {"verify_murmex_registration_otp", otp("a@b", " 12345"), std::nullopt, "INVALID_OR_EXPIRED_OTP"},
      {"verify_murmex_registration_otp", otp("a b@c", "123456"), std::nullopt, "INVALID_REGISTRATION_INPUT"},
      {"resend_murmex_registration_otp", R"({"request":{"email":"nobody"}})", std::nullopt,
       "INVALID_REGISTRATION_INPUT"},
      // Service answers.
      {"register_murmex_account", reg("Ann", "a@b", "password1"), json(200, R"({"token":"","user":{"id":"u1"}})"),
       "AUTH_UNAVAILABLE"},
      {"register_murmex_account", reg("Ann", "a@b", "password1"), json(503, R"({"code":"INVALID_NAME"})"),
       "INVALID_REGISTRATION_INPUT"},
      {"register_murmex_account", reg("Ann", "a@b", "password1"),
       Reply::response(502, "<html>bad gateway</html>", {{"Content-Type", "text/html"}}), "AUTH_UNAVAILABLE"},
      {"verify_murmex_registration_otp", otp("a@b", "123456"), json(400, R"({"error":{"code":"OTP_EXPIRED"}})"),
       "INVALID_OR_EXPIRED_OTP"},
      {"verify_murmex_registration_otp", otp("a@b", "123456"), json(429, R"({"code":5})"), "RATE_LIMITED"},
      {"verify_murmex_registration_otp", otp("a@b", "123456"),
       json(200, R"({"status":false,"token":"t","user":{"id":"u1"}})"), "AUTH_UNAVAILABLE"},
      {"verify_murmex_registration_otp", otp("a@b", "123456"), json(200, R"({"status":true,"token":"t"})"),
       "AUTH_UNAVAILABLE"},
      {"verify_murmex_registration_otp", otp("a@b", "123456"), json(200, "not json"), "AUTH_UNAVAILABLE"},
      {"resend_murmex_registration_otp", R"({"request":{"email":"a@b"}})", json(200, R"({"success":false})"),
       "AUTH_UNAVAILABLE"},
      {"resend_murmex_registration_otp", R"({"request":{"email":"a@b"}})",
       json(400, R"({"code":"TOO_MANY_ATTEMPTS"})"), "TOO_MANY_OTP_ATTEMPTS"},
      // A body over the bound is unreadable: only the status speaks.
      {"verify_murmex_registration_otp", otp("a@b", "123456"),
       json(400, R"({"code":"OTP_EXPIRED","pad":")" + std::string(std::size_t{1} << 20, 'x') + "\"}"),
       "AUTH_UNAVAILABLE"},
  };
  std::size_t expected_requests = 0;
  for (auto& c : cases) {
    if (c.reply) {
      server_->add_reply(std::move(*c.reply));
      ++expected_requests;
    }
    EXPECT_EQ(call(c.command, c.args), code_of(c.code)) << c.command << " " << c.args;
    EXPECT_EQ(server_->requests().size(), expected_requests) << c.args;
  }
  // The keychain refuses the verified credential: the previous account stays.
  store->fail_save = true;
  server_->add_reply(json(200, R"({"status":true,"token":"t2","user":{"id":"u2"}})"));
  EXPECT_EQ(call("verify_murmex_registration_otp", otp("a@b", "123456")), code_of("SECURE_STORE_UNAVAILABLE"));
  EXPECT_EQ(state().access_token(), "previous");
  EXPECT_TRUE(emitted(kChangedEvent).empty());
}

}  // namespace
}  // namespace app_lib::murmex_account::registration
