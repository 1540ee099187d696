// Provider key normalisation shared by the agent modules.
#include "app_lib/agent_provider/provider.h"

#include "base/text.h"

namespace app_lib::session_store {

std::string provider_key(std::string_view provider) {
  const std::string_view trimmed = base::text::trim(provider);
  std::string normalised;
  for (const char c : trimmed) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-' || c == '_') continue;
    normalised.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (normalised == "codex") return "codex";
  if (normalised == "claude" || normalised == "claudecode") return "claude-code";
  return std::string(trimmed);
}

std::string canonical_hook_provider(const AgentProvider& provider) { return provider_key(provider.display()); }

std::optional<std::string> hook_provider_key(std::string_view provider) {
  std::string key = provider_key(provider);
  if (key == "codex" || key == "claude-code") return key;
  return std::nullopt;
}

std::string optional_debug(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(\"" + *value + "\")";
}

}  // namespace app_lib::session_store
