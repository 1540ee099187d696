// The voice inbox and model procedures over real HTTP on a settings file in a
// temporary home.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "app_lib/llm/llm_catalog.h"
#include "app_lib/settings/config.h"
#include "app_lib/settings_store.h"
#include "app_lib/voice_inbox/store.h"
#include "local_api_fixture.h"

namespace app_lib::local_api {
namespace {

using base::json::Value;
using testing::LocalApiTest;

Value inbox_json(std::string_view text) { return base::json::parse(text).value(); }

voice_inbox::VoiceInboxItem item(std::string id, std::string created_at) {
  voice_inbox::VoiceInboxItem i;
  i.id = std::move(id);
  i.type = voice_inbox::VoiceInboxItemType::idea;
  i.title = "title " + i.id;
  i.content = "content " + i.id;
  i.created_at = created_at;
  i.updated_at = std::move(created_at);
  return i;
}

std::vector<std::string> ids(const Value& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["id"]);
  return out;
}

TEST_F(LocalApiTest, VoiceInboxListsSavesArchivesAndExports) {
  EXPECT_EQ(ok("voiceInbox/listItems"), Value::array());
  const Value nothing = ok("voiceInbox/prepareExport", R"({"target":"markdown"})");
  EXPECT_EQ(nothing["itemCount"], 0);
  EXPECT_EQ(nothing["status"], "ready");
  EXPECT_EQ(nothing["text"], "# Voice Inbox\n");

  // Sixty stored: the fifty newest by the text of createdAt, the tenth day before the second.
  std::vector<voice_inbox::VoiceInboxItem> stored;
  for (int i = 0; i < 60; ++i) {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2025-01-01T00:00:%02d+00:00", i);
    stored.push_back(item("i" + std::to_string(i), stamp));
  }
  stored[0].created_at = "2025-06-10T00:00:00+00:00";
  stored[1].created_at = "2025-06-02T00:00:00+00:00";
  ASSERT_TRUE(settings_store::save_config_value(handle(), voice_inbox::kInboxKey, stored));
  Value listed = ok("voiceInbox/listItems");
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed[0]["id"], "i0");
  EXPECT_EQ(listed[1]["id"], "i1");
  EXPECT_EQ(listed[2]["id"], "i59");
  EXPECT_EQ(listed[49]["id"], "i12");

  struct Case {
    const char* name;
    std::string procedure, input;
    long status;
    std::string message;  // for 400, the beginning
  };
  for (const auto& c : std::vector<Case>{
           {"blank title", "saveItem", R"({"type":"idea","title":"   ","content":""})", 500,
            "Voice Inbox title cannot be empty"},
           {"blank content", "saveItem", R"({"type":"idea","title":"t","content":" "})", 500,
            "Voice Inbox content cannot be empty"},
           {"id in another case", "archiveItem", R"({"itemId":"I0"})", 500, "Voice Inbox item not found: I0"},
           {"id with spaces", "archiveItem", R"({"itemId":" i0 "})", 500, "Voice Inbox item not found:  i0 "},
           {"no item id", "archiveItem", "{}", 400, "Bad request: missing field `itemId`"},
           {"item id a number", "archiveItem", R"({"itemId":7})", 400, "Bad request: invalid type"},
           {"unknown type", "saveItem", R"({"type":"memo","title":"t","content":"c"})", 400,
            "Bad request: unknown variant `memo`"},
           {"unknown target", "prepareExport", R"({"target":"pdf"})", 400, "Bad request: unknown variant `pdf`"},
           {"input to the listing", "listItems", "{}", 400, "Bad request: "},
       }) {
    SCOPED_TRACE(c.name);
    auto [status, json] = rpc("voiceInbox/" + c.procedure, c.input);
    EXPECT_EQ(status, c.status);
    const std::string message = json.value("message", "");
    if (c.status == 400) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(json["code"], "INTERNAL_SERVER_ERROR");
    }
  }
  // Nothing was written: the store still holds sixty.
  EXPECT_EQ(settings_store::load_config_value<std::vector<voice_inbox::VoiceInboxItem>>(handle(), voice_inbox::kInboxKey)
                ->size(),
            60u);

  // Archiving answers the whole list, the item in its place; the store keeps fifty.
  const Value archived = ok("voiceInbox/archiveItem", R"({"itemId":"i1"})");
  ASSERT_EQ(archived.size(), 50u);
  EXPECT_EQ(archived[1]["id"], "i1");
  EXPECT_EQ(archived[1]["status"], "archived");
  EXPECT_NE(archived[1]["updatedAt"], listed[1]["updatedAt"]);
  EXPECT_EQ(ok("voiceInbox/listItems"), archived);
  EXPECT_EQ(settings_store::load_config_value<std::vector<voice_inbox::VoiceInboxItem>>(handle(), voice_inbox::kInboxKey)
                ->size(),
            50u);

  // Exports: without ids the archived one is left out; with ids in list order, whatever
  // the order given; the same text for both targets; nothing becomes exported.
  const Value all = ok("voiceInbox/prepareExport", R"({"target":"markdown"})");
  EXPECT_EQ(all["itemCount"], 49);
  EXPECT_EQ(all["text"].get<std::string>().find("title i1\n"), std::string::npos);
  EXPECT_NE(all["text"].get<std::string>().find("title i12\n"), std::string::npos);
  const Value chosen = ok("voiceInbox/prepareExport", R"({"itemIds":["i59","i1","gone"],"target":"clipboard"})");
  EXPECT_EQ(chosen["target"], "clipboard");
  EXPECT_EQ(chosen["itemCount"], 2);
  const std::string text = chosen["text"];
  ASSERT_NE(text.find("title i1"), std::string::npos);
  EXPECT_LT(text.find("title i1"), text.find("title i59"));
  const Value as_markdown = ok("voiceInbox/prepareExport", R"({"itemIds":["i1","i59"],"target":"markdown"})");
  EXPECT_EQ(as_markdown["target"], "markdown");
  EXPECT_EQ(as_markdown["text"], chosen["text"]);
  EXPECT_EQ(ok("voiceInbox/listItems"), archived);

  // Saving an archived item's id again replaces it: first, new, listed once.
  const Value saved =
      ok("voiceInbox/saveItem", R"({"id":" i1 ","type":"task","title":" again ","content":"- [x] done\n- open","taskDay":"2025-06-03"})");
  EXPECT_EQ(saved["id"], "i1");
  EXPECT_EQ(saved["status"], "new");
  EXPECT_EQ(saved["title"], "again");
  EXPECT_EQ(saved["taskDay"], "2025-06-03");
  EXPECT_EQ(saved["payload"], inbox_json(R"({"kind":"task","items":[{"text":"done","completed":true},{"text":"open","completed":false}]})"));
  listed = ok("voiceInbox/listItems");
  const auto listed_ids = ids(listed);
  EXPECT_EQ(std::count(listed_ids.begin(), listed_ids.end(), "i1"), 1);
  EXPECT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed[0], saved);  // its createdAt is the save's, the newest
}

TEST_F(LocalApiTest, ActiveModelsAreCopiedAsTheyStand) {
  const Value fresh = ok("models/getActive");
  std::vector<std::string> keys;
  for (const auto& [key, value] : fresh.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"asr", "tts", "tts_voice", "tts_voice_by_model"}));
  EXPECT_EQ(fresh["asr"], "murmex-cloud/seed-asr");
  EXPECT_EQ(fresh["tts"], "msedge");
  EXPECT_TRUE(fresh["tts_voice"].is_null() || fresh["tts_voice"].is_string());
  EXPECT_EQ(fresh["tts_voice_by_model"], Value::object());
  EXPECT_EQ(post("/rpc/models/getActive", R"({"json":null})").status, 200);
  EXPECT_EQ(rpc("models/getActive", "{}").first, 400);
  EXPECT_EQ(rpc("models/listLlmProviders", "{}").first, 400);

  // The stored settings value plays no part; the managed value is read as it stands.
  ASSERT_TRUE(settings_store::save_config_value(handle(), config::kActiveModelsKey,
                                                inbox_json(R"({"asr":"other/asr","tts":null})")));
  EXPECT_EQ(ok("models/getActive"), fresh);
  {
    auto& state = handle().state<config::ActiveModelsState>();
    std::lock_guard lock(state.mu);
    state.value.asr = std::nullopt;
    state.value.tts_voice_by_model = {{"zeta/tts", "z"}, {"Alpha/tts", "A"}, {"alpha/tts", "a"}};
  }
  EXPECT_EQ(base::json::write(ok("models/getActive")),
            R"({"asr":null,"tts":"msedge","tts_voice":)" + base::json::write(fresh["tts_voice"]) +
                R"(,"tts_voice_by_model":{"Alpha/tts":"A","alpha/tts":"a","zeta/tts":"z"}})");
}

TEST_F(LocalApiTest, LanguageModelProvidersAreTheCatalogsChatProviders) {
  const Value providers = ok("models/listLlmProviders");
  EXPECT_EQ(providers, base::json::encode_value(llm_catalog::list_llm_providers()));
  EXPECT_EQ(ids(providers),
            (std::vector<std::string>{"murmex-cloud", "openai", "deepseek", "volcengine", "google", "ollama"}));
  for (const auto& p : providers) {
    SCOPED_TRACE(p["id"].get<std::string>());
    const bool keyless = p["id"] == "murmex-cloud" || p["id"] == "ollama";
    EXPECT_EQ(p["requiresApiKey"], !keyless);
    ASSERT_FALSE(p["models"].empty());
    for (const auto& m : p["models"]) EXPECT_EQ(m.size(), 5u);
  }
  const Value& cloud = providers[0];
  EXPECT_EQ(ids(cloud["models"]),
            (std::vector<std::string>{"murmex-cloud/deepseek-v4-flash", "murmex-cloud/deepseek-v4-pro"}));
  EXPECT_EQ(cloud["models"][0]["default"], true);
  EXPECT_TRUE(cloud["defaultBaseUrl"].get<std::string>().ends_with("/v1")) << cloud["defaultBaseUrl"];

  // The cloud entry follows the voice service's HTTPS base on the next call.
  ::setenv("MURMEX_VOICE_HTTP_BASE_URL", "https://voice.example.test", 1);
  const Value moved = ok("models/listLlmProviders");
  ::unsetenv("MURMEX_VOICE_HTTP_BASE_URL");
  EXPECT_TRUE(moved[0]["defaultBaseUrl"].get<std::string>().starts_with("https://voice.example.test"))
      << moved[0]["defaultBaseUrl"];
  EXPECT_NE(moved[0]["defaultBaseUrl"], cloud["defaultBaseUrl"]);
  EXPECT_EQ(moved[1], providers[1]);
}

}  // namespace
}  // namespace app_lib::local_api
