// AgentSessionIdentity: the normalised (provider key, session identifier) pair that
// names one Claude Code or Codex session across hooks, session files and the app server.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::agent_session_conversation::identity {

struct AgentSessionIdentity {
  std::string provider;    // "codex" or "claude-code"
  std::string session_id;  // trimmed, without a provider prefix

  // The identity of a Claude Code or Codex session, or nothing: a blank identifier, one
  // that belongs to the other provider ("claude:" or "claude-code:" for Codex, "codex:"
  // for Claude Code), another provider, or nothing left after the prefix.
  [[nodiscard]] static std::optional<AgentSessionIdentity> make(std::string_view provider,
                                                                std::string_view session_id);
  friend bool operator==(const AgentSessionIdentity&, const AgentSessionIdentity&) = default;
};

// Provider, one NUL character, session identifier; an in-memory key only.
[[nodiscard]] std::optional<std::string> canonical_session_key(std::string_view provider,
                                                               std::string_view session_id);

struct AgentSessionIdentityHash {
  [[nodiscard]] std::size_t operator()(const AgentSessionIdentity& identity) const noexcept;
};

}  // namespace app_lib::agent_session_conversation::identity
