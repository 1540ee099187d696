// The hand-over of the voice-process decisions to the shortcut action flows: start, stop
// and cancel of an action, the floater terminal or agent-conversation delivery a cancel
// reaches first, confirming or cancelling a ready result, and ready-result editing.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/runtime.h"

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::shortcut::action_flows {

// The action a decision names: the voice shortcut's own action under
// kVoiceShortcutActionId, else the configured action of that id, else the action last
// built for a launcher voice action of that id; none when unknown.
[[nodiscard]] std::optional<ShortcutAction> find_shortcut_action(const AppHandle& app, std::string_view action_id);

// The receipt a decision's flow presents: the process's gate token, the bound surface,
// and the active delivery target lease's revision when that lease was stored for the
// bound surface (none without a surface: a lease is only ever stored for one).
[[nodiscard]] delivery::DeliveryOperationReceipt decision_receipt(std::optional<ShortcutGateToken> token,
                                                                  std::optional<VoiceSurfaceRevision> surface);

// Carries out each decision by spawning its flow on the application's runtime; never
// blocks and never waits for a flow. An unknown action id is logged at warning (a
// start's gate is finished at once). Holds the application handle: the module drops it
// again at exit. Thread-safe.
class ShortcutActionFlows final : public ProcessDecisionHandler {
 public:
  explicit ShortcutActionFlows(AppHandle app) : app_(std::move(app)) {}
  void handle_process_decision(const ShortcutProcessDecision& decision, std::optional<ShortcutGateToken> token,
                               std::optional<VoiceSurfaceRevision> surface) override;

 private:
  // The action as it was when its process started: its stop and cancel run through the
  // flows of that kind even when the action is edited or deleted meanwhile.
  [[nodiscard]] std::optional<ShortcutAction> action_of(const ShortcutProcessDecision& decision,
                                                        std::optional<ShortcutGateToken> token);

  AppHandle app_;
  std::mutex started_mu_;
  std::optional<std::pair<ShortcutGateToken, ShortcutAction>> started_;  // one process at a time
};

// The module: installs ShortcutActionFlows into the application's ActionFlowsSlot (the
// shortcut module must come first) and uninstalls it at exit.
void register_shortcut_action_flows_module(AppOptions& options);

}  // namespace app_lib::shortcut::action_flows
