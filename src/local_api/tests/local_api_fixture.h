// A started application with the loopback server on a free port, and a real HTTP
// client (libcurl) that talks to it with the run's token, read from the token file as a
// client of the user's account does.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/local_api/access_token.h"
#include "app_lib/local_api/server.h"
#include "base/http/client.h"
#include "base/json/codec.h"
#include "base/testing/free_port.h"

namespace app_lib::local_api::testing {

// Polls `done` until it holds, for 20 s at the most (a loaded machine); false on time-out.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using base::testing::free_port;

class LocalApiTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    serve();
  }
  // Starts the server over the started application and reads the run's token.
  void serve() {
    auto started = start_server(handle(), free_port());
    ASSERT_TRUE(started) << started.error();
    server = *started;
    auto read = read_access_token_file(home.config_dir());
    ASSERT_TRUE(read) << read.error();
    token = *read;
  }
  void TearDown() override {
    if (server) server->stop();
  }

  [[nodiscard]] std::string url(std::string_view target) const {
    return server->info().base_url + std::string(target);
  }

  // One request with the run's token; headers given as name/value pairs (an Authorization
  // header among them replaces the token).
  base::http::Response request(std::string method, std::string_view target, std::string body = {},
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    bool has_authorization = false;
    for (const auto& header : headers) has_authorization |= base::http::iequals(header.first, "Authorization");
    if (!has_authorization) headers.emplace_back("Authorization", "Bearer " + token);
    return unauthorised_request(std::move(method), target, std::move(body), std::move(headers));
  }
  // One request exactly as given: without a token unless `headers` carry one.
  base::http::Response unauthorised_request(std::string method, std::string_view target, std::string body = {},
                                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::http::Request r;
    r.method = std::move(method);
    r.url = url(target);
    for (auto& [name, value] : headers) r.headers.add(name, value);
    r.body = std::move(body);
    auto response = client.send(r);
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response ? std::move(*response) : base::http::Response{};
  }
  base::http::Response post(std::string_view target, std::string body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return request("POST", target, std::move(body), std::move(headers));
  }
  // The RPC answer's `json` member.
  base::json::Value rpc_json(const base::http::Response& response) {
    auto parsed = base::json::parse(response.body);
    EXPECT_TRUE(parsed) << response.body;
    return parsed ? (*parsed)["json"] : base::json::Value();
  }

  // One RPC call with `input` as the envelope's `json` (none when empty): its status and
  // its `json` member.
  std::pair<long, base::json::Value> rpc(std::string_view procedure, std::string_view input = "") {
    std::string body = input.empty() ? std::string() : R"({"json":)" + std::string(input) + "}";
    auto r = post("/rpc/" + std::string(procedure), body);
    return {r.status, rpc_json(r)};
  }
  // The answer of a call that must succeed.
  base::json::Value ok(std::string_view procedure, std::string_view input = "") {
    auto [status, json] = rpc(procedure, input);
    EXPECT_EQ(status, 200) << procedure << " " << input << " " << json.dump();
    return json;
  }

  base::http::Client client;
  std::shared_ptr<LocalApiServer> server;
  std::string token;
};

}  // namespace app_lib::local_api::testing
