// The gesture runtime (presses, the physical-key watchdog, tap / double-tap / hold
// recognition) and the voice-process state machine with its shortcut gate tokens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"

namespace base::rt {
class Clock;
}  // namespace base::rt

namespace platform {
class PhysicalKeyState;
}  // namespace platform

namespace app_lib::shortcut {

using ShortcutGateToken = std::uint64_t;
using voice_surface::VoiceSurfaceRevision;

// Gesture timing: the watchdog period, the shortest hold and the double-tap window.
inline constexpr std::chrono::milliseconds kWatchdogInterval{25};
inline constexpr std::chrono::milliseconds kHoldThreshold{400};
inline constexpr std::chrono::milliseconds kDoubleTapWindow{350};

enum class ShortcutStartTrigger : std::uint8_t { ConfiguredGesture, DoubleTap };

enum class VoiceProcessPhase : std::uint8_t {
  Starting, TargetPreparing, RuntimeStarted, ResultReady, ConfirmationStarted,
};

enum class GestureKind : std::uint8_t {
  Tap,          // released before the hold threshold
  DoubleTap,    // a tap whose press came within the double-tap window after a tap
  Hold,         // held for the hold threshold (the key is still down)
  HoldRelease,  // released after a hold
  Enter,        // Enter of the voice-process or voice-result layer
  Escape,       // Escape of those layers
};

struct ShortcutGesture {
  GestureKind kind = GestureKind::Tap;
  std::string action_id;  // empty for layer keys
  VoiceShortcutActivationMode mode = VoiceShortcutActivationMode::LongPress;
  friend bool operator==(const ShortcutGesture&, const ShortcutGesture&) = default;
};

// ReplaceReadyMessage: the start gesture of the message's own action (a long-press
// action's hold, a short-press action's held release) while a message stands on the
// floater: a start with a new gate token, the message's process replaced; the flows
// retire the message and start the action.
enum class DecisionKind : std::uint8_t {
  Ignore, Start, StartFromDoubleTap, Stop, Cancel, CancelPreparation,
  ConfirmReadyResult, CancelReadyResult, BeginReadyResultEdit, EndReadyResultEdit, ReplaceReadyMessage,
};
[[nodiscard]] std::string_view decision_name(DecisionKind kind) noexcept;

// What the voice-process machine hands over: the decision, the action it concerns and
// the process's gate token (a new one for a start).
struct ShortcutProcessDecision {
  DecisionKind kind = DecisionKind::Ignore;
  std::string action_id;
  std::optional<ShortcutGateToken> token;
  friend bool operator==(const ShortcutProcessDecision&, const ShortcutProcessDecision&) = default;
};

// A snapshot of the active voice process.
struct VoiceProcessSnapshot {
  std::string action_id;
  ShortcutGateToken token = 0;
  VoiceProcessPhase phase = VoiceProcessPhase::Starting;
  ShortcutStartTrigger trigger = ShortcutStartTrigger::ConfiguredGesture;
  bool editable = false;
  bool stop_requested = false;
  bool cancel_requested = false;
  bool stop_claimed = false;  // a flow has taken the stop on (claim_stop_if_token)
  // Its gate is being finished: its keyboard layers are being released, and none may be
  // registered for it any more.
  bool closing = false;
  std::optional<VoiceSurfaceRevision> surface;
};

// Carries a decision out: the action flows (start, stop, cancel, ready-result editing).
// Called without any shortcut lock held, on the thread that delivered the input; must
// not block (spawn the flow as a task).
class ProcessDecisionHandler {
 public:
  virtual ~ProcessDecisionHandler() = default;
  virtual void handle_process_decision(const ShortcutProcessDecision& decision,
                                       std::optional<ShortcutGateToken> token,
                                       std::optional<VoiceSurfaceRevision> surface) = 0;
};

class ShortcutRuntime;

// Told of each tracked press of an action's shortcut as it goes down and comes up (after
// the release's gestures were dispatched), of each decision the voice-process machine
// makes (before its flow is handed it), and of the actions the registry binds to
// shortcuts: what must begin before a gesture is known (the system microphone held from
// the key-down). Called without any shortcut lock held, on the thread that delivered the
// input; must not block. Process-wide; installing replaces the previous one.
class PressObserver {
 public:
  virtual ~PressObserver() = default;
  virtual void key_down(const ShortcutAction& action) = 0;
  virtual void key_up(std::string_view action_id) = 0;
  virtual void decided(const ShortcutProcessDecision& /*decision*/) {}
  virtual void actions_bound(const std::vector<ShortcutAction>& actions) = 0;
};
void install_press_observer(std::shared_ptr<PressObserver> observer);
[[nodiscard]] std::shared_ptr<PressObserver> installed_press_observer();

// A decision with the process it concerns: its gate token and voice surface.
struct GuardedDecision {
  ShortcutProcessDecision decision;
  std::optional<ShortcutGateToken> token;
  std::optional<VoiceSurfaceRevision> surface;
};
// What every gesture passes on its way to the voice-process machine (the pending
// result's start guard, which calls handle_gesture itself); none installed: straight to
// handle_gesture. Process-wide; installing replaces the previous one.
using GestureGuard = std::function<GuardedDecision(ShortcutRuntime&, const ShortcutGesture&)>;
void install_gesture_guard(GestureGuard guard);

// The press tracked by the gesture runtime.
struct TrackedPress {
  std::string action_id;
  VoiceShortcutActivationMode mode = VoiceShortcutActivationMode::LongPress;
  std::vector<std::vector<std::uint16_t>> keys;  // per part: codes any of which counts as down
  std::string shortcut;  // the action's shortcut text
  std::chrono::steady_clock::time_point pressed_at{};
  bool hold_fired = false;
  bool second_tap = false;
};

// The gesture runtime and the voice-process runtime of one application. Each has its
// own mutex; neither is held while the other is taken, while the decision handler runs,
// or while the layer release hook runs. Lock order with the voice surface: the surface
// lock first, then the voice-process lock. Thread-safe.
class ShortcutRuntime {
 public:
  // `release_layers` unregisters the temporary voice-process keyboard layers; it is
  // called when a gate finishes or is cleared.
  ShortcutRuntime(base::rt::Clock& clock, std::shared_ptr<platform::PhysicalKeyState> key_state,
                  std::shared_ptr<ProcessDecisionHandler> handler,
                  std::function<base::Status()> release_layers = {});
  ~ShortcutRuntime();
  ShortcutRuntime(const ShortcutRuntime&) = delete;
  ShortcutRuntime& operator=(const ShortcutRuntime&) = delete;

  // A press or release of an action's shortcut (from the global-shortcut service or a
  // device input monitor). A repeated press of the tracked action is ignored.
  void press(const ShortcutAction& action);
  void release(std::string_view action_id);
  // A layer key (Enter or Escape) while a voice process or result is shown.
  void layer_key(GestureKind key);
  // One watchdog look: a tracked key found up is a release; a press held for the hold
  // threshold is a hold. The product calls it every 25 ms (start_watchdog).
  void tick();
  // Runs tick() every kWatchdogInterval on a dedicated thread while a press is tracked
  // (idle, the thread sleeps until the next press), until destruction.
  void start_watchdog();

  // The voice-process machine: the decision for `gesture`, a new gate token on a start.
  [[nodiscard]] ShortcutProcessDecision handle_gesture(const ShortcutGesture& gesture);

  // Gesture state.
  [[nodiscard]] bool gesture_is_held() const;
  void clear_gesture();
  [[nodiscard]] std::optional<TrackedPress> tracked_press() const;

  // Gate operations (see the free functions below).
  [[nodiscard]] std::optional<ShortcutGateToken> current_gate_token() const;
  [[nodiscard]] std::optional<std::string> action_id_for_gate_token(ShortcutGateToken token) const;
  [[nodiscard]] std::optional<VoiceProcessSnapshot> process() const;
  [[nodiscard]] bool action_is_active(std::string_view action_id) const;
  [[nodiscard]] bool action_is_preparing(std::string_view action_id) const;
  // Whether a hold of `action_id`'s key, in `mode`, would start a recording now: with no
  // voice process, or over the action's own standing message (its hold replaces it) or,
  // long-press, its result awaiting confirmation (its hold records an editing
  // instruction). A press while a voice process runs stops it or is ignored.
  [[nodiscard]] bool press_would_record(std::string_view action_id, VoiceShortcutActivationMode mode) const;
  // True while `token` is the current process, running (starting, preparing, recording),
  // neither stopped nor cancelled, and its gate not being finished: a keyboard layer
  // registered for it now is taken back before its delivery posts keys, or by the finish.
  [[nodiscard]] bool gate_is_open(ShortcutGateToken token) const;
  [[nodiscard]] bool mark_target_preparing_if_token(std::string_view action_id, ShortcutGateToken token);
  [[nodiscard]] bool mark_runtime_started_if_token(std::string_view action_id, ShortcutGateToken token);
  [[nodiscard]] bool mark_result_ready_if_token(ShortcutGateToken token, bool editable);
  [[nodiscard]] bool mark_result_confirmation_started(ShortcutGateToken token);
  // The one flow that carries a stop out: true once for the current process `token`, when
  // a stop was requested (`requested_only`) or whatever was requested. A stop that came
  // while the start was preparing is claimed by the start the moment it records; the
  // stop decision's own flow claims it when it finds the recording already running.
  [[nodiscard]] bool claim_stop_if_token(ShortcutGateToken token, bool requested_only);
  [[nodiscard]] bool bind_voice_surface(std::string_view action_id, ShortcutGateToken token,
                                        VoiceSurfaceRevision revision);
  [[nodiscard]] std::optional<VoiceSurfaceRevision> begin_and_bind_voice_surface(std::string_view action_id,
                                                                                 ShortcutGateToken token);
  // Runs `body` holding the voice-process lock when `owns` (given the active process,
  // none when there is none) answers true; its answer, none when `owns` refused. The
  // check and the write of `body` are one step no gate change slips between. `body`
  // must not call back into the runtime.
  template <class Owns, class F>
  auto with_process_if(Owns&& owns, F&& body) -> std::optional<std::invoke_result_t<F&>> {
    std::lock_guard lock(process_mu_);
    if (!owns(static_cast<const std::optional<VoiceProcessSnapshot>&>(process_))) return std::nullopt;
    return std::optional<std::invoke_result_t<F&>>{body()};
  }
  // True when it ended the process (the token was current).
  bool finish_gate_if_token(ShortcutGateToken token);
  // True when a process bound to `revision` was released; false when none was bound.
  [[nodiscard]] base::Result<bool> release_gate_for_surface(VoiceSurfaceRevision revision);
  void clear_gate();

 private:
  void dispatch(std::vector<ShortcutGesture> gestures);
  // Tracks a new press; gesture_mu_ held.
  void track_press(const ShortcutAction& action, std::chrono::steady_clock::time_point now);
  [[nodiscard]] bool keys_down(const TrackedPress& press) const;
  [[nodiscard]] std::uint64_t gesture_serial() const;
  // Clears the gesture state unless a press or release came after `serial` was read: a
  // press that arrived while a gate was ending belongs to the next process.
  void clear_gesture_since(std::uint64_t serial);

  base::rt::Clock& clock_;
  std::shared_ptr<platform::PhysicalKeyState> key_state_;
  std::shared_ptr<ProcessDecisionHandler> handler_;
  std::function<base::Status()> release_layers_;

  mutable std::mutex gesture_mu_;
  std::optional<TrackedPress> pressed_;
  // Wakes the watchdog, which ticks only while a press is tracked.
  std::condition_variable_any press_cv_;
  struct LastTap {
    std::string action_id;
    std::chrono::steady_clock::time_point released_at;
  };
  std::optional<LastTap> last_tap_;
  std::uint64_t gesture_serial_ = 0;  // advances on every tracked press and release

  mutable std::mutex process_mu_;
  std::optional<VoiceProcessSnapshot> process_;
  std::chrono::steady_clock::time_point process_started_at_{};
  ShortcutGateToken next_token_ = 1;

  std::jthread watchdog_;
};

// The process-wide runtime the free functions below use; none installed means no
// process is ever active. Installing replaces the previous one.
void install_shortcut_runtime(std::shared_ptr<ShortcutRuntime> runtime);
[[nodiscard]] std::shared_ptr<ShortcutRuntime> installed_shortcut_runtime();

[[nodiscard]] std::optional<ShortcutGateToken> current_shortcut_gate_token();
// ShortcutRuntime::with_process_if on the installed runtime; without one there is no
// process, and `owns` is asked about none.
template <class Owns, class F>
auto with_shortcut_process_if(Owns&& owns, F&& body) -> std::optional<std::invoke_result_t<F&>> {
  if (auto runtime = installed_shortcut_runtime()) return runtime->with_process_if(owns, body);
  if (!owns(std::optional<VoiceProcessSnapshot>{})) return std::nullopt;
  return std::optional<std::invoke_result_t<F&>>{body()};
}
[[nodiscard]] std::optional<std::string> shortcut_action_id_for_gate_token(ShortcutGateToken token);
[[nodiscard]] bool shortcut_action_is_active(std::string_view action_id);
[[nodiscard]] bool shortcut_action_is_preparing(std::string_view action_id);
// ShortcutRuntime::press_would_record on the installed runtime (none: no process, true).
[[nodiscard]] bool shortcut_press_would_record(const ShortcutAction& action);
[[nodiscard]] bool mark_shortcut_target_preparing_if_token(std::string_view action_id, ShortcutGateToken token);
[[nodiscard]] bool mark_shortcut_runtime_started_if_token(std::string_view action_id, ShortcutGateToken token);
[[nodiscard]] bool mark_shortcut_result_ready_if_token(ShortcutGateToken token, bool editable);
[[nodiscard]] bool mark_shortcut_result_confirmation_started(ShortcutGateToken token);
[[nodiscard]] bool claim_shortcut_stop_if_token(ShortcutGateToken token, bool requested_only);
[[nodiscard]] bool bind_shortcut_voice_surface(std::string_view action_id, ShortcutGateToken token,
                                               VoiceSurfaceRevision revision);
[[nodiscard]] std::optional<VoiceSurfaceRevision> begin_and_bind_shortcut_voice_surface(std::string_view action_id,
                                                                                        ShortcutGateToken token);
bool finish_shortcut_gate_if_token(ShortcutGateToken token);
// Error: "Voice shortcut ownership changed while releasing surface_generation=<n>".
[[nodiscard]] base::Result<bool> release_shortcut_gate_for_surface(VoiceSurfaceRevision revision);
void clear_shortcut_gate();
void clear_shortcut_gesture();
// True while the tracked press's keys are physically down, or their state cannot be read.
[[nodiscard]] bool shortcut_gesture_is_held();

}  // namespace app_lib::shortcut

// The module path other subsystems name these by.
namespace app_lib::shortcut::runtime {
using shortcut::clear_shortcut_gate;
using shortcut::clear_shortcut_gesture;
using shortcut::current_shortcut_gate_token;
using shortcut::finish_shortcut_gate_if_token;
using shortcut::release_shortcut_gate_for_surface;
using shortcut::shortcut_gesture_is_held;
}  // namespace app_lib::shortcut::runtime
