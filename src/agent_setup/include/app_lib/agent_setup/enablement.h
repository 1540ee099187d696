// Switching a provider, or one of its surfaces, on or off: the hook bridge placed next
// to the executable, the managed hook entries written or removed, the switches saved,
// the Codex app server reconciled and the quota cache invalidated, in that order.
// Nothing is saved when the hook step fails.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/app_handle_fwd.h"
#include "base/error.h"

namespace app_lib::agent_hooks {

// The integration settings' normaliser: the hook side accepts exactly the same texts.
using agent_integrations::normalize_provider;

// Enabling places the bridge first (its error passes through); then the facade's
// configure_hooks. Error: "Unsupported hook provider: <text as given>".
[[nodiscard]] boost::asio::awaitable<base::Status> set_provider_hooks_enabled(AppHandle app, std::string provider,
                                                                             bool enabled);
// Whether the provider's command-line tool was discovered (`force` bypasses the
// discovery cache), with its version.
[[nodiscard]] boost::asio::awaitable<base::Result<agent_runtime::CliStatus>> detect_provider(AppHandle app,
                                                                                           std::string provider,
                                                                                           bool force);

}  // namespace app_lib::agent_hooks

namespace app_lib::agent_integrations {

// The hook step for "claude-code" and "codex" (others skip it), then the first entry of
// that provider takes the flag. The record is edited, not saved.
[[nodiscard]] boost::asio::awaitable<base::Status> apply_provider_enabled(AppHandle app, std::string key, bool enabled,
                                                                         AgentProviderIntegrationConfig& config);
// Every surface of the provider takes the flag. Errors: "Unsupported agent provider
// integration: <text>", the hook step's and the store's texts. Answers the record as saved.
[[nodiscard]] boost::asio::awaitable<base::Result<AgentProviderIntegrationConfig>>
set_agent_provider_integration_enabled(AppHandle app, std::string provider, bool enabled);
// One surface; the provider stays on while any of its surfaces is. Errors: as above,
// "Unsupported agent surface integration: <text>", "Agent surface <key>/<surface> is
// unavailable".
[[nodiscard]] boost::asio::awaitable<base::Result<AgentProviderIntegrationConfig>>
set_agent_surface_integration_enabled(AppHandle app, std::string provider, std::string surface, bool enabled);

}  // namespace app_lib::agent_integrations
