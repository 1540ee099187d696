// The local agent store on a real drevan.db: ids and titles, ensured sessions, roles
// and trimming, stored metadata and its lenient reading, the message window, and the
// clear and delete transactions.
#include "app_lib/local_agent/store.h"

#include <regex>

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"

namespace app_lib::local_agent::store {
namespace {

class LocalAgentStoreTest : public app_lib::testing::AppTest {
 protected:
  LocalAgentStore store() {
    auto opened = LocalAgentStore::from_app(handle());
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }
  void sql(std::string_view script) {
    auto pool = db::drevan_pool(handle());
    ASSERT_TRUE(pool) << pool.error();
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease) << lease.error();
    auto done = (*lease)->execute(script);
    ASSERT_TRUE(done) << done.error();
  }
  std::int64_t count(std::string_view table) {
    auto pool = db::drevan_pool(handle());
    auto lease = (*pool)->acquire();
    auto n = (*lease)->query_optional("SELECT COUNT(*) FROM " + std::string(table),
                                      [](const base::sqlite::Statement& s) { return s.get<std::int64_t>(0); });
    EXPECT_TRUE(n) << n.error();
    return n->value_or(-1);
  }
  LocalAgentMessage insert(const LocalAgentStore& s, const std::string& session, std::string role, std::string content,
                           std::optional<LocalAgentWebSearchSummary> summary = std::nullopt) {
    auto m = s.insert_message_with_metadata(session, role, content, std::nullopt, std::nullopt, summary);
    EXPECT_TRUE(m) << m.error();
    return m.value_or(LocalAgentMessage{});
  }
};

TEST_F(LocalAgentStoreTest, SessionsIdsTitlesAndEnsuring) {
  const auto s = store();
  const std::regex las("las_[0-9a-f]{32}");
  struct Case {
    std::optional<std::string_view> title;
    std::string want;
  };
  for (const Case& c : {Case{std::nullopt, "Smart Assistant"}, Case{"", "Smart Assistant"}, Case{"   ", "Smart Assistant"},
                        Case{"  two  words ", "two  words"}}) {
    auto created = s.create_session(c.title);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->title, c.want);
    EXPECT_TRUE(std::regex_match(created->id, las)) << created->id;
    EXPECT_EQ(created->created_at, created->updated_at);
    EXPECT_TRUE(created->created_at.ends_with("+00:00")) << created->created_at;
    EXPECT_EQ(created->metadata_json, "{}");
  }

  auto chosen = s.ensure_session("  smart-assistant ", std::nullopt);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->id, "smart-assistant");
  auto again = s.ensure_session("smart-assistant", "Another title");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *chosen);
  auto blank = s.ensure_session("   ", "t");
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_TRUE(std::regex_match(blank->id, las)) << blank->id;
  EXPECT_EQ(s.get_session(" smart-assistant")->has_value(), false);  // the id is used unchanged
  EXPECT_EQ(s.list_sessions()->size(), 6u);
}

TEST_F(LocalAgentStoreTest, MessagesRolesMetadataAndTouch) {
  const auto s = store();
  auto session = *s.create_session(std::nullopt);
  EXPECT_EQ(s.insert_message_with_metadata(session.id, "user", "  \n ", "lat_1", std::nullopt, std::nullopt).error(),
            "Local agent message is empty");
  EXPECT_EQ(count("local_agent_messages"), 0);

  struct Role {
    std::string given, stored;
  };
  for (const Role& r : {Role{"assistant", "assistant"}, Role{" system ", "system"}, Role{"user", "user"},
                        Role{"Assistant", "user"}, Role{"tool", "user"}}) {
    EXPECT_EQ(insert(s, session.id, r.given, " text ").role, r.stored) << r.given;
  }

  auto plain = insert(s, session.id, "user", "  hello  ");
  EXPECT_EQ(plain.content, "hello");
  EXPECT_EQ(plain.metadata_json, "{}");
  EXPECT_FALSE(plain.turn_id);
  auto summary = insert(s, session.id, "assistant", "answer", LocalAgentWebSearchSummary{LocalAgentWebSearchStatus::Completed});
  EXPECT_EQ(summary.metadata_json, R"({"schemaVersion":1,"webSearchSummary":{"status":"completed"}})");
  const LocalAgentMessagePresentation request = SmartAssistantRequestPresentation{std::nullopt, true};
  auto presented = s.insert_presented_message(session.id, "user", "q", "lat_9", request, std::nullopt);
  ASSERT_TRUE(presented) << presented.error();
  EXPECT_EQ(presented->metadata_json,
            R"({"schemaVersion":1,"presentation":{"kind":"smartAssistantRequest","resultRevision":true}})");

  // Rows written elsewhere: metadata that is not JSON or of another version reads as none.
  sql("INSERT INTO local_agent_messages (id, session_id, role, content, created_at, metadata_json) VALUES "
      "('lam_x', '" + session.id + "', 'user', 'x', '9999-01-01T00:00:00+00:00', 'not json'), "
      "('lam_y', '" + session.id + "', 'user', 'y', '9999-01-01T00:00:01+00:00', "
      "'{\"schemaVersion\":2,\"webSearchSummary\":{\"status\":\"completed\"}}')");
  auto listed = s.list_messages(session.id, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 10u);
  EXPECT_EQ((*listed)[6], summary);
  EXPECT_EQ((*listed)[7], *presented);
  EXPECT_EQ((*listed)[7].turn_id, "lat_9");
  for (int i : {8, 9}) {
    EXPECT_FALSE((*listed)[i].presentation || (*listed)[i].web_search_summary);
  }
  EXPECT_EQ((*listed)[8].metadata_json, "not json");

  // The session moved with the last insert and leads the listing.
  auto other = *s.create_session("other");
  auto later = insert(s, session.id, "user", "later");
  auto touched = *s.get_session(session.id);
  ASSERT_TRUE(touched);
  EXPECT_GE(touched->updated_at, later.created_at);
  EXPECT_EQ(s.list_sessions()->front().id, session.id);
  EXPECT_NE(other.id, session.id);

  auto orphan = s.insert_message_with_metadata("las_missing", "user", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().starts_with("insert local agent message: ")) << orphan.error();
}

TEST_F(LocalAgentStoreTest, AStoredMessageIsReportedStoredWhenTheSessionTouchFails) {
  const auto s = store();
  auto session = *s.create_session("touch");
  sql("CREATE TRIGGER refuse_touch BEFORE UPDATE ON local_agent_sessions BEGIN SELECT RAISE(ABORT, 'touch refused'); "
      "END");
  auto stored = s.insert_message_with_metadata(session.id, "user", "kept", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->content, "kept");
  EXPECT_EQ(count("local_agent_messages"), 1);
}

TEST_F(LocalAgentStoreTest, MessageWindowKeepsTheNewest) {
  const auto s = store();
  auto session = *s.create_session(std::nullopt);
  std::string values;
  for (int i = 0; i < 600; ++i) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2026-03-01T08:%02d:%02d+00:00", i / 60, i % 60);
    values += std::string(i ? "," : "") + "('lam_" + std::to_string(i) + "','" + session.id + "','user','m" +
              std::to_string(i) + "','" + stamp + "')";
  }
  sql("INSERT INTO local_agent_messages (id, session_id, role, content, created_at) VALUES " + values);
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t size;
  };
  for (const Case& c : {Case{std::nullopt, 500}, Case{0, 1}, Case{-5, 1}, Case{20, 20}, Case{9000, 500}}) {
    auto listed = s.list_messages(session.id, c.limit);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), c.size);
    EXPECT_EQ(listed->back().content, "m599");
    EXPECT_EQ(listed->front().content, "m" + std::to_string(600 - c.size));
  }
  EXPECT_TRUE(s.list_messages("las_unknown", std::nullopt)->empty());
}

TEST_F(LocalAgentStoreTest, ClearAndDelete) {
  const auto s = store();
  auto session = *s.create_session("kept title");
  auto other = *s.create_session(std::nullopt);
  insert(s, session.id, "user", "a");
  insert(s, other.id, "user", "b");
  const auto before = (*s.get_session(session.id))->updated_at;

  auto cleared = s.clear_session("  " + session.id + " ");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->title, "kept title");
  EXPECT_EQ(cleared->created_at, session.created_at);
  EXPECT_GE(cleared->updated_at, before);
  EXPECT_TRUE(s.list_messages(session.id, std::nullopt)->empty());
  EXPECT_EQ(s.list_messages(other.id, std::nullopt)->size(), 1u);

  for (const auto* op : {"clear", "delete"}) {
    SCOPED_TRACE(op);
    auto run = [&](std::string_view id) -> std::string {
      if (std::string_view(op) == "clear") return s.clear_session(id).error();
      return s.delete_session(id).error();
    };
    EXPECT_EQ(run("   "), "Local agent session id is empty");
    EXPECT_EQ(run("las_nobody"), "Local agent session not found: las_nobody");
  }
  EXPECT_EQ(count("local_agent_sessions"), 2);

  ASSERT_TRUE(s.delete_session(other.id));
  EXPECT_EQ(count("local_agent_messages"), 0);
  auto sessions = s.list_sessions();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().id, session.id);
}

TEST(LocalAgentMetadata, EncodeAndLenientDecode) {
  EXPECT_EQ(*encode_message_metadata(std::nullopt, std::nullopt), "{}");
  const LocalAgentMessagePresentation result =
      SmartAssistantResultMessagePresentation{ResultSelectionReplacement{SmartAssistantSelectionReplacementOutcome::Applied}};
  auto both = encode_message_metadata(result, LocalAgentWebSearchSummary{LocalAgentWebSearchStatus::Unavailable});
  EXPECT_EQ(*both,
            R"({"schemaVersion":1,"presentation":{"kind":"smartAssistantResult","result":{"kind":"selectionReplacement","outcome":"applied"}},"webSearchSummary":{"status":"unavailable"}})");
  EXPECT_EQ(decode_message_metadata(*both),
            (metadata::DecodedLocalAgentMessageMetadata{result, LocalAgentWebSearchSummary{LocalAgentWebSearchStatus::Unavailable}}));
  for (const char* text : {"{}", "", "[1]", R"({"schemaVersion":2})",
                           R"({"schemaVersion":1,"presentation":{"kind":"unknown"}})"}) {
    EXPECT_EQ(decode_message_metadata(text), metadata::DecodedLocalAgentMessageMetadata{}) << text;
  }
  auto nulls = decode_message_metadata(R"({"schemaVersion":1,"presentation":null,"extra":true})");
  EXPECT_EQ(nulls, metadata::DecodedLocalAgentMessageMetadata{});
}

}  // namespace
}  // namespace app_lib::local_agent::store
