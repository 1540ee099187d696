// Claude status-line quota mode: Claude Code's status-line JSON becomes a quota
// snapshot in the cache file (written whole through a temporary file and a rename)
// and one line of quota text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_tovik_protocol/quota.h"

namespace kivo_hook_bridge::statusline {

using kivo_tovik_protocol::quota::QuotaSnapshot;
using kivo_tovik_protocol::quota::QuotaWindow;
using kivo_tovik_protocol::quota::QuotaWindowKind;

inline constexpr std::string_view kUnavailableText = "Tovik quota: unavailable";

// `home`/.kivo-hooks/claude-statusline-quota.json.
[[nodiscard]] std::filesystem::path default_statusline_quota_path(const std::filesystem::path& home);

// Seconds since the epoch, 0 before it.
[[nodiscard]] std::int64_t now_unix_seconds();

// The built-in test payload for `now` (whole seconds since the epoch).
[[nodiscard]] std::string mock_status_line_payload(std::uint64_t now);

// None when no window could be read.
[[nodiscard]] std::optional<QuotaWindow> statusline_window(std::string id, std::string title, QuotaWindowKind kind,
                                                           const base::json::Value* window);
[[nodiscard]] std::optional<QuotaSnapshot> snapshot_from_statusline_value(const base::json::Value& value,
                                                                          std::int64_t now);

// Creates the parent directories, writes the pretty JSON to a temporary file beside
// the cache and renames it over the cache.
[[nodiscard]] base::Status write_statusline_snapshot(const std::filesystem::path& path, const QuotaSnapshot& snapshot);

// Parse, build and write: "parse Claude status line JSON: ...", "Claude status line
// payload did not include rate limit windows", "create Claude status line quota cache
// dir: ...", "write Claude status line quota cache: ...".
[[nodiscard]] base::Result<QuotaSnapshot> capture_statusline_stdin_to_path(std::string_view input,
                                                                           const std::filesystem::path& path,
                                                                           std::int64_t now);

// "Tovik quota: 5h 58% left | 7d 60% left", or the unavailable text without windows.
[[nodiscard]] std::string format_statusline_output(const QuotaSnapshot& snapshot);

// The value of option `name` ("--x VALUE" or "--x=VALUE"); none when absent; the
// failure "missing value for <name>" when it has no usable value.
[[nodiscard]] base::Result<std::optional<std::string>> option_value(const std::vector<std::string>& args,
                                                                    std::string_view name);

}  // namespace kivo_hook_bridge::statusline
