// The pending floater terminal: staging under the gate, commit with its projection and
// roll-back, dismissal by reason, its time-out, the companion window stand-in and the module.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/floater_terminal.h"

#include <chrono>
#include <utility>

#include "app_lib/delivery/services.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/ipc/events.h"
#include "app_lib/run.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/check.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"

namespace app_lib::shortcut::floater_terminal {

namespace {

constexpr base::log::Target kFloaterTerminalLog{"app_lib::shortcut::floater_terminal"};

// How long each kind stays up unless dismissed sooner (the floater page is told too).
constexpr std::uint64_t kMessageAutoDismissMs = 5000;
constexpr std::uint64_t kDoneAutoDismissMs = 1600;

constexpr std::string_view kLoginRequired = "请先登录后再使用语音输入";

delivery::VoiceResultLayerService& layers() { return *delivery::delivery_services().layer; }

// A terminal nobody can dismiss any more: its gate has ended and its surface was replaced.
bool is_stale(const PendingFloaterTerminal& terminal) {
  return current_shortcut_gate_token() != terminal.receipt.gate_token &&
         !voice_surface::is_current_voice_surface(terminal.surface);
}

class FlowServices final : public delivery::ShortcutActionFlowServices {
 public:
  base::Result<bool> dismiss_with_reason(const AppHandle& app, VoiceSurfaceRevision surface,
                                         CompanionSurfaceDismissReason reason) override {
    if (!app.try_state<FloaterTerminalSlot>()) return false;  // the module is not set up: nothing staged
    return floater_terminal::dismiss_with_reason(app, surface, reason);
  }
  void emit_voice_done_to_active_target(const AppHandle& app, std::string_view text,
                                        VoiceSurfaceRevision surface) override {
    if (!app.try_state<targets::VoiceShortcutTargets>()) return;  // no window can have registered
    targets::emit_voice_done_to_active_target(app, text, surface);
  }
};

}  // namespace

std::string_view debug_name(FloaterTerminalKind kind) noexcept {
  switch (kind) {
    case FloaterTerminalKind::NotReady: return "NotReady";
    case FloaterTerminalKind::Error: return "Error";
    case FloaterTerminalKind::Done: return "Done";
  }
  return "Error";
}

std::optional<std::uint64_t> auto_dismiss_after_ms(FloaterTerminalKind kind) noexcept {
  return kind == FloaterTerminalKind::Done ? kDoneAutoDismissMs : kMessageAutoDismissMs;
}

namespace {
bool accepts(const PendingFloaterTerminal& terminal, CompanionSurfaceDismissReason reason) {
  switch (reason) {
    case CompanionSurfaceDismissReason::Escape: return terminal.escape_dismisses;
    case CompanionSurfaceDismissReason::CloseButton: return terminal.close_button;
    case CompanionSurfaceDismissReason::Timeout: return terminal.auto_dismiss_after_ms.has_value();
    case CompanionSurfaceDismissReason::Replaced:
    case CompanionSurfaceDismissReason::Lifecycle: return true;
  }
  return false;
}

// The terminal's own time-out: whether or not a page shows it, it goes once its delay has
// run out, as a `timeout` dismissal of its surface. One dismissed sooner (Escape, a press,
// the page) is gone by then and the time-out finds nothing.
boost::asio::awaitable<void> dismiss_when_due(AppHandle app, VoiceSurfaceRevision surface,
                                             base::rt::Clock::TimePoint due) {
  co_await base::rt::sleep_until(app.runtime().clock(), due);
  const std::optional<VoiceSurfaceRevision> expected = surface;
  if (auto dismissed = floater_terminal::dismiss_with_reason(app, expected, CompanionSurfaceDismissReason::Timeout);
      !dismissed) {
    kFloaterTerminalLog.warn("[Shortcut] Terminal Voice surface generation={} could not time out: {}",
                             surface.as_wire(), dismissed.error());
  }
}

PendingFloaterTerminal terminal_of_kind(FloaterTerminalKind kind) {
  PendingFloaterTerminal t;
  t.kind = kind;
  t.auto_dismiss_after_ms = auto_dismiss_after_ms(kind);
  t.close_button = true;
  t.escape_dismisses = true;
  return t;
}
}  // namespace

bool accepts_dismissal(FloaterTerminalKind kind, CompanionSurfaceDismissReason reason) noexcept {
  return accepts(terminal_of_kind(kind), reason);
}

bool stage_with_kind(const AppHandle& app, VoiceSurfaceRevision surface, const DeliveryOperationReceipt& receipt,
                     FloaterTerminalKind kind) {
  if (receipt.surface_generation != surface) return false;
  if (current_shortcut_gate_token() != receipt.gate_token) return false;
  if (!voice_surface::is_current_voice_surface(surface)) return false;

  auto& slot = app.state<FloaterTerminalSlot>();
  std::lock_guard lock(slot.mu);
  if (slot.pending) {
    if (!is_stale(*slot.pending)) return false;
    // Its gate was released elsewhere (the flow that lost to it, a cleared gate): left in
    // place it would refuse every later terminal, so it goes now.
    auto stale = std::exchange(slot.pending, std::nullopt);
    delivery::DeliveryTurn{stale->receipt, delivery::TurnAffixes::Left}.cancelled();
    kFloaterTerminalLog.info("[Shortcut] Retired stale terminal Voice surface generation={}", stale->surface.as_wire());
  }

  const auto layer = layers().register_voice_result_keyboard_fallbacks(app);
  if (receipt.gate_token) {
    auto action_id = shortcut_action_id_for_gate_token(*receipt.gate_token);
    if (mark_shortcut_result_ready_if_token(*receipt.gate_token, false)) {
      auto terminal = terminal_of_kind(kind);
      terminal.action_id = std::move(action_id);
      terminal.surface = surface;
      terminal.receipt = receipt;
      terminal.layer = layer;
      const auto delay = terminal.auto_dismiss_after_ms;
      slot.pending = std::move(terminal);
      kFloaterTerminalLog.info("[Shortcut] Staged terminal Voice surface generation={} with global Escape dismissal",
                surface.as_wire());
      if (delay) {
        const auto due = app.runtime().clock().now() + std::chrono::milliseconds(*delay);
        (void)app.runtime().spawn(dismiss_when_due(app, surface, due));
      }
      return true;
    }
  }
  layers().withdraw_voice_result_keyboard_fallbacks(layer);  // a running voice process keeps its keys
  return false;
}

namespace {
// A terminal whose surface another flow replaced (a page's "llm.polish", say) is shown no
// more and can be dismissed by nobody: left standing it would hold its gate, Enter and
// Escape for good. It goes, giving them back; the floater now shows the other surface
// and is not hidden.
bool retire_replaced(FloaterTerminalSlot& slot, VoiceSurfaceRevision surface) {
  std::optional<PendingFloaterTerminal> taken;
  {
    std::lock_guard lock(slot.mu);
    if (!slot.pending || slot.pending->surface != surface) return false;
    taken = std::exchange(slot.pending, std::nullopt);
  }
  const auto released = layers().unregister_voice_process_keyboard_fallbacks_inner(true, taken->layer);
  if (released.kind == delivery::LayerRelease::Kind::Failed) {
    kFloaterTerminalLog.warn("[Shortcut] Replaced terminal Voice surface generation={} kept its keys: {}",
                             surface.as_wire(), released.message);
  }
  delivery::DeliveryTurn{taken->receipt, delivery::TurnAffixes::Left}.cancelled();
  kFloaterTerminalLog.info("[Shortcut] Retired terminal Voice surface generation={}: its surface was replaced",
                           surface.as_wire());
  return true;
}
}  // namespace

base::Result<bool> dismiss_with_reason(const AppHandle& app, std::optional<VoiceSurfaceRevision> expected_surface,
                                       CompanionSurfaceDismissReason reason) {
  auto& slot = app.state<FloaterTerminalSlot>();
  PendingFloaterTerminal terminal;
  {
    std::unique_lock lock(slot.mu);
    if (!slot.pending) return false;
    if (expected_surface && *expected_surface != slot.pending->surface) return false;
    if (!voice_surface::is_current_voice_surface(slot.pending->surface)) {
      const VoiceSurfaceRevision replaced = slot.pending->surface;
      lock.unlock();
      return retire_replaced(slot, replaced);
    }
    if (!layers().capture_voice_result_keyboard_layer_revision(slot.pending->layer).first) return false;
    terminal = *slot.pending;
  }
  if (!accepts(terminal, reason)) return false;

  const auto released = layers().unregister_voice_process_keyboard_fallbacks_inner(true, terminal.layer);
  if (released.kind == delivery::LayerRelease::Kind::Failed) return std::unexpected(released.message);
  if (released.kind == delivery::LayerRelease::Kind::OwnershipChanged) return false;
  if (auto gate = release_shortcut_gate_for_surface(terminal.surface); !gate) return std::unexpected(gate.error());

  std::optional<PendingFloaterTerminal> taken;
  {
    std::lock_guard lock(slot.mu);
    if (!slot.pending || slot.pending->surface != terminal.surface) return false;
    taken = std::exchange(slot.pending, std::nullopt);
  }
  delivery::DeliveryTurn{taken->receipt, delivery::TurnAffixes::Left}.cancelled();
  app.state<CompanionWindow>().hide_floater_for_voice_surface(app, taken->surface);
  kFloaterTerminalLog.info("[Shortcut] Dismissed terminal Voice surface generation={}", taken->surface.as_wire());
  return true;
}

bool commit(const AppHandle& app, std::string_view action_id, DeliveryOperationReceipt receipt,
            FloaterTerminalKind kind, const TerminalProjection& projection) {
  const auto token = current_shortcut_gate_token();
  if (!token || token != receipt.gate_token) return false;
  const auto surface = begin_and_bind_shortcut_voice_surface(action_id, *token);
  if (!surface) return false;
  receipt.surface_generation = *surface;
  if (!stage_with_kind(app, *surface, receipt, kind)) {
    delivery::DeliveryTurn{receipt, delivery::TurnAffixes::Left}.cancelled();
    return false;
  }
  const base::Status shown = projection ? projection(app, *surface) : base::Status{};
  if (shown) return true;
  kFloaterTerminalLog.error("[Shortcut] Terminal Voice surface projection failed generation={}: {}", surface->as_wire(),
             shown.error());
  // Qualified and with an optional surface: the delivery overload taking a bare revision is
  // an exact match and would route the rollback through the installed delivery services.
  const std::optional<VoiceSurfaceRevision> staged = *surface;
  if (auto rolled = floater_terminal::dismiss_with_reason(app, staged, CompanionSurfaceDismissReason::Lifecycle);
      !rolled) {
    kFloaterTerminalLog.error("[Shortcut] Failed to roll back terminal Voice surface generation={}: {}", surface->as_wire(),
               rolled.error());
  }
  return false;
}

TerminalProjection voice_target_error_projection(targets::VoiceShortcutTarget target, std::string message) {
  return [target = std::move(target), message = std::move(message)](const AppHandle& app,
                                                                    VoiceSurfaceRevision surface) -> base::Status {
    if (target.show_floater) app.state<CompanionWindow>().show_floater_for_voice_surface(app, surface);
    targets::emit_voice_target_error(app, target, surface, message);
    return {};
  };
}

TerminalProjection floater_error_projection(std::string message) {
  return [message = std::move(message)](const AppHandle& app, VoiceSurfaceRevision surface) -> base::Status {
    app.state<CompanionWindow>().show_floater_for_voice_surface(app, surface);
    base::Status sent;
    const bool current = voice_surface::with_current_voice_surface(surface, [&] {
      sent = ipc::emit_event(app, ipc::event::VoiceInputError{surface.as_wire(), message,
                                                              std::string(targets::kFloaterTargetId)});
    });
    if (!current) return base::fail("Voice surface ownership changed before error projection");
    return sent;
  };
}

std::string protected_shortcut_message(std::string_view error, std::string_view login_message,
                                       std::string_view fallback_message) {
  return std::string(error.find(kLoginRequired) != std::string_view::npos ? login_message : fallback_message);
}

std::optional<PendingFloaterTerminal> pending_floater_terminal(const AppHandle& app) {
  auto& slot = app.state<FloaterTerminalSlot>();
  std::lock_guard lock(slot.mu);
  return slot.pending;
}

std::shared_ptr<delivery::ShortcutActionFlowServices> shortcut_action_flow_services() {
  return std::make_shared<FlowServices>();
}

}  // namespace app_lib::shortcut::floater_terminal

namespace app_lib::shortcut {

void register_shortcut_targets_module(AppOptions& options, std::shared_ptr<floater_terminal::CompanionWindow> companion) {
  base::check(companion != nullptr, "shortcut targets need the companion window");
  options.modules.emplace_back([companion = std::move(companion)](const AppHandle& app) {
    app.manage<targets::VoiceShortcutTargets>(std::make_shared<targets::VoiceShortcutTargets>());
    app.manage<floater_terminal::FloaterTerminalSlot>(std::make_shared<floater_terminal::FloaterTerminalSlot>());
    app.manage<floater_terminal::CompanionWindow>(companion);
    targets::register_voice_shortcut_target_commands(app.state<ipc::CommandTable>());
  });
}

}  // namespace app_lib::shortcut
