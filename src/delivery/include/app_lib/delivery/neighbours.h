// What delivery asks of the shortcut action flows, the keyboard management and the
// companion window: the floater dismissal reason, terminal-state dismissal, the voice-done
// hand-over to the registered voice shortcut target, the idle backlight after a voice flow
// and hiding the floater of one surface. Each family is a small interface reached through
// the delivery services bundle (the calls through it: app_lib/delivery/services.h); the
// product's stand-ins answer as "nothing there".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::delivery {

using voice_surface::VoiceSurfaceRevision;

// Why the floater page closes a surface; JSON strings "escape", "close_button", "timeout",
// "replaced", "lifecycle".
enum class CompanionSurfaceDismissReason : std::uint8_t { Escape, CloseButton, Timeout, Replaced, Lifecycle };
[[nodiscard]] std::string_view wire_name(CompanionSurfaceDismissReason reason) noexcept;
constexpr auto json_enum(base::json::Tag<CompanionSurfaceDismissReason>) {
  using base::json::enumerator;
  using R = CompanionSurfaceDismissReason;
  return base::json::enumeration<R>("CompanionSurfaceDismissReason", enumerator(R::Escape, "escape"),
                                    enumerator(R::CloseButton, "close_button"), enumerator(R::Timeout, "timeout"),
                                    enumerator(R::Replaced, "replaced"), enumerator(R::Lifecycle, "lifecycle"));
}

// The shortcut action flows. Thread-safe; called without delivery locks except where the
// caller's contract says otherwise (the voice-done hand-over may run inside the shortcut
// locks of a finalisation, so it must not take them).
class ShortcutActionFlowServices {
 public:
  virtual ~ShortcutActionFlowServices() = default;
  // Removes a terminal (error or done) state staged on the floater surface and releases its
  // gate; true when one was dismissed.
  [[nodiscard]] virtual base::Result<bool> dismiss_with_reason(const AppHandle& app, VoiceSurfaceRevision surface,
                                                               CompanionSurfaceDismissReason reason) = 0;
  // Hands the final text to the registered voice shortcut target window (nothing when the
  // target is the floater).
  virtual void emit_voice_done_to_active_target(const AppHandle& app, std::string_view text,
                                                VoiceSurfaceRevision surface) = 0;
};

// The keyboard management (app_lib/keyboard_profile_runtime/status_lights.h). Thread-safe.
class KeyboardManagementServices {
 public:
  virtual ~KeyboardManagementServices() = default;
  // Restores the idle backlight after a voice flow; a repeat of the last surface
  // generation is ignored there, so callers may report one flow several times.
  virtual void apply_idle_backlight_after_voice_flow_exit(const AppHandle& app, VoiceSurfaceRevision surface) = 0;
};

// The companion window. Thread-safe; takes no delivery lock.
class CompanionWindowServices {
 public:
  virtual ~CompanionWindowServices() = default;
  // Releases the shortcut gate bound to the surface, then hides that surface's floater;
  // a refused release is logged and nothing is hidden.
  virtual void hide_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface) = 0;
};

// The releasing half of hiding a floater: releases the gate bound to `surface`; on a
// refusal logs it with the surface generation and answers false (do not hide).
[[nodiscard]] bool release_gate_before_hiding_floater(VoiceSurfaceRevision surface);

// Remembers the surfaces already handled (for once-per-surface neighbours). Thread-safe.
class SurfaceOnce {
 public:
  // True the first time `surface` is seen.
  [[nodiscard]] bool first(VoiceSurfaceRevision surface);

 private:
  std::mutex mu_;
  std::set<std::uint64_t> seen_;
};

// The stand-in when no action flows are given: no terminal floater state exists to
// dismiss (false), no voice shortcut target window is registered (nothing to hand over).
[[nodiscard]] std::shared_ptr<ShortcutActionFlowServices> unavailable_action_flow_services();

}  // namespace app_lib::delivery
