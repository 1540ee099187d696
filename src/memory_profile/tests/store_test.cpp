// The memory profile store on a real drevan.db: creation and seeding, the switches,
// listing order, strict row decoding, and batches that apply whole or not at all.
#include "app_lib/memory_profile/store.h"

#include <gtest/gtest.h>

#include "base/log/testing/capture_sink.h"

#include <barrier>
#include <thread>

#include "app_lib/memory_profile/projection.h"
#include "store_fixture.h"

namespace app_lib::memory_profile::store {
namespace {

using types::MemoryProfileKind;
using types::ValidatedMemoryRemove;
using types::ValidatedMemoryUpsert;
using K = MemoryProfileKind;

const MemoryMutationSource kTurn{"turn-1", types::MemoryProfileSourceKind::local_agent_turn};

ValidatedMemoryMutation upsert(std::string subject, std::string value, K kind = K::terminology,
                               std::optional<std::string> id = std::nullopt) {
  std::string key = types::normalize_subject_key(subject);
  return ValidatedMemoryUpsert{std::move(id), kind, std::move(subject), std::move(key), std::move(value), {}};
}

std::vector<std::string> subjects(const std::vector<MemoryProfileItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.subject);
  return out;
}

class MemoryStore : public testing::MemoryStoreTest {};

TEST_F(MemoryStore, FirstOpenCreatesSeedsAndMarksAndReopeningKeepsSettings) {
  const auto store = open();
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE name LIKE 'memory_profile%' OR name LIKE 'idx_memory%' "
                   "ORDER BY name"),
            (std::vector<std::string>{"idx_memory_profile_items_kind_updated", "memory_profile_items",
                                      "memory_profile_meta", "memory_profile_settings"}));
  EXPECT_EQ(column("SELECT id || ',' || enabled || ',' || learning_enabled || ',' || polish_enabled || ',' || "
                   "(created_at = updated_at) FROM memory_profile_settings"),
            std::vector<std::string>{"default,1,1,1,1"});
  EXPECT_EQ(column("SELECT value FROM memory_profile_meta WHERE key = 'legacy_memory_to_structured_profile'"),
            std::vector<std::string>{"1"});
  auto profile = store.load_profile();
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_TRUE(profile->items.empty());
  EXPECT_TRUE(profile->settings.enabled && profile->settings.learning_enabled && profile->settings.polish_enabled);
  EXPECT_TRUE(profile->settings.updated_at.ends_with("+00:00")) << profile->settings.updated_at;

  auto changed = store.update_settings({.enabled = std::nullopt, .learning_enabled = false, .polish_enabled = false});
  ASSERT_TRUE(changed) << changed.error();
  auto reopened = open().load_settings();
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(*reopened, *changed);
  EXPECT_TRUE(reopened->enabled);
  EXPECT_FALSE(reopened->learning_enabled || reopened->polish_enabled);

  // An empty patch only moves the time; created_at never moves.
  const auto created = column("SELECT created_at FROM memory_profile_settings");
  auto same = store.update_settings({});
  ASSERT_TRUE(same);
  EXPECT_EQ(std::tuple(same->enabled, same->learning_enabled, same->polish_enabled), std::tuple(true, false, false));
  EXPECT_EQ(column("SELECT created_at FROM memory_profile_settings"), created);
  EXPECT_TRUE(store.clear_items());
}

TEST_F(MemoryStore, SettingsReadLenientlyAndAMissingRowIsNamed) {
  const auto store = open();
  sql("UPDATE memory_profile_settings SET enabled = 'no', learning_enabled = 0, polish_enabled = 7, updated_at = x'31'");
  auto settings = store.load_settings();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->enabled);  // not an integer: on
  EXPECT_FALSE(settings->learning_enabled);
  EXPECT_TRUE(settings->polish_enabled);
  EXPECT_TRUE(settings->updated_at.ends_with("+00:00"));  // not a text: now
  sql("DELETE FROM memory_profile_settings");
  EXPECT_EQ(store.load_profile().error(), "memory profile settings row is missing");
}

TEST_F(MemoryStore, BatchesApplyWholeOrNotAtAll) {
  const auto store = open();
  auto first = store.apply_mutations(kTurn, std::vector{upsert("Atlas", "the repo"), upsert("Kivo", "product")});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 2u);
  const MemoryProfileItem atlas = first->at(0).subject == "Atlas" ? first->at(0) : first->at(1);
  EXPECT_TRUE(atlas.id.starts_with("mpi_") && atlas.id.size() == 36) << atlas.id;
  EXPECT_EQ(atlas.source_id, "turn-1");
  EXPECT_EQ(atlas.source_kind, types::MemoryProfileSourceKind::local_agent_turn);

  // Without an id, an existing slot is updated in place: id and creation time stay.
  auto merged = store.apply_mutations({"turn-2", kTurn.kind}, std::vector{upsert("ATLAS!", "the main repo")});
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->size(), 2u);
  const auto& now_atlas = merged->at(0).id == atlas.id ? merged->at(0) : merged->at(1);
  EXPECT_EQ(now_atlas.id, atlas.id);
  EXPECT_EQ(now_atlas.created_at, atlas.created_at);
  EXPECT_EQ(now_atlas.subject, "ATLAS!");
  EXPECT_EQ(now_atlas.value, "the main repo");
  EXPECT_EQ(now_atlas.source_id, "turn-2");

  const auto before = column("SELECT id || subject || value FROM memory_profile_items ORDER BY id");
  struct Bad {
    const char* name;
    MemoryMutationSource source;
    std::vector<ValidatedMemoryMutation> batch;
    std::string error_prefix;
  };
  const std::vector<Bad> bad = {
      {"moving an item onto another's slot", kTurn,
       {upsert("New", "x"), upsert("Kivo", "moved", K::terminology, atlas.id)},
       "update memory profile item: "},
      {"removing an id that is gone", kTurn, {upsert("Other", "x"), ValidatedMemoryRemove{"mpi_gone"}},
       "memory profile item not found: mpi_gone"},
      {"updating an id that is gone", kTurn, {upsert("Other", "x", K::boundary, "mpi_gone")},
       "memory profile item not found: mpi_gone"},
      {"a blank source id", {"  ", kTurn.kind}, {upsert("Other", "x")}, "memory mutation source id is empty"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto got = store.apply_mutations(b.source, b.batch);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(b.error_prefix)) << got.error();
    EXPECT_EQ(column("SELECT id || subject || value FROM memory_profile_items ORDER BY id"), before);
  }

  auto removed = store.apply_mutations(kTurn, std::vector<ValidatedMemoryMutation>{ValidatedMemoryRemove{atlas.id}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(subjects(*removed), std::vector<std::string>{"Kivo"});
}

TEST_F(MemoryStore, NinetySixItemsPassAndTheNinetySeventhIsRefused) {
  const auto store = open();
  std::vector<ValidatedMemoryMutation> batch;
  for (int i = 0; i < 95; ++i) batch.push_back(upsert("term " + std::to_string(i), "v"));
  ASSERT_TRUE(store.apply_mutations(kTurn, batch));
  auto full = store.apply_mutations(kTurn, std::vector{upsert("term 95", "v")});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), 96u);
  auto over = store.apply_mutations(kTurn, std::vector{upsert("term 96", "v")});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "memory profile item limit exceeded: 97/96");
  EXPECT_EQ(column("SELECT COUNT(1) FROM memory_profile_items"), std::vector<std::string>{"96"});
  // A swap of one for another in one batch stays within the limit.
  auto swapped = store.apply_mutations(
      kTurn, std::vector<ValidatedMemoryMutation>{upsert("term 96", "v"), ValidatedMemoryRemove{full->at(0).id}});
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(swapped->size(), 96u);
}

TEST_F(MemoryStore, ListingOrderAndHowItDiffersFromTheProjection) {
  const auto store = open();
  sql(R"sql(
    INSERT INTO memory_profile_items (id, kind, subject, subject_key, value, source_kind, source_id, created_at, updated_at) VALUES
      ('1', 'boundary', 'No secrets', 'no-secrets', 'v', 'migration', 's', 't', '2026-01-05'),
      ('2', 'terminology', 'a', 'a', 'v', 'voice_feedback', 's', 't', '2026-01-02'),
      ('3', 'terminology', 'B', 'b', 'v', 'local_agent_turn', 's', 't', '2026-01-02'),
      ('4', 'terminology', 'Latest', 'latest', 'v', 'migration', 's', 't', '2026-01-03'),
      ('5', 'personal_context', 'Me', 'me', 'v', 'migration', 's', 't', '2026-01-01'),
      ('6', 'language_input_habit', 'Code', 'code', 'v', 'migration', 's', 't', '2026-01-01'))sql");
  auto items = store.list_items();
  ASSERT_TRUE(items) << items.error();
  // The listing folds ASCII case; the projection compares bytes.
  EXPECT_EQ(subjects(*items), (std::vector<std::string>{"Me", "Code", "Latest", "a", "B", "No secrets"}));
  const auto projected = projection::project(*items, types::kAllMemoryProfileKinds, 32, 4000, false);
  EXPECT_EQ(subjects(projected.items), (std::vector<std::string>{"Me", "Code", "Latest", "B", "a", "No secrets"}));
}

TEST_F(MemoryStore, ADamagedRowFailsEveryListing) {
  const auto store = open();
  struct Case {
    const char* name;
    std::string row;  // kind, aliases_json, source_kind
    std::string error;
  };
  const std::vector<Case> cases = {
      {"kind in another case", "'Terminology', '[]', 'migration'", "unknown memory profile kind: Terminology"},
      {"unknown source", "'terminology', '[]', 'typed'", "unknown memory profile source kind: typed"},
      {"aliases not an array of texts", "'terminology', '[1]', 'migration'", "parse memory profile aliases: "},
      {"kind not a text", "x'37', '[]', 'migration'", "read memory profile kind: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.clear_items());
    sql("INSERT INTO memory_profile_items (id, kind, aliases_json, source_kind, subject, subject_key, value, "
        "source_id, created_at, updated_at) VALUES ('x', " + c.row + ", 's', 's', 'v', 's', 't', 't')");
    auto listed = store.load_profile();
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with(c.error)) << listed.error();
  }
  ASSERT_TRUE(store.clear_items());
  sql("INSERT INTO memory_profile_items (id, kind, aliases_json, source_kind, subject, subject_key, value, "
      "source_id, created_at, updated_at) VALUES ('x', ' languageInputHabit ', '[\"a b\",\"A\"]', 'voiceFeedback', "
      "'s', 's', 'v', 's', 't', 't')");
  auto listed = store.list_items();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at(0).kind, K::language_input_habit);
  EXPECT_EQ(listed->at(0).aliases, (std::vector<std::string>{"a b", "A"}));
  EXPECT_EQ(listed->at(0).source_kind, types::MemoryProfileSourceKind::voice_feedback);
}

}  // namespace
}  // namespace app_lib::memory_profile::store

namespace app_lib::memory_profile::store {
namespace {

TEST_F(MemoryStore, ConcurrentPatchesOfDifferentSwitchesBothHold) {
  const auto store = open();
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(store.update_settings({.enabled = true, .learning_enabled = true, .polish_enabled = true}));
    std::barrier start(2);
    std::string first_error, second_error;
    std::thread a([&] {
      start.arrive_and_wait();
      if (auto patched = store.update_settings({std::nullopt, false, std::nullopt}); !patched) first_error = patched.error();
    });
    std::thread b([&] {
      start.arrive_and_wait();
      if (auto patched = store.update_settings({std::nullopt, std::nullopt, false}); !patched) second_error = patched.error();
    });
    a.join();
    b.join();
    ASSERT_EQ(first_error, "");
    ASSERT_EQ(second_error, "");
    auto settings = store.load_settings();
    ASSERT_TRUE(settings) << settings.error();
    ASSERT_TRUE(settings->enabled);
    ASSERT_FALSE(settings->learning_enabled);  // neither patch undid the other's "off"
    ASSERT_FALSE(settings->polish_enabled);
  }
}

TEST_F(MemoryStore, ADamagedRowIsReadPastByABatchAndTheReadableProfileAndReportedOnce) {
  const auto store = open();
  sql("INSERT INTO memory_profile_items (id, kind, aliases_json, source_kind, subject, subject_key, value, "
      "source_id, created_at, updated_at) VALUES ('bad', 'Terminology', '[]', 'migration', 's', 's', 'v', 's', 't', "
      "'t')");
  base::log::testing::CaptureSink logs;
  const std::vector<ValidatedMemoryMutation> batch = {upsert("Kubernetes", "k8s")};
  auto applied = store.apply_mutations(kTurn, batch);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(subjects(*applied), (std::vector<std::string>{"Kubernetes"}));
  EXPECT_EQ(column("SELECT subject FROM memory_profile_items ORDER BY subject"),
            (std::vector<std::string>{"Kubernetes", "s"}));
  // Told once, however often it is read.
  ASSERT_TRUE(store.apply_mutations({"turn-2", kTurn.kind}, std::vector<ValidatedMemoryMutation>{upsert("Rust", "r")}));
  ASSERT_TRUE(store.load_reading_past_damage("test"));
  std::size_t told = 0;
  for (const auto& line : logs.lines()) told += line.message.find("do not read and are left out") != std::string::npos;
  EXPECT_EQ(told, 1u);
  sql("DELETE FROM memory_profile_items WHERE subject IN ('Kubernetes', 'Rust')");

  sql("INSERT INTO memory_profile_items (id, kind, aliases_json, source_kind, subject, subject_key, value, "
      "source_id, created_at, updated_at) VALUES ('good', 'terminology', '[]', 'migration', 'Rust', 'rust', 'v', "
      "'s', 't', 't')");
  std::vector<std::string> damaged;
  auto readable = store.load_readable_profile(damaged);
  ASSERT_TRUE(readable) << readable.error();
  EXPECT_EQ(subjects(readable->items), (std::vector<std::string>{"Rust"}));
  EXPECT_EQ(damaged, (std::vector<std::string>{"unknown memory profile kind: Terminology"}));
  EXPECT_FALSE(store.load_profile());  // the strict reading stays for the callers that want it
}

}  // namespace
}  // namespace app_lib::memory_profile::store
