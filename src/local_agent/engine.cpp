// The local agent's emitters: the lifecycle broadcast first, then the app event.
#include "app_lib/local_agent/engine.h"

#include "app_lib/app_handle.h"
#include "app_lib/ipc/events.h"
#include "app_lib/local_agent/events.h"
#include "base/log.h"

namespace app_lib::local_agent::engine {
namespace {

constexpr base::log::Target kLocalAgentEngineLog{"app_lib::local_agent::engine"};

[[nodiscard]] std::optional<std::string> surface_text(std::optional<VoiceSurfaceRevision> surface) {
  if (!surface) return std::nullopt;
  return surface->as_wire();
}

// No subscriber and a failed app event are not the turn's concern.
void publish(const AppHandle& app, LocalAgentLifecycleEvent record, const ipc::DrevanEvent& event) {
  (void)local_agent_events().send(std::move(record));
  (void)ipc::emit_event(app, event);
}

}  // namespace

void emit_started_for_surface(const AppHandle& app, std::string_view session_id, std::string_view turn_id,
                              std::optional<VoiceSurfaceRevision> surface) {
  publish(app, TurnStarted{std::string(session_id), std::string(turn_id)},
          ipc::event::LocalAgentTurnStarted{surface_text(surface), std::string(session_id), std::string(turn_id)});
}

void emit_delta(const AppHandle& app, std::string_view session_id, std::string_view turn_id, std::string_view delta) {
  publish(app, TextDelta{std::string(session_id), std::string(turn_id), std::string(delta)},
          ipc::event::LocalAgentDelta{std::string(session_id), std::string(turn_id), std::string(delta)});
}

void emit_tool_activity_for_surface(const AppHandle& app, std::string_view session_id, std::string_view turn_id,
                                    LocalAgentToolKind tool, LocalAgentToolActivityStatus status,
                                    std::optional<VoiceSurfaceRevision> surface) {
  kLocalAgentEngineLog.info("[LocalAgent] tool activity session_id={} turn_id={} tool={} status={}", session_id, turn_id,
            debug_name(tool), debug_name(status));
  publish(app, ToolActivity{std::string(session_id), std::string(turn_id), tool, status},
          ipc::event::LocalAgentToolActivity{surface_text(surface), std::string(session_id), std::string(turn_id),
                                             base::json::encode_value(tool).get<std::string>(),
                                             base::json::encode_value(status).get<std::string>()});
}

void emit_completed(const AppHandle& app, std::string_view session_id, std::string_view turn_id,
                    const LocalAgentMessage& message) {
  publish(app, TurnCompleted{std::string(session_id), std::string(turn_id), message},
          ipc::event::LocalAgentCompleted{std::string(session_id), std::string(turn_id), to_generic_value(message)});
}

void emit_failed(const AppHandle& app, std::optional<std::string_view> session_id, std::string_view turn_id,
                 std::string_view message) {
  const std::optional<std::string> session = session_id ? std::optional<std::string>(*session_id) : std::nullopt;
  publish(app, TurnFailed{session, std::string(turn_id), std::string(message)},
          ipc::event::LocalAgentFailed{session, std::string(turn_id), std::string(message)});
}

ToolActivityObserver tool_activity_observer_for_surface(const AppHandle& app, std::string session_id,
                                                        std::string turn_id,
                                                        std::optional<VoiceSurfaceRevision> surface) {
  return std::make_shared<const std::function<void(LocalAgentToolKind, LocalAgentToolActivityStatus)>>(
      [app, session_id = std::move(session_id), turn_id = std::move(turn_id), surface](
          LocalAgentToolKind tool, LocalAgentToolActivityStatus status) {
        emit_tool_activity_for_surface(app, session_id, turn_id, tool, status, surface);
      });
}

namespace terminal {

void emit_canonical_final(const AppHandle& app, std::string_view session_id, std::string_view turn_id,
                          std::string_view content, const LocalAgentMessage& message) {
  emit_delta(app, session_id, turn_id, content);
  emit_completed(app, session_id, turn_id, message);
}

}  // namespace terminal
}  // namespace app_lib::local_agent::engine
