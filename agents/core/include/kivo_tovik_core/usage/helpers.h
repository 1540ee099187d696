// JSON lookup, file and identifier helpers shared by the usage scanner, the provider
// parsers and the transcript readers. Dotted paths walk objects only, never arrays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "kivo_tovik_core/usage/records.h"

namespace kivo_tovik_core::usage::helpers {

using Paths = std::initializer_list<std::string_view>;

// The value at a dotted path ("payload.turn_context.model"), or nullptr.
[[nodiscard]] const base::json::Value* value_at(const base::json::Value& v, std::string_view dotted) noexcept;
// The first path holding a non-negative integer.
[[nodiscard]] std::optional<std::uint64_t> u64_at_any(const base::json::Value& v, Paths paths) noexcept;
// The first path holding a non-empty string.
[[nodiscard]] std::optional<std::string> string_at_any(const base::json::Value& v, Paths paths);
// The first path holding a non-empty string (as is) or an integer (decimal text).
[[nodiscard]] std::optional<std::string> string_or_number_at_any(const base::json::Value& v, Paths paths);

// True exactly when the extension is "jsonl".
[[nodiscard]] bool is_jsonl_file(const std::filesystem::path& path);
// The file name without its last extension, when valid UTF-8 and not empty.
[[nodiscard]] std::optional<std::string> session_id_from_path(const std::filesystem::path& path);
// Whole milliseconds since the epoch; 0 when unknown or before the epoch.
[[nodiscard]] std::uint64_t metadata_mtime_ms(const FileMetadata& meta) noexcept;
// A whole signed decimal integer: seconds when at most 10,000,000,000, else
// milliseconds (divided by 1000); anything else gives none.
[[nodiscard]] std::optional<std::int64_t> timestamp_unix_seconds(std::string_view text) noexcept;
// "usage-" and 16 lower-case hex digits of a SipHash-1-3 (keys 0) over the provider,
// the path's components, the offset and the two optional texts. Deterministic.
[[nodiscard]] std::string stable_usage_id(const AgentProvider& provider, std::string_view path, std::uint64_t offset,
                                          const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& timestamp);

}  // namespace kivo_tovik_core::usage::helpers
