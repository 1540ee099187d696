// The start of a shortcut action: the continuation attempt, the walk through the
// workflow's preparation steps to its delivery step, the target-preparing mark and the
// hand-over by target kind (dictation, polish and system voice actions, the Smart
// Assistant, keyflows, an ordinary key, a standalone agent-session activation, the
// screenshot quick ask); the workflow error shown on the floater; and the two
// neighbours the start runs (keyflow executor, agent session activation).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/error.h"

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::shortcut::start_flow {

// ---- the keyflow executor ----

// How a keyflow runs: on its own (a keyflow delivery step) or as the voice preflight of
// a shortcut workflow, which knows whether the action is held (long press).
struct KeyflowExecutionContext {
  enum class Kind : std::uint8_t { Plain, VoicePreflight };
  Kind kind = Kind::Plain;
  bool long_press = false;

  [[nodiscard]] static KeyflowExecutionContext plain() noexcept { return {}; }
  [[nodiscard]] static KeyflowExecutionContext voice_preflight(bool long_press) noexcept {
    return {Kind::VoicePreflight, long_press};
  }
  friend bool operator==(const KeyflowExecutionContext&, const KeyflowExecutionContext&) = default;
};

// Runs a stored keyflow by id. Called from runtime tasks; implementations are
// thread-safe and hold no lock of the shortcut flows.
class KeyflowExecutor {
 public:
  virtual ~KeyflowExecutor() = default;
  // Success, or the failing text ("Keyflow not found: <id>", a step's own error).
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> run_keyflow_by_id_with_context(
      AppHandle app, std::string keyflow_id, KeyflowExecutionContext context) = 0;
};

// The stored keyflows' executor is app_lib::keyflows::make_keyflow_executor
// (app_lib/keyflows/executor.h).

// ---- the agent session activation ----

enum class SessionActivationStatus : std::uint8_t { Activated, SetupRequired, Unavailable };

struct SessionActivationResult {
  std::string route_method;  // the route that brought the session forward
  SessionActivationStatus status = SessionActivationStatus::Unavailable;
  friend bool operator==(const SessionActivationResult&, const SessionActivationResult&) = default;
};

// Brings one agent session forward. Called from runtime tasks; thread-safe.
class AgentSessionActivation {
 public:
  virtual ~AgentSessionActivation() = default;
  // The route and status, or an error text.
  [[nodiscard]] virtual boost::asio::awaitable<base::Result<SessionActivationResult>> activate(
      AppHandle app, std::string provider, std::string session_id) = 0;
};

// The neighbours the start flow runs on; managed state. A missing state or member acts
// as the product's: the stored keyflows' executor, the session location's activation.
struct StartFlowNeighbours {
  std::shared_ptr<KeyflowExecutor> keyflows{};
  std::shared_ptr<AgentSessionActivation> sessions{};
};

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
