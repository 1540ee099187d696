// Desktop deep links for existing and new agent sessions.
#include "kivo_tovik_core/hooks/agent_navigation.h"

#include <string>

#include "base/text.h"
#include "base/uuid.h"

namespace kivo_tovik_core::hooks::agent_navigation {

namespace {

using kivo_tovik_protocol::NavigationStability;
using Kind = AgentProvider::Kind;

// The navigation module keeps its own copy of the component encoding.
std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out.push_back(ch);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
    }
  }
  return out;
}

// Prompts escape every byte but ASCII letters and digits.
std::string encode_prompt(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
      out.push_back(ch);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
    }
  }
  return out;
}

}  // namespace

std::optional<AgentNavigation> resolve_agent_navigation(const AgentProvider& provider, std::string_view session_id) {
  const std::string_view id = base::text::trim(session_id);
  if (id.empty() || id == "unknown") return std::nullopt;
  if (provider.kind() == Kind::kCodex) {
    return AgentNavigation{"codex_desktop", "codex://threads/" + encode_component(id), NavigationStability::kStable};
  }
  if (provider.kind() == Kind::kClaudeCode) {
    if (id.starts_with("cse_") || id.starts_with("session_")) {
      return AgentNavigation{"claude_desktop_code", "claude://code/" + encode_component(id),
                             NavigationStability::kStable};
    }
    // Any standard UUID text form; the link carries its canonical form.
    if (auto uuid = base::Uuid::parse(id)) {
      return AgentNavigation{"claude_desktop_code", "claude://resume?session=" + encode_component(uuid->to_string()),
                             NavigationStability::kBestEffort};
    }
  }
  return std::nullopt;
}

std::optional<AgentNavigation> resolve_new_agent_navigation(const AgentProvider& provider,
                                                            std::optional<std::string_view> prompt,
                                                            std::string_view claude_web_domain) {
  std::string client;
  std::string link;
  std::string_view parameter;
  if (provider.kind() == Kind::kClaudeCode) {
    client = "claude_desktop_code";
    link = "claude://" + std::string(claude_web_domain) + "/new";
    parameter = "q";
  } else if (provider.kind() == Kind::kCodex) {
    client = "codex_desktop";
    link = "codex://threads/new";
    parameter = "prompt";
  } else {
    return std::nullopt;
  }
  if (prompt && !base::text::is_blank(*prompt)) {
    link += "?" + std::string(parameter) + "=" + encode_prompt(*prompt);
  }
  return AgentNavigation{std::move(client), std::move(link), NavigationStability::kStable};
}

}  // namespace kivo_tovik_core::hooks::agent_navigation
