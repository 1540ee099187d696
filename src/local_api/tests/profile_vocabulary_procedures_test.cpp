// The memory profile, vocabulary and feedback-history procedures over real HTTP on a
// real drevan.db, and what the database's procedures answer when it cannot be opened.
#include <gtest/gtest.h>

#include <set>

#include "app_lib/db.h"
#include "app_lib/local_api/domains.h"
#include "app_lib/voice_personalization/module.h"
#include "local_api_fixture.h"

namespace app_lib::local_api {
namespace {

using base::json::Value;

Value vocabulary_json(std::string_view text) { return base::json::parse(text).value(); }

class ProfileProcedures : public testing::LocalApiTest {
 protected:
  void SetUp() override {
    AppOptions options;
    voice_personalization::register_voice_personalization_module(options);
    start(std::move(options));
    serve();
  }
  void sql(const std::string& statement) {
    auto pool = db::drevan_pool(handle());
    ASSERT_TRUE(pool) << pool.error();
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease) << lease.error();
    ASSERT_TRUE((*lease)->run(statement)) << statement;
  }
  // The phrases with their switch and position, in the answer's order.
  static std::vector<std::string> phrases(const Value& config) {
    std::vector<std::string> out;
    for (const auto& e : config["entries"]) {
      out.push_back(e["phrase"].get<std::string>() + (e["enabled"].get<bool>() ? "+" : "-") + std::to_string(e["sortOrder"].get<int>()));
    }
    return out;
  }
};

TEST_F(ProfileProcedures, MemoryProfileSwitchesAndClearing) {
  // A legacy memory that the first opening carries over, once.
  sql("CREATE TABLE local_agent_memories (id TEXT, content TEXT, enabled INTEGER, created_at TEXT, updated_at TEXT)");
  sql("INSERT INTO local_agent_memories VALUES ('m1', 'likes tea', 1, '2025-01-01', '2025-01-02T00:00:00+00:00')");

  const Value fresh = ok("memoryProfile/getProfile");
  EXPECT_EQ(fresh["settings"]["enabled"], true);
  EXPECT_EQ(fresh["settings"]["learningEnabled"], true);
  EXPECT_EQ(fresh["settings"]["polishEnabled"], true);
  EXPECT_TRUE(fresh["settings"]["updatedAt"].get<std::string>().ends_with("+00:00"));
  ASSERT_EQ(fresh["items"].size(), 1u);
  EXPECT_EQ(fresh["items"][0]["value"], "likes tea");
  EXPECT_EQ(post("/api/memoryProfile/getProfile").body, base::json::write(ok("memoryProfile/getProfile")));

  struct Case {
    const char* patch;
    bool enabled, learning, polish;
  };
  for (const auto& c : {Case{R"({"polishEnabled":false})", true, true, false},
                        Case{"{}", true, true, false},
                        Case{R"({"enabled":null,"learningEnabled":false})", true, false, false},
                        Case{R"({"enabled":false,"polishEnabled":true,"unknown":1})", false, false, true}}) {
    SCOPED_TRACE(c.patch);
    const Value profile = ok("memoryProfile/updateSettings", c.patch);
    EXPECT_EQ(profile["settings"]["enabled"], c.enabled);
    EXPECT_EQ(profile["settings"]["learningEnabled"], c.learning);
    EXPECT_EQ(profile["settings"]["polishEnabled"], c.polish);
    EXPECT_GE(profile["settings"]["updatedAt"].get<std::string>(), fresh["settings"]["updatedAt"].get<std::string>());
    EXPECT_EQ(profile["items"], fresh["items"]);
  }
  for (const char* refused : {R"({"enabled":"yes"})", R"({"polishEnabled":1})", "[]", "null"}) {
    auto [status, json] = rpc("memoryProfile/updateSettings", refused);
    EXPECT_EQ(status, 400) << refused;
    EXPECT_TRUE(json["message"].get<std::string>().starts_with("Bad request: ")) << json.dump();
  }
  EXPECT_EQ(rpc("memoryProfile/clearProfile", "{}").first, 400);

  const Value settings = ok("memoryProfile/getProfile")["settings"];
  for (int round = 0; round < 2; ++round) {  // an empty profile clears as well
    const Value cleared = ok("memoryProfile/clearProfile");
    EXPECT_EQ(cleared["settings"], settings);
    EXPECT_EQ(cleared["items"], Value::array());
  }
  // The migration marker stays: the legacy memory does not come back.
  EXPECT_EQ(ok("memoryProfile/getProfile")["items"], Value::array());
}

TEST_F(ProfileProcedures, ADamagedProfileRowIsLeftOutOfThePagesAnswers) {
  ASSERT_EQ(ok("memoryProfile/getProfile")["items"], Value::array());  // the tables exist
  sql("INSERT INTO memory_profile_items (id, kind, aliases_json, source_kind, subject, subject_key, value, "
      "source_id, created_at, updated_at) VALUES ('bad', 'Terminology', '[]', 'migration', 'Damaged', 'damaged', "
      "'v', 's', 't', 't'), ('good', 'terminology', '[]', 'migration', 'Rust', 'rust', 'v', 's', 't', 't')");
  const Value profile = ok("memoryProfile/getProfile");
  ASSERT_EQ(profile["items"].size(), 1u);
  EXPECT_EQ(profile["items"][0]["subject"], "Rust");
  EXPECT_EQ(ok("memoryProfile/updateSettings", R"({"polishEnabled":false})")["items"].size(), 1u);
}

TEST_F(ProfileProcedures, VocabularySavesMergeAndFeedbackListsEmpty) {
  EXPECT_EQ(ok("voiceDictionary/getConfig"), vocabulary_json(R"({"entries":[]})"));
  EXPECT_EQ(ok("voiceMemory/listFeedbackEvents"), Value::array());

  const Value saved = ok("voiceDictionary/setConfig",
                         R"({"entries":[{"phrase":"Murmex","boost":2.5,"enabled":false,"usageCount":9},)"
                         R"({"phrase":"  "},{"phrase":"Atlas"}]})");
  EXPECT_EQ(phrases(saved), (std::vector<std::string>{"Murmex+0", "Atlas+1"}));
  EXPECT_EQ(saved["entries"][0]["usageCount"], 0);  // the client's statistics are not used
  EXPECT_EQ(saved["entries"][0]["boost"], 2.5);
  EXPECT_EQ(ok("voiceDictionary/getConfig"), saved);

  // A new order keeps each phrase's id.
  const Value reordered = ok("voiceDictionary/setConfig", R"({"entries":[{"phrase":"Atlas"},{"phrase":"Murmex"}]})");
  EXPECT_EQ(phrases(reordered), (std::vector<std::string>{"Atlas+0", "Murmex+1"}));
  EXPECT_EQ(reordered["entries"][1]["id"], saved["entries"][0]["id"]);

  // Left out means disabled, not deleted; a missing list is an empty one.
  for (const char* empty : {R"({"entries":[]})", "{}"}) {
    SCOPED_TRACE(empty);
    EXPECT_EQ(phrases(ok("voiceDictionary/setConfig", empty)), (std::vector<std::string>{"Atlas-0", "Murmex-1"}));
  }
  for (const char* refused : {R"({"entries":[{"id":"x"}]})", R"({"entries":null})"}) {
    auto [status, json] = rpc("voiceDictionary/setConfig", refused);
    EXPECT_EQ(status, 400) << refused;
  }
  EXPECT_EQ(rpc("voiceDictionary/getConfig", "{}").first, 400);
  EXPECT_EQ(rpc("voiceMemory/listFeedbackEvents", "{}").first, 400);

  // Only confirmed events with an original text are listed, newest first.
  sql("INSERT INTO voice_memory_feedback_events (id, source_window, feedback_kind, original_text, final_text, status, "
      "error, created_at) VALUES ('f1', 'main', 'confirm', 'teh', 'the', 'pending', NULL, '2025-01-01T00:00:00+00:00'),"
      "('f2', 'main', 'confirm', 'recieve', 'receive', 'pending', NULL, '2025-01-02T00:00:00+00:00'),"
      "('f3', 'main', 'cancel', 'x', 'y', 'pending', NULL, '2025-01-03T00:00:00+00:00'),"
      "('f4', 'main', 'confirm', '   ', 'y', 'pending', NULL, '2025-01-04T00:00:00+00:00')");
  const Value events = ok("voiceMemory/listFeedbackEvents");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["id"], "f2");
  EXPECT_EQ(events[1]["originalText"], "teh");
}

TEST_F(ProfileProcedures, NoneOfTheDomainProceduresAnswersNotImplemented) {
  const auto table = domains::router();
  std::size_t checked = 0;
  for (const auto& p : table.procedures()) {
    const std::string ns = p.key.substr(0, p.key.find('.'));
    static const std::set<std::string> kDomains = {"keyflows",   "models",          "localAgent", "memoryProfile",
                                                   "voiceInbox", "voiceDictionary", "voiceMemory"};
    if (!kDomains.contains(ns)) continue;
    ++checked;
    // Without input: a procedure that takes none answers, one that needs input refuses it.
    auto [status, json] = rpc(ns + "/" + p.key.substr(ns.size() + 1));
    EXPECT_EQ(status, p.has_input ? 400 : 200) << p.key << " " << json.dump();
  }
  EXPECT_EQ(checked, 23u);
}

// drevan.db is a directory: the database cannot be opened, and stays so for the run.
class UnopenableDatabase : public ProfileProcedures {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home.config_dir() / "drevan.db");
    ProfileProcedures::SetUp();
  }
};

TEST_F(UnopenableDatabase, ReadsThatMayNotFailDoNotAndTheOthersReportTheCause) {
  auto pool = db::drevan_pool(handle());
  ASSERT_FALSE(pool);
  const std::string cause = pool.error();
  for (const char* procedure : {"memoryProfile/getProfile", "memoryProfile/clearProfile", "localAgent/listSessions"}) {
    auto [status, json] = rpc(procedure);
    EXPECT_EQ(status, 500) << procedure;
    EXPECT_EQ(json["code"], "INTERNAL_SERVER_ERROR");
    EXPECT_EQ(json["message"], cause) << procedure;
  }
  EXPECT_EQ(rpc("memoryProfile/updateSettings", "{}").second["message"], cause);
  // The vocabulary answers its live list and the feedback history an empty one; a save
  // fails with the hydration's text.
  EXPECT_EQ(ok("voiceDictionary/getConfig"), vocabulary_json(R"({"entries":[]})"));
  EXPECT_EQ(ok("voiceMemory/listFeedbackEvents"), Value::array());
  auto [status, json] = rpc("voiceDictionary/setConfig", R"({"entries":[{"phrase":"Murmex"}]})");
  EXPECT_EQ(status, 500);
  EXPECT_NE(json["message"].get<std::string>().find(cause), std::string::npos) << json.dump();
  EXPECT_EQ(ok("voiceDictionary/getConfig"), vocabulary_json(R"({"entries":[]})"));
}

TEST_F(ProfileProcedures, SendMessageWithoutLanguageModelSettings) {
  auto [status, json] = rpc("localAgent/sendMessage", R"({"message":"hi"})");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(json["message"], "LLM state is not available");
}

}  // namespace
}  // namespace app_lib::local_api
