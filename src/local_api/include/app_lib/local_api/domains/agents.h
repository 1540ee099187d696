// The agent procedures of the local API: which integrations are on, the tools and
// surfaces found on this machine, the quota overview ("agentIntegrations"), and the
// agent sessions in their four views with one session's conversation ("agentSessions").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/agent_neighbours/neighbours.h"
#include "app_lib/local_api/router.h"

namespace app_lib::local_api::domains {

namespace agent_integrations {

struct DetectCliInput {
  bool force = false;
};
struct DetectProviderInput {
  std::string provider;
  bool force = false;
};
struct GetQuotaOverviewInput {
  bool force_refresh = false;
};
struct SetProviderEnabledInput {
  std::string provider;
  bool enabled = false;
};
struct SetSurfaceEnabledInput {
  std::string provider;
  std::string surface;
  bool enabled = false;
};
struct SetTerminalEnabledInput {
  std::string integration_id;
  bool enabled = false;
};

constexpr auto json_record(base::json::Tag<DetectCliInput>) {
  using namespace base::json;
  return record<DetectCliInput>("DetectCliInput", field("force", &DetectCliInput::force).defaulted());
}
constexpr auto json_record(base::json::Tag<DetectProviderInput>) {
  using namespace base::json;
  using R = DetectProviderInput;
  return record<R>("DetectProviderInput", field("provider", &R::provider), field("force", &R::force).defaulted());
}
constexpr auto json_record(base::json::Tag<GetQuotaOverviewInput>) {
  using namespace base::json;
  using R = GetQuotaOverviewInput;
  return record<R>("GetQuotaOverviewInput", field("forceRefresh", &R::force_refresh).defaulted());
}
constexpr auto json_record(base::json::Tag<SetProviderEnabledInput>) {
  using namespace base::json;
  using R = SetProviderEnabledInput;
  return record<R>("SetProviderEnabledInput", field("provider", &R::provider), field("enabled", &R::enabled));
}
constexpr auto json_record(base::json::Tag<SetSurfaceEnabledInput>) {
  using namespace base::json;
  using R = SetSurfaceEnabledInput;
  return record<R>("SetSurfaceEnabledInput", field("provider", &R::provider), field("surface", &R::surface),
                   field("enabled", &R::enabled));
}
constexpr auto json_record(base::json::Tag<SetTerminalEnabledInput>) {
  using namespace base::json;
  using R = SetTerminalEnabledInput;
  return record<R>("SetTerminalEnabledInput", field("integrationId", &R::integration_id),
                   field("enabled", &R::enabled));
}

// The nine procedures, in the table's order.
[[nodiscard]] ProcedureTable router();

}  // namespace agent_integrations

namespace agent_sessions {

struct ListRecentAgentSessionsInput {
  std::optional<std::uint32_t> limit;
};
struct ListUnifiedAgentSessionsInput {
  bool force_refresh = false;
};
struct GetAgentSessionConversationInput {
  std::string provider;
  std::string session_id;
  std::optional<std::uint32_t> limit;
};

constexpr auto json_record(base::json::Tag<ListRecentAgentSessionsInput>) {
  using namespace base::json;
  using R = ListRecentAgentSessionsInput;
  return record<R>("ListRecentAgentSessionsInput", field("limit", &R::limit));
}
constexpr auto json_record(base::json::Tag<ListUnifiedAgentSessionsInput>) {
  using namespace base::json;
  using R = ListUnifiedAgentSessionsInput;
  return record<R>("ListUnifiedAgentSessionsInput", field("forceRefresh", &R::force_refresh).defaulted());
}
constexpr auto json_record(base::json::Tag<GetAgentSessionConversationInput>) {
  using namespace base::json;
  using R = GetAgentSessionConversationInput;
  return record<R>("GetAgentSessionConversationInput", field("provider", &R::provider),
                   field("sessionId", &R::session_id), field("limit", &R::limit));
}

// One live session as the companion shows it; every key always written.
struct ActiveAgentSession {
  std::string provider;
  std::string session_id;
  std::string status;
  std::string last_active;
  std::optional<std::string> project_name;
  std::optional<std::string> working_dir;
  std::string client_kind;
  std::optional<std::string> model;
  std::optional<std::uint32_t> local_process_id;
  friend bool operator==(const ActiveAgentSession&, const ActiveAgentSession&) = default;
};
constexpr auto json_record(base::json::Tag<ActiveAgentSession>) {
  using namespace base::json;
  using R = ActiveAgentSession;
  return record<R>("ActiveAgentSession", field("provider", &R::provider), field("sessionId", &R::session_id),
                   field("status", &R::status), field("lastActive", &R::last_active),
                   field("projectName", &R::project_name), field("workingDir", &R::working_dir),
                   field("clientKind", &R::client_kind), field("model", &R::model),
                   field("localProcessId", &R::local_process_id));
}

// Field for field, in the companion's order; nothing filtered or cut.
[[nodiscard]] std::vector<ActiveAgentSession> project_active_sessions(
    std::vector<session_store::CompanionActiveSession> sessions);
// A conversation failure by its text (ASCII case ignored): "session not found" gives
// NOT_FOUND, "required" or "unsupported agent provider" BAD_REQUEST, anything else
// INTERNAL_SERVER_ERROR; the message unchanged.
[[nodiscard]] ErrorRecord agent_conversation_error(std::string message);

// The five procedures, in the table's order.
[[nodiscard]] ProcedureTable router();

}  // namespace agent_sessions

}  // namespace app_lib::local_api::domains
