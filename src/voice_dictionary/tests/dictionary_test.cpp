// Hotword ranking and the merge as tables, and the vocabulary read and save on a real
// drevan.db of a started application: the failed upsert, concurrent saves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_dictionary/dictionary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app_lib/db.h"
#include "app_lib/voice_personalization/module.h"
#include "app_lib/voice_personalization/runtime.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/runtime.h"
#include "base/uuid.h"
#include "../../tests/app_fixture.h"

namespace app_lib::voice_dictionary {
namespace {

VoiceDictionaryEntry entry(std::string phrase, int sort_order = 0) {
  VoiceDictionaryEntry e;
  e.id = "id-" + phrase;
  e.phrase = std::move(phrase);
  e.sort_order = sort_order;
  return e;
}

std::vector<std::string> words(const std::optional<AsrHotwords>& hotwords) {
  std::vector<std::string> out;
  if (hotwords) {
    for (const auto& h : hotwords->items) out.push_back(h.word);
  }
  return out;
}

TEST(HotwordSelection, RankingTable) {
  struct Case {
    const char* name;
    std::vector<VoiceDictionaryEntry> entries;
    std::vector<std::string> expected;
  };
  auto with = [](VoiceDictionaryEntry e, auto change) {
    change(e);
    return e;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"pinned first, even with the highest sort order",
       {entry("a", 0), entry("b", 1), with(entry("z", 99), [](auto& e) { e.pinned = true; })},
       {"z", "a", "b"}},
      {"rank score in the floats' total order",
       {with(entry("neg-zero"), [](auto& e) { e.rank_score = -0.0; }),
        with(entry("zero"), [](auto& e) { e.rank_score = 0.0; }),
        with(entry("inf"), [&](auto& e) { e.rank_score = inf; }),
        with(entry("nan"), [&](auto& e) { e.rank_score = nan; }),
        with(entry("neg-nan"), [&](auto& e) { e.rank_score = -nan; }),
        with(entry("minus-one"), [](auto& e) { e.rank_score = -1; })},
       {"nan", "inf", "zero", "neg-zero", "minus-one", "neg-nan"}},
      {"usage, then a last use before none, the later first",
       {with(entry("never"), [](auto& e) { e.usage_count = 2; }),
        with(entry("early"), [](auto& e) { e.usage_count = 2; e.last_used_at = "2026-01-01T00:00:00+00:00"; }),
        with(entry("late"), [](auto& e) { e.usage_count = 2; e.last_used_at = "2026-02-01T00:00:00+00:00"; }),
        with(entry("used"), [](auto& e) { e.usage_count = 3; })},
       {"used", "late", "early", "never"}},
      {"sort order, then phrase bytes",
       {entry("b", 1), entry("B", 1), entry("a", 2), entry("c", 0)}, {"c", "B", "b", "a"}},
      {"repeats after normalising give one hotword, from the first ranked",
       {entry("Kivo  Tovik", 1), entry(" Kivo Tovik", 0), entry("kivo tovik", 2)}, {"Kivo Tovik", "kivo tovik"}},
      {"disabled and blank entries give nothing",
       {with(entry("off"), [](auto& e) { e.enabled = false; }), entry(" \u3000 "), entry("on", 5)}, {"on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words(hotwords_from_entries(c.entries)), c.expected);
  }
}

TEST(HotwordSelection, AtMost24AndNoneRatherThanEmpty) {
  std::vector<VoiceDictionaryEntry> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(entry("p" + std::to_string(100 + i), 29 - i));
  // Blank phrases do not count toward the 24.
  for (int i = 0; i < 10; ++i) thirty.push_back(entry(std::string(static_cast<std::size_t>(i + 1), ' '), -1));
  const auto selected = hotwords_from_entries(thirty);
  ASSERT_TRUE(selected);
  ASSERT_EQ(selected->items.size(), kMaxHotwords);
  EXPECT_EQ(selected->items.front().word, "p129");
  EXPECT_EQ(selected->items.back().word, "p106");
  EXPECT_EQ(selected->value_a, 0U);

  EXPECT_EQ(hotwords_from_entries({}), std::nullopt);
  auto off = entry("x");
  off.enabled = false;
  EXPECT_EQ(hotwords_from_config(VoiceDictionaryConfig{{off, entry("   ")}}), std::nullopt);

  auto boosted = entry("  Murmex ");
  boosted.boost = 2.5F;
  const auto one = hotwords_from_entries(std::vector<VoiceDictionaryEntry>{boosted, entry("Kivo", 1)});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->items[0].word, "Murmex");
  EXPECT_EQ(one->items[0].boost, 2.5F);
  EXPECT_EQ(one->items[1].boost, std::nullopt);
}

// "phrase|id|enabled|pinned|usage|rank|sort|boost" of each entry.
std::vector<std::string> rows(const std::vector<VoiceDictionaryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.phrase + "|" + e.id + "|" + (e.enabled ? "on" : "off") + "|" + (e.pinned ? "pinned" : "-") + "|" +
                  std::to_string(e.usage_count) + "|" + std::to_string(static_cast<int>(e.rank_score)) + "|" +
                  std::to_string(e.sort_order) + "|" + (e.boost ? std::to_string(static_cast<int>(*e.boost)) : "none"));
  }
  return out;
}

TEST(MergeDictionaryEntries, MergeTable) {
  auto stored = [](std::string phrase, std::string id, int sort, auto change) {
    VoiceDictionaryEntry e = entry(std::move(phrase), sort);
    e.id = std::move(id);
    change(e);
    return e;
  };
  const auto none = [](VoiceDictionaryEntry&) {};
  const VoiceDictionaryEntry a = stored("A", "id-a", 0, [](auto& e) {
    e.usage_count = 7;
    e.rank_score = 3;
    e.pinned = true;
    e.boost = 4.0F;
  });
  const VoiceDictionaryEntry c = stored("C", "id-c", 1, [](auto& e) { e.usage_count = 2; });
  struct Case {
    const char* name;
    std::vector<VoiceDictionaryEntry> existing;
    std::vector<VoiceDictionaryEntry> incoming;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"[B, A] over [A, C]",
       {a, c},
       {stored("B", "new-b", 9, none), stored(" A ", "other", 5, [](auto& e) { e.pinned = false; })},
       {"B|new-b|on|-|0|0|0|none", "A|id-a|on|pinned|7|3|1|4", "C|id-c|off|-|2|0|1|none"}},
      {"an edited phrase under a stored id takes fresh statistics",
       {a},
       {stored("A2", "id-a", 0, none)},
       {"A2|id-a|on|-|0|0|0|none"}},
      {"a new pinned phrase is stored unpinned, a given boost wins, a non-finite one is dropped",
       {a},
       {stored("N", "n", 0, [](auto& e) { e.pinned = true; e.usage_count = 9; e.boost = std::numeric_limits<float>::infinity(); }),
        stored("A", "x", 0, [](auto& e) { e.boost = 1.0F; })},
       {"N|n|on|-|0|0|0|none", "A|id-a|on|pinned|7|3|1|1"}},
      {"an empty list disables everything and deletes nothing", {a, c}, {}, {"A|id-a|off|pinned|7|3|0|4", "C|id-c|off|-|2|0|1|none"}},
      {"blank phrases are dropped and do not take a position",
       {},
       {stored("  ", "x", 0, none), stored("Y", "y", 0, none)},
       {"Y|y|on|-|0|0|0|none"}},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    EXPECT_EQ(rows(merge_dictionary_entries(c2.existing, c2.incoming)), c2.expected);
  }

  // A blank id gets a UUID v4, the phrase loses its surrounding spaces.
  const auto fresh = merge_dictionary_entries({}, std::vector<VoiceDictionaryEntry>{stored("  Drevan  ", " ", 0, none)});
  ASSERT_EQ(fresh.size(), 1U);
  EXPECT_EQ(fresh[0].phrase, "Drevan");
  auto id = base::Uuid::parse(fresh[0].id);
  ASSERT_TRUE(id) << fresh[0].id;
  EXPECT_EQ(id->version(), 4);
}

class VocabularySaveTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    voice_personalization::register_voice_personalization_module(options);
    start(std::move(options));
  }
  base::Status save(std::vector<std::string> phrases) {
    VoiceDictionaryConfig config;
    for (auto& p : phrases) config.entries.push_back(entry(std::move(p)));
    for (auto& e : config.entries) e.id.clear();
    return handle().runtime().block_on(set_config(handle(), std::move(config)));
  }
  std::vector<std::string> table() {
    auto pool = db::drevan_pool(handle());
    EXPECT_TRUE(pool);
    auto lease = (*pool)->acquire();
    auto got = (*lease)->query_all("SELECT phrase || '|' || enabled || '|' || sort_order FROM voice_vocabulary_terms ORDER BY phrase",
                                   [](const base::sqlite::Statement& s) { return s.column_text(0); });
    EXPECT_TRUE(got) << got.error();
    return got.value_or(std::vector<std::string>{});
  }
  std::vector<std::string> live() {
    std::vector<std::string> out;
    for (const auto& e : handle().runtime().block_on(get_config(handle())).entries) {
      out.push_back(e.phrase + "|" + (e.enabled ? "1" : "0") + "|" + std::to_string(e.sort_order));
    }
    return out;
  }
};

TEST_F(VocabularySaveTest, SaveMergesLogsAndReachesTheNextHotwords) {
  base::log::testing::CaptureSink logs;
  ASSERT_TRUE(save({"A", "C"}));
  ASSERT_TRUE(save({"B", "A"}));
  EXPECT_EQ(live(), (std::vector<std::string>{"B|1|0", "A|1|1", "C|0|1"}));
  EXPECT_EQ(table(), (std::vector<std::string>{"A|1|1", "B|1|0", "C|0|1"}));
  EXPECT_EQ(words(current_hotwords(handle())), (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(logs.contains("[VoiceDictionary] Saved vocabulary total_entries=3 enabled_entries=2 hotwords=2"));
  EXPECT_TRUE(logs.contains("[VoiceDictionary] Hotwords apply on next turn only limit=24"));
}

TEST_F(VocabularySaveTest, AFailedUpsertChangesNeitherListNorTable) {
  ASSERT_TRUE(save({"A"}));
  {
    auto pool = db::drevan_pool(handle());
    ASSERT_TRUE(pool);
    auto lease = (*pool)->acquire();
    ASSERT_TRUE((*lease)->execute("CREATE TRIGGER refuse BEFORE INSERT ON voice_vocabulary_terms WHEN NEW.phrase = 'bad' "
                                  "BEGIN SELECT RAISE(ABORT, 'refused phrase'); END"));
  }
  const auto failed = save({"B", "bad"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "upsert vocabulary entry: step: refused phrase");
  EXPECT_EQ(live(), std::vector<std::string>{"A|1|0"});
  EXPECT_EQ(table(), std::vector<std::string>{"A|1|0"});
}

TEST_F(VocabularySaveTest, ConcurrentSavesLoseNothing) {
  std::vector<base::rt::JoinHandle<base::Status>> jobs;
  for (int i = 0; i < 8; ++i) {
    VoiceDictionaryConfig config;
    // Each save sends the phrases it knows of plus its own; serialised, each merges against
    // the list the others left, so every phrase stays in the live list.
    config.entries.push_back(entry("p" + std::to_string(i)));
    config.entries.back().id.clear();
    jobs.push_back(handle().runtime().spawn(set_config(handle(), std::move(config))));
  }
  for (auto& job : jobs) {
    auto done = job.blocking_join();
    ASSERT_TRUE(done && *done);
  }
  const auto list = live();
  EXPECT_EQ(list.size(), 8U) << ::testing::PrintToString(list);
  EXPECT_EQ(table().size(), 8U);
  // Exactly one phrase is enabled: the last save's.
  int enabled = 0;
  for (const auto& row : list) enabled += row.find("|1|") != std::string::npos ? 1 : 0;
  EXPECT_EQ(enabled, 1);
}

}  // namespace
}  // namespace app_lib::voice_dictionary
