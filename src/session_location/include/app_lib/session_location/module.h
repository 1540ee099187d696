// The session location as the rest of the application reaches it: the agent session
// preparation of the shortcut flows, the session activation of the start flow, the
// revalidation of delivery, and the three commands of the pages.
#pragma once

#include <memory>

#include "app_lib/delivery/services.h"
#include "app_lib/shortcut_neighbours/neighbours.h"

namespace app_lib {
struct AppOptions;
namespace ipc {
class CommandTable;
}  // namespace ipc
}  // namespace app_lib

namespace app_lib::session_location {

// prepare_session_voice_target behind the shortcut flows' interface.
[[nodiscard]] std::shared_ptr<shortcut::AgentSessionLocation> agent_session_location();
// "Go to session" for the start flow's activation steps.
[[nodiscard]] std::shared_ptr<shortcut::start_flow::AgentSessionActivation> agent_session_activation();
// revalidate_session_delivery behind delivery's interface.
[[nodiscard]] std::shared_ptr<delivery::SessionDeliveryServices> session_delivery_services();

// "resolve_session_location_target" (synchronous), "activate_session_location" and
// "send_agent_session_reply".
void register_session_location_commands(ipc::CommandTable& table);
// Registers the commands when the command table is managed.
void register_session_location_module(AppOptions& options);

}  // namespace app_lib::session_location
