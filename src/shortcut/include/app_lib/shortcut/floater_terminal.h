// Floater terminal states: the one message (not-ready, error, done) a shortcut action
// leaves on the voice floater, holding the shortcut gate until it is dismissed; staging,
// committing with a projection, dismissal by reason, and the module's registration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/shortcut/targets.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::shortcut::floater_terminal {

using delivery::CompanionSurfaceDismissReason;
using delivery::DeliveryOperationReceipt;
using voice_surface::VoiceSurfaceRevision;

enum class FloaterTerminalKind : std::uint8_t { NotReady, Error, Done };
[[nodiscard]] std::string_view debug_name(FloaterTerminalKind kind) noexcept;

// The one pending terminal. Its delay is kept here and told to the floater page; the
// process dismisses it with reason `timeout` once the delay has run out, whether or not a
// page shows it (a page's own dismissal, sooner, still counts).
struct PendingFloaterTerminal {
  std::optional<std::uint64_t> auto_dismiss_after_ms;
  bool close_button = true;
  bool escape_dismisses = true;
  std::optional<std::string> action_id;  // the action owning the gate token at staging
  VoiceSurfaceRevision surface{};
  FloaterTerminalKind kind = FloaterTerminalKind::Error;
  DeliveryOperationReceipt receipt{};
  std::optional<std::uint64_t> layer;  // the voice-result keyboard layer registered for it
  friend bool operator==(const PendingFloaterTerminal&, const PendingFloaterTerminal&) = default;
};

// 5000 ms for not-ready and error, 1600 ms for done.
[[nodiscard]] std::optional<std::uint64_t> auto_dismiss_after_ms(FloaterTerminalKind kind) noexcept;
// Whether a terminal of `kind` accepts a dismissal for `reason`.
[[nodiscard]] bool accepts_dismissal(FloaterTerminalKind kind, CompanionSurfaceDismissReason reason) noexcept;

// The slot of the pending terminal; managed state. `mu` is held across a staging's layer
// registration and phase change, and never while a dismissal touches the keyboard layer
// or the gate. Lock order: `mu`, then the shortcut registry and voice surface locks.
struct FloaterTerminalSlot {
  mutable std::mutex mu;
  std::optional<PendingFloaterTerminal> pending;
};

// The voice floater of the companion window. Callable from any thread, without locks of
// the shortcut flows held. Managed state.
class CompanionWindow {
 public:
  virtual ~CompanionWindow() = default;
  virtual void show_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface) = 0;
  virtual void hide_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface) = 0;
};

// Stages a terminal on `surface` for the flow holding `receipt`: the receipt's surface is
// `surface`, its gate token is the current one, `surface` is current, and no live terminal
// is pending. Registers the voice-result keyboard layer and marks the process result
// ready (not editable), and starts the terminal's time-out. False, with no layer left behind, when any of that fails or the
// receipt carries no gate token. A pending terminal whose gate and surface are both gone
// no longer blocks: it is retired first.
[[nodiscard]] bool stage_with_kind(const AppHandle& app, VoiceSurfaceRevision surface,
                                   const DeliveryOperationReceipt& receipt, FloaterTerminalKind kind);

// Removes the pending terminal for `reason` (when `expected_surface` is given, only the
// terminal on it): unregisters its keyboard layer, releases the gate of its surface, ends
// its delivery operation and hides its floater. True when one was removed; false when
// there was none, it is stale, the reason is refused or its layer changed owner. Errors
// only from the keyboard layer or the gate release.
[[nodiscard]] base::Result<bool> dismiss_with_reason(const AppHandle& app,
                                                     std::optional<VoiceSurfaceRevision> expected_surface,
                                                     CompanionSurfaceDismissReason reason);

// What a commit shows on its new surface; an error rolls the terminal back.
using TerminalProjection = std::function<base::Status(const AppHandle& app, VoiceSurfaceRevision surface)>;

// Begins a new voice surface bound to `action_id`'s process and stages a `kind` terminal
// on it, then runs `projection`. False (nothing shown) when the receipt's gate token is
// not current or the surface cannot be bound; when staging fails the gate and the
// receipt's lease are released. A failing projection is logged, the terminal rolled back
// with a `lifecycle` dismissal, and false returned: the caller releases gate and lease.
[[nodiscard]] bool commit(const AppHandle& app, std::string_view action_id, DeliveryOperationReceipt receipt,
                          FloaterTerminalKind kind, const TerminalProjection& projection);

// The voice-target error projection: shows the floater when the target asks for it and
// sends the target its "voice-input-error"; never fails.
[[nodiscard]] TerminalProjection voice_target_error_projection(targets::VoiceShortcutTarget target,
                                                               std::string message);
// The polish and workflow error projection: shows the floater and sends "voice-input-error"
// with sourceWindow "floater". Errors: "Voice surface ownership changed before error
// projection" when the surface is no longer current, else the send error.
[[nodiscard]] TerminalProjection floater_error_projection(std::string message);

// The text a not-ready terminal shows for a language-model readiness `error`: the login
// message when the error asks for signing in, else the fallback; never the raw error.
[[nodiscard]] std::string protected_shortcut_message(std::string_view error, std::string_view login_message,
                                                     std::string_view fallback_message);

// The pending terminal of the application, if any.
[[nodiscard]] std::optional<PendingFloaterTerminal> pending_floater_terminal(const AppHandle& app);

// The action flows as delivery reaches them: terminal dismissal and the voice-done
// hand-over to the registered voice shortcut target.
[[nodiscard]] std::shared_ptr<delivery::ShortcutActionFlowServices> shortcut_action_flow_services();

}  // namespace app_lib::shortcut::floater_terminal

namespace app_lib::shortcut {
// The module: manages the voice shortcut target registry, the floater terminal slot and
// the companion window (`companion`, which must be given), and
// registers "set_voice_shortcut_target" and "remove_voice_shortcut_target". Needs the
// delivery services (keyboard layer, idle backlight) installed before its calls run.
void register_shortcut_targets_module(AppOptions& options,
                                      std::shared_ptr<floater_terminal::CompanionWindow> companion);
}  // namespace app_lib::shortcut
