// The agent integration and agent session procedures: thin over the integration
// settings, the agent runtime, the quota overview and the session projections.
#include "app_lib/local_api/domains/agents.h"

#include <algorithm>
#include <cctype>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_quota/overview.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/agent_session_conversation/observed_listing.h"
#include "app_lib/agent_session_conversation/recent.h"
#include "app_lib/agent_session_conversation/unified.h"
#include "app_lib/agent_setup/enablement.h"
#include "app_lib/local_api/domains.h"
#include "base/runtime/mutex.h"
#include "base/text.h"

namespace app_lib::local_api::domains {

namespace {

namespace asio = boost::asio;
template <class T>
using Async = asio::awaitable<ProcResult<T>>;

}  // namespace

namespace agent_integrations {
namespace {

namespace ai = app_lib::agent_integrations;
using agent_runtime::AgentSurfaceStatus;
using agent_runtime::CliStatus;
using app_lib::agent_integrations::AgentProviderIntegrationConfig;

// The three switches read, change and write the settings file as a whole: one at a time,
// so that two calls at once cannot lose one of the changes.
base::rt::AsyncMutex& switch_lock() {
  static base::rt::AsyncMutex lock;
  return lock;
}

Async<AgentProviderIntegrationConfig> set_provider_enabled(LocalApiContext ctx, SetProviderEnabledInput in) {
  auto held = co_await switch_lock().lock();
  auto pending = ai::set_agent_provider_integration_enabled(ctx.app, std::move(in.provider), in.enabled);
  co_return owner(co_await std::move(pending));
}

Async<AgentProviderIntegrationConfig> set_surface_enabled(LocalApiContext ctx, SetSurfaceEnabledInput in) {
  auto held = co_await switch_lock().lock();
  auto pending =
      ai::set_agent_surface_integration_enabled(ctx.app, std::move(in.provider), std::move(in.surface), in.enabled);
  co_return owner(co_await std::move(pending));
}

Async<AgentProviderIntegrationConfig> set_terminal_enabled(LocalApiContext ctx, SetTerminalEnabledInput in) {
  auto held = co_await switch_lock().lock();
  co_return owner(ai::set_terminal_api_integration_enabled(ctx.app, in.integration_id, in.enabled));
}

Async<CliStatus> detect(AppHandle app, std::string provider, bool force, bool bad_request) {
  auto pending = agent_hooks::detect_provider(std::move(app), std::move(provider), force);
  auto status = co_await std::move(pending);
  if (!status) {
    co_return std::unexpected(bad_request ? ErrorRecord::make("BAD_REQUEST", std::move(status.error()))
                                          : ErrorRecord::internal(std::move(status.error())));
  }
  co_return std::move(*status);
}

Async<CliStatus> detect_provider(LocalApiContext ctx, DetectProviderInput in) {
  co_return co_await detect(std::move(ctx.app), std::move(in.provider), in.force, true);
}
Async<CliStatus> detect_codex(LocalApiContext ctx, DetectCliInput in) {
  co_return co_await detect(std::move(ctx.app), "codex", in.force, false);
}
Async<CliStatus> detect_claude_code(LocalApiContext ctx, DetectCliInput in) {
  co_return co_await detect(std::move(ctx.app), "claude-code", in.force, false);
}

Async<std::vector<AgentSurfaceStatus>> discover_surfaces(LocalApiContext ctx, DetectCliInput in) {
  auto facade = ctx.app.state_ptr<agent_runtime::AgentRuntimeFacade>();
  auto pending = facade->discover(in.force);
  auto surfaces = co_await std::move(pending);
  if (!surfaces) co_return std::unexpected(ErrorRecord::internal(std::move(surfaces.error())));
  const auto config = ai::load_config(ctx.app);
  std::vector<AgentSurfaceStatus> out;
  out.reserve(surfaces->size());
  for (const auto& descriptor : *surfaces) {
    auto status = agent_runtime::surface_status(descriptor);
    status.enabled = std::any_of(config.surfaces.begin(), config.surfaces.end(), [&](const auto& s) {
      return s.provider == status.provider && s.surface == status.surface && s.enabled;
    });
    out.push_back(std::move(status));
  }
  co_return out;
}

Async<agent_quota::AgentQuotaOverview> get_quota_overview(LocalApiContext ctx, GetQuotaOverviewInput in) {
  auto pending = agent_quota::get_agent_quota_overview(std::move(ctx.app), in.force_refresh);
  co_return co_await std::move(pending);
}

constexpr std::string_view kNs = "agentIntegrations";

}  // namespace

ProcedureTable router() {
  ProcedureTable t;
  t.add<Nothing, AgentProviderIntegrationConfig>(
      "getConfig", Access::read, api_route(kNs, "getConfig"),
      [](const LocalApiContext& ctx) -> ProcResult<AgentProviderIntegrationConfig> { return ai::load_config(ctx.app); });
  t.add_async<SetProviderEnabledInput, AgentProviderIntegrationConfig>(
      "setProviderEnabled", Access::change, api_route(kNs, "setProviderEnabled"), set_provider_enabled);
  t.add_async<SetSurfaceEnabledInput, AgentProviderIntegrationConfig>(
      "setSurfaceEnabled", Access::change, api_route(kNs, "setSurfaceEnabled"), set_surface_enabled);
  t.add_async<SetTerminalEnabledInput, AgentProviderIntegrationConfig>(
      "setTerminalEnabled", Access::change, api_route(kNs, "setTerminalEnabled"), set_terminal_enabled);
  t.add_async<DetectProviderInput, CliStatus>("detectProvider", Access::read, api_route(kNs, "detectProvider"),
                                              detect_provider);
  t.add_async<DetectCliInput, std::vector<AgentSurfaceStatus>>(
      "discoverSurfaces", Access::read, api_route(kNs, "discoverSurfaces"), discover_surfaces);
  t.add_async<GetQuotaOverviewInput, agent_quota::AgentQuotaOverview>(
      "getQuotaOverview", Access::read, api_route(kNs, "getQuotaOverview"), get_quota_overview);
  t.add_async<DetectCliInput, CliStatus>("detectCodex", Access::read, {}, detect_codex);
  t.add_async<DetectCliInput, CliStatus>("detectClaudeCode", Access::read, {}, detect_claude_code);
  return t;
}

}  // namespace agent_integrations

namespace agent_sessions {
namespace {

namespace conv = app_lib::agent_session_conversation;
using conv::recent::AgentSessionConversation;
using conv::recent::RecentAgentSession;
using conv::unified::UnifiedAgentSession;

Async<std::vector<ActiveAgentSession>> list_active(LocalApiContext ctx) {
  std::vector<session_store::CompanionActiveSession> sessions;
  if (auto pet = ctx.app.try_state<session_store::PetCompanion>()) {
    auto pending = pet->active_sessions();
    sessions = co_await std::move(pending);
  }
  co_return project_active_sessions(std::move(sessions));
}

Async<std::vector<RecentAgentSession>> list_recent(LocalApiContext ctx, ListRecentAgentSessionsInput in) {
  auto pending = conv::recent::list_recent(std::move(ctx.app), in.limit);
  co_return owner(co_await std::move(pending));
}

Async<std::vector<UnifiedAgentSession>> list_unified(LocalApiContext ctx, ListUnifiedAgentSessionsInput in) {
  auto pending = conv::unified::list_unified(std::move(ctx.app), in.force_refresh);
  co_return co_await std::move(pending);
}

Async<std::vector<UnifiedAgentSession>> list_observed(LocalApiContext ctx, ListUnifiedAgentSessionsInput in) {
  auto pending = conv::observed::list_observed(std::move(ctx.app), in.force_refresh);
  co_return co_await std::move(pending);
}

Async<AgentSessionConversation> get_conversation(LocalApiContext ctx, GetAgentSessionConversationInput in) {
  // The history is read without the provider prefix; the answer names the session as the
  // caller did, trimmed, prefix and all.
  std::string echoed(base::text::trim(in.session_id));
  auto pending = conv::recent::load(std::move(ctx.app), std::move(in.provider), std::move(in.session_id), in.limit);
  auto conversation = co_await std::move(pending);
  if (!conversation) co_return std::unexpected(agent_conversation_error(std::move(conversation.error())));
  conversation->session_id = std::move(echoed);
  co_return std::move(*conversation);
}

constexpr std::string_view kNs = "agentSessions";

}  // namespace

std::vector<ActiveAgentSession> project_active_sessions(std::vector<session_store::CompanionActiveSession> sessions) {
  std::vector<ActiveAgentSession> out;
  out.reserve(sessions.size());
  for (auto& s : sessions) {
    out.push_back(ActiveAgentSession{std::move(s.provider), std::move(s.session_id), std::move(s.status),
                                     std::move(s.last_active), std::move(s.project_name), std::move(s.working_dir),
                                     std::move(s.client_kind), std::move(s.model), s.local_process_id});
  }
  return out;
}

ErrorRecord agent_conversation_error(std::string message) {
  std::string lowered = message;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  // "session not found: <id>" from a repository, "Agent session identity <id> was not
  // found" from the lookup of an id no listing holds: both an unknown conversation.
  if (lowered.find("session not found") != std::string::npos ||
      (lowered.starts_with("agent session identity ") && lowered.ends_with(" was not found"))) {
    return ErrorRecord::make("NOT_FOUND", std::move(message));
  }
  if (lowered.find("required") != std::string::npos || lowered.find("unsupported agent provider") != std::string::npos) {
    return ErrorRecord::make("BAD_REQUEST", std::move(message));
  }
  return ErrorRecord::internal(std::move(message));
}

ProcedureTable router() {
  ProcedureTable t;
  t.add_async<Nothing, std::vector<ActiveAgentSession>>("listActive", Access::read, api_route(kNs, "listActive"),
                                                        list_active);
  t.add_async<ListRecentAgentSessionsInput, std::vector<RecentAgentSession>>(
      "listRecent", Access::read, api_route(kNs, "listRecent"), list_recent);
  t.add_async<ListUnifiedAgentSessionsInput, std::vector<UnifiedAgentSession>>(
      "listUnified", Access::read, api_route(kNs, "listUnified"), list_unified);
  t.add_async<ListUnifiedAgentSessionsInput, std::vector<UnifiedAgentSession>>(
      "listObserved", Access::read, api_route(kNs, "listObserved"), list_observed);
  t.add_async<GetAgentSessionConversationInput, AgentSessionConversation>(
      "getConversation", Access::read, api_route(kNs, "getConversation"), get_conversation);
  return t;
}

}  // namespace agent_sessions

}  // namespace app_lib::local_api::domains
