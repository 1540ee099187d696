// Validation of proposed decisions: the order of the checks, their messages, the
// normalised result, and that one bad mutation rejects the whole decision.
#include "app_lib/memory_profile/extractor.h"

#include <gtest/gtest.h>

namespace app_lib::memory_profile::extractor {
namespace {

using namespace types;
using K = MemoryProfileKind;

MemoryMutation upsert(std::string subject, std::string value, std::optional<std::string> id = std::nullopt,
                      K kind = K::terminology, std::vector<std::string> aliases = {}) {
  return MemoryUpsert{std::move(id), kind, std::move(subject), std::move(value), std::move(aliases)};
}
MemoryMutation removal(std::string id, bool explicit_request = true) {
  return MemoryRemove{std::move(id), explicit_request, "asked"};
}

std::vector<MemoryProfileItem> current() {
  MemoryProfileItem a;
  a.id = "mpi_a";
  MemoryProfileItem b;
  b.id = "mpi_b";
  return {a, b};
}

TEST(MemoryValidation, AcceptsNormalisedMutationsInOrder) {
  const MemoryExtractionDecision decision = MemoryMutations{{
      upsert("  Project   Alpha ", " the  main\nrepo ", std::nullopt, K::terminology, {" PA ", "PA", ""}),
      upsert("Project Alpha", "a habit", "mpi_a", K::language_input_habit),
      removal("mpi_b"),
  }};
  auto got = validate_decision(decision, current());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(std::get<ValidatedMemoryUpsert>((*got)[0]),
            (ValidatedMemoryUpsert{std::nullopt, K::terminology, "Project Alpha", "project-alpha", "the main repo", {"PA"}}));
  EXPECT_EQ(std::get<ValidatedMemoryUpsert>((*got)[1]).id, std::optional<std::string>("mpi_a"));
  EXPECT_EQ(std::get<ValidatedMemoryRemove>((*got)[2]), ValidatedMemoryRemove{"mpi_b"});

  EXPECT_TRUE(validate_decision(MemoryNoChange{"nothing new"}, current())->empty());
  EXPECT_TRUE(validate_decision(MemoryMutations{}, current())->empty());
}

TEST(MemoryValidation, RefusalsAndTheirMessages) {
  const std::string s120(120, 's');
  const std::string v600(600, 'v');
  std::vector<MemoryMutation> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(upsert("subject " + std::to_string(i), "v"));
  std::vector<MemoryMutation> thirteen(13, upsert("", ""));  // counted before any is examined
  const std::vector<std::string> thirteen_aliases(13, "a");

  struct Case {
    const char* name;
    std::vector<MemoryMutation> mutations;
    std::optional<std::string> error;  // none: passes
  };
  const std::vector<Case> cases = {
      {"twelve pass", twelve, std::nullopt},
      {"thirteen", thirteen, "memory extractor returned too many mutations: 13/12"},
      {"subject and value at their limits", {upsert(s120, v600)}, std::nullopt},
      {"subject too long", {upsert(s120 + "s", "v")}, "memory extractor subject is too long: 121/120"},
      {"value too long", {upsert("s", v600 + "v")}, "memory extractor value is too long: 601/600"},
      {"blank subject", {upsert(" \n ", "v")}, "memory extractor returned an empty subject"},
      {"blank value", {upsert("s", "\t")}, "memory extractor returned an empty value"},
      {"punctuation subject", {upsert("?!", "v")}, "memory extractor returned an invalid subject"},
      {"too many aliases", {upsert("s", "v", std::nullopt, K::terminology, thirteen_aliases)},
       "memory extractor returned too many aliases: 13/12"},
      {"alias too long as it arrives", {upsert("s", "v", std::nullopt, K::terminology, {"a" + std::string(80, ' ') + "b"})},
       "memory extractor returned an alias that is too long"},
      {"same slot twice", {upsert("Project Alpha", "1"), upsert("project-alpha", "2")},
       "memory extractor repeated profile slot: terminology:project-alpha"},
      {"same subject under two kinds", {upsert("Alpha", "1"), upsert("Alpha", "2", std::nullopt, K::boundary)},
       std::nullopt},
      {"unknown update target", {upsert("s", "v", "mpi_x")}, "memory extractor targeted unknown item id: mpi_x"},
      {"ids are not trimmed", {upsert("s", "v", " mpi_a")}, "memory extractor targeted unknown item id:  mpi_a"},
      {"update then removal of one item", {upsert("s", "v", "mpi_a"), removal("mpi_a")},
       "memory extractor repeated item target: mpi_a"},
      {"removal without explicit request", {removal("mpi_a", false)},
       "memory extractor proposed removal without structured explicit user request"},
      {"unknown removal is named first", {removal("mpi_x", false)}, "memory extractor targeted unknown item id: mpi_x"},
      {"a bad last mutation rejects all", {upsert("good", "v"), removal("mpi_zz")},
       "memory extractor targeted unknown item id: mpi_zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validate_decision(MemoryMutations{c.mutations}, current());
    if (!c.error) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->size(), c.mutations.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

}  // namespace
}  // namespace app_lib::memory_profile::extractor
