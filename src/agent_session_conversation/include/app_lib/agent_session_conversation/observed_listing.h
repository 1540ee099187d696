// The observed agent sessions as the pages list them: unified rows enriched with the
// provider's summary of the same session, at most 20.
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/agent_session_conversation/observed.h"
#include "app_lib/agent_session_conversation/unified.h"

namespace app_lib::agent_session_conversation::observed {

using kivo_tovik_protocol::session_query::SessionSummary;
using unified::UnifiedAgentSession;

[[nodiscard]] UnifiedAgentSession project_observed_session(const ObservedAgentSession& session,
                                                           const std::optional<SessionSummary>& summary);
// Enabled providers' sessions: not ended first, most recently observed first, then by
// provider and session id; at most 20.
[[nodiscard]] std::vector<UnifiedAgentSession> project_observed_sessions(std::vector<ObservedAgentSession> sessions,
                                                                         const std::vector<SessionSummary>& summaries,
                                                                         bool codex_enabled, bool claude_enabled);
// No observed sessions loads nothing else; a summary failure lists without enrichment.
[[nodiscard]] boost::asio::awaitable<std::vector<UnifiedAgentSession>> list_observed(AppHandle app,
                                                                                   bool force_refresh);

}  // namespace app_lib::agent_session_conversation::observed
