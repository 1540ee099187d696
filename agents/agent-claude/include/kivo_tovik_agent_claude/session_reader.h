// Claude Code's session files read into values: transcript lines (JSON Lines under
// ~/.claude/projects) into messages with stable ids, the live-session files of
// ~/.claude/sessions and the desktop application's session registry into session
// metadata, and where a session's transcript lives. Nothing here reports an error:
// what cannot be read is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/session_query.h"

namespace kivo_tovik_agent_claude::session_reader {

using kivo_tovik_protocol::session_query::Message;
using kivo_tovik_protocol::session_query::MessageRole;

// The messages of transcript text (raw bytes, lines split at "\n", a "\r" before it
// dropped), in line order. A line is dropped when it is blank, not UTF-8, not JSON,
// meta, a local-command record, neither a user nor an assistant line, or without text.
// Lines still count for the line index, which starts at `start_line`, so a tail parsed
// with the number of lines before it gets the ids of a whole-file parse.
[[nodiscard]] std::vector<Message> parse_session_messages(std::string_view text, std::string_view session_id);
[[nodiscard]] std::vector<Message> parse_session_messages_from_line(std::string_view text,
                                                                    std::string_view session_id,
                                                                    std::uint64_t start_line);

// "claude-jsonl-" and 16 hex digits of SipHash-1-3 (keys 0) over the session id, the
// line index, the role (0 user, 1 assistant) and the text.
[[nodiscard]] std::string stable_message_id(std::string_view session_id, std::uint64_t line_index, MessageRole role,
                                            std::string_view text);
// message.content as a string, or its "text" elements joined; nothing otherwise.
[[nodiscard]] std::optional<std::string> extract_message_text(const base::json::Value& line);
// Text (after leading white space) that starts with <command-name> and holds the
// closing tag and both command-message and command-args elements.
[[nodiscard]] bool is_local_command_envelope(std::string_view text);
// A signed 64-bit integer, a whole decimal string, or an RFC 3339 time with an offset
// (whole seconds); nothing otherwise.
[[nodiscard]] std::optional<std::int64_t> timestamp_to_unix(const base::json::Value& value);
// A string as itself, an integer as decimal text; nothing otherwise.
[[nodiscard]] std::optional<std::string> string_or_number(const base::json::Value& value);

// Whether `session_id` can name a file: not empty, not "." or "..", and without "/",
// "\" or NUL. Other ids give no transcript path.
[[nodiscard]] bool is_file_name_session_id(std::string_view session_id);
// The directory name Claude Code gives a working directory: its text (invalid UTF-8
// replaced) with "/", ":" and "\" turned into "-".
[[nodiscard]] std::string project_directory_name(std::string_view cwd);
// ~/.claude/projects, or "~/.claude/projects" (relative) without a home.
[[nodiscard]] std::filesystem::path default_projects_dir();
// projects / project_directory_name(cwd) / (session id + ".jsonl") below the default
// projects directory; nothing for an id that is not one file name.
[[nodiscard]] std::optional<std::filesystem::path> resolve_session_jsonl(std::string_view cwd,
                                                                         std::string_view session_id);

// Appends every "*.json" file below `dir`, depth first in listing order, links
// followed; unreadable parts are skipped.
void collect_json_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// One Claude Code session as the repository knows it; compared field by field.
struct LocalSessionMetadata {
  std::string session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> started_at;
  std::optional<std::string> kind;
  std::optional<std::string> entrypoint;
  std::optional<std::string> desktop_session_id;
  base::json::Value raw;
  std::uint32_t pid = 0;
  friend bool operator==(const LocalSessionMetadata&, const LocalSessionMetadata&) = default;
};

// One record of the desktop application's registry ("local_" id and the Claude Code
// session behind it).
struct ClaudeDesktopSessionMetadata {
  std::string session_id;
  std::string cli_session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> created_at;
  base::json::Value raw;
};

// The live-session files ("*.json", not recursive) of `dir`, in listing order; files
// without a string "sessionId" and a "pid" in 0..2^32-1 are skipped.
[[nodiscard]] std::vector<LocalSessionMetadata> discover_local_session_metadata_in(const std::filesystem::path& dir);
// home/Library/Application Support/Claude/claude-code-sessions; nothing without a home.
[[nodiscard]] std::optional<std::filesystem::path> default_desktop_session_registry_dir(
    const std::optional<std::filesystem::path>& home);
// The registry records below `dir` with a "local_" id and a non-blank cliSessionId.
[[nodiscard]] std::vector<ClaudeDesktopSessionMetadata> discover_desktop_session_metadata_in(
    const std::filesystem::path& dir);

}  // namespace kivo_tovik_agent_claude::session_reader
