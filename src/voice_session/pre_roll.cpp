// The system microphone held from a voice key's key-down (see pre_roll.h): the wanted
// state the presses set, and the device brought to it one call at a time on the
// blocking pool.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/pre_roll.h"

#include "app_lib/voice_session/keyboard_pre_roll.h"

#include <utility>
#include <variant>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"

namespace app_lib::voice_input::pipeline_host {
namespace {

constexpr base::log::Target kPreRollLog{"app_lib::voice_input::pre_roll"};

// The shortcut runtime's observer; the managed pre-roll goes with the application.
class Observer final : public shortcut::PressObserver {
 public:
  explicit Observer(std::weak_ptr<SystemMicrophonePreRoll> pre_roll) : pre_roll_(std::move(pre_roll)) {}
  void key_down(const shortcut::ShortcutAction& action) override {
    const auto at = std::chrono::steady_clock::now();
    if (auto p = pre_roll_.lock()) p->key_down(action, at);
  }
  void key_up(std::string_view action_id) override {
    if (auto p = pre_roll_.lock()) p->key_up(action_id);
  }
  void decided(const shortcut::ShortcutProcessDecision& decision) override {
    if (auto p = pre_roll_.lock()) p->decided(decision);
  }
  void actions_bound(const std::vector<shortcut::ShortcutAction>& actions) override {
    if (auto p = pre_roll_.lock()) p->actions_bound(actions);
  }

 private:
  std::weak_ptr<SystemMicrophonePreRoll> pre_roll_;
};

}  // namespace

SystemMicrophonePreRoll::SystemMicrophonePreRoll(const AppHandle& app, Hooks hooks,
                                                 std::chrono::milliseconds claim_window)
    : runtime_(app.runtime()), hooks_(std::move(hooks)), claim_window_(claim_window) {}

bool SystemMicrophonePreRoll::runs_a_voice_process(const shortcut::ShortcutAction& action) {
  const auto target = action.delivery_target();
  if (!target) return false;
  return std::holds_alternative<shortcut::VoiceInputTarget>(*target) ||
         std::holds_alternative<shortcut::SystemVoiceActionTarget>(*target) ||
         std::holds_alternative<shortcut::AskAnythingTarget>(*target);
}

void SystemMicrophonePreRoll::set_keyboard(std::shared_ptr<KeyboardMicrophonePreRoll> keyboard) {
  std::lock_guard lock(state_mu_);
  keyboard_ = std::move(keyboard);
}

std::shared_ptr<KeyboardMicrophonePreRoll> SystemMicrophonePreRoll::keyboard() const {
  std::lock_guard lock(state_mu_);
  return keyboard_;
}

void SystemMicrophonePreRoll::key_down(const shortcut::ShortcutAction& action, TimePoint at) {
  if (auto keyboard_pre_roll = keyboard()) keyboard_pre_roll->key_down(action);
  if (!runs_a_voice_process(action)) return;
  // A press whose hold would start no recording (one while a voice process runs stops it
  // or is ignored): nothing to hold.
  if (hooks_.press_would_record ? !hooks_.press_would_record(action)
                                : hooks_.running_action && hooks_.running_action()) {
    return;
  }
  const bool over_process = hooks_.running_action && hooks_.running_action();
  std::uint64_t press = 0;
  {
    std::lock_guard lock(state_mu_);
    press = ++wanted_.press;
    wanted_.action_id = action.id;
    wanted_.from = at;
    wanted_.released = false;
    wanted_.over_process = over_process;
    wanted_.started = false;
    wanted_.start_ended = false;
  }
  reconcile_later();
  expire_later(press);
}

void SystemMicrophonePreRoll::decided(const shortcut::ShortcutProcessDecision& decision) {
  if (auto keyboard_pre_roll = keyboard()) keyboard_pre_roll->decided(decision);
  using enum shortcut::DecisionKind;
  const auto kind = decision.kind;
  if (kind != Start && kind != StartFromDoubleTap && kind != ReplaceReadyMessage && kind != BeginReadyResultEdit) return;
  std::lock_guard lock(state_mu_);
  if (wanted_.action_id && *wanted_.action_id == decision.action_id && !wanted_.released) wanted_.started = true;
}

void SystemMicrophonePreRoll::key_up(std::string_view action_id) {
  if (auto keyboard_pre_roll = keyboard()) keyboard_pre_roll->key_up(action_id);
  // With nothing standing at its key-down, a process of its action is the press's own,
  // whether or not its start's decision has been told yet (a hold seen by the watchdog
  // as the key came up).
  const auto running = hooks_.running_action ? hooks_.running_action() : std::nullopt;
  {
    std::lock_guard lock(state_mu_);
    if (!wanted_.over_process && running && *running == action_id) wanted_.started = true;
    if (!wanted_.action_id || *wanted_.action_id != action_id || wanted_.released) return;
    wanted_.released = true;
    // Started by this press and still starting: its start takes the capture, or drops it
    // as it ends (start_ended).
    if (wanted_.started && !wanted_.start_ended) return;
    wanted_.action_id.reset();
    wanted_.from.reset();
  }
  reconcile_later();
}

void SystemMicrophonePreRoll::start_ended(std::string_view action_id) {
  if (auto keyboard_pre_roll = keyboard()) keyboard_pre_roll->start_ended(action_id);
  {
    std::lock_guard lock(state_mu_);
    if (!wanted_.action_id || *wanted_.action_id != action_id) return;  // taken, or another press's
    wanted_.start_ended = true;
    if (!wanted_.released) return;  // the release drops it
    kPreRollLog.info("[VoiceInput] The voice start ended without the microphone held from the key-down; dropped");
    wanted_.action_id.reset();
    wanted_.from.reset();
  }
  reconcile_later();
}

void SystemMicrophonePreRoll::actions_bound(const std::vector<shortcut::ShortcutAction>& actions) {
  bool any = false;
  for (const auto& action : actions) any = any || runs_a_voice_process(action);
  {
    std::lock_guard lock(state_mu_);
    if (wanted_.ready == any) return;
    wanted_.ready = any;
  }
  reconcile_later();
}

std::optional<kivo_voice_pipeline::local_audio::HeldCapture> SystemMicrophonePreRoll::take(
    const std::optional<std::string>& input_device) {
  std::lock_guard device(device_mu_);
  // A key-down whose start came before its capture was started gets it started now.
  reconcile_locked();
  Wanted wanted;
  {
    std::lock_guard lock(state_mu_);
    wanted = wanted_;
  }
  if (!capture_ || !holding_press_ || *holding_press_ != wanted.press || !wanted.action_id) return std::nullopt;
  const auto running = hooks_.running_action ? hooks_.running_action() : std::nullopt;
  if (!running || *running != *wanted.action_id) return std::nullopt;
  if (capture_device_ != input_device) {
    kPreRollLog.info("[VoiceInput] The microphone held from the key-down is not the session's input; opening that");
    return std::nullopt;
  }
  std::optional<HeldCapture> out = std::move(capture_);
  capture_.reset();
  holding_press_.reset();
  {
    std::lock_guard lock(state_mu_);
    if (wanted_.press == wanted.press) {
      wanted_.action_id.reset();
      wanted_.from.reset();
    }
  }
  return out;
}

void SystemMicrophonePreRoll::discard() {
  {
    std::lock_guard lock(state_mu_);
    if (!wanted_.action_id) return;
    wanted_.action_id.reset();
    wanted_.from.reset();
  }
  reconcile_later();
}

bool SystemMicrophonePreRoll::ready() const {
  std::lock_guard device(device_mu_);
  return warm_ != nullptr;
}

bool SystemMicrophonePreRoll::open() const {
  std::lock_guard device(device_mu_);
  return capture_.has_value();
}

bool SystemMicrophonePreRoll::holding() const {
  std::lock_guard device(device_mu_);
  return capture_ && capture_->holding();
}

void SystemMicrophonePreRoll::reconcile_later() {
  (void)runtime_.spawn_blocking_handle([self = shared_from_this()] { self->reconcile(); });
}

void SystemMicrophonePreRoll::expire_later(std::uint64_t press) {
  auto expire = [](std::shared_ptr<SystemMicrophonePreRoll> self, std::uint64_t held) -> boost::asio::awaitable<void> {
    co_await base::rt::sleep(self->runtime_.clock(), self->claim_window_);
    {
      std::lock_guard lock(self->state_mu_);
      if (self->wanted_.press != held || !self->wanted_.action_id) co_return;
      kPreRollLog.info("[VoiceInput] No voice start took the microphone held from the key-down within {} ms; dropped",
                       self->claim_window_.count());
      self->wanted_.action_id.reset();
      self->wanted_.from.reset();
    }
    self->reconcile_later();
  };
  (void)runtime_.spawn(expire(shared_from_this(), press));
}

void SystemMicrophonePreRoll::reconcile() {
  std::lock_guard device(device_mu_);
  reconcile_locked();
}

void SystemMicrophonePreRoll::reconcile_locked() {
  for (int pass = 0; pass < 4; ++pass) {
    Wanted wanted;
    {
      std::lock_guard lock(state_mu_);
      wanted = wanted_;
    }
    if (wanted.ready && !warm_ && hooks_.warm) {
      const auto began = std::chrono::steady_clock::now();
      warm_ = hooks_.warm();
      kPreRollLog.debug("[VoiceInput] Audio device layer readied for voice keys in {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                            .count());
    } else if (!wanted.ready) {
      warm_.reset();
    }
    const bool hold = wanted.action_id && wanted.from;
    std::optional<Route> route;
    if (hold) route = hooks_.route(wanted.action_id);
    if (!hold || !route) {
      // No press to hold for: no recording stream at the sound server.
      if (capture_) {
        const bool was_holding = capture_->holding();
        capture_->drop();
        capture_.reset();
        if (was_holding) {
          kPreRollLog.debug("[VoiceInput] The press started no voice input: the microphone held from its key-down "
                            "closed and what it held dropped");
        }
      }
      capture_device_.reset();
      holding_press_.reset();
    } else {
      if (capture_ && capture_device_ != route->input_device) {
        capture_.reset();
        holding_press_.reset();
      }
      if (!capture_) {
        const auto began = std::chrono::steady_clock::now();
        auto opened = hooks_.open(route->input_device);
        if (!opened) {
          kPreRollLog.warn("[VoiceInput] Could not open the system microphone at a voice key's key-down: {}",
                           opened.error().display());
          return;
        }
        capture_.emplace(std::move(*opened));
        capture_device_ = route->input_device;
        kPreRollLog.debug("[VoiceInput] System microphone opened {} ms after the key-down, in {} ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(began - *wanted.from).count(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                              .count());
      }
      if (holding_press_ != wanted.press) {
        const auto began = std::chrono::steady_clock::now();
        if (auto held = capture_->hold_from(*wanted.from); !held) {
          kPreRollLog.warn("[VoiceInput] Could not start the system microphone at the key-down: {}",
                           held.error().display());
          capture_.reset();
          capture_device_.reset();
          holding_press_.reset();
          return;
        }
        holding_press_ = wanted.press;
        kPreRollLog.debug("[VoiceInput] System microphone held from the key-down action_id={}: started {} ms after it, "
                          "in {} ms",
                          *wanted.action_id,
                          std::chrono::duration_cast<std::chrono::milliseconds>(began - *wanted.from).count(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                              .count());
      }
    }
    std::lock_guard lock(state_mu_);
    if (wanted_.press == wanted.press && wanted_.action_id == wanted.action_id && wanted_.ready == wanted.ready) return;
  }
}

std::shared_ptr<SystemMicrophonePreRoll> system_microphone_pre_roll(const AppHandle& app) {
  auto state = app.try_state<SystemMicrophonePreRollState>();
  return state ? state->pre_roll : nullptr;
}

void install_press_observer_for(const std::shared_ptr<SystemMicrophonePreRoll>& pre_roll) {
  shortcut::install_press_observer(std::make_shared<Observer>(pre_roll));
}

}  // namespace app_lib::voice_input::pipeline_host
