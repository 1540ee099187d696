// The command-line conventions the tmux, cmux and wezterm backends share: executable
// search, one bounded run without a shell, the display form and the outcome texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process/command.h"
#include "murmex_text_injection/host.h"

namespace murmex_text_injection::detail {

struct ToolRun {
  std::string tool;        // "tmux", "cmux", "wezterm": the word of the outcome texts
  std::string executable;  // path or bare name; empty: none found, nothing is started
  std::vector<std::string> args;
  // Per-argument display replacements (same length as args, or empty): keeps dictated
  // text out of error texts.
  std::vector<std::optional<std::string>> display_overrides;
  bool quote = true;  // display elements through shell_quote
  base::process::Environment env;
  // With no executable: the cause in the error, in place of "{tool} executable not found".
  std::string not_found{};
};

// Runs the tool with an empty standard input and the host's time limit. Success: the
// standard output (lossy UTF-8, untrimmed). Errors: "Command: {command}\nError: {cause}",
// "... {stderr}", "... {tool} exited with status {status}", "... {tool} timed out after {ms} ms".
[[nodiscard]] base::Result<std::string> run_tool(const ToolRun& run, const Host& host);

// Values made of ASCII letters, digits and - . / : _ (and the empty value) unchanged;
// anything else in single quotes, each inner quote written '\''.
[[nodiscard]] std::string shell_quote(std::string_view value);

// The display form of a "type text" argument.
[[nodiscard]] std::string hidden_text(std::string_view text);

// A variable of the host's child environment (the process's own when inherited).
[[nodiscard]] std::optional<std::string> env_value(const Host& host, std::string_view name);

// The host PATH's directories, each joined with `name`, in order (empty entries skipped).
[[nodiscard]] std::vector<std::string> path_candidates(const Host& host, std::string_view name);

[[nodiscard]] bool is_regular_file(const std::string& path);

// Trimmed unsigned 32-bit decimal number, a leading "+" accepted.
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text);

// Trimmed, and without a leading "/dev/" when at least 5 bytes long.
[[nodiscard]] std::string normalize_tty(std::string_view tty);

// A non-blank optional, trimmed.
[[nodiscard]] std::optional<std::string> non_blank(const std::optional<std::string>& value);

// Runs a helper program (osascript, ps) found on PATH, bounded by the host's limit.
struct HelperOutput {
  bool success = false;
  std::string stdout_text;  // lossy UTF-8
  std::string stderr_text;  // lossy UTF-8
};
// Error: the start failure (or time-out) cause, without the program prefix.
[[nodiscard]] base::Result<HelperOutput> run_helper(std::string_view program, std::vector<std::string> args,
                                                    const Host& host);

}  // namespace murmex_text_injection::detail
