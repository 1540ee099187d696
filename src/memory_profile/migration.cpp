// The legacy memory migration: marker, probes, the voice switches and document, the
// local agent memories, all in one transaction.
#include "app_lib/memory_profile/migration.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>

#include "app_lib/memory_profile/store.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::memory_profile::migration {
namespace {

using base::sqlite::Connection;
using base::sqlite::Statement;
using types::MemoryProfileKind;

constexpr base::log::Target kMigrationLog{"app_lib::memory_profile"};

struct SectionKeywords {
  std::array<std::string_view, 3> words;
  MemoryProfileKind kind;
};
// Tried in this order; the first row with a keyword anywhere in the heading wins.
constexpr std::array<SectionKeywords, 5> kSections{{
    {{"习惯", "输入", ""}, MemoryProfileKind::language_input_habit},
    {{"场景", "上下文", "ASR"}, MemoryProfileKind::workflow_scenario},
    {{"术语", "指代", "命名"}, MemoryProfileKind::terminology},
    {{"边界", "隐私", "负向"}, MemoryProfileKind::boundary},
    {{"偏好", "表达", "格式"}, MemoryProfileKind::communication_preference},
}};

constexpr std::array<std::string_view, 5> kPlaceholders{"无", "N/A", "None", "暂无", "无新增"};
constexpr std::string_view kBullet = "\xe2\x80\xa2";  // U+2022

[[nodiscard]] std::string_view subject_label(MemoryProfileKind kind) {
  switch (kind) {
    case MemoryProfileKind::personal_context: return "个人上下文";
    case MemoryProfileKind::communication_preference: return "表达偏好";
    case MemoryProfileKind::language_input_habit: return "输入习惯";
    case MemoryProfileKind::workflow_scenario: return "常用场景";
    case MemoryProfileKind::terminology: return "稳定术语";
    case MemoryProfileKind::boundary: return "记忆边界";
  }
  return "";
}

[[nodiscard]] std::optional<MemoryProfileKind> classify_heading(std::string_view heading) {
  for (const auto& section : kSections) {
    for (const std::string_view word : section.words) {
      if (!word.empty() && heading.find(word) != std::string_view::npos) return section.kind;
    }
  }
  return std::nullopt;
}

[[nodiscard]] bool starts_with_bullet(std::string_view line) {
  return line.starts_with('-') || line.starts_with('*') || line.starts_with(kBullet);
}

// Drops the leading markers: "-", "*" and "•" in any mix, with the white space between
// them, so "- • text" gives "text".
[[nodiscard]] std::string_view strip_bullets(std::string_view line) {
  while (true) {
    line = base::text::trim_start(line);
    if (line.starts_with('-') || line.starts_with('*')) {
      line.remove_prefix(1);
    } else if (line.starts_with(kBullet)) {
      line.remove_prefix(kBullet.size());
    } else {
      return base::text::trim(line);
    }
  }
}

[[nodiscard]] std::string text_or(const Statement& row, int column, std::string fallback) {
  auto text = row.column_text(column);
  return text ? std::move(*text) : std::move(fallback);
}

// The rows this run may still add, and those it left behind.
struct Budget {
  std::int64_t rows = 0;
  std::int64_t left_behind = 0;
};

// Inserts one item ignoring any conflict, unless the table is full: then the item stays
// behind in its legacy table. A row the insert ignored does not count.
[[nodiscard]] base::Status insert_migration_item(Connection& connection, Budget& budget, std::string_view id,
                                                 MemoryProfileKind kind, std::string_view subject,
                                                 std::string_view value, std::string_view source_id,
                                                 std::string_view timestamp) {
  if (budget.rows >= static_cast<std::int64_t>(store::kMaxItems)) {
    ++budget.left_behind;
    return {};
  }
  auto inserted = connection.run(
      "INSERT OR IGNORE INTO memory_profile_items (id, kind, subject, subject_key, value, aliases_json, "
      "source_kind, source_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, '[]', 'migration', ?, ?, ?)",
      id, types::as_str(kind), subject, types::normalize_subject_key(subject), base::text::trim(value), source_id,
      timestamp, timestamp);
  if (!inserted) return base::fail("insert migrated memory profile item", inserted.error());
  budget.rows += *inserted;
  return {};
}

[[nodiscard]] base::Status migrate_voice_profile(Connection& connection, Budget& budget, bool has_polish,
                                                 bool has_learning) {
  struct Legacy {
    std::int64_t enabled = 1;
    std::int64_t polish = 1;
    std::int64_t learning = 1;
    std::string markdown;
    std::string updated_at;
  };
  // The column names are fixed here, never taken from outside.
  const std::string sql = std::string("SELECT enabled, ") + (has_polish ? "polish_enabled" : "enabled") + ", " +
                          (has_learning ? "learning_enabled" : "enabled") +
                          ", markdown, updated_at FROM voice_memory_profiles WHERE id = ? LIMIT 1";
  auto row = connection.query_optional(
      sql,
      [](const Statement& s) -> base::Result<Legacy> {
        const auto flag = [&](int column) { return s.column_int64(column).value_or(1); };
        return Legacy{flag(0), flag(1), flag(2), text_or(s, 3, ""), text_or(s, 4, store::now_rfc3339())};
      },
      std::string_view("default"));
  if (!row) return base::fail("load legacy voice memory profile", row.error());
  if (!*row) return {};
  const Legacy& legacy = **row;
  auto written = connection.run(
      "INSERT INTO memory_profile_settings (id, enabled, learning_enabled, polish_enabled, created_at, updated_at) "
      "VALUES ('default', ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, "
      "learning_enabled = excluded.learning_enabled, polish_enabled = excluded.polish_enabled, "
      "updated_at = excluded.updated_at",
      legacy.enabled != 0, legacy.learning != 0, legacy.polish != 0, legacy.updated_at, legacy.updated_at);
  if (!written) return base::fail("migrate voice memory settings", written.error());
  for (const auto& item : parse_legacy_markdown(legacy.markdown)) {
    auto inserted = insert_migration_item(connection, budget, item.id, item.kind, item.subject, item.value,
                                          item.source_id, legacy.updated_at);
    if (!inserted) return inserted;
  }
  return {};
}

[[nodiscard]] base::Status migrate_local_agent_memories(Connection& connection, Budget& budget) {
  struct Memory {
    std::string id;
    std::string content;
    std::string updated_at;
  };
  auto rows = connection.query_all(
      "SELECT id, content, updated_at FROM local_agent_memories WHERE enabled = 1 AND trim(content) != '' "
      "ORDER BY created_at ASC, id ASC",
      [](const Statement& s) -> base::Result<Memory> {
        return Memory{text_or(s, 0, ""), text_or(s, 1, ""), text_or(s, 2, store::now_rfc3339())};
      });
  if (!rows) return base::fail("load legacy local agent memories", rows.error());
  std::size_t number = 0;
  for (const auto& memory : *rows) {
    ++number;  // every returned row takes a number, also one skipped below
    const std::string_view id = base::text::trim(memory.id);
    const std::string_view content = base::text::trim(memory.content);
    if (id.empty() || content.empty()) continue;
    auto inserted = insert_migration_item(connection, budget, "migration:local-agent:" + memory.id,
                                          MemoryProfileKind::personal_context,
                                          "既有助手记忆 " + std::to_string(number), content,
                                          "local_agent_memories:" + memory.id, memory.updated_at);
    if (!inserted) return inserted;
  }
  return {};
}

}  // namespace

std::string now_rfc3339() { return store::now_rfc3339(); }

base::Result<bool> table_exists(Connection& connection, std::string_view table) {
  auto row = connection.query_optional("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1",
                                       [](const Statement&) -> base::Result<bool> { return true; }, table);
  if (!row) return base::fail("inspect sqlite table " + std::string(table), row.error());
  return row->has_value();
}

base::Result<bool> column_exists(Connection& connection, std::string_view table, std::string_view column) {
  // The table name is bound like the column: the table-valued pragma takes parameters.
  auto row = connection.query_optional("SELECT 1 FROM pragma_table_info(?) WHERE name = ? LIMIT 1",
                                       [](const Statement&) -> base::Result<bool> { return true; }, table, column);
  if (!row) return base::fail("inspect sqlite column " + std::string(table) + "." + std::string(column), row.error());
  return row->has_value();
}

std::vector<LegacyProfileItem> parse_legacy_markdown(std::string_view markdown) {
  std::vector<LegacyProfileItem> out;
  std::optional<MemoryProfileKind> section;
  std::array<std::size_t, types::kAllMemoryProfileKinds.size()> counters{};
  while (true) {
    const std::size_t end = markdown.find('\n');
    std::string_view line = markdown.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = base::text::trim(line);
    if (!line.empty()) {
      if (line.starts_with('#')) {
        const std::size_t hashes = line.find_first_not_of('#');
        section = classify_heading(base::text::trim(hashes == std::string_view::npos ? "" : line.substr(hashes)));
      } else if (section && starts_with_bullet(line)) {
        const std::string_view text = strip_bullets(line);
        const bool placeholder = std::find(kPlaceholders.begin(), kPlaceholders.end(), text) != kPlaceholders.end();
        if (!text.empty() && !placeholder) {
          const std::string n = std::to_string(++counters[static_cast<std::size_t>(*section)]);
          const std::string kind(types::as_str(*section));
          out.push_back(LegacyProfileItem{"migration:voice:" + kind + ":" + n,
                                          std::string(subject_label(*section)) + " " + n, std::string(text),
                                          "voice_memory_profiles:default:" + kind + ":" + n, *section});
        }
      }
    }
    if (end == std::string_view::npos) break;
    markdown.remove_prefix(end + 1);
  }
  return out;
}

base::Status migrate_legacy_memory(Connection& connection) {
  auto marker = connection.query_optional("SELECT value FROM memory_profile_meta WHERE key = ? LIMIT 1",
                                          [](const Statement& s) -> base::Result<std::string> { return s.column_text(0).value_or(""); },
                                          kMarkerKey);
  if (!marker) return base::fail("read memory profile migration marker", marker.error());
  if (*marker == std::optional<std::string>("1")) return {};

  auto voice = table_exists(connection, "voice_memory_profiles");
  if (!voice) return std::unexpected(voice.error());
  auto agent = table_exists(connection, "local_agent_memories");
  if (!agent) return std::unexpected(agent.error());
  bool has_polish = false;
  bool has_learning = false;
  if (*voice) {
    auto polish = column_exists(connection, "voice_memory_profiles", "polish_enabled");
    if (!polish) return std::unexpected(polish.error());
    auto learning = column_exists(connection, "voice_memory_profiles", "learning_enabled");
    if (!learning) return std::unexpected(learning.error());
    has_polish = *polish;
    has_learning = *learning;
  }

  auto transaction = base::sqlite::Transaction::begin(connection, base::sqlite::Transaction::Mode::immediate);
  if (!transaction) return base::fail("begin legacy memory migration", transaction.error());
  // The profile keeps at most 96 items: past that, the listing would hide the rest and
  // every later batch of changes would fail on the count, so the migration stops there.
  Budget budget;
  auto count = connection.query_optional("SELECT COUNT(1) FROM memory_profile_items",
                                         [](const Statement& s) { return s.column_int64(0); });
  if (!count) return base::fail("count memory profile items", count.error());
  budget.rows = count->value_or(0);
  if (*voice) {
    if (auto done = migrate_voice_profile(connection, budget, has_polish, has_learning); !done) return done;
  }
  if (*agent) {
    if (auto done = migrate_local_agent_memories(connection, budget); !done) return done;
  }
  auto marked = connection.run(
      "INSERT INTO memory_profile_meta (key, value, updated_at) VALUES (?, '1', ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      kMarkerKey, now_rfc3339());
  if (!marked) return base::fail("write memory profile migration marker", marked.error());
  if (auto committed = transaction->commit(); !committed) {
    return base::fail("commit legacy memory migration", committed.error());
  }
  if (budget.left_behind > 0) {
    kMigrationLog.warn("[MemoryProfile] Legacy memory migration stopped at the limit of {} items; {} legacy items were not "
              "migrated",
              store::kMaxItems, budget.left_behind);
  }
  return {};
}

}  // namespace app_lib::memory_profile::migration
