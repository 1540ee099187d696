// Publishing a local agent turn: every event goes first to the lifecycle broadcast, then
// as an app event to every window; neither send's failure reaches the caller. Callable
// from any thread; the order within one turn is the order of the calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/local_agent/types.h"
#include "app_lib/voice_surface/voice_surface.h"

namespace app_lib::local_agent::engine {

using voice_surface::VoiceSurfaceRevision;

// What a tool reports of its calls: shared, callable from any thread.
using ToolActivityObserver = std::shared_ptr<const std::function<void(LocalAgentToolKind, LocalAgentToolActivityStatus)>>;

void emit_started_for_surface(const AppHandle& app, std::string_view session_id, std::string_view turn_id,
                              std::optional<VoiceSurfaceRevision> surface);
// Only through emit_canonical_final.
void emit_delta(const AppHandle& app, std::string_view session_id, std::string_view turn_id, std::string_view delta);
// Logs "[LocalAgent] tool activity session_id=... turn_id=... tool=... status=..." first.
void emit_tool_activity_for_surface(const AppHandle& app, std::string_view session_id, std::string_view turn_id,
                                    LocalAgentToolKind tool, LocalAgentToolActivityStatus status,
                                    std::optional<VoiceSurfaceRevision> surface);
// Only through emit_canonical_final.
void emit_completed(const AppHandle& app, std::string_view session_id, std::string_view turn_id,
                    const LocalAgentMessage& message);
void emit_failed(const AppHandle& app, std::optional<std::string_view> session_id, std::string_view turn_id,
                 std::string_view message);

// An observer that emits each report as a tool activity of this turn.
[[nodiscard]] ToolActivityObserver tool_activity_observer_for_surface(const AppHandle& app, std::string session_id,
                                                                      std::string turn_id,
                                                                      std::optional<VoiceSurfaceRevision> surface);

namespace terminal {
// A finished answer as exactly two events: one delta with the whole content, then
// completed with the stored message.
void emit_canonical_final(const AppHandle& app, std::string_view session_id, std::string_view turn_id,
                          std::string_view content, const LocalAgentMessage& message);
}  // namespace terminal

}  // namespace app_lib::local_agent::engine
