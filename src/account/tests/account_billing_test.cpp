#include <future>
#include <random>

#include <gtest/gtest.h>

#include "account_service_fixture.h"
#include "app_lib/account/billing.h"

namespace app_lib::murmex_account::billing {
namespace {

using testing::AccountServiceTest;
using testing::Reply;
using V = base::json::Value;

V order_json() {
  return base::json::parse(R"({"id":"ord_1","status":"pending","priceCode":"pro_year","amountCents":29900,)"
                           R"("currency":"CNY","billingInterval":"year","codeUrl":"weixin://wxpay/bizpayurl?pr=x",)"
                           R"("expiresAt":"2030-01-01T00:15:00Z","paidAt":null,"ignored":1})")
      .value();
}
V summary_json() {
  V v = order_json();
  v.erase("codeUrl");
  v["createdAt"] = "2030-01-01T00:00:00Z";
  return v;
}
V quote_json() {
  return base::json::parse(R"({"id":"q1","targetPriceCode":"pro_year","currency":"CNY","annualAmountCents":29900,)"
                           R"("creditAmountCents":1000,"payableAmountCents":28900,)"
                           R"("membershipEndsAt":"2031-01-01T00:00:00Z","quotaResetsAt":"2030-02-01T00:00:00Z",)"
                           R"("expiresAt":"2030-01-01T00:10:00Z"})")
      .value();
}

TEST(MurmexBillingContract, Identifiers) {
  EXPECT_TRUE(valid_identifier(std::string(512, 'a'), 1, 512));
  EXPECT_FALSE(valid_identifier(std::string(513, 'a'), 1, 512));
  EXPECT_FALSE(valid_identifier("", 1, 512));
  for (std::string_view bad : {"a/b", "a b", "a%2F", "ü", "a\n"}) EXPECT_FALSE(valid_identifier(bad, 1, 64)) << bad;
  EXPECT_TRUE(valid_identifier("Pro-2030.v1_x", 1, 64));
}

TEST(MurmexBillingContract, ErrorsByCodeThenStatus) {
  const std::tuple<int, std::optional<std::string>, std::string> cases[] = {
      {404, "not_found", "PAYMENT_ORDER_NOT_FOUND"},
      {404, std::nullopt, "PAYMENT_UNAVAILABLE"},
      {403, "mystery", "LOGIN_REQUIRED"},
      {401, std::nullopt, "LOGIN_REQUIRED"},
      {502, std::nullopt, "PAYMENT_TEMPORARILY_UNAVAILABLE"},
      {500, "provider_error", "PAYMENT_PROVIDER_UNAVAILABLE"},
      {429, "NOT_FOUND", "PAYMENT_RATE_LIMITED"},  // exact case only
      {409, "already_pro", "PAYMENT_ALREADY_PRO"},
      {400, "invalid_price", "PAYMENT_INVALID_REQUEST"},
      {400, "wechat_pay_not_configured", "PAYMENT_PROVIDER_UNAVAILABLE"},
      {409, "upgrade_quote_stale", "PAYMENT_UPGRADE_QUOTE_STALE"},
      {410, "upgrade_quote_expired", "PAYMENT_UPGRADE_QUOTE_EXPIRED"},
      {409, "upgrade_source_unavailable", "PAYMENT_UPGRADE_NOT_ELIGIBLE"},
      {409, "upgrade_source_changed", "PAYMENT_UPGRADE_SOURCE_CHANGED"},
      {409, "checkout_in_progress", "PAYMENT_CHECKOUT_IN_PROGRESS"},
      {409, "previous_order_pending", "PAYMENT_PREVIOUS_ORDER_PENDING"},
      {500, "order_reconciliation_failed", "PAYMENT_RECONCILIATION_PENDING"},
      {418, std::nullopt, "PAYMENT_UNAVAILABLE"},
  };
  for (const auto& [status, code, want] : cases) EXPECT_EQ(map_payment_error(status, code), want) << status;
}

TEST(MurmexBillingContract, RecordValidators) {
  const auto order_ok = [](const std::function<void(V&)>& edit) {
    V v = order_json();
    edit(v);
    auto decoded = base::json::decode_value<MurmexPaymentOrder>(v);
    return decoded && validate_order(*decoded).has_value();
  };
  const std::pair<std::string, std::function<void(V&)>> orders[] = {
      {"+as sent", [](V&) {}},
      {"-lower currency", [](V& v) { v["currency"] = "cny"; }},
      {"-zero amount", [](V& v) { v["amountCents"] = 0; }},
      {"-upper status", [](V& v) { v["status"] = "PENDING"; }},
      {"-week", [](V& v) { v["billingInterval"] = "week"; }},
      {"-paid with code", [](V& v) { v["status"] = "paid"; }},
      {"+paid without code", [](V& v) { v["status"] = "paid"; v.erase("codeUrl"); v["paidAt"] = "2030-01-01T00:01:00+08:00"; }},
      {"-code 2049", [](V& v) { v["codeUrl"] = "weixin://" + std::string(2040, 'x'); }},
      {"+code 2048", [](V& v) { v["codeUrl"] = "weixin://" + std::string(2039, 'x'); }},
      {"-https code", [](V& v) { v["codeUrl"] = "https://pay.example/x"; }},
      {"-bad expiry", [](V& v) { v["expiresAt"] = "2030-01-01 00:15"; }},
      {"-bad paidAt", [](V& v) { v["paidAt"] = "yesterday"; }},
      {"-id slash", [](V& v) { v["id"] = "a/b"; }},
      {"-negative", [](V& v) { v["amountCents"] = -5; }},
  };
  for (const auto& [name, edit] : orders) EXPECT_EQ(order_ok(edit), name[0] == '+') << name;

  const auto page_ok = [](const std::function<void(V&)>& edit) {
    V v = {{"orders", V::array({summary_json()})}, {"nextCursor", "c_2"}};
    edit(v);
    auto decoded = base::json::decode_value<MurmexPaymentOrderPage>(v);
    return decoded && validate_page(*decoded).has_value();
  };
  const std::pair<std::string, std::function<void(V&)>> pages[] = {
      {"+as sent", [](V&) {}},
      {"+empty, null cursor", [](V& v) { v["orders"] = V::array(); v["nextCursor"] = nullptr; }},
      {"+50 orders", [](V& v) { v["orders"] = V::array(); for (int i = 0; i < 50; ++i) v["orders"].push_back(summary_json()); }},
      {"-51 orders", [](V& v) { v["orders"] = V::array(); for (int i = 0; i < 51; ++i) v["orders"].push_back(summary_json()); }},
      {"-no createdAt", [](V& v) { v["orders"][0].erase("createdAt"); }},
      {"-bad cursor", [](V& v) { v["nextCursor"] = "a b"; }},
      {"-no orders", [](V& v) { v.erase("orders"); }},
  };
  for (const auto& [name, edit] : pages) EXPECT_EQ(page_ok(edit), name[0] == '+') << name;

  const auto quote_ok = [](const std::function<void(V&)>& edit) {
    V v = quote_json();
    edit(v);
    auto decoded = base::json::decode_value<MurmexMonthlyUpgradeQuote>(v);
    return decoded && validate_upgrade_quote(*decoded).has_value();
  };
  const std::pair<std::string, std::function<void(V&)>> quotes[] = {
      {"+as sent", [](V&) {}},
      {"+credit 0", [](V& v) { v["creditAmountCents"] = 0; }},
      {"+payable = annual", [](V& v) { v["payableAmountCents"] = 29900; }},
      {"-payable > annual", [](V& v) { v["payableAmountCents"] = 29901; }},
      {"-credit > annual", [](V& v) { v["creditAmountCents"] = 29901; }},
      {"-payable 0", [](V& v) { v["payableAmountCents"] = 0; }},
      {"-annual 0", [](V& v) { v["annualAmountCents"] = 0; v["payableAmountCents"] = 0; v["creditAmountCents"] = 0; }},
      {"-usd", [](V& v) { v["currency"] = "USD"; }},
      {"-bad reset", [](V& v) { v["quotaResetsAt"] = "soon"; }},
  };
  for (const auto& [name, edit] : quotes) EXPECT_EQ(quote_ok(edit), name[0] == '+') << name;
}

class BillingTest : public AccountServiceTest {
 protected:
  void SetUp() override {
    AccountServiceTest::SetUp();
    // A base URL with a path, query and fragment: billing replaces all three.
    handle().state<client::AccountServices>().env =
        base::map_env({{"MURMEX_AUTH_BASE_URL", server_->url("/tenant/x?y=1#frag")}});
    ASSERT_TRUE(state().save(testing::credential("u1", "tok-b")));
  }
  static std::string request(std::string body) { return R"({"request":)" + body + "}"; }
};

TEST_F(BillingTest, CommandsSendTheirRequestsAndReturnRecords) {
  server_->add_reply(json(200, base::json::write(V{{"orders", V::array({summary_json()})}, {"nextCursor", nullptr}})));
  auto page = call("list_murmex_payment_orders", request("{}"));
  EXPECT_EQ(page["orders"][0]["createdAt"], "2030-01-01T00:00:00Z");
  EXPECT_FALSE(page["orders"][0].contains("ignored"));
  EXPECT_TRUE(page["nextCursor"].is_null());
  auto r = server_->requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/desktop/billing/orders?limit=20");
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer tok-b");

  server_->add_reply(json(200, R"({"orders":[]})"));
  EXPECT_TRUE(call("list_murmex_payment_orders", request(R"({"limit":50,"cursor":"c.2-x_y"})")).contains("orders"));
  EXPECT_EQ(server_->requests().back().target, "/api/desktop/billing/orders?limit=50&cursor=c.2-x_y");

  const std::string order = base::json::write(V{{"order", order_json()}});
  server_->add_reply(json(200, order));
  auto got = call("get_murmex_payment_order", request(R"({"orderId":"ord_1"})"));
  EXPECT_EQ(base::json::write(got),
            R"({"id":"ord_1","status":"pending","priceCode":"pro_year","amountCents":29900,"currency":"CNY",)"
            R"("billingInterval":"year","codeUrl":"weixin://wxpay/bizpayurl?pr=x","expiresAt":"2030-01-01T00:15:00Z",)"
            R"("paidAt":null})");
  EXPECT_EQ(server_->requests().back().target, "/api/desktop/billing/wechat-pay/orders/ord_1");

  struct Post {
    std::string command, args, path, body, answer;
  } posts[] = {
      {"create_murmex_payment_order", R"({"priceCode":"pro_year"})", "/api/desktop/billing/wechat-pay/orders",
       R"({"priceCode":"pro_year"})", order},
      {"create_murmex_monthly_upgrade_quote", R"({"targetPriceCode":"pro_year"})",
       "/api/desktop/billing/monthly-to-yearly-upgrade/quote", R"({"targetPriceCode":"pro_year"})",
       base::json::write(V{{"quote", quote_json()}})},
      {"create_murmex_monthly_upgrade_order", R"({"quoteId":"q1"})",
       "/api/desktop/billing/monthly-to-yearly-upgrade/orders", R"({"quoteId":"q1"})", order},
  };
  for (const auto& p : posts) {
    server_->add_reply(json(201, p.answer));
    auto reply = call(p.command, request(p.args));
    EXPECT_EQ(reply["id"], p.command == "create_murmex_monthly_upgrade_quote" ? "q1" : "ord_1") << p.command;
    r = server_->requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, p.path);
    EXPECT_EQ(r.body, p.body);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer tok-b");
  }
}

TEST_F(BillingTest, InputsAnswersAndSizes) {
  const std::string exact = [] {
    V page = {{"orders", V::array()}, {"pad", ""}};
    const std::size_t base_size = base::json::write(page).size();
    page["pad"] = std::string(65'536 - base_size, 'x');
    return base::json::write(page);
  }();
  ASSERT_EQ(exact.size(), 65'536u);
  // One byte over, and still a valid page.
  const std::string over = [&] {
    V page = base::json::parse(exact).value();
    page["pad"] = page["pad"].get<std::string>() + "x";
    return base::json::write(page);
  }();
  ASSERT_EQ(over.size(), 65'537u);
  struct Case {
    std::string command, args;
    std::optional<Reply> reply;  // none: refused before any request
    std::string code;            // "" : success
  } cases[] = {
      {"list_murmex_payment_orders", R"({"limit":51})", std::nullopt, "PAYMENT_INVALID_REQUEST"},
      {"list_murmex_payment_orders", R"({"limit":0})", std::nullopt, "PAYMENT_INVALID_REQUEST"},
      {"list_murmex_payment_orders", R"({"cursor":""})", std::nullopt, "PAYMENT_INVALID_REQUEST"},
      {"list_murmex_payment_orders", R"({"cursor":"a/b"})", std::nullopt, "PAYMENT_INVALID_REQUEST"},
      {"list_murmex_payment_orders", R"({"cursor":")" + std::string(513, 'c') + "\"}", std::nullopt,
       "PAYMENT_INVALID_REQUEST"},
      {"get_murmex_payment_order", R"({"orderId":"../x"})", std::nullopt, "PAYMENT_INVALID_REQUEST"},
      {"create_murmex_payment_order", R"({"priceCode":""})", std::nullopt, "PAYMENT_INVALID_REQUEST"},
      {"create_murmex_monthly_upgrade_order", R"({"quoteId":")" + std::string(129, 'q') + "\"}", std::nullopt,
       "PAYMENT_INVALID_REQUEST"},
      {"list_murmex_payment_orders", R"({"cursor":")" + std::string(512, 'c') + "\"}", json(200, R"({"orders":[]})"),
       ""},
      {"list_murmex_payment_orders", "{}", json(200, exact), ""},
      {"list_murmex_payment_orders", "{}", json(200, over), "PAYMENT_CONTRACT_INVALID"},
      {"list_murmex_payment_orders", "{}",
       Reply::head(200, {{"Content-Type", "application/json"}}).chunk(exact).chunk("x").end_chunks(),
       "PAYMENT_CONTRACT_INVALID"},
      {"list_murmex_payment_orders", "{}",
       Reply::head(200, {{"Content-Type", "application/json"}}).chunk(exact.substr(0, 40'000)).chunk(exact.substr(40'000)).end_chunks(),
       ""},
      {"list_murmex_payment_orders", "{}", json(404, over), "PAYMENT_CONTRACT_INVALID"},
      {"get_murmex_payment_order", R"({"orderId":"o1"})", json(404, R"({"code":"not_found"})"),
       "PAYMENT_ORDER_NOT_FOUND"},
      {"get_murmex_payment_order", R"({"orderId":"o1"})", Reply::response(404, "Not Found"), "PAYMENT_UNAVAILABLE"},
      {"get_murmex_payment_order", R"({"orderId":"o1"})", json(403, R"({"code":"nope"})"), "LOGIN_REQUIRED"},
      {"get_murmex_payment_order", R"({"orderId":"o1"})", json(502, ""), "PAYMENT_TEMPORARILY_UNAVAILABLE"},
      {"get_murmex_payment_order", R"({"orderId":"o1"})", json(404, R"({"code":"NOT_FOUND"})"),
       "PAYMENT_UNAVAILABLE"},
      {"get_murmex_payment_order", R"({"orderId":"o1"})", json(200, R"({"order":{"id":"o1"}})"),
       "PAYMENT_CONTRACT_INVALID"},
      {"get_murmex_payment_order", R"({"orderId":"o1"})", json(200, "not json"), "PAYMENT_CONTRACT_INVALID"},
      {"create_murmex_monthly_upgrade_quote", R"({"targetPriceCode":"pro_year"})",
       json(200, base::json::write(V{{"quote", [] { V q = quote_json(); q["payableAmountCents"] = 30000; return q; }()}})),
       "PAYMENT_CONTRACT_INVALID"},
      {"get_murmex_payment_order", R"({"orderId":"o1"})",
       Reply::head(200, {{"Content-Type", "application/json"}}).chunk(R"({"order":)").close(),
       "PAYMENT_TRANSPORT_UNAVAILABLE"},
      {"get_murmex_payment_order", R"({"orderId":"o1"})", Reply::head(200, {}).stall(),
       "PAYMENT_TRANSPORT_UNAVAILABLE"},
  };
  std::size_t expected_requests = server_->requests().size();
  for (auto& c : cases) {
    if (c.reply) {
      server_->add_reply(std::move(*c.reply));
      ++expected_requests;
    }
    auto reply = call(c.command, R"({"request":)" + c.args + "}");
    if (c.code.empty()) {
      EXPECT_FALSE(reply.contains("code")) << c.command << " " << c.args.substr(0, 60) << ": " << reply.dump().substr(0, 200);
    } else {
      EXPECT_EQ(reply, code_of(c.code)) << c.command << " " << c.args.substr(0, 60);
    }
    EXPECT_EQ(server_->requests().size(), expected_requests) << c.args.substr(0, 60);
  }

  ASSERT_TRUE(state().sign_out());
  for (std::string_view command : {"list_murmex_payment_orders", "get_murmex_payment_order",
                                   "create_murmex_payment_order", "create_murmex_monthly_upgrade_quote",
                                   "create_murmex_monthly_upgrade_order"}) {
    EXPECT_EQ(call(command, R"({"request":{"orderId":"o","priceCode":"p","targetPriceCode":"p","quoteId":"q"}})"),
              code_of("LOGIN_REQUIRED"))
        << command;
  }
  EXPECT_EQ(server_->requests().size(), expected_requests);
}

TEST_F(BillingTest, OverlappingCallsShareTheClient) {
  const std::string order = base::json::write(V{{"order", order_json()}});
  constexpr int kCalls = 12;
  for (int i = 0; i < kCalls; ++i) {
    server_->add_reply(Reply::head(200, {{"Content-Type", "application/json"}})
                           .delay(std::chrono::milliseconds(i % 4))
                           .chunk(order)
                           .end_chunks());
  }
  std::vector<std::future<V>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [this] {
      return call("get_murmex_payment_order", request(R"({"orderId":"ord_1"})"));
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get()["id"], "ord_1");
  EXPECT_EQ(server_->requests().size(), static_cast<std::size_t>(kCalls));
}

// Every answer here comes, so the client waits as long as the product lets it: on a
// loaded machine one exchange was seen to outlast the short bound of BillingTest.
class BillingAnsweredTest : public BillingTest {
 protected:
  [[nodiscard]] std::chrono::milliseconds request_bound() const override { return product_request_bound(); }
};

TEST_F(BillingAnsweredTest, SignOutOrNewAccountDuringARequestGivesAccountChanged) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> jitter(0, 3);
  std::uniform_int_distribution<int> pick(0, 2);
  const std::string order = base::json::write(V{{"order", order_json()}});
  for (int run = 0; run < 150; ++run) {
    ASSERT_TRUE(state().save(testing::credential("u1", "tok-" + std::to_string(run))));
    // Sign-out or another account, while the service answers a record or an error.
    const int change = pick(random);
    auto act = [this, change, run] {
      if (change == 0) {
        (void)state().sign_out();
      } else if (change == 1) {
        (void)state().save(testing::credential("u2", "other-" + std::to_string(run)));
      } else {
        (void)state().save(testing::credential("u1", "renewed-" + std::to_string(run)));
      }
    };
    const bool record = run % 2 == 0;
    server_->add_reply(Reply::head(record ? 200 : 404, {{"Content-Type", "application/json"}})
                           .delay(std::chrono::milliseconds(jitter(random)))
                           .run(act)
                           .delay(std::chrono::milliseconds(jitter(random)))
                           .chunk(record ? order : R"({"code":"not_found"})")
                           .end_chunks());
    ASSERT_EQ(call("get_murmex_payment_order", request(R"({"orderId":"ord_1"})")), code_of("ACCOUNT_CHANGED"))
        << run << " change " << change;
  }
}

// No answer at all stays a transport failure even when the account changed.
TEST_F(BillingTest, NoAnswerDuringAnAccountChangeIsATransportFailure) {
  ASSERT_TRUE(state().save(testing::credential("u1", "tok-last")));
  server_->add_reply(Reply().run([this] { (void)state().sign_out(); }).stall());
  EXPECT_EQ(call("get_murmex_payment_order", request(R"({"orderId":"ord_1"})")),
            code_of("PAYMENT_TRANSPORT_UNAVAILABLE"));
}

}  // namespace
}  // namespace app_lib::murmex_account::billing
