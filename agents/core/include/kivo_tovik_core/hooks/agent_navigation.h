// Deep links that open an agent session, or a new one, in the agent's desktop client.
#pragma once

#include <optional>
#include <string_view>

#include "kivo_tovik_protocol/hook.h"

namespace kivo_tovik_core::hooks::agent_navigation {

using kivo_tovik_protocol::AgentNavigation;
using kivo_tovik_protocol::AgentProvider;

// The web domain that hosts Claude's new-session link ("claude://<domain>/new").
inline constexpr std::string_view kDefaultClaudeWebDomain = "claude.ai";

// Codex: codex://threads/<id>; Claude Code: claude://code/<id> for "cse_" and
// "session_" identifiers, claude://resume?session=<id> (best effort) for a UUID.
// A blank or "unknown" identifier, and every other provider, give none.
[[nodiscard]] std::optional<AgentNavigation> resolve_agent_navigation(const AgentProvider& provider,
                                                                      std::string_view session_id);

// A link that starts a new session, with a non-blank prompt as its parameter.
[[nodiscard]] std::optional<AgentNavigation> resolve_new_agent_navigation(
    const AgentProvider& provider, std::optional<std::string_view> prompt,
    std::string_view claude_web_domain = kDefaultClaudeWebDomain);

}  // namespace kivo_tovik_core::hooks::agent_navigation
