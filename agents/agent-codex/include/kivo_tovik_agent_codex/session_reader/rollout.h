// The rollout reader: Codex's session files (one JSON object per line) turned into a
// CodexSessionSnapshot. A pure function of its text; it never fails, lines and fields
// it cannot read are skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_tovik_agent_codex/session_reader/snapshot.h"

namespace kivo_tovik_agent_codex::session_reader::rollout {

// Call id and position in the items of every tool item created, oldest first.
using CallIndex = std::vector<std::pair<std::string, std::size_t>>;
using StatusRule = CodexToolStatus (*)(const std::optional<std::string>& output);

// Completed, unless the output holds "Process exited with code " followed by digits
// that read as a non-zero number (digits that do not fit read as 0): Failed.
[[nodiscard]] CodexToolStatus exit_text_status(const std::optional<std::string>& output);

// Sets output and status (by `rule`) of the newest tool item of `call_id`; nothing
// changes when the index has none or it no longer names a tool item.
void update_tool(std::vector<CodexHistoryItem>& items, const CallIndex& index, std::string_view call_id,
                 std::optional<std::string> output, StatusRule rule);

// Codex records each message twice, as a response item and as an event message. A
// parse keeps the response items when there are any, else the event messages.
// Whether the text holds a response item of a user or assistant message.
[[nodiscard]] bool has_response_messages(std::string_view text);
// Whether `id` is one a parse gives a message taken from an event message.
[[nodiscard]] bool is_event_message_id(std::string_view id);

// The snapshot of rollout text holding any number of lines (a whole file, a window of
// one, or appended lines). `line_offset` is the file line number of the text's first
// line, used only in synthetic ids ("codex-user-<n>"). `responses_before`: the file read
// so far holds response items, so this text's event messages are their twins and are
// skipped even when the text holds no response item itself. Nothing when the text gives
// no item, no title and no working directory.
[[nodiscard]] std::optional<CodexSessionSnapshot> parse_rollout_snapshot_from_line(
    std::string_view text, std::string session_id, std::optional<std::filesystem::path> rollout_path,
    std::uint64_t line_offset, bool responses_before = false);

}  // namespace kivo_tovik_agent_codex::session_reader::rollout
