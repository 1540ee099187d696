// The scripted HTTPS account service (and a scripted QR image host) behind the account
// module, both trusted through one test CA.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "base/http/testing/scripted_server.h"
#include "base/http/testing/test_pki.h"

namespace app_lib::murmex_account::testing {

using base::http::testing::RecordedRequest;
using base::http::testing::Reply;
using base::http::testing::ScriptedServer;

// Polls `done` until it holds or five seconds pass (for work on other threads).
template <class F>
[[nodiscard]] bool wait_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class AccountServiceTest : public AccountAppTest {
 protected:
  void SetUp() override {
    auto pki = base::http::testing::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    pki_ = *pki;
    ca_file_ = home.dir / "ca.pem";
    ASSERT_TRUE(base::http::testing::write_text_file(ca_file_, pki->ca.cert_pem));
    server_ = start_server();
    qr_ = start_server();
    AccountModuleOptions module;
    module.http.ca_file = ca_file_.string();
    module.http.total_timeout = request_bound();
    module.http.usage_timeout = std::chrono::milliseconds(1000);
    module.env = base::map_env({{"MURMEX_AUTH_BASE_URL", server_->url("/")}});
    module.wechat_qr_host = "127.0.0.1";
    start_account(std::move(module));
  }

  // Each request's bound: short, so that the cases whose answer never comes end soon.
  // A fixture whose answers must come (a loaded machine may need seconds for one
  // exchange) takes the product's.
  [[nodiscard]] virtual std::chrono::milliseconds request_bound() const { return std::chrono::milliseconds(1500); }
  static std::chrono::milliseconds product_request_bound() { return client::AccountHttpOptions{}.total_timeout; }

  std::unique_ptr<ScriptedServer> start_server() {
    auto server = ScriptedServer::start(base::http::testing::ServerTls{pki_.server.cert_pem, pki_.server.key_pem});
    EXPECT_TRUE(server) << server.error();
    return std::move(*server);
  }

  static Reply json(int status, std::string body) {
    return Reply::response(status, std::move(body), {{"Content-Type", "application/json"}});
  }
  static std::string sign_in_answer(std::string token = "issued-token-7f3a", std::string id = "u1") {
    return R"({"token":")" + token + R"(","user":{"id":")" + id + R"(","name":"Ada","email":"ada@example.com"},"redirect":false})";
  }

  // {"code": "<code>"} as the pages receive it.
  static base::json::Value code_of(std::string_view code) {
    return base::json::parse(R"({"code":")" + std::string(code) + "\"}").value();
  }

  // The command's result, or its error parsed as JSON.
  base::json::Value call(std::string_view name, std::string_view args = "{}") {
    auto reply = invoke(name, args);
    if (!reply) {
      auto parsed = base::json::parse(reply.error());
      return parsed ? *parsed : base::json::Value(reply.error());
    }
    return *reply;
  }

  base::json::Value sign_in(std::string_view email = " Ada@Example.COM ", std::string_view password = "  pw 1 ") {
    return call("sign_in_murmex_account",
                R"({"request":{"email":")" + std::string(email) + R"(","password":")" + std::string(password) + "\"}}");
  }

  base::http::testing::TestPki pki_;
  std::filesystem::path ca_file_;
  std::unique_ptr<ScriptedServer> server_;  // the account service
  std::unique_ptr<ScriptedServer> qr_;      // the QR image host
};

}  // namespace app_lib::murmex_account::testing
