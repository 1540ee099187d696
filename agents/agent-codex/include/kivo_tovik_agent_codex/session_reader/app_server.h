// The app server's thread objects ("thread/read", "thread/list", "thread/started") read
// into CodexSessionSnapshot values: history items, phase and tool states. Pure.
#pragma once

#include <optional>

#include "base/json/codec.h"
#include "kivo_tovik_agent_codex/session_reader/snapshot.h"

namespace kivo_tovik_agent_codex::session_reader::app_server {

// The snapshot of one thread; nothing when it has no usable "id".
[[nodiscard]] std::optional<CodexSessionSnapshot> parse_app_server_thread_snapshot(const base::json::Value& thread);
// "error"/"systemError" Error; "active" WaitingApproval, WaitingUserInput or Running by
// its flags; anything else (or no string "type") Idle.
[[nodiscard]] CodexSessionPhase phase_from_app_server_status(const base::json::Value* status);
// Exact, case-sensitive: failed, completed, cancelled, else (and non-strings) running.
[[nodiscard]] CodexToolStatus tool_status_from_app_server(const base::json::Value* status);

}  // namespace kivo_tovik_agent_codex::session_reader::app_server
