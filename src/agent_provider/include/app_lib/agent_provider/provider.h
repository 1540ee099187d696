// Provider keys of the agent modules: every provider text normalised to "codex"
// or "claude-code" before use, and the canonical key of a hook session's provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo_tovik_protocol/session.h"

namespace app_lib::session_store {

using kivo_tovik_protocol::AgentProvider;

// Trims the text; "codex" when its letters (white space, '-' and '_' dropped,
// lower-cased) spell codex, "claude-code" for claude or claudecode, else the trimmed
// text unchanged.
[[nodiscard]] std::string provider_key(std::string_view provider);

// provider_key of the provider's display text: "claude-code", "codex", "openclaw",
// "hermes", "opencode", or provider_key of a custom name.
[[nodiscard]] std::string canonical_hook_provider(const AgentProvider& provider);

// "codex" or "claude-code" for those two providers (any spelling), nothing otherwise.
[[nodiscard]] std::optional<std::string> hook_provider_key(std::string_view provider);

// Debug form of an optional key as the log lines write it: Some("codex") or None.
[[nodiscard]] std::string optional_debug(const std::optional<std::string>& value);

}  // namespace app_lib::session_store
