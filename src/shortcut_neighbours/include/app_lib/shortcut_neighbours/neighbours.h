// What the shortcut flows run in the modules above them, each an interface the product's
// module implements and the flows' modules take at start: the keyflow executor
// (app_lib::keyflows), the agent session activation and the agent session location
// (app_lib::session_location).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/types.h"
#include "base/error.h"

namespace app_lib::shortcut {

// A completion continuation the start flow has claimed: the agent session that reported
// the completion and the keys of the surface that offered it.
struct ClaimedCompletionContinuation {
  std::string completion_key;
  std::string feed_item_id;
  std::string provider;
  std::string session_id;
  std::string surface_generation;
  friend bool operator==(const ClaimedCompletionContinuation&, const ClaimedCompletionContinuation&) = default;
};

// ---- agent session preparation (the agent runtime's side) ----

// The agent session a voice turn is meant for: configured on an action, or the session
// that reported a completion.
struct SessionVoiceTarget {
  enum class Origin : std::uint8_t { Configured, Completion };
  Origin origin = Origin::Configured;
  std::string provider;
  std::string session_id;
  std::optional<std::string> action_id{};
  std::optional<std::string> completion_key{};
  std::optional<std::string> feed_item_id{};
  std::optional<std::string> surface_generation{};

  [[nodiscard]] static SessionVoiceTarget configured(std::string provider, std::string session_id,
                                                     std::optional<std::string> action_id = std::nullopt);
  [[nodiscard]] static SessionVoiceTarget from_completion(const ClaimedCompletionContinuation& claimed);
  friend bool operator==(const SessionVoiceTarget&, const SessionVoiceTarget&) = default;
};

struct SessionPrepared {
  delivery::SessionDeliveryLease lease;
  std::optional<delivery::FocusedAppProfileContext> focused_app{};
};
struct SessionNavigatedOnly {
  std::string route_method;  // debug name of the route that opened the session
};
struct SessionSetupRequired {
  std::string integration_id;
  std::string display_name;
};
struct SessionUnavailable {
  std::string reason;  // what the user is told instead of the general text, when set
};
// Any other end of the preparation, including a still-wanted test that answered false.
struct SessionPreparationCancelled {};
using SessionVoiceTargetPreparation = std::variant<SessionPrepared, SessionNavigatedOnly, SessionSetupRequired,
                                                   SessionUnavailable, SessionPreparationCancelled>;

// Brings an agent session forward and waits until it is ready for text, asking
// `still_wanted` between its waits whether to go on. Called from runtime tasks.
class AgentSessionLocation {
 public:
  virtual ~AgentSessionLocation() = default;
  [[nodiscard]] virtual boost::asio::awaitable<SessionVoiceTargetPreparation> prepare_session_voice_target(
      const AppHandle& app, SessionVoiceTarget target, std::function<bool()> still_wanted) = 0;
};

// Managed state holding the session location in use.
struct AgentSessionLocationState {
  std::shared_ptr<AgentSessionLocation> location;
};

}  // namespace app_lib::shortcut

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

}  // namespace app_lib::shortcut::start_flow
