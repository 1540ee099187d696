// The process-wide session route table and the hook path's binding of snapshots.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/session_location/route_table.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app_lib/agent_neighbours/neighbours.h"
#include "app_lib/agent_provider/provider.h"
#include "app_lib/app_handle.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "kivo_tovik_core/active/store.h"
#include "kivo_tovik_core/hooks/terminal.h"

namespace app_lib::session_location {
namespace {

namespace fs = std::filesystem;
using kivo_tovik_core::active::store::SessionRecordStore;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::SessionPhase;
using kivo_tovik_protocol::SessionRecord;
using session_store::PetState;

constexpr base::log::Target kRouteTableLog{"app_lib::session_location"};

// One route and when it was last bound or aliased (the table's own count).
struct RouteEntry {
  SessionRoute route;
  std::uint64_t touched = 0;
};

// SESSION_ROUTES: one plain mutex, held only for the map work, never across a wait or
// any input or output. A route goes with its session's end; beyond kMaxSessionRoutes
// the least recently touched go (down to three quarters at once, so this runs seldom).
struct RouteTable {
  std::mutex mu;
  std::unordered_map<std::string, RouteEntry> routes;
  std::uint64_t touches = 0;

  RouteEntry& touch(const std::string& key) {
    RouteEntry& entry = routes[key];
    entry.touched = ++touches;
    return entry;
  }
  // With `mu` held; `kept` is never dropped (the entry just touched).
  void bound(const std::string& kept) {
    if (routes.size() <= kMaxSessionRoutes) return;
    std::vector<std::pair<std::uint64_t, const std::string*>> by_age;
    by_age.reserve(routes.size());
    for (const auto& [key, entry] : routes) {
      if (key != kept) by_age.emplace_back(entry.touched, &key);
    }
    std::sort(by_age.begin(), by_age.end());
    const std::size_t keep = kMaxSessionRoutes * 3 / 4;
    std::vector<std::string> doomed;
    for (std::size_t i = 0; i + keep < by_age.size(); ++i) doomed.push_back(*by_age[i].second);
    for (const auto& key : doomed) routes.erase(key);
  }
};

RouteTable& table() {
  static RouteTable instance;
  return instance;
}

template <class T>
void replace_if_present(std::optional<T>& kept, std::optional<T>& incoming) {
  if (incoming) kept = std::move(incoming);
}

// Field by field; `server_alive` says whether the incoming tmux server's process exists.
void merge_into(TerminalContext& kept, TerminalContext incoming, bool server_alive) {
  replace_if_present(kept.tty, incoming.tty);
  replace_if_present(kept.current_directory, incoming.current_directory);
  replace_if_present(kept.terminal_program, incoming.terminal_program);
  replace_if_present(kept.terminal_bundle_id, incoming.terminal_bundle_id);
  replace_if_present(kept.iterm_session_id, incoming.iterm_session_id);
  replace_if_present(kept.wezterm_pane_id, incoming.wezterm_pane_id);
  replace_if_present(kept.wezterm_unix_socket, incoming.wezterm_unix_socket);
  replace_if_present(kept.tmux_session, incoming.tmux_session);
  replace_if_present(kept.tmux_pane, incoming.tmux_pane);
  replace_if_present(kept.tmux_socket_path, incoming.tmux_socket_path);
  replace_if_present(kept.cmux_surface_id, incoming.cmux_surface_id);
  replace_if_present(kept.cmux_panel_id, incoming.cmux_panel_id);
  replace_if_present(kept.cmux_workspace_id, incoming.cmux_workspace_id);
  replace_if_present(kept.cmux_socket_path, incoming.cmux_socket_path);
  replace_if_present(kept.process_id, incoming.process_id);
  if (!incoming.integrations.empty()) kept.integrations = std::move(incoming.integrations);
  kept.is_tmux = kept.is_tmux || incoming.is_tmux;
  kept.is_cmux = kept.is_cmux || incoming.is_cmux;
  // The first context's identity stays (platform, process name, program version,
  // session ids, parent process), except a tmux server that was replaced by a live one:
  // keeping the first pid would aim typing at a dead server or another server's pane.
  if (incoming.tmux_server_pid && incoming.tmux_server_pid != kept.tmux_server_pid && server_alive) {
    kept.tmux_server_pid = incoming.tmux_server_pid;
  }
}

std::string context_debug(const std::optional<TerminalContext>& context) {
  if (!context) return "None";
  return "Some(" + base::json::encode(*context) + ")";
}

std::string list_debug(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// What one session-record upsert needs, captured when the task starts.
struct UpsertData {
  std::shared_ptr<SessionRecordStore> store;
  std::string session_id;
  std::optional<std::string> project_name;
  std::optional<std::string> working_dir;
  AgentProvider provider;
  std::optional<std::uint32_t> process_id;
};

boost::asio::awaitable<void> upsert_hook_session_record(UpsertData data) {
  const UpsertData d = data;
  const std::string now = session_store::now_iso();
  auto existing = co_await d.store->get(d.session_id);
  SessionRecord record;
  record.id = d.session_id;
  record.provider = d.provider;
  record.status = kivo_tovik_protocol::SessionStatus::kActive;
  record.created_at = existing ? existing->created_at : now;
  record.last_active = now;
  record.project_name = d.project_name ? d.project_name : (existing ? existing->project_name : std::nullopt);
  record.working_dir = d.working_dir ? d.working_dir : (existing ? existing->working_dir : std::nullopt);
  record.local_process_id = d.process_id ? d.process_id : (existing ? existing->local_process_id : std::nullopt);
  if (existing) {
    record.model = existing->model;
    record.permission_mode = existing->permission_mode;
    record.approval_policy = existing->approval_policy;
    record.sandbox_mode = existing->sandbox_mode;
  }
  co_await d.store->upsert(std::move(record));
}

}  // namespace

bool process_exists(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string route_key(std::string_view provider, std::string_view session_id) {
  return session_store::provider_key(base::text::trim(provider)) + ":" + std::string(base::text::trim(session_id));
}

std::optional<std::string> strip_session_provider_prefix(std::string_view provider, std::string_view session_id) {
  const auto key = session_store::hook_provider_key(provider);
  if (!key) return std::nullopt;
  std::string_view id = base::text::trim(session_id);
  if (id.empty()) return std::nullopt;
  if (*key == "codex") {
    if (id.starts_with("claude:") || id.starts_with("claude-code:")) return std::nullopt;
    if (id.starts_with("codex:")) id.remove_prefix(6);
  } else {
    if (id.starts_with("codex:")) return std::nullopt;
    if (id.starts_with("claude-code:")) {
      id.remove_prefix(12);
    } else if (id.starts_with("claude:")) {
      id.remove_prefix(7);
    }
  }
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::vector<std::string> route_key_variants(std::string_view provider, std::string_view session_id) {
  std::vector<std::string> out;
  const auto key = session_store::hook_provider_key(provider);
  if (!key) return out;
  const std::string session(base::text::trim(session_id));
  if (session.empty()) return out;
  const auto bare = strip_session_provider_prefix(*key, session);
  if (!bare) return out;
  std::vector<std::string> candidates{session};
  if (*bare != session) candidates.push_back(*bare);
  if (*key == "codex") {
    candidates.push_back("codex:" + *bare);
  } else {
    candidates.push_back("claude-code:" + *bare);
    candidates.push_back("claude:" + *bare);
  }
  for (const auto& candidate : candidates) {
    std::string variant = route_key(*key, candidate);
    if (std::find(out.begin(), out.end(), variant) == out.end()) out.push_back(std::move(variant));
  }
  return out;
}

std::optional<std::string> project_name_of(const std::string& dir) {
  fs::path path(dir);
  if (!path.has_filename() && path.has_parent_path() && path.parent_path() != path) path = path.parent_path();
  const std::string name = path.filename().string();
  if (name.empty() || name == ".." || !base::text::is_valid_utf8(name) || base::text::trim(name).empty()) {
    return std::nullopt;
  }
  return name;
}

void merge_session_route(std::string_view key, std::optional<TerminalContext> incoming) {
  // The liveness probe is a system call: made before the lock is taken.
  const bool server_alive = incoming && incoming->tmux_server_pid && process_exists(*incoming->tmux_server_pid);
  RouteTable& routes = table();
  std::lock_guard lock(routes.mu);
  const std::string kept(key);
  SessionRoute& entry = routes.touch(kept).route;
  routes.bound(kept);
  if (!incoming) return;
  if (!entry.terminal_context) {
    entry.terminal_context = std::move(incoming);
    return;
  }
  merge_into(*entry.terminal_context, std::move(*incoming), server_alive);
}

void bind_hook_snapshot(const AppHandle& app, const SessionSnapshot& snapshot) {
  const auto key = session_store::hook_provider_key(snapshot.provider.display());
  if (!key) return;
  const std::string session(base::text::trim(snapshot.session_id));
  if (session.empty()) return;

  std::optional<TerminalContext> context = snapshot.terminal_context;
  if (context && context->integrations.empty()) {
    context->integrations = kivo_tovik_core::hooks::terminal::resolve_terminal_integrations(*context);
  }
  merge_session_route(route_key(*key, session), std::move(context));

  if (auto store = app.try_state<SessionRecordStore>()) {
    UpsertData data;
    data.store = std::move(store);
    data.session_id = session;
    data.provider = *key == "codex" ? AgentProvider(AgentProvider::Kind::kCodex)
                                    : AgentProvider(AgentProvider::Kind::kClaudeCode);
    if (const auto& terminal = snapshot.terminal_context) {
      data.working_dir = terminal->current_directory;
      if (terminal->current_directory) data.project_name = project_name_of(*terminal->current_directory);
      data.process_id = terminal->process_id;
    }
    (void)app.runtime().spawn(upsert_hook_session_record(std::move(data)));
  }

  if (snapshot.terminal_context) {
    std::optional<PetState> focus;
    switch (snapshot.phase) {
      case SessionPhase::kWaitingApproval:
      case SessionPhase::kWaitingInput: focus = PetState::kPending; break;
      case SessionPhase::kResuming:
      case SessionPhase::kProcessing:
      case SessionPhase::kThinking: focus = PetState::kBusy; break;
      case SessionPhase::kIdle:
      case SessionPhase::kEnded: break;
    }
    if (focus) {
      if (auto pet = app.try_state<session_store::PetCompanion>()) pet->record_pet_focus(*key, session, *focus);
    }
  }
  kRouteTableLog.info("[SessionLocation] bound provider={} session_id={} terminal_context={}", *key, session,
            context_debug(snapshot.terminal_context));
}

void alias_hook_session_route(std::string_view provider, std::string_view source, std::string_view alias) {
  const std::string_view p = base::text::trim(provider);
  const std::string_view s = base::text::trim(source);
  const std::string_view a = base::text::trim(alias);
  if (p.empty() || s.empty() || a.empty() || s == a) return;
  const std::string alias_key = route_key(p, a);
  const std::vector<std::string> variants = route_key_variants(p, s);
  std::optional<SessionRoute> found;
  {
    RouteTable& routes = table();
    std::lock_guard lock(routes.mu);
    for (const auto& variant : variants) {
      if (auto it = routes.routes.find(variant); it != routes.routes.end()) {
        found = it->second.route;
        break;
      }
    }
  }
  // The lookup and the merge are two holdings of the lock.
  if (found) merge_session_route(alias_key, std::move(found->terminal_context));
}

std::optional<SessionRoute> find_session_route(std::string_view provider, std::string_view session_id) {
  const std::vector<std::string> variants = route_key_variants(provider, session_id);
  std::size_t count = 0;
  {
    RouteTable& routes = table();
    std::lock_guard lock(routes.mu);
    // Direct lookups of each variant: the same answer as a walk for one spelling, and
    // the first variant wins when a session is stored under several.
    for (const auto& variant : variants) {
      if (auto it = routes.routes.find(variant); it != routes.routes.end()) return it->second.route;
    }
    count = routes.routes.size();
  }
  kRouteTableLog.info("[SessionLocation] route missing provider={} session_id={} variants={} route_count={}", provider,
            session_id, list_debug(variants), count);
  return std::nullopt;
}

std::size_t forget_session_route(std::string_view provider, std::string_view session_id) {
  const std::vector<std::string> variants = route_key_variants(provider, session_id);
  RouteTable& routes = table();
  std::lock_guard lock(routes.mu);
  std::size_t removed = 0;
  for (const auto& variant : variants) removed += routes.routes.erase(variant);
  return removed;
}

std::optional<std::string> end_hook_session(std::string_view provider, std::string_view session_id) {
  // Without a known provider, the daemon's own prefix of the identifier names it.
  if (base::text::trim(provider).empty()) provider = session_id.substr(0, session_id.find(':'));
  const auto key = session_store::hook_provider_key(provider);
  if (!key) return std::nullopt;
  std::string session(base::text::trim(session_id));
  if (session.empty()) return std::nullopt;
  (void)forget_session_route(*key, session);
  return session;
}

std::size_t session_route_count() {
  RouteTable& routes = table();
  std::lock_guard lock(routes.mu);
  return routes.routes.size();
}

}  // namespace app_lib::session_location
