#include <gtest/gtest.h>

#include "account_service_fixture.h"
#include "app_lib/llm/account.h"
#include "app_lib/account/usage.h"

namespace app_lib::murmex_account::usage {
namespace {

using testing::AccountServiceTest;
using testing::Reply;

// A valid version 2 summary with `edit` applied to its JSON.
std::string summary(const std::function<void(base::json::Value&)>& edit = {}) {
  auto value = base::json::parse(R"({
    "version": 2,
    "quota": {"unitType": "recognized_character", "meterCode": "asr_text_chars_v1", "limitUnits": 1000,
              "usedUnits": 10, "remainingUnits": 990, "periodStart": "2030-01-01T00:00:00Z", "resetAt": null,
              "internal": "dropped"},
    "usage": {"recognizedCharacters": 10, "durationMs": 4200},
    "subscription": {"id": "s1", "planCode": "pro", "planName": "Pro", "status": "active",
                     "billingInterval": "month", "commercialPeriodEnd": "2030-02-01T00:00:00Z"},
    "catalog": {"plans": [{"id": "p1", "code": "pro", "name": "Pro", "planVersionId": "v3",
                           "unitType": "recognized_character", "meterCode": "asr_text_chars_v1",
                           "quotaLimit": 100000, "quotaInterval": "calendar_month", "rolloverPolicy": "none",
                           "overagePolicy": "block", "features": {"agents": true, "list": [1, 2]},
                           "prices": [{"code": "pro_month", "amountCents": 2900, "currency": "CNY",
                                       "billingInterval": "month"}]}]},
    "debug": {"trace": 1}
  })").value();
  if (edit) edit(value);
  return base::json::write(value);
}

TEST(MurmexUsageContract, DecodeTable) {
  using V = base::json::Value;
  struct Case {
    std::string name;
    std::function<void(V&)> edit;
    bool ok;
  } cases[] = {
      {"as sent", {}, true},
      {"version 3", [](V& v) { v["version"] = 3; }, false},
      {"version 2.0", [](V& v) { v["version"] = 2.0; }, false},
      {"version text", [](V& v) { v["version"] = "2"; }, false},
      {"version 258", [](V& v) { v["version"] = 258; }, false},
      {"all used", [](V& v) { v["quota"]["usedUnits"] = 1000; v["quota"]["remainingUnits"] = 0; }, true},
      {"over used", [](V& v) { v["quota"]["usedUnits"] = 1001; v["quota"]["remainingUnits"] = 0; }, false},
      {"wrong sum", [](V& v) { v["quota"]["remainingUnits"] = 900; }, false},
      {"negative", [](V& v) { v["usage"]["durationMs"] = -1; }, false},
      {"fraction", [](V& v) { v["usage"]["durationMs"] = 1.5; }, false},
      {"text count", [](V& v) { v["usage"]["recognizedCharacters"] = "10"; }, false},
      {"u64 max", [](V& v) { v["usage"]["durationMs"] = std::uint64_t{18446744073709551615u}; }, true},
      {"no subscription", [](V& v) { v.erase("subscription"); }, true},
      {"null subscription", [](V& v) { v["subscription"] = nullptr; }, true},
      {"no period end", [](V& v) { v["subscription"].erase("commercialPeriodEnd"); }, false},
      {"interval none", [](V& v) { v["subscription"]["billingInterval"] = "none"; }, true},
      {"interval week", [](V& v) { v["catalog"]["plans"][0]["prices"][0]["billingInterval"] = "week"; }, false},
      {"features null", [](V& v) { v["catalog"]["plans"][0]["features"] = nullptr; }, true},
      {"features list", [](V& v) { v["catalog"]["plans"][0]["features"] = V::array({1, "x"}); }, true},
      {"no features", [](V& v) { v["catalog"]["plans"][0].erase("features"); }, false},
      {"other unit", [](V& v) { v["quota"]["unitType"] = "second"; }, false},
      {"other meter", [](V& v) { v["catalog"]["plans"][0]["meterCode"] = "asr_v2"; }, false},
      {"no plans", [](V& v) { v["catalog"]["plans"] = V::array(); }, true},
      {"no catalog", [](V& v) { v.erase("catalog"); }, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_summary(base::json::parse(summary(c.edit)).value()).has_value(), c.ok) << c.name;
  }
}

TEST_F(AccountServiceTest, UsageSummaryReachesThePageInItsShape) {
  EXPECT_EQ(call("fetch_murmex_account_usage"), code_of("LOGIN_REQUIRED"));
  EXPECT_TRUE(server_->requests().empty());

  ASSERT_TRUE(state().save(testing::credential("u1", "tok-u")));
  server_->add_reply(json(200, summary([](base::json::Value& v) { v.erase("subscription"); })));
  auto got = call("fetch_murmex_account_usage");
  const auto r = server_->requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/billing/usage");
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer tok-u");
  EXPECT_TRUE(r.body.empty());
  // Unknown keys are dropped, absent optionals written as null, "features" as it came.
  EXPECT_EQ(base::json::write(got),
            R"({"version":2,"quota":{"unitType":"recognized_character","meterCode":"asr_text_chars_v1",)"
            R"("limitUnits":1000,"usedUnits":10,"remainingUnits":990,"periodStart":"2030-01-01T00:00:00Z",)"
            R"("resetAt":null},"usage":{"recognizedCharacters":10,"durationMs":4200},"subscription":null,)"
            R"("catalog":{"plans":[{"id":"p1","code":"pro","name":"Pro","planVersionId":"v3",)"
            R"("unitType":"recognized_character","meterCode":"asr_text_chars_v1","quotaLimit":100000,)"
            R"("quotaInterval":"calendar_month","rolloverPolicy":"none","overagePolicy":"block",)"
            R"("features":{"agents":true,"list":[1,2]},"prices":[{"code":"pro_month","amountCents":2900,)"
            R"("currency":"CNY","billingInterval":"month"}]}]}})");

  const std::pair<Reply, std::string> failures[] = {
      {json(401, ""), "LOGIN_REQUIRED"},
      {json(403, R"({"code":"x"})"), "LOGIN_REQUIRED"},
      {json(429, ""), "USAGE_RATE_LIMITED"},
      {json(500, ""), "USAGE_REQUEST_FAILED"},
      {json(503, ""), "USAGE_TEMPORARILY_UNAVAILABLE"},
      {json(504, ""), "USAGE_TEMPORARILY_UNAVAILABLE"},
      {json(404, summary()), "USAGE_REQUEST_FAILED"},
      {Reply::response(200, "<html>ok</html>", {{"Content-Type", "text/html"}}), "USAGE_CONTRACT_INVALID"},
      {json(200, summary([](base::json::Value& v) { v["version"] = 3; })), "USAGE_CONTRACT_INVALID"},
      // A body that runs out of time after a 2xx is a broken answer; no answer at all is
      // no transport.
      {Reply::head(200, {{"Content-Type", "application/json"}}).stall(), "USAGE_CONTRACT_INVALID"},
      {Reply().stall(), "USAGE_TRANSPORT_UNAVAILABLE"},
  };
  for (const auto& [reply, code] : failures) {
    server_->add_reply(reply);
    EXPECT_EQ(call("fetch_murmex_account_usage"), code_of(code)) << code;
  }
  EXPECT_TRUE(state().projection().authenticated);  // a 401 signs nobody out
}

TEST_F(AccountServiceTest, A401MarksTheAccountAsNeedingSignInUntilTheNextSignIn) {
  ASSERT_TRUE(state().save(credential("u1", "tok-u")));
  server_->add_reply(json(403, ""));
  EXPECT_EQ(call("fetch_murmex_account_usage"), code_of("LOGIN_REQUIRED"));
  EXPECT_FALSE(state().projection().needs_sign_in);  // a refusal of rights is no revoked token
  server_->add_reply(json(401, ""));
  EXPECT_EQ(call("fetch_murmex_account_usage"), code_of("LOGIN_REQUIRED"));
  const auto projection = state().projection();
  EXPECT_TRUE(projection.authenticated);
  EXPECT_TRUE(projection.needs_sign_in);
  const auto events = emitted(std::string(kChangedEvent));
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().payload.find(R"("needsSignIn":true)"), std::string::npos);
  EXPECT_EQ(call("get_murmex_account_state")["needsSignIn"], true);

  // A sign-out clears it too; a refused token that is no longer the account's counts for
  // nothing, and a model-service answer other than 401 neither.
  ASSERT_TRUE(invoke("sign_out_murmex_account"));
  ASSERT_TRUE(state().save(credential("u1", "tok-v")));
  llm::note_cloud_model_error(handle(), "tok-u", "LLM API error 401 Unauthorized: revoked");
  llm::note_cloud_model_error(handle(), "tok-v", "LLM API error 500 Internal Server Error: x");
  EXPECT_FALSE(state().projection().needs_sign_in);
  llm::note_cloud_model_error(handle(), "tok-v", "LLM API error 401 Unauthorized: revoked");
  EXPECT_TRUE(state().projection().needs_sign_in);

  // Signing in again clears it.
  server_->add_reply(json(200, sign_in_answer("tok-new", "u1")));
  EXPECT_EQ(sign_in()["needsSignIn"], false);
  EXPECT_FALSE(state().projection().needs_sign_in);
}

}  // namespace
}  // namespace app_lib::murmex_account::usage
