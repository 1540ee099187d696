// CodexSessionSnapshot: the picture of one Codex session (its history items, working
// directory, title, preview, phase and client), and the small JSON text helpers that
// the rollout reader and the app-server thread reader share. Nothing here fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace kivo_tovik_agent_codex::session_reader {

enum class CodexToolStatus : std::uint8_t { kRunning, kCompleted, kFailed, kCancelled };

// The rollout reader gives Idle, Running, WaitingUserInput and ContextCompacted; the
// app server also WaitingApproval and Error.
enum class CodexSessionPhase : std::uint8_t {
  kIdle, kRunning, kWaitingApproval, kWaitingUserInput, kContextCompacted, kError,
};

enum class CodexClientKind : std::uint8_t { kDesktop, kCli, kUnknown };

// One history entry: a user message, an answer, commentary (assistant text marked
// "commentary") or a tool call. `text` belongs to the three message kinds; `name`,
// `output`, `input` and `status` to the tool, whose `id` is its call id.
struct CodexHistoryItem {
  enum class Kind : std::uint8_t { kUserMessage, kAssistantMessage, kCommentary, kTool };
  Kind kind = Kind::kUserMessage;
  std::string id;
  std::string text;
  std::optional<std::string> timestamp;
  std::string name;
  std::optional<std::string> output;
  std::optional<base::json::Value> input;
  CodexToolStatus status = CodexToolStatus::kRunning;

  [[nodiscard]] bool is_message() const noexcept { return kind != Kind::kTool; }
  friend bool operator==(const CodexHistoryItem&, const CodexHistoryItem&) = default;
};

struct CodexSessionSnapshot {
  std::string session_id;
  std::vector<CodexHistoryItem> items;
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::optional<std::string> preview;
  std::optional<std::filesystem::path> rollout_path;
  // The last line timestamp, or the file's modification time in decimal Unix seconds.
  std::optional<std::string> updated_at;
  // The payload of the last session_meta line.
  std::optional<base::json::Value> metadata;
  CodexClientKind client_kind = CodexClientKind::kUnknown;
  CodexSessionPhase phase = CodexSessionPhase::kIdle;
  friend bool operator==(const CodexSessionSnapshot&, const CodexSessionSnapshot&) = default;
};

namespace snapshot {

// The text trimmed of white space, or nothing when that is empty.
[[nodiscard]] std::optional<std::string> non_empty(std::string_view text);
// A string member through non_empty; a boolean or number as its JSON text; else nothing.
[[nodiscard]] std::optional<std::string> string_field(const base::json::Value& object, std::string_view key);
// For an array only: its strings and its elements' string "text" members joined, then
// non_empty.
[[nodiscard]] std::optional<std::string> normalized_content_parts(const base::json::Value* value);
// A string through non_empty, an array through normalized_content_parts, anything else
// as non_empty of its compact JSON ("null" for null); nothing stays nothing.
[[nodiscard]] std::optional<std::string> normalized_text(const base::json::Value* value);
// A string unchanged, anything else as compact JSON.
[[nodiscard]] std::string value_to_string(const base::json::Value& value);
// A string parsed as JSON (the string itself when it is not JSON), anything else copied.
[[nodiscard]] std::optional<base::json::Value> parse_json_value(const base::json::Value* value);
// The source, then the origin, trimmed and ASCII lower-cased: "cli", "*codex-tui*" or
// "*-tui" give Cli; "desktop", "vscode", "app" or "*codex desktop*" Desktop; else Unknown.
[[nodiscard]] CodexClientKind client_kind_from_origin(const std::optional<std::string>& origin,
                                                      const std::optional<std::string>& source);

}  // namespace snapshot
}  // namespace kivo_tovik_agent_codex::session_reader
