// The daemon's per-session state and the session events it broadcasts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/approval.h"
#include "kivo_tovik_protocol/hook.h"
#include "kivo_tovik_protocol/pet.h"

namespace kivo_tovik_core::hooks::types {

using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::HookEventType;
using kivo_tovik_protocol::PetState;
using kivo_tovik_protocol::SessionPhase;
using kivo_tovik_protocol::SessionSnapshot;
using kivo_tovik_protocol::TerminalContext;
using kivo_tovik_protocol::Uuid;

// One hook session inside the daemon; touched only under the session map's lock.
struct SessionState {
  std::string session_id;
  std::optional<std::string> pending_tool_name;
  std::optional<TerminalContext> terminal_context;
  AgentProvider provider;
  std::chrono::steady_clock::time_point created_at;
  std::chrono::steady_clock::time_point updated_at;
  std::optional<Uuid> pending_approval_id;
  SessionPhase phase = SessionPhase::kIdle;
  // The agent process (the terminal context's process id) as seen running while the
  // daemon took one of the session's events; absent when no event named one that was.
  std::optional<std::uint32_t> agent_process_id;
  // When that process started (see process_start_time), where it could be read.
  std::optional<std::uint64_t> agent_process_started;
};

[[nodiscard]] SessionSnapshot snapshot_of(const SessionState& state);

// Idle and Ended show idle; Resuming, Processing and Thinking busy; the two waiting
// phases pending.
[[nodiscard]] PetState pet_state_of(SessionPhase phase) noexcept;

struct Created {
  SessionSnapshot snapshot;
};
struct Updated {
  SessionSnapshot snapshot;
};
struct ApprovalRequested {
  HookEventType event_type;
  Uuid request_id;
  std::string session_id;
  std::string tool_name;
  base::json::Value tool_input;
};
struct AutoResolved {
  HookEventType event_type;
  ApprovalDecision decision;
  Uuid request_id;
  std::string session_id;
  std::string tool_name;
  base::json::Value tool_input;
};
struct PetStateChanged {
  std::string session_id;
  PetState state;
};
struct UserPrompt {
  std::string session_id;
  std::string prompt;
};
struct StopAssistantMessage {
  std::string session_id;
  std::string message;
};
struct Ended {
  std::string session_id;
};
// An approval's wait ended without an answer: its bridge hung up or gave up. Always
// after the approval's own ApprovalRequested.
struct ApprovalEnded {
  Uuid request_id;
  std::string session_id;
};

// What the daemon announces; in process only. session_id is the session key
// ("<provider display>:<agent session id>").
using SessionEvent = std::variant<Created, Updated, ApprovalRequested, AutoResolved, PetStateChanged, UserPrompt,
                                  StopAssistantMessage, Ended, ApprovalEnded>;

}  // namespace kivo_tovik_core::hooks::types
