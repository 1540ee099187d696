// Bash allow rules drawn from Claude Code approval answers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/claude_permissions/claude_permissions.h"

#include <array>

#include "app_lib/agent_provider/provider.h"
#include "app_lib/app_handle.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "kivo_tovik_agent_claude/permissions.h"

namespace app_lib::claude_permissions {
namespace {

using Value = base::json::Value;
constexpr base::log::Target kClaudePermissionsLog{"app_lib::claude_permissions"};
constexpr std::array<std::string_view, 3> kPrefixMembers = {"prefix_rule", "prefixRule", "prefix-rule"};

bool is_claude(std::string_view provider) {
  const std::string key = session_store::provider_key(provider);
  return key == "claude-code" || key == "claude";
}

std::optional<std::vector<std::string>> prefix_words(const Value& input) {
  for (const auto member : kPrefixMembers) {
    auto it = input.find(member);
    if (it == input.end()) continue;
    if (it->is_array()) {
      auto words = clean_prefix_items(*it);
      if (!words.empty()) return words;
    } else if (it->is_string()) {
      const std::string_view text = base::text::trim(it->get_ref<const std::string&>());
      if (!text.empty()) return std::vector<std::string>{std::string(text)};
    }
  }
  return std::nullopt;
}

bool has_whitespace(std::string_view text) {
  // Unicode White_Space: some scalar that trims away.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    if (base::text::trim(text.substr(start, i - start)).empty()) return true;
  }
  return false;
}

// A command pattern that matches every command: nothing but "*" and white space.
bool allows_everything(std::string_view command) {
  std::string rest;
  for (const char c : command) {
    if (c != '*') rest.push_back(c);
  }
  return base::text::trim(rest).empty();
}

}  // namespace

std::vector<std::string> clean_prefix_items(const Value& items) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_string()) continue;
    const std::string_view trimmed = base::text::trim(item.get_ref<const std::string&>());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> claude_bash_allow_rules_from_updated_input(const std::optional<Value>& updated_input) {
  if (!updated_input || !updated_input->is_object()) return {};
  auto words = prefix_words(*updated_input);
  if (!words) return {};
  std::string joined;
  for (const auto& word : *words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  const std::string prefix(base::text::trim(joined));
  if (prefix.empty()) return {};
  std::vector<std::string> rules;
  std::string command = prefix;  // the part inside Bash( )
  if (prefix.size() >= 5 && prefix.starts_with("Bash(") && prefix.ends_with(")")) {
    command = prefix.substr(5, prefix.size() - 6);
    rules = {prefix};
  } else if (prefix.find('*') != std::string::npos) {
    rules = {"Bash(" + prefix + ")"};
  } else if (has_whitespace(prefix)) {
    rules = {"Bash(" + prefix + "*)"};
  } else {
    rules = {"Bash(" + prefix + ")", "Bash(" + prefix + " *)"};
  }
  if (allows_everything(command)) {
    kClaudePermissionsLog.warn("[ClaudePermissions] refused allow rule that matches every command: {}", rules.front());
    return {};
  }
  return rules;
}

std::optional<Value> provider_updated_input(std::string_view provider, std::optional<Value> updated_input) {
  if (!is_claude(provider) || !updated_input || !updated_input->is_object()) return updated_input;
  for (const auto member : kPrefixMembers) updated_input->erase(std::string(member));
  if (updated_input->empty()) return std::nullopt;
  return updated_input;
}

boost::asio::awaitable<base::Status> persist_scoped_allow_if_requested(
    AppHandle app, std::string provider, kivo_tovik_protocol::ApprovalDecision decision,
    std::optional<Value> updated_input) {
  const AppHandle handle = app;
  if (!is_claude(provider) || decision != kivo_tovik_protocol::ApprovalDecision::kAllow) co_return base::Status{};
  std::vector<std::string> rules = claude_bash_allow_rules_from_updated_input(updated_input);
  if (rules.empty()) co_return base::Status{};
  std::optional<std::filesystem::path> home;
  if (auto paths = handle.paths()) home = paths->home();
  auto persisted = co_await kivo_tovik_agent_claude::permissions::persist_scoped_allow_rules(handle.runtime(), home,
                                                                                           rules);
  if (!persisted) co_return persisted;
  kClaudePermissionsLog.info("[ClaudePermissions] added {} allow rule(s) to Claude settings", rules.size());
  co_return base::Status{};
}

}  // namespace app_lib::claude_permissions
