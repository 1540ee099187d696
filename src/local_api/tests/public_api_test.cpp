// The public catalog, group order, input contracts and the OpenAPI document.
#include <set>

#include <gtest/gtest.h>

#include "app_lib/local_api/domains.h"
#include "app_lib/local_api/public_api.h"

namespace app_lib::local_api {
namespace {

using nlohmann::json;

TEST(PublicApi, GroupOrderAndContractLookup) {
  EXPECT_EQ(public_api::group_order("smart-assistant"), 0);
  EXPECT_EQ(public_api::group_order("agent-quota"), 6);
  EXPECT_EQ(public_api::group_order("Agent"), 255);
  EXPECT_EQ(public_api::group_order(""), 255);
  for (auto key : {"localAgent.listSessions", "agentIntegrations.getConfig", "appSettings.getLocale",
                   "localagent.sendMessage"}) {
    EXPECT_FALSE(public_api::input_contract(key)) << key;
  }
  auto recent = public_api::input_contract("agentSessions.listRecent");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->schema.dump(),
            R"({"additionalProperties":false,"properties":{"limit":{"default":5,"maximum":20,"minimum":1,)"
            R"("type":["integer","null"]}},"required":[],"type":"object"})");
  auto conversation = public_api::input_contract("agentSessions.getConversation");
  ASSERT_TRUE(conversation);
  EXPECT_FALSE(conversation->schema["properties"]["limit"].contains("default"));
  EXPECT_EQ(conversation->example["limit"], 40);
  EXPECT_EQ(conversation->schema["required"], json::array({"provider", "sessionId"}));
  EXPECT_EQ(public_api::input_contract("memoryProfile.updateSettings")->schema["properties"]["enabled"]["type"],
            json::array({"boolean", "null"}));
  EXPECT_EQ(public_api::input_contract("agentIntegrations.setProviderEnabled")->schema["properties"]["enabled"]["type"],
            "boolean");
}

TEST(PublicApi, EveryCatalogRowIsARoutedProcedureOfTheTable) {
  auto table = domains::router();
  EXPECT_EQ(table.procedures().size(), 58u);
  std::size_t public_count = 0;
  for (const auto& p : table.procedures()) {
    if (!p.route.is_public()) continue;
    ++public_count;
    EXPECT_NE(public_api::find_operation(p.key), nullptr) << p.key;
  }
  EXPECT_EQ(public_count, 21u);
}

TEST(OpenApiDocument, StructureOfTheDocument) {
  auto doc = openapi::document(domains::router(), "http://127.0.0.1:17831//");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["servers"], json::array({json{{"url", "http://127.0.0.1:17831/api"}}}));
  EXPECT_EQ((*doc)["openapi"], "3.1.0");
  // The bearer scheme, required at the root for every operation.
  EXPECT_EQ((*doc)["components"]["securitySchemes"]["localApiToken"]["type"], "http");
  EXPECT_EQ((*doc)["components"]["securitySchemes"]["localApiToken"]["scheme"], "bearer");
  // It sends clients to the file that names the port as well as the token.
  const std::string told = (*doc)["components"]["securitySchemes"]["localApiToken"]["description"].get<std::string>();
  EXPECT_NE(told.find("local-api.json"), std::string::npos) << told;
  EXPECT_EQ(told.find("local-api.token"), std::string::npos) << told;
  EXPECT_EQ((*doc)["security"], json::parse(R"([{"localApiToken":[]}])"));
  EXPECT_EQ((*doc)["components"]["schemas"]["LocalApiError"]["required"],
            json::array({"code", "message", "status", "defined"}));
  std::vector<std::string> tag_names;
  for (const auto& tag : (*doc)["tags"]) {
    tag_names.push_back(tag["name"]);
    EXPECT_FALSE(tag.value("description", "").empty()) << tag["name"];
  }
  EXPECT_EQ(tag_names, (std::vector<std::string>{"smart-assistant", "memory", "agent", "agent-sessions", "agent-quota"}));

  std::size_t with_body = 0;
  for (const auto& [path, item] : (*doc)["paths"].items()) {
    ASSERT_EQ(item.size(), 1u) << path;
    const auto& op = item["post"];
    const bool has_input = op["x-murmex-has-input"];
    EXPECT_EQ(op.contains("requestBody"), has_input) << path;
    if (has_input) ++with_body;
    EXPECT_EQ(op["x-murmex-has-output"], op["operationId"] != "localAgent.deleteSession") << path;
    const auto& responses = op["responses"];
    EXPECT_EQ(responses["default"]["description"], std::string(openapi::kRouterName) + " error response");
    EXPECT_FALSE(op.contains("security")) << path;  // the root's requirement applies
    EXPECT_FALSE(responses.contains("501")) << path;  // every procedure's owner is built
    for (const char* status : {"400", "401"}) {
      EXPECT_EQ(responses[status]["content"]["application/json"]["schema"]["$ref"],
                "#/components/schemas/LocalApiError")
          << path << " " << status;
    }
    EXPECT_FALSE(responses["403"].contains("content")) << path;
    EXPECT_FALSE(responses["403"]["description"].get<std::string>().empty());
  }
  EXPECT_EQ(with_body, 16u);
  const auto& recent = (*doc)["paths"]["/agentSessions/listRecent"]["post"];
  EXPECT_EQ(recent["x-murmex-group-order"], 5);
  EXPECT_EQ(recent["requestBody"]["content"]["application/json"]["example"], json({{"limit", 5}}));
  EXPECT_EQ(doc->dump(), openapi::document(domains::router(), "http://127.0.0.1:17831")->dump());
}

TEST(OpenApiDocument, ACatalogRowMissingFromTheTableIsAnError) {
  auto doc = openapi::document(ProcedureTable{}, "http://127.0.0.1:1");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "public API operation missing from router: localAgent.listSessions");
}

}  // namespace
}  // namespace app_lib::local_api
