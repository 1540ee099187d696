// The voice inbox on a real settings.json of a started application: reading, the save's
// normalisation table, the 50-item cap, archiving, a malformed stored value set aside
// and saved over, and concurrent savers.
#include "app_lib/voice_inbox/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_lib/voice_inbox/payload.h"
#include "base/log/testing/capture_sink.h"
#include "base/uuid.h"
#include "../../tests/app_fixture.h"

namespace app_lib::voice_inbox {
namespace {

using base::json::Value;

class VoiceInboxTest : public app_lib::testing::AppTest {
 protected:
  void write_settings(std::string_view json) {
    std::filesystem::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "settings.json") << json;
  }
  [[nodiscard]] Value stored() const {
    std::ifstream in(home.config_dir() / "settings.json");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto parsed = base::json::parse(text);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(Value());
  }
  static SaveVoiceInboxItemRequest request(VoiceInboxItemType type, std::string title, std::string content) {
    SaveVoiceInboxItemRequest r;
    r.type = type;
    r.title = std::move(title);
    r.content = std::move(content);
    return r;
  }
  [[nodiscard]] VoiceInboxItem saved(const SaveVoiceInboxItemRequest& r) {
    auto item = save_item(handle(), r);
    EXPECT_TRUE(item) << item.error();
    return item.value_or(VoiceInboxItem{});
  }
  static std::string item_json(int i, std::string_view created_at) {
    return R"({"id":"i)" + std::to_string(i) + R"(","type":"idea","title":"t","content":"c","payload":null,)" +
           R"("transcript":"","status":"new","createdAt":")" + std::string(created_at) +
           R"(","updatedAt":"u","exportedAt":null,"taskDay":null})";
  }
};

TEST_F(VoiceInboxTest, FirstSaveCreatesTheKeyWithEveryFieldWritten) {
  EXPECT_TRUE(load_items(handle()).empty());
  auto r = request(VoiceInboxItemType::idea, "  Idea  ", " Ship it ");
  r.transcript = "  say ship it ";
  r.task_day = "2026-05-02";
  const VoiceInboxItem item = saved(r);
  auto id = base::Uuid::parse(item.id);
  ASSERT_TRUE(id) << item.id;
  EXPECT_EQ(id->version(), 4);
  EXPECT_EQ(item.title, "Idea");
  EXPECT_EQ(item.content, "Ship it");
  EXPECT_EQ(item.transcript, "say ship it");
  EXPECT_EQ(item.task_day, std::nullopt) << "only tasks keep a day";
  EXPECT_EQ(item.created_at, item.updated_at);
  EXPECT_TRUE(item.created_at.ends_with("+00:00")) << item.created_at;

  const Value array = stored()["voice_inbox_items"];
  ASSERT_TRUE(array.is_array());
  ASSERT_EQ(array.size(), 1U);
  std::vector<std::string> keys;
  for (const auto& [key, value] : array[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "title", "content", "payload", "transcript", "status",
                                            "createdAt", "updatedAt", "exportedAt", "taskDay"}));
  EXPECT_EQ(base::json::write(array[0]["payload"]), R"({"kind":"markdown","markdown":"Ship it"})");
  EXPECT_TRUE(array[0]["exportedAt"].is_null());
  EXPECT_EQ(array[0]["status"], "new");
}

TEST_F(VoiceInboxTest, SaveNormalisesThePayloadByType) {
  struct Case {
    const char* name;
    VoiceInboxItemType type;
    std::string content;
    std::string transcript;
    std::optional<VoiceInboxPayload> payload;
    std::optional<std::string> task_day;
    std::string expected_payload;
    std::optional<std::string> expected_day;
  };
  std::vector<VoiceInboxTaskItem> twenty_five;
  for (int i = 0; i < 25; ++i) twenty_five.push_back({" t" + std::to_string(i) + " ", i % 2 == 0});
  std::vector<std::string> keywords = {" a", "a", "", "b"};
  for (int i = 0; i < 20; ++i) keywords.push_back("k" + std::to_string(i));
  std::string first_twenty;
  for (int i = 0; i < 20; ++i) {
    first_twenty += std::string(i ? "," : "") + R"({"text":"t)" + std::to_string(i) + R"(","completed":)" +
                    (i % 2 == 0 ? "true" : "false") + "}";
  }
  const std::vector<Case> cases = {
      {"task lines", VoiceInboxItemType::task, "- [x] buy milk\r\n* [ ] call the bank\n\n• renew passport", "",
       std::nullopt, " 2026-5-2 ",
       R"({"kind":"task","items":[{"text":"buy milk","completed":true},{"text":"call the bank","completed":false},)"
       R"({"text":"renew passport","completed":false}]})",
       "2026-05-02"},
      {"a bare box is the text itself", VoiceInboxItemType::task, "[x]", "", std::nullopt, "not a date",
       R"({"kind":"task","items":[{"text":"[x]","completed":false}]})", std::nullopt},
      {"plain text markers", VoiceInboxItemType::task, "[] a\n[ x] b", "", std::nullopt, "2026-02-30",
       R"({"kind":"task","items":[{"text":"[] a","completed":false},{"text":"[ x] b","completed":false}]})",
       std::nullopt},
      {"the first 20 given items", VoiceInboxItemType::task, "fallback", "", TaskPayload{twenty_five}, std::nullopt,
       R"({"kind":"task","items":[)" + first_twenty + "]}", std::nullopt},
      {"only blank items fall back to the content", VoiceInboxItemType::task, "from content", "",
       TaskPayload{{{"  ", true}}}, std::nullopt, R"({"kind":"task","items":[{"text":"from content","completed":false}]})",
       std::nullopt},
      {"a draft's task payload is discarded", VoiceInboxItemType::draft, "Dear all", "", TaskPayload{{{"x", false}}},
       std::nullopt, R"({"kind":"markdown","markdown":"Dear all"})", std::nullopt},
      {"markdown trimmed", VoiceInboxItemType::idea, "c", "", MarkdownPayload{"  # Plan  "}, std::nullopt,
       R"({"kind":"markdown","markdown":"# Plan"})", std::nullopt},
      {"a note without payload", VoiceInboxItemType::note, "the gist", "heard this", std::nullopt, std::nullopt,
       R"({"kind":"excerpt","source":null,"sourceTime":null,"sourceTitle":"Title","keywords":[],"summary":"the gist",)"
       R"("originalText":"heard this"})",
       std::nullopt},
      {"a note without transcript", VoiceInboxItemType::note, "the gist", "", std::nullopt, std::nullopt,
       R"({"kind":"excerpt","source":null,"sourceTime":null,"sourceTitle":"Title","keywords":[],"summary":"the gist",)"
       R"("originalText":"the gist"})",
       std::nullopt},
      {"an excerpt's keywords", VoiceInboxItemType::note, "c", "", ExcerptPayload{" web ", std::nullopt, " ", keywords, std::nullopt, ""},
       std::nullopt,
       R"({"kind":"excerpt","source":"web","sourceTime":null,"sourceTitle":"Title","keywords":["a","b","k0","k1",)"
       R"("k2","k3","k4","k5","k6","k7","k8","k9"],"summary":"c","originalText":"c"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.type, "Title", c.content);
    r.transcript = c.transcript;
    r.payload = c.payload;
    r.task_day = c.task_day;
    const VoiceInboxItem item = saved(r);
    ASSERT_TRUE(item.payload);
    EXPECT_EQ(base::json::encode(*item.payload), c.expected_payload);
    EXPECT_EQ(item.task_day, c.expected_day);
  }
}

TEST_F(VoiceInboxTest, SaveRefusesBlankTitleThenBlankContentAndWritesNothing) {
  auto both = save_item(handle(), request(VoiceInboxItemType::idea, " ", "\t"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "Voice Inbox title cannot be empty");
  auto content = save_item(handle(), request(VoiceInboxItemType::idea, "t", " \u3000 "));
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error(), "Voice Inbox content cannot be empty");
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "settings.json"));
}

TEST_F(VoiceInboxTest, ReadingKeepsTheNewest50AndASaveWritesThemBack) {
  std::string array = "[";
  for (int i = 0; i < 60; ++i) {
    char created[40];  // room for any int, so the compiler sees no truncation
    std::snprintf(created, sizeof created, "2026-01-01T00:00:%02d+00:00", i);
    array += std::string(i ? "," : "") + item_json(i, created);
  }
  array += "]";
  write_settings(R"({"theme": "light", "voice_inbox_items": )" + array + "}");
  const auto items = load_items(handle());
  ASSERT_EQ(items.size(), 50U);
  EXPECT_EQ(items.front().id, "i59");
  EXPECT_EQ(items.back().id, "i10");

  auto r = request(VoiceInboxItemType::idea, "new", "c");
  r.id = "  i30  ";
  r.created_at = " 2025-01-01 ";
  const VoiceInboxItem item = saved(r);
  EXPECT_EQ(item.id, "i30");
  EXPECT_EQ(item.created_at, "2025-01-01");
  const Value written = stored();
  EXPECT_EQ(written["theme"], "light");
  ASSERT_EQ(written["voice_inbox_items"].size(), 50U);
  EXPECT_EQ(written["voice_inbox_items"][0]["id"], "i30") << "the saved item is first in the stored array";
  EXPECT_EQ(written["voice_inbox_items"][0]["title"], "new");
  int copies = 0;
  for (const auto& i : written["voice_inbox_items"]) copies += i["id"] == "i30" ? 1 : 0;
  EXPECT_EQ(copies, 1);
  // Read back newest first, the replaced item (older createdAt) now last.
  EXPECT_EQ(load_items(handle()).back().id, "i30");
}

TEST_F(VoiceInboxTest, ArchiveMarksAndKeepsTheItemAndASaveMakesItNewAgain) {
  const VoiceInboxItem item = saved(request(VoiceInboxItemType::idea, "t", "c"));
  auto missing = archive_item(handle(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Voice Inbox item not found: nope");
  auto padded = archive_item(handle(), " " + item.id);
  ASSERT_FALSE(padded) << "ids are compared exactly";

  auto first = archive_item(handle(), item.id);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1U);
  EXPECT_EQ((*first)[0].status, VoiceInboxItemStatus::archived);
  auto second = archive_item(handle(), item.id);
  ASSERT_TRUE(second) << second.error();
  EXPECT_GE((*second)[0].updated_at, (*first)[0].updated_at);
  EXPECT_EQ(load_items(handle()).at(0).status, VoiceInboxItemStatus::archived);

  auto again = request(VoiceInboxItemType::idea, "t", "c");
  again.id = item.id;
  const VoiceInboxItem renewed = saved(again);
  EXPECT_EQ(renewed.status, VoiceInboxItemStatus::new_);
  EXPECT_GE(renewed.created_at, item.created_at);
}

TEST_F(VoiceInboxTest, AMalformedStoredValueIsSetAsideThenSavedOver) {
  // Its only item lacks its transcript: nothing reads.
  const std::string malformed =
      R"([{"id":"x","type":"task","title":"t","content":"c","status":"new","createdAt":"a","updatedAt":"b"}])";
  write_settings(R"({"voice_inbox_items": )" + malformed + "}");
  EXPECT_TRUE(load_items(handle()).empty());
  auto archived = archive_item(handle(), "x");
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error(), "Voice Inbox item not found: x");

  base::log::testing::CaptureSink logs;
  const VoiceInboxItem item = saved(request(VoiceInboxItemType::idea, "t", "c"));
  std::vector<std::filesystem::path> aside;
  for (const auto& f : std::filesystem::directory_iterator(home.config_dir())) {
    if (f.path().filename().string().starts_with("settings.json.voice_inbox_items-")) aside.push_back(f.path());
  }
  ASSERT_EQ(aside.size(), 1U);
  std::ifstream in(aside[0]);
  auto kept = base::json::parse(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  ASSERT_TRUE(kept);
  EXPECT_EQ(base::json::write(*kept), malformed);
  EXPECT_TRUE(logs.contains(aside[0].string()));
  const auto items = load_items(handle());
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].id, item.id);
  // Readable now: the next save sets nothing aside.
  (void)saved(request(VoiceInboxItemType::idea, "t2", "c2"));
  std::size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator(home.config_dir())) {
    files += f.path().filename().string().starts_with("settings.json.voice_inbox_items-") ? 1 : 0;
  }
  EXPECT_EQ(files, 1U);
}

TEST_F(VoiceInboxTest, OneUnreadableItemIsSkippedAloneAndKeptAside) {
  const std::string bad = R"({"id":"bad","type":"task","title":"t","content":"c","status":"new"})";
  write_settings(R"({"voice_inbox_items": [)" + item_json(1, "2026-01-01T00:00:01+00:00") + "," + bad + "," +
                 item_json(2, "2026-01-01T00:00:02+00:00") + "]}");
  const auto items = load_items(handle());
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].id, "i2");

  // An archive writes the readable ones back and keeps the other aside.
  ASSERT_TRUE(archive_item(handle(), "i1"));
  (void)saved(request(VoiceInboxItemType::idea, "t", "c"));
  std::vector<std::filesystem::path> aside;
  for (const auto& f : std::filesystem::directory_iterator(home.config_dir())) {
    if (f.path().filename().string().starts_with("settings.json.voice_inbox_items-")) aside.push_back(f.path());
  }
  ASSERT_EQ(aside.size(), 1U) << "set aside once";
  std::ifstream in(aside[0]);
  auto kept = base::json::parse(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  ASSERT_TRUE(kept);
  EXPECT_EQ(base::json::write(*kept), "[" + bad + "]");
  const Value written = stored();
  ASSERT_EQ(written["voice_inbox_items"].size(), 3U);
  EXPECT_EQ(load_items(handle()).size(), 3U);
}

TEST_F(VoiceInboxTest, TheCapDropsArchivedAndExportedItemsBeforeNewAndReviewedOnes) {
  // 50 stored: the oldest ten are new or reviewed, three later ones archived or exported.
  std::string array = "[";
  for (int i = 0; i < 50; ++i) {
    char created[40];
    std::snprintf(created, sizeof created, "2026-01-01T00:00:%02d+00:00", i);
    std::string item = item_json(i, created);
    if (i == 3) item.replace(item.find(R"("status":"new")"), 14, R"("status":"reviewed")");
    if (i == 20 || i == 30) item.replace(item.find(R"("status":"new")"), 14, R"("status":"archived")");
    if (i == 25) item.replace(item.find(R"("status":"new")"), 14, R"("status":"exported")");
    array += std::string(i ? "," : "") + item;
  }
  write_settings(R"({"voice_inbox_items": )" + array + "]}");
  for (const char* title : {"a", "b", "c", "d"}) (void)saved(request(VoiceInboxItemType::idea, title, "c"));
  std::set<std::string> ids;
  for (const auto& item : load_items(handle())) ids.insert(item.id);
  EXPECT_EQ(ids.size(), 50U);
  // The three settled ones went first, oldest first; then the oldest new one.
  for (const char* gone : {"i20", "i25", "i30", "i0"}) EXPECT_FALSE(ids.contains(gone)) << gone;
  for (const char* kept : {"i1", "i2", "i3", "i49"}) EXPECT_TRUE(ids.contains(kept)) << kept;
}

TEST_F(VoiceInboxTest, SixteenThreadsSavingAtOnceLoseNone) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([this, i] {
      auto r = request(VoiceInboxItemType::note, "note " + std::to_string(i), "content");
      EXPECT_TRUE(save_item(handle(), r));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> titles;
  for (const auto& item : load_items(handle())) titles.insert(item.title);
  EXPECT_EQ(titles.size(), 16U);
}

TEST_F(VoiceInboxTest, ACaptureIsSavedTrimmedAsANewItem) {
  auto item = save_voice_capture(handle(), "  - [ ] water plants\n- [x] post letter ", " remind me ",
                                 std::string("2026-05-02"), VoiceInboxItemType::task, "  Chores ", std::nullopt);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->title, "Chores");
  EXPECT_EQ(item->transcript, "remind me");
  EXPECT_EQ(item->task_day, std::string("2026-05-02"));
  EXPECT_EQ(base::json::encode(*item->payload),
            R"({"kind":"task","items":[{"text":"water plants","completed":false},{"text":"post letter","completed":true}]})");
  auto blank = save_voice_capture(handle(), " ", "", std::nullopt, VoiceInboxItemType::idea, "t", std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Voice Inbox content cannot be empty");
}

TEST(VoiceInboxPayloadJson, KindsAndStrictKeys) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"kind":"task"})", ""},
      {R"({"kind":"excerpt"})", ""},
      {R"({"kind":"markdown"})", "missing field `markdown`"},
      {R"({"markdown":"x"})", "missing field `kind`"},
      {R"({"kind":"note","markdown":"x"})", "unknown variant `note`, expected one of `task`, `markdown`, `excerpt`"},
      {R"({"kind":"markdown","markdown":"x","items":[]})", "unknown field `items`, expected `markdown`"},
      {R"({"kind":"task","items":[{"text":"a","done":true}]})", "unknown field `done`, expected `text` or `completed`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = base::json::decode<VoiceInboxPayload>(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
  EXPECT_FALSE(base::json::decode<SaveVoiceInboxItemRequest>(R"({"type":"memo","title":"t","content":"c"})"));
  auto minimal = base::json::decode<SaveVoiceInboxItemRequest>(R"({"type":"task","title":"t","content":"c","x":1})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->transcript, "");
}

}  // namespace
}  // namespace app_lib::voice_inbox
