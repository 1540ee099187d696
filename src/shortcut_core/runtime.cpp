// Gesture recognition over presses and the physical key state, and the voice-process
// state machine that turns gestures into decisions under shortcut gate tokens.
#include "app_lib/shortcut_core/runtime.h"

#include <condition_variable>
#include <utility>

#include "app_lib/software_remap/controller.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/text.h"
#include "murmex_desktop/system_input.h"
#include "platform/shortcuts.h"

namespace app_lib::shortcut {
namespace {

constexpr base::log::Target kShortcutRuntimeLog{"app_lib::shortcut::runtime"};

namespace si = system_input;

// The codes that count as "this part is down": an unsided modifier is down when
// either of its keys is.
std::vector<std::vector<std::uint16_t>> shortcut_keys(std::string_view shortcut) {
  std::vector<std::vector<std::uint16_t>> out;
  auto parsed = si::parse_system_shortcut(base::text::trim(shortcut));
  if (!parsed) return out;
  for (auto m : parsed->modifiers) {
    switch (m) {
      case si::SystemModifier::Cmd:
        out.push_back({si::modifier_keycode(si::SystemModifier::LeftCmd), si::modifier_keycode(si::SystemModifier::RightCmd)});
        break;
      case si::SystemModifier::Super: out.push_back({55, 54}); break;
      case si::SystemModifier::Ctrl: out.push_back({59, 62}); break;
      case si::SystemModifier::Alt: out.push_back({58, 61}); break;
      case si::SystemModifier::Shift: out.push_back({56, 60}); break;
      default: out.push_back({si::modifier_keycode(m)}); break;
    }
  }
  if (parsed->key) out.push_back({si::keycode_of(*parsed->key)});
  return out;
}

bool is_preparing(VoiceProcessPhase phase) {
  return phase == VoiceProcessPhase::Starting || phase == VoiceProcessPhase::TargetPreparing;
}

bool is_running(VoiceProcessPhase phase) { return is_preparing(phase) || phase == VoiceProcessPhase::RuntimeStarted; }

std::mutex installed_mu;
std::shared_ptr<ShortcutRuntime> installed;

std::mutex observer_mu;
std::shared_ptr<PressObserver> installed_observer;

}  // namespace

void install_press_observer(std::shared_ptr<PressObserver> observer) {
  std::lock_guard lock(observer_mu);
  installed_observer = std::move(observer);
}

std::shared_ptr<PressObserver> installed_press_observer() {
  std::lock_guard lock(observer_mu);
  return installed_observer;
}

std::string_view decision_name(DecisionKind kind) noexcept {
  switch (kind) {
    case DecisionKind::Ignore: return "ignore";
    case DecisionKind::Start: return "start";
    case DecisionKind::StartFromDoubleTap: return "start_from_double_tap";
    case DecisionKind::Stop: return "stop";
    case DecisionKind::Cancel: return "cancel";
    case DecisionKind::CancelPreparation: return "cancel_preparation";
    case DecisionKind::ConfirmReadyResult: return "confirm_ready_result";
    case DecisionKind::CancelReadyResult: return "cancel_ready_result";
    case DecisionKind::BeginReadyResultEdit: return "begin_ready_result_edit";
    case DecisionKind::EndReadyResultEdit: return "end_ready_result_edit";
    case DecisionKind::ReplaceReadyMessage: return "replace_ready_message";
  }
  return "ignore";
}

ShortcutRuntime::ShortcutRuntime(base::rt::Clock& clock, std::shared_ptr<platform::PhysicalKeyState> key_state,
                                 std::shared_ptr<ProcessDecisionHandler> handler,
                                 std::function<base::Status()> release_layers)
    : clock_(clock),
      key_state_(std::move(key_state)),
      handler_(std::move(handler)),
      release_layers_(std::move(release_layers)) {}

ShortcutRuntime::~ShortcutRuntime() {
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
}

void ShortcutRuntime::start_watchdog() {
  if (watchdog_.joinable()) return;
  watchdog_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      // Idle, nothing is tracked: the thread sleeps until a press comes.
      {
        std::unique_lock tracked(gesture_mu_);
        press_cv_.wait(tracked, stop, [this] { return pressed_.has_value(); });
      }
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, kWatchdogInterval, [] { return false; });
      lock.unlock();
      if (stop.stop_requested()) break;
      tick();
    }
  });
}

bool ShortcutRuntime::keys_down(const TrackedPress& press) const {
  // No keys (a text that does not parse) or no key state: the state cannot be read.
  if (press.keys.empty() || !key_state_) return true;
  // A chord the software remapper holds down is held, whatever the physical keys say.
  if (software_remap::shortcut_is_synthetically_down(press.shortcut)) return true;
  for (const auto& part : press.keys) {
    bool any = false;
    for (auto code : part) {
      auto down = key_state_->is_key_down(code);
      if (!down) return true;  // unreadable counts as held
      any = any || *down;
    }
    if (!any) return false;
  }
  return true;
}

void ShortcutRuntime::press(const ShortcutAction& action) {
  {
    const auto now = clock_.now();
    std::lock_guard lock(gesture_mu_);
    if (pressed_) return;  // key repeat, or a second shortcut while one is tracked
    track_press(action, now);
  }
  if (auto observer = installed_press_observer()) observer->key_down(action);
}

void ShortcutRuntime::track_press(const ShortcutAction& action, std::chrono::steady_clock::time_point now) {
  ++gesture_serial_;
  TrackedPress p;
  p.action_id = action.id;
  p.mode = action.activation_mode;
  p.keys = shortcut_keys(action.shortcut);
  p.shortcut = action.shortcut;
  p.pressed_at = now;
  if (last_tap_ && last_tap_->action_id == action.id && now - last_tap_->released_at <= kDoubleTapWindow) {
    p.second_tap = true;
  }
  pressed_ = std::move(p);
  press_cv_.notify_all();
}

void ShortcutRuntime::release(std::string_view action_id) {
  const auto now = clock_.now();
  std::vector<ShortcutGesture> gestures;
  {
    std::lock_guard lock(gesture_mu_);
    if (!pressed_ || pressed_->action_id != action_id) return;
    ++gesture_serial_;
    auto p = std::move(*pressed_);
    pressed_.reset();
    if (!p.hold_fired && now - p.pressed_at >= kHoldThreshold) {
      gestures.push_back({GestureKind::Hold, p.action_id, p.mode});
      p.hold_fired = true;
    }
    if (p.hold_fired) {
      gestures.push_back({GestureKind::HoldRelease, p.action_id, p.mode});
      last_tap_.reset();
    } else if (p.second_tap) {
      gestures.push_back({GestureKind::DoubleTap, p.action_id, p.mode});
      last_tap_.reset();
    } else {
      gestures.push_back({GestureKind::Tap, p.action_id, p.mode});
      last_tap_ = LastTap{p.action_id, now};
    }
  }
  dispatch(std::move(gestures));
  if (auto observer = installed_press_observer()) observer->key_up(action_id);
}

void ShortcutRuntime::tick() {
  std::string released;
  std::vector<ShortcutGesture> gestures;
  {
    std::lock_guard lock(gesture_mu_);
    if (!pressed_) return;
    if (!keys_down(*pressed_)) {
      released = pressed_->action_id;
    } else if (!pressed_->hold_fired && clock_.now() - pressed_->pressed_at >= kHoldThreshold) {
      pressed_->hold_fired = true;
      gestures.push_back({GestureKind::Hold, pressed_->action_id, pressed_->mode});
    }
  }
  if (!released.empty()) {
    kShortcutRuntimeLog.debug("[Shortcut] Watchdog saw the shortcut released action_id={}", released);
    release(released);
    return;
  }
  dispatch(std::move(gestures));
}

void ShortcutRuntime::layer_key(GestureKind key) { dispatch({ShortcutGesture{key, {}, {}}}); }

namespace {
std::mutex guard_mu;
GestureGuard installed_guard;

GestureGuard gesture_guard() {
  std::lock_guard lock(guard_mu);
  return installed_guard;
}
}  // namespace

void install_gesture_guard(GestureGuard guard) {
  std::lock_guard lock(guard_mu);
  installed_guard = std::move(guard);
}

void ShortcutRuntime::dispatch(std::vector<ShortcutGesture> gestures) {
  const auto guard = gesture_guard();
  for (const auto& g : gestures) {
    ShortcutProcessDecision decision;
    std::optional<VoiceSurfaceRevision> surface;
    if (guard) {
      auto guarded = guard(*this, g);
      decision = std::move(guarded.decision);
      surface = guarded.surface;
    } else {
      decision = handle_gesture(g);
      std::lock_guard lock(process_mu_);
      if (process_) surface = process_->surface;
    }
    if (decision.kind == DecisionKind::Ignore) continue;
    kShortcutRuntimeLog.info("[Shortcut] Voice process decision={} action_id={} token={}", decision_name(decision.kind),
              decision.action_id, decision.token.value_or(0));
    if (auto observer = installed_press_observer()) observer->decided(decision);
    if (handler_) handler_->handle_process_decision(decision, decision.token, surface);
  }
}

ShortcutProcessDecision ShortcutRuntime::handle_gesture(const ShortcutGesture& g) {
  using enum DecisionKind;
  const auto now = clock_.now();
  std::lock_guard lock(process_mu_);
  auto decide = [&](DecisionKind kind) {
    return ShortcutProcessDecision{kind, process_ ? process_->action_id : g.action_id,
                                   process_ ? std::optional(process_->token) : std::nullopt};
  };
  const bool long_press = g.mode == VoiceShortcutActivationMode::LongPress;

  if (g.kind == GestureKind::Enter || g.kind == GestureKind::Escape) {
    if (!process_) return {};
    auto& p = *process_;
    if (p.phase == VoiceProcessPhase::ResultReady) {
      return decide(g.kind == GestureKind::Enter ? ConfirmReadyResult : CancelReadyResult);
    }
    if (!is_running(p.phase) || p.cancel_requested) return {};
    if (g.kind == GestureKind::Enter) {
      if (p.stop_requested) return {};
      p.stop_requested = true;
      return decide(Stop);
    }
    p.cancel_requested = true;
    return decide(is_preparing(p.phase) ? CancelPreparation : Cancel);
  }

  if (!process_) {
    auto start = [&](ShortcutStartTrigger trigger) {
      VoiceProcessSnapshot p;
      p.action_id = g.action_id;
      p.token = next_token_++;
      p.trigger = trigger;
      process_ = std::move(p);
      process_started_at_ = now;
      return decide(trigger == ShortcutStartTrigger::DoubleTap ? StartFromDoubleTap : Start);
    };
    if (long_press) {
      if (g.kind == GestureKind::Hold) return start(ShortcutStartTrigger::ConfiguredGesture);
      if (g.kind == GestureKind::DoubleTap) return start(ShortcutStartTrigger::DoubleTap);
      return {};
    }
    if (g.kind == GestureKind::Hold) return {};
    return start(ShortcutStartTrigger::ConfiguredGesture);
  }

  auto& p = *process_;
  if (p.action_id != g.action_id) return {};  // one process at a time
  switch (p.phase) {
    case VoiceProcessPhase::ConfirmationStarted:
      return {};
    case VoiceProcessPhase::ResultReady:
      if (g.kind == GestureKind::Tap || g.kind == GestureKind::DoubleTap) return decide(ConfirmReadyResult);
      // Only a floater message stands as a result that cannot be edited: the user who sees
      // it and holds the key again means to dictate (a tap only dismisses it).
      // The message's process gives way to a new one of this press, its gate with it; the
      // flows retire the message and start.
      if (!p.editable && g.kind == (long_press ? GestureKind::Hold : GestureKind::HoldRelease)) {
        VoiceProcessSnapshot next;
        next.action_id = g.action_id;
        next.token = next_token_++;
        next.trigger = ShortcutStartTrigger::ConfiguredGesture;
        process_ = std::move(next);
        process_started_at_ = now;
        return decide(ReplaceReadyMessage);
      }
      if (!p.editable || !long_press) {
        return g.kind == GestureKind::HoldRelease && !long_press ? decide(ConfirmReadyResult) : ShortcutProcessDecision{};
      }
      return decide(g.kind == GestureKind::Hold ? BeginReadyResultEdit : EndReadyResultEdit);
    default:
      break;
  }
  if (p.stop_requested || p.cancel_requested || g.kind == GestureKind::Hold) return {};
  if (long_press && p.trigger == ShortcutStartTrigger::ConfiguredGesture && g.kind != GestureKind::HoldRelease) {
    return {};  // a held-to-talk process ends with its own release
  }
  p.stop_requested = true;
  return decide(Stop);
}

bool ShortcutRuntime::gesture_is_held() const {
  std::lock_guard lock(gesture_mu_);
  return pressed_ && keys_down(*pressed_);
}

void ShortcutRuntime::clear_gesture() {
  std::lock_guard lock(gesture_mu_);
  pressed_.reset();
  last_tap_.reset();
}

std::uint64_t ShortcutRuntime::gesture_serial() const {
  std::lock_guard lock(gesture_mu_);
  return gesture_serial_;
}

void ShortcutRuntime::clear_gesture_since(std::uint64_t serial) {
  std::lock_guard lock(gesture_mu_);
  if (gesture_serial_ != serial) return;
  pressed_.reset();
  last_tap_.reset();
}

std::optional<TrackedPress> ShortcutRuntime::tracked_press() const {
  std::lock_guard lock(gesture_mu_);
  return pressed_;
}

std::optional<ShortcutGateToken> ShortcutRuntime::current_gate_token() const {
  std::lock_guard lock(process_mu_);
  if (!process_) return std::nullopt;
  return process_->token;
}

std::optional<std::string> ShortcutRuntime::action_id_for_gate_token(ShortcutGateToken token) const {
  std::lock_guard lock(process_mu_);
  if (!process_ || process_->token != token) return std::nullopt;
  return process_->action_id;
}

std::optional<VoiceProcessSnapshot> ShortcutRuntime::process() const {
  std::lock_guard lock(process_mu_);
  return process_;
}

bool ShortcutRuntime::action_is_active(std::string_view action_id) const {
  std::lock_guard lock(process_mu_);
  return process_ && process_->action_id == action_id;
}

bool ShortcutRuntime::action_is_preparing(std::string_view action_id) const {
  std::lock_guard lock(process_mu_);
  return process_ && process_->action_id == action_id && is_preparing(process_->phase);
}

bool ShortcutRuntime::press_would_record(std::string_view action_id, VoiceShortcutActivationMode mode) const {
  std::lock_guard lock(process_mu_);
  if (!process_) return true;
  if (process_->action_id != action_id || process_->phase != VoiceProcessPhase::ResultReady) return false;
  return !process_->editable || mode == VoiceShortcutActivationMode::LongPress;
}

bool ShortcutRuntime::gate_is_open(ShortcutGateToken token) const {
  std::lock_guard lock(process_mu_);
  return process_ && process_->token == token && !process_->closing && is_running(process_->phase) &&
         !process_->stop_requested && !process_->cancel_requested;
}

bool ShortcutRuntime::mark_target_preparing_if_token(std::string_view action_id, ShortcutGateToken token) {
  std::lock_guard lock(process_mu_);
  if (!process_ || process_->token != token || process_->action_id != action_id) return false;
  process_->phase = VoiceProcessPhase::TargetPreparing;
  return true;
}

bool ShortcutRuntime::mark_runtime_started_if_token(std::string_view action_id, ShortcutGateToken token) {
  std::lock_guard lock(process_mu_);
  if (!process_ || process_->token != token || process_->action_id != action_id) return false;
  if (!is_preparing(process_->phase)) return false;
  process_->phase = VoiceProcessPhase::RuntimeStarted;
  return true;
}

bool ShortcutRuntime::claim_stop_if_token(ShortcutGateToken token, bool requested_only) {
  std::lock_guard lock(process_mu_);
  if (!process_ || process_->token != token || process_->stop_claimed) return false;
  if (requested_only && !process_->stop_requested) return false;
  process_->stop_claimed = true;
  return true;
}

bool ShortcutRuntime::mark_result_ready_if_token(ShortcutGateToken token, bool editable) {
  const auto now = clock_.now();
  std::lock_guard lock(process_mu_);
  if (!process_ || process_->token != token) return false;
  process_->phase = VoiceProcessPhase::ResultReady;
  process_->editable = editable;
  process_->stop_requested = false;
  process_->cancel_requested = false;
  process_->stop_claimed = false;
  kShortcutRuntimeLog.info("[Shortcut] Voice process result ready action_id={} lifetime_ms={}", process_->action_id,
            std::chrono::duration_cast<std::chrono::milliseconds>(now - process_started_at_).count());
  return true;
}

bool ShortcutRuntime::mark_result_confirmation_started(ShortcutGateToken token) {
  std::lock_guard lock(process_mu_);
  if (!process_ || process_->token != token) return false;
  if (process_->phase == VoiceProcessPhase::ResultReady && !process_->cancel_requested) {
    process_->phase = VoiceProcessPhase::ConfirmationStarted;
    process_->stop_requested = true;
  }
  return process_->phase == VoiceProcessPhase::ConfirmationStarted;
}

bool ShortcutRuntime::bind_voice_surface(std::string_view action_id, ShortcutGateToken token,
                                         VoiceSurfaceRevision revision) {
  std::lock_guard lock(process_mu_);
  if (!process_ || process_->token != token || process_->action_id != action_id) return false;
  process_->surface = revision;
  return true;
}

std::optional<VoiceSurfaceRevision> ShortcutRuntime::begin_and_bind_voice_surface(std::string_view action_id,
                                                                                  ShortcutGateToken token) {
  // The surface lock is taken first; the predicate takes the voice-process lock inside it.
  return voice_surface::begin_voice_surface_if(
      [&](VoiceSurfaceRevision candidate) { return bind_voice_surface(action_id, token, candidate); });
}

bool ShortcutRuntime::finish_gate_if_token(ShortcutGateToken token) {
  {
    // Marked before the layers go, so a registration for this process that comes after
    // the release finds its gate closing and registers nothing.
    std::lock_guard lock(process_mu_);
    if (!process_ || process_->token != token) return false;
    process_->closing = true;
  }
  const auto serial = gesture_serial();
  if (release_layers_) {
    if (auto released = release_layers_(); !released) {
      kShortcutRuntimeLog.error("[Shortcut] Failed to release temporary Voice shortcuts before gate completion: {}",
                 released.error());
    }
  }
  {
    std::lock_guard lock(process_mu_);
    if (!process_ || process_->token != token) return false;
    process_.reset();
  }
  clear_gesture_since(serial);
  return true;
}

base::Result<bool> ShortcutRuntime::release_gate_for_surface(VoiceSurfaceRevision revision) {
  std::optional<ShortcutGateToken> token;
  {
    std::lock_guard lock(process_mu_);
    if (process_ && process_->surface == revision) {
      token = process_->token;
      process_->closing = true;
    }
  }
  if (!token) return false;
  if (release_layers_) {
    if (auto released = release_layers_(); !released) return std::unexpected(released.error());
  }
  if (!finish_gate_if_token(*token)) {
    return std::unexpected("Voice shortcut ownership changed while releasing surface_generation=" +
                           revision.as_wire());
  }
  return true;
}

void ShortcutRuntime::clear_gate() {
  {
    std::lock_guard lock(process_mu_);
    if (process_) process_->closing = true;
  }
  const auto serial = gesture_serial();
  if (release_layers_) {
    if (auto released = release_layers_(); !released) {
      kShortcutRuntimeLog.error("[Shortcut] Failed to release temporary Voice shortcuts while clearing gate: {}", released.error());
    }
  }
  {
    std::lock_guard lock(process_mu_);
    process_.reset();
  }
  clear_gesture_since(serial);
}

void install_shortcut_runtime(std::shared_ptr<ShortcutRuntime> runtime) {
  std::lock_guard lock(installed_mu);
  installed = std::move(runtime);
}

std::shared_ptr<ShortcutRuntime> installed_shortcut_runtime() {
  std::lock_guard lock(installed_mu);
  return installed;
}

std::optional<ShortcutGateToken> current_shortcut_gate_token() {
  auto r = installed_shortcut_runtime();
  return r ? r->current_gate_token() : std::nullopt;
}
std::optional<std::string> shortcut_action_id_for_gate_token(ShortcutGateToken token) {
  auto r = installed_shortcut_runtime();
  return r ? r->action_id_for_gate_token(token) : std::nullopt;
}
bool shortcut_action_is_active(std::string_view action_id) {
  auto r = installed_shortcut_runtime();
  return r && r->action_is_active(action_id);
}
bool shortcut_action_is_preparing(std::string_view action_id) {
  auto r = installed_shortcut_runtime();
  return r && r->action_is_preparing(action_id);
}
bool shortcut_press_would_record(const ShortcutAction& action) {
  auto r = installed_shortcut_runtime();
  return !r || r->press_would_record(action.id, action.activation_mode);
}
bool mark_shortcut_target_preparing_if_token(std::string_view action_id, ShortcutGateToken token) {
  auto r = installed_shortcut_runtime();
  return r && r->mark_target_preparing_if_token(action_id, token);
}
bool claim_shortcut_stop_if_token(ShortcutGateToken token, bool requested_only) {
  auto r = installed_shortcut_runtime();
  return r && r->claim_stop_if_token(token, requested_only);
}
bool mark_shortcut_runtime_started_if_token(std::string_view action_id, ShortcutGateToken token) {
  auto r = installed_shortcut_runtime();
  return r && r->mark_runtime_started_if_token(action_id, token);
}
bool mark_shortcut_result_ready_if_token(ShortcutGateToken token, bool editable) {
  auto r = installed_shortcut_runtime();
  return r && r->mark_result_ready_if_token(token, editable);
}
bool mark_shortcut_result_confirmation_started(ShortcutGateToken token) {
  auto r = installed_shortcut_runtime();
  return r && r->mark_result_confirmation_started(token);
}
bool bind_shortcut_voice_surface(std::string_view action_id, ShortcutGateToken token, VoiceSurfaceRevision revision) {
  auto r = installed_shortcut_runtime();
  return r && r->bind_voice_surface(action_id, token, revision);
}
std::optional<VoiceSurfaceRevision> begin_and_bind_shortcut_voice_surface(std::string_view action_id,
                                                                         ShortcutGateToken token) {
  auto r = installed_shortcut_runtime();
  if (!r) return voice_surface::begin_voice_surface_if([](VoiceSurfaceRevision) { return false; });
  return r->begin_and_bind_voice_surface(action_id, token);
}
bool finish_shortcut_gate_if_token(ShortcutGateToken token) {
  auto r = installed_shortcut_runtime();
  return r && r->finish_gate_if_token(token);
}
base::Result<bool> release_shortcut_gate_for_surface(VoiceSurfaceRevision revision) {
  auto r = installed_shortcut_runtime();
  if (!r) return false;
  return r->release_gate_for_surface(revision);
}
void clear_shortcut_gate() {
  if (auto r = installed_shortcut_runtime()) r->clear_gate();
}
void clear_shortcut_gesture() {
  if (auto r = installed_shortcut_runtime()) r->clear_gesture();
}
bool shortcut_gesture_is_held() {
  auto r = installed_shortcut_runtime();
  return r && r->gesture_is_held();
}

}  // namespace app_lib::shortcut
