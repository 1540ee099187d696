// Hook envelope building: the event name from the command line, the hook JSON and
// the terminal environment become one BridgeEnvelope. Pure apart from the inputs given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "kivo_tovik_protocol/hook.h"

namespace kivo_hook_bridge {

using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::HookEventType;
using kivo_tovik_protocol::TerminalContext;

// "pre-tool-use" or "pre_tool_use" (exact case); else "unknown event type: <text>".
[[nodiscard]] base::Result<HookEventType> parse_event_type(std::string_view text);

// True for the two events that wait for an answer: pre_tool_use, permission_request.
[[nodiscard]] bool expects_response(HookEventType event) noexcept;

// What the process knows about itself, injectable for tests.
struct ProcessFacts {
  base::EnvLookup env;
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;  // 0 when unknown
  std::string program_path;             // argument 0
  std::optional<std::string> current_directory;

  // The running process: its environment, ids and current directory.
  [[nodiscard]] static ProcessFacts current(std::string program_path);
};

// A random version 4 UUID from the kernel's generator (getrandom), so the bridge does
// not load a crypto library at start-up.
[[nodiscard]] kivo_tovik_protocol::Uuid random_uuid_v4();

// The variable trimmed of white space; none when unset, not UTF-8 or blank.
[[nodiscard]] std::optional<std::string> env_value(const base::EnvLookup& env, std::string_view name);

// The terminal identity from the environment first, then the hook JSON's keys.
[[nodiscard]] TerminalContext build_terminal_context(const base::json::Value& hook, const ProcessFacts& facts);

// Fails only on invalid JSON: "invalid stdin JSON: <parser message>". Empty input reads
// as an empty object.
[[nodiscard]] base::Result<BridgeEnvelope> build_envelope(const AgentProvider& provider, HookEventType event,
                                                          std::string_view stdin_bytes, const ProcessFacts& facts);

}  // namespace kivo_hook_bridge
