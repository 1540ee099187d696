// The Claude Code and Codex usage parsers: one JSON log line in, at most one usage
// record out; the Codex parser also keeps the cumulative token totals in the cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "kivo_tovik_core/usage/records.h"

namespace kivo_tovik_core::usage::claude {

[[nodiscard]] std::optional<UsageRecord> parse_claude_usage(std::string_view path, std::uint64_t line_offset,
                                                            const UsageFileCursor& cursor,
                                                            const base::json::Value& line);

}  // namespace kivo_tovik_core::usage::claude

namespace kivo_tovik_core::usage::codex {

// The five cumulative totals of a cursor, in its field order.
struct Totals {
  std::uint64_t input = 0, output = 0, cache_creation = 0, cache_read = 0, reasoning = 0;
  [[nodiscard]] static Totals of(const UsageFileCursor& cursor) noexcept;
};

// A token-count event updates the cursor's totals (and `last_token_count_time`) and
// never yields a record; other lines yield a record from their usage object.
[[nodiscard]] std::vector<UsageRecord> parse_codex_usage(std::string_view path, std::uint64_t line_offset,
                                                         UsageFileCursor& cursor, const base::json::Value& line,
                                                         std::optional<std::string>& last_token_count_time);

// One record for the growth of the totals over an append, when they grew.
[[nodiscard]] std::optional<UsageRecord> codex_cumulative_summary_record(
    std::string_view path, std::uint64_t end_offset, const UsageFileCursor& cursor, const Totals& before,
    const std::optional<std::string>& last_token_count_time);

}  // namespace kivo_tovik_core::usage::codex
