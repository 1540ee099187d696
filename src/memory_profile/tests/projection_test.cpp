// The projection: kind filter, order, item limit, the character budget that stops at the
// first line that does not fit, and the line forms with and without ids.
#include "app_lib/memory_profile/projection.h"

#include <gtest/gtest.h>

namespace app_lib::memory_profile::projection {
namespace {

using K = MemoryProfileKind;

MemoryProfileItem item(std::string id, K kind, std::string subject, std::string value, std::string updated_at = "t",
                       std::vector<std::string> aliases = {}) {
  MemoryProfileItem out;
  out.id = std::move(id);
  out.kind = kind;
  out.subject = std::move(subject);
  out.value = std::move(value);
  out.aliases = std::move(aliases);
  out.updated_at = std::move(updated_at);
  return out;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

std::vector<std::string> ids(const MemoryProjection& p) {
  std::vector<std::string> out;
  for (const auto& i : p.items) out.push_back(i.id);
  return out;
}

TEST(MemoryProjection, SortsByKindThenLatestThenSubjectBytes) {
  const std::vector<MemoryProfileItem> items = {
      item("boundary", K::boundary, "No", "secrets", "2026-01-03"),
      item("old", K::terminology, "Old", "x", "2026-01-01"),
      item("lower", K::terminology, "a", "x", "2026-01-02"),
      item("upper", K::terminology, "B", "x", "2026-01-02"),
      item("personal", K::personal_context, "Me", "here", "2026-01-09"),
      item("habit", K::language_input_habit, "Code", "English terms", "2026-01-01", {"en", "EN terms"}),
  };
  const std::vector<K> kinds{K::terminology, K::language_input_habit, K::boundary};
  const auto p = project(items, kinds, 32, 4000, false);
  EXPECT_EQ(ids(p), (std::vector<std::string>{"habit", "upper", "lower", "old", "boundary"}));
  EXPECT_EQ(p.text,
            "language_input_habit | Code = English terms; aliases=en, EN terms\n"
            "terminology | B = x\nterminology | a = x\nterminology | Old = x\nboundary | No = secrets");

  const auto with_ids = project(items, std::vector<K>{K::boundary}, 32, 4000, true);
  EXPECT_EQ(with_ids.text, "id=boundary | boundary | No = secrets");
  EXPECT_TRUE(project({}, kinds, 32, 4000, false).items.empty());
  const auto none = project(items, std::vector<K>{K::workflow_scenario}, 32, 4000, false);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.text, "");
}

TEST(MemoryProjection, BudgetCountsCharactersAndLineBreaksAndStopsAtTheFirstMisfit) {
  const std::string prefix = "terminology | s = ";  // 18 characters
  struct Case {
    const char* name;
    std::vector<MemoryProfileItem> items;
    std::size_t max_items;
    std::size_t max_chars;
    bool include_ids;
    std::vector<std::string> expected;
  };
  const std::string han = "\xe4\xb8\xad";
  const std::vector<Case> cases = {
      {"one line of exactly the budget in CJK characters",
       {item("a", K::terminology, "s", repeat(han, 1182))}, 12, 1200, false, {"a"}},
      {"two lines of 600 do not fit 1200 (the line break counts)",
       {item("a", K::terminology, "s", repeat("x", 582), "2"), item("b", K::terminology, "s", repeat("x", 582), "1")},
       12, 1200, false, {"a"}},
      {"a first line over the budget renders nothing",
       {item("a", K::terminology, "s", repeat("x", 1183), "2"), item("b", K::terminology, "s", "short", "1")},
       12, 1200, false, {}},
      {"the first misfit ends the block although a later line would fit",
       {item("a", K::terminology, "s", "x", "3"), item("b", K::terminology, "s", repeat("x", 1200), "2"),
        item("c", K::terminology, "s", "y", "1")},
       12, 1200, false, {"a"}},
      {"items past the limit never render",
       {item("a", K::terminology, "s", "x", "3"), item("b", K::terminology, "s", "x", "2"),
        item("c", K::terminology, "s", "x", "1")},
       2, 1200, false, {"a", "b"}},
      {"the id prefix counts",
       {item("abc", K::terminology, "s", repeat("x", 1182))}, 12, 1200, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = project(c.items, std::vector<K>{K::terminology}, c.max_items, c.max_chars, c.include_ids);
    EXPECT_EQ(ids(p), c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(p.text, "");
    }
  }
  EXPECT_EQ(project(cases[0].items, std::vector<K>{K::terminology}, 12, 1200, false).text, prefix + repeat(han, 1182));
}

}  // namespace
}  // namespace app_lib::memory_profile::projection
