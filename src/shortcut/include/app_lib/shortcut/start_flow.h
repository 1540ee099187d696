// The start of a shortcut action: the continuation attempt, the walk through the
// workflow's preparation steps to its delivery step, the target-preparing mark and the
// hand-over by target kind (dictation, polish and system voice actions, the Smart
// Assistant, keyflows, an ordinary key, a standalone agent-session activation, the
// screenshot quick ask) and the workflow error shown on the floater. The two neighbours
// the start runs (keyflow executor, agent session activation) are declared in
// app_lib/shortcut_neighbours/neighbours.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/shortcut_neighbours/neighbours.h"
#include "base/error.h"

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::shortcut::start_flow {

// ---- the start ----

// Carries one started shortcut action out: ends silently whenever its gate is no longer
// current (checked at the start, after the continuation attempt, before and after every
// preparation step, at the delivery step and after target resolution); a preparation
// step in progress is dropped as soon as the gate moves on. Every release presents
// `receipt`. Spawned once per start decision; never throws.
[[nodiscard]] boost::asio::awaitable<void> start_shortcut_action_async(AppHandle app, ShortcutAction action,
                                                                       ShortcutStartTrigger start_trigger,
                                                                       delivery::DeliveryOperationReceipt receipt);

// True when a wake_app, verify_frontmost, send_system_hotkey or run_keyflow step comes
// before the first delivery step of the normalised action (a wait step does not count).
[[nodiscard]] bool action_allows_frontmost_focused_delivery(const ShortcutAction& action);

// Shows `error` as the error terminal of a new floater surface of the action owning the
// receipt's gate; when that cannot be committed, logs it and releases the receipt (gate
// while its token is current, lease while its revision matches).
void show_workflow_error(const AppHandle& app, std::string_view action_id, std::string error,
                         const delivery::DeliveryOperationReceipt& receipt);

}  // namespace app_lib::shortcut::start_flow

namespace app_lib::shortcut {
// The module: manages the start flow's neighbours (each missing one in the product's
// form, see StartFlowNeighbours).
void register_shortcut_start_module(AppOptions& options, start_flow::StartFlowNeighbours neighbours = {});
}  // namespace app_lib::shortcut
