// Where a classic key's voice text may go: the current input, an application or one of
// the user's agent sessions, in six fixed groups.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <algorithm>
#include <functional>
#include <map>

#include "app_lib/keyboard_profile_runtime/profile.h"
#include "app_lib/keyflows/platform.h"
#include "base/runtime/runtime.h"
#include "base/text.h"

namespace app_lib::keyboard_profile_runtime {
namespace {

using base::text::trimmed_non_empty;

constexpr std::size_t kOptionsPerGroup = 10;

}  // namespace

std::string canonical_session_id(std::string_view provider, std::string_view session_id) {
  const auto id = base::text::trim(session_id);
  if (provider == "claude-code") {
    if (id.size() > 11 && id.starts_with("claude-code:")) return std::string(id.substr(12));
    if (id.size() > 6 && id.starts_with("claude:")) return std::string(id.substr(7));
  } else if (provider == "codex") {
    if (id.size() > 5 && id.starts_with("codex:")) return std::string(id.substr(6));
  }
  return std::string(id);
}

bool compare_session_recency(std::string_view provider, const UnifiedAgentSession& a, const UnifiedAgentSession& b) {
  // Recency alone, then the ids: a strict weak order (no term that holds only between
  // some pairs), so the sort is defined for any mix of sessions.
  if (a.updated_at_unix_seconds.has_value() != b.updated_at_unix_seconds.has_value()) {
    return a.updated_at_unix_seconds.has_value();
  }
  if (a.updated_at_unix_seconds && *a.updated_at_unix_seconds != *b.updated_at_unix_seconds) {
    return *a.updated_at_unix_seconds > *b.updated_at_unix_seconds;
  }
  if (a.last_active != b.last_active) return a.last_active > b.last_active;
  const auto ca = canonical_session_id(provider, a.session_id);
  const auto cb = canonical_session_id(provider, b.session_id);
  if (ca != cb) return ca < cb;
  return a.session_id < b.session_id;
}

KeyboardVoiceActivationOption session_option(const UnifiedAgentSession& session, bool current) {
  KeyboardVoiceActivationOption option;
  option.id = "session:" + session.provider + ":" + session.session_id;
  if (auto title = trimmed_non_empty(session.title)) {
    option.label = *title;
  } else if (auto project = trimmed_non_empty(session.project_name)) {
    option.label = *project;
  } else {
    option.label = "Recent Session";
  }
  option.description = session.project_name;
  option.client_kind = session.client_kind;
  option.updated_at_unix_seconds = session.updated_at_unix_seconds;
  option.logo_id = session.provider == "codex" ? "codex" : "claude-code";
  option.current = current;
  option.target = KeyboardAgentSessionTarget{session.provider, session.session_id};
  return option;
}

KeyboardVoiceActivationGroup provider_group(KeyboardVoiceActivationGroupId id, std::string label,
                                            std::string_view provider, std::string_view client_kind,
                                            const std::vector<UnifiedAgentSession>& sessions) {
  std::vector<UnifiedAgentSession> kept;
  for (const auto& s : sessions) {
    if (s.provider == provider && s.client_kind == client_kind) kept.push_back(s);
  }
  // One session per canonical id (two spellings of one session): the active one, else
  // the most recent; then the kept ones most recent first.
  std::map<std::string, UnifiedAgentSession, std::less<>> by_id;
  for (auto& s : kept) {
    auto canonical = canonical_session_id(provider, s.session_id);
    auto [at, inserted] = by_id.try_emplace(std::move(canonical), s);
    if (inserted) continue;
    const UnifiedAgentSession& held = at->second;
    const bool better = s.active != held.active ? s.active : compare_session_recency(provider, s, held);
    if (better) at->second = std::move(s);
  }
  std::vector<UnifiedAgentSession> unique;
  unique.reserve(by_id.size());
  for (auto& entry : by_id) unique.push_back(std::move(entry.second));
  std::ranges::sort(unique, [&](const UnifiedAgentSession& a, const UnifiedAgentSession& b) {
    return compare_session_recency(provider, a, b);
  });
  bool moved = false;
  if (auto it = std::ranges::find_if(unique, [](const UnifiedAgentSession& s) { return s.active; }); it != unique.end()) {
    std::rotate(unique.begin(), it, it + 1);
    moved = true;
  }
  KeyboardVoiceActivationGroup group{id, std::move(label), {}};
  for (std::size_t i = 0; i < unique.size() && i < kOptionsPerGroup; ++i) {
    group.options.push_back(session_option(unique[i], i == 0 && moved));
  }
  return group;
}

KeyboardVoiceActivationOptions project_activation_options(const std::vector<KeyflowDesktopApp>& apps,
                                                          const std::vector<UnifiedAgentSession>& sessions) {
  using G = KeyboardVoiceActivationGroupId;
  KeyboardVoiceActivationOptions out;
  KeyboardVoiceActivationOption focused;
  focused.id = "focused-input";
  focused.label = "Current Input";
  focused.current = true;
  focused.target = KeyboardFocusedInputTarget{};
  out.groups.push_back({G::CurrentInput, "Current Input", {std::move(focused)}});
  KeyboardVoiceActivationGroup applications{G::Applications, "Applications", {}};
  for (const auto& app : apps) {
    if (!app.available || app.id == "common:codex" || app.id == "common:claude") continue;
    KeyboardVoiceActivationOption option;
    option.id = "application:" + app.id;
    option.label = app.label;
    option.description = app.app.display_name;
    option.logo_id = app.logo_id;
    option.icon_cache_key = app.icon_cache_key;
    option.target = KeyboardApplicationTarget{app.app};
    applications.options.push_back(std::move(option));
  }
  out.groups.push_back(std::move(applications));
  out.groups.push_back(provider_group(G::CodexDesktop, "Codex Desktop", "codex", "desktop", sessions));
  out.groups.push_back(provider_group(G::CodexCli, "Codex CLI", "codex", "cli", sessions));
  out.groups.push_back(provider_group(G::ClaudeDesktop, "Claude Desktop", "claude-code", "desktop", sessions));
  out.groups.push_back(provider_group(G::ClaudeCli, "Claude CLI", "claude-code", "cli", sessions));
  return out;
}

namespace detail {

// The command body: the desktop applications (on the main thread, waited for on the
// blocking pool), then the agent sessions.
boost::asio::awaitable<base::Result<KeyboardVoiceActivationOptions>> list_keyboard_voice_activation_options(
    AppHandle app) {
  const AppHandle handle = app;
  std::function<base::Result<std::vector<KeyflowDesktopApp>>()> job =
      [handle]() -> base::Result<std::vector<KeyflowDesktopApp>> {
    auto services = keyflows::keyflow_catalog_services(handle);
    return keyflows::run_on_main_thread_sync(handle, "List desktop applications",
                                             [services] { return keyflows::list_keyflow_desktop_apps_blocking(services); });
  };
  auto discovery = handle.runtime().spawn_blocking_handle(std::move(job));
  auto joined = co_await discovery.join();
  if (!joined) co_return base::fail("Desktop application discovery failed: " + joined.error().message);
  if (!*joined) co_return base::fail("Desktop application discovery failed: " + joined->error());
  auto sessions = co_await agent_session_conversation::unified::list_unified(handle, true);
  co_return project_activation_options(**joined, sessions);
}

}  // namespace detail

}  // namespace app_lib::keyboard_profile_runtime
