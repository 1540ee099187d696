// Identity normalisation of agent sessions.
#include "app_lib/agent_session_conversation/identity.h"

#include "app_lib/agent_provider/provider.h"
#include "base/text.h"

namespace app_lib::agent_session_conversation::identity {

std::optional<AgentSessionIdentity> AgentSessionIdentity::make(std::string_view provider,
                                                               std::string_view session_id) {
  const std::string key = session_store::provider_key(provider);
  std::string_view id = base::text::trim(session_id);
  if (id.empty()) return std::nullopt;
  if (key == "codex") {
    if (id.starts_with("claude:") || id.starts_with("claude-code:")) return std::nullopt;
    if (id.starts_with("codex:")) id.remove_prefix(6);
  } else if (key == "claude-code") {
    if (id.starts_with("codex:")) return std::nullopt;
    if (id.starts_with("claude-code:")) {
      id.remove_prefix(12);
    } else if (id.starts_with("claude:")) {
      id.remove_prefix(7);
    }
  } else {
    return std::nullopt;
  }
  id = base::text::trim(id);
  if (id.empty()) return std::nullopt;
  return AgentSessionIdentity{key, std::string(id)};
}

std::optional<std::string> canonical_session_key(std::string_view provider, std::string_view session_id) {
  auto identity = AgentSessionIdentity::make(provider, session_id);
  if (!identity) return std::nullopt;
  std::string key = identity->provider;
  key.push_back('\0');
  key += identity->session_id;
  return key;
}

std::size_t AgentSessionIdentityHash::operator()(const AgentSessionIdentity& identity) const noexcept {
  const std::size_t a = std::hash<std::string>{}(identity.provider);
  const std::size_t b = std::hash<std::string>{}(identity.session_id);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

}  // namespace app_lib::agent_session_conversation::identity
