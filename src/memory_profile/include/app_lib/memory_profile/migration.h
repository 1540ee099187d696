// The one-time conversion of the older memory tables (the voice memory Markdown document
// with its switches, the local agent's free-text memories) into profile items, run by the
// store's opening between schema creation and seeding. The legacy tables are only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_lib/memory_profile/types.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace app_lib::memory_profile::migration {

inline constexpr std::string_view kMarkerKey = "legacy_memory_to_structured_profile";

// One item parsed from the voice memory document.
struct LegacyProfileItem {
  std::string id;
  std::string subject;
  std::string value;
  std::string source_id;
  types::MemoryProfileKind kind = types::MemoryProfileKind::personal_context;
  friend bool operator==(const LegacyProfileItem&, const LegacyProfileItem&) = default;
};

// Does nothing once the marker is "1"; otherwise, in one transaction, carries the voice
// switches into the settings row, inserts the document's items and then the enabled
// local agent memories (ignoring conflicts, and stopping once the table holds 96 rows:
// the rest stays behind, counted in a warning), and writes the marker. A failure leaves
// nothing behind and is returned as "<step>: <cause>"; the next opening retries.
[[nodiscard]] base::Status migrate_legacy_memory(base::sqlite::Connection& connection);

// Error: "inspect sqlite table <table>: ...".
[[nodiscard]] base::Result<bool> table_exists(base::sqlite::Connection& connection, std::string_view table);
// Error: "inspect sqlite column <table>.<column>: ...".
[[nodiscard]] base::Result<bool> column_exists(base::sqlite::Connection& connection, std::string_view table,
                                               std::string_view column);

// The bullet lines of the sections whose headings name a kind, in document order, with
// per-kind numbering; placeholders ("无", "N/A", "None", "暂无", "无新增") are skipped.
[[nodiscard]] std::vector<LegacyProfileItem> parse_legacy_markdown(std::string_view markdown);

// The current UTC time as the store writes it.
[[nodiscard]] std::string now_rfc3339();

}  // namespace app_lib::memory_profile::migration
