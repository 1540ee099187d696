// The informational arguments of the bridge: help, version and executable information.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_hook_bridge::diagnostics {

inline constexpr std::string_view kProgramName = "kivo-hook-bridge";
inline constexpr std::string_view kVersion = "0.1.0";

// Each text "unknown" when it cannot be determined.
struct ExecutableInfo {
  std::string path = "unknown";
  std::string modified_at = "unknown";
  std::string modified_unix_seconds = "unknown";
  friend bool operator==(const ExecutableInfo&, const ExecutableInfo&) = default;
};

// From the executable's path and its modification time in seconds since the epoch
// (none when unreadable or before the epoch).
[[nodiscard]] ExecutableInfo executable_info_from(std::optional<std::string> path,
                                                  std::optional<std::int64_t> modified_unix_seconds);
// The running executable (/proc/self/exe).
[[nodiscard]] ExecutableInfo executable_info();

// "1970-01-01T00:00:00Z" for 0; none from 253402207201 on.
[[nodiscard]] std::optional<std::string> rfc3339_seconds(std::int64_t unix_seconds);

[[nodiscard]] std::string version_line();
[[nodiscard]] std::string help_text(const ExecutableInfo& info);
[[nodiscard]] std::string info_text(const ExecutableInfo& info);

// Help, then version, then --info, anywhere in `args` (the arguments after the program
// path): appends the text to `out` and answers true; false when none is present.
[[nodiscard]] bool handle_informational_args(const std::vector<std::string>& args, std::string& out);

}  // namespace kivo_hook_bridge::diagnostics
