// The system microphone held from a voice key's key-down: a push-to-talk user speaks as
// the key goes down, while the press becomes a gesture only after its 400 ms hold and the
// start flow runs after that. While an action that runs a voice process is bound to a
// shortcut, the audio device layer is kept initialised (its first use is the slow part)
// but no recording stream exists; a key-down of such an action whose hold would start a
// recording (no voice process running, or over the action's own standing message or
// result awaiting confirmation), the session's audio to come from the system microphone,
// opens and starts a capture into memory only; the session's system host takes it
// over, and its turn begins at the key-down. A release that started nothing (a tap of
// another kind, a tap that only dismissed or confirmed, a release before the hold), a start that ended without taking it (failed, cancelled or
// refused: the later of its end and the release), and a start that has not taken it
// within the claim window close it and drop what it held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle.h"
#include "app_lib/shortcut_core/runtime.h"
#include "kivo_voice_pipeline/hosts/local_audio.h"

namespace app_lib::voice_input::pipeline_host {

class KeyboardMicrophonePreRoll;

class SystemMicrophonePreRoll : public std::enable_shared_from_this<SystemMicrophonePreRoll> {
 public:
  using HeldCapture = kivo_voice_pipeline::local_audio::HeldCapture;
  using TimePoint = std::chrono::steady_clock::time_point;
  // What a key-down asks of its action: none when its session's audio does not come from
  // the system microphone; else the capture device its host would open (none: the
  // default input).
  struct Route {
    std::optional<std::string> input_device;
  };
  struct Hooks {
    // Opens a capture for `input_device` (blocks on the device layer).
    std::function<kivo_voice_pipeline::PipelineResult<HeldCapture>(std::optional<std::string> input_device)> open;
    // The route of a key-down's action (none: the route of the settings alone, for the
    // capture kept ready), asked on the blocking pool; none: no system microphone.
    std::function<std::optional<Route>(std::optional<std::string> action_id)> route;
    // The action of the running voice process, if any.
    std::function<std::optional<std::string>()> running_action;
    // Whether a hold of the action's key would start a recording now (none: only with no
    // voice process running).
    std::function<bool(const shortcut::ShortcutAction&)> press_would_record;
    // Initialises the audio device layer and keeps it so while the result is held (none:
    // nothing to ready); asked on the blocking pool.
    std::function<std::shared_ptr<void>()> warm;
  };

  SystemMicrophonePreRoll(const AppHandle& app, Hooks hooks, std::chrono::milliseconds claim_window);

  // From the shortcut runtime (must not block: the device calls go to the blocking pool).
  void key_down(const shortcut::ShortcutAction& action, TimePoint at);
  void key_up(std::string_view action_id);
  // Each decision of the voice-process machine: the press held for started a recording.
  void decided(const shortcut::ShortcutProcessDecision& decision);
  void actions_bound(const std::vector<shortcut::ShortcutAction>& actions);
  // From the start flow of a press of `action_id`, as it ends, whatever its outcome: a
  // capture of its press it did not take is dropped once the key is up too.
  void start_ended(std::string_view action_id);

  // The capture of the key-down that started the running voice process, holding, when it
  // was opened for `input_device`. Blocks while a device call of the pre-roll runs.
  [[nodiscard]] std::optional<HeldCapture> take(const std::optional<std::string>& input_device);

  // Drops what the current press holds (its session records from elsewhere).
  void discard();

  // Whether the device layer is kept ready, whether a capture is open, and whether it is
  // holding (for tests and logs).
  [[nodiscard]] bool ready() const;
  [[nodiscard]] bool open() const;
  [[nodiscard]] bool holding() const;

  // The keyboard microphone's pre-roll, which sees the same presses and start ends.
  void set_keyboard(std::shared_ptr<KeyboardMicrophonePreRoll> keyboard);
  [[nodiscard]] std::shared_ptr<KeyboardMicrophonePreRoll> keyboard() const;

  // True for the actions whose press runs a voice process (dictation, polish, ask).
  [[nodiscard]] static bool runs_a_voice_process(const shortcut::ShortcutAction& action);

 private:
  // What the presses ask for; state_mu_.
  struct Wanted {
    bool ready = false;                       // a voice action is bound
    std::uint64_t press = 0;                  // advances at every key-down of a voice action
    std::optional<std::string> action_id;     // the press held for, while it is wanted
    std::optional<TimePoint> from;            // its key-down
    bool released = false;                    // its key came up
    bool over_process = false;                // a voice process stood at its key-down
    bool started = false;                     // it started a recording
    bool start_ended = false;                 // its start ended without taking it
  };
  // Brings the device to what is wanted, on the blocking pool.
  void reconcile_later();
  void reconcile();
  void reconcile_locked();  // device_mu_ held
  void expire_later(std::uint64_t press);

  base::rt::Runtime& runtime_;  // the application's, which outlives it
  Hooks hooks_;
  std::chrono::milliseconds claim_window_;

  mutable std::mutex state_mu_;
  Wanted wanted_;

  // Held across device calls (open, start, stop): one at a time, in order.
  mutable std::mutex device_mu_;
  std::optional<HeldCapture> capture_;
  std::optional<std::string> capture_device_;  // the device capture_ was opened for
  std::optional<std::uint64_t> holding_press_; // the press capture_ holds for
  std::shared_ptr<void> warm_;                 // the device layer kept initialised
  std::shared_ptr<KeyboardMicrophonePreRoll> keyboard_;  // state_mu_
};

// The managed pre-roll, if the voice session module installed one.
[[nodiscard]] std::shared_ptr<SystemMicrophonePreRoll> system_microphone_pre_roll(const AppHandle& app);

// Managed state holding the pre-roll.
struct SystemMicrophonePreRollState {
  std::shared_ptr<SystemMicrophonePreRoll> pre_roll;
};

// Makes `pre_roll` the shortcut runtime's press observer (held weakly: it goes with its
// application's state).
void install_press_observer_for(const std::shared_ptr<SystemMicrophonePreRoll>& pre_roll);

// Installs the pre-roll for `app` (managed state and the shortcut runtime's press
// observer): the system host's settings, the audio route the session would take, and
// the claim window of 15 s.
void install_system_microphone_pre_roll(const AppHandle& app);

}  // namespace app_lib::voice_input::pipeline_host
