// The keyboard's own microphone held from a voice key's key-down: as for the system
// microphone (pre_roll.h), a push-to-talk user speaks as the key goes down, while the
// session's keyboard host would start the keyboard's stream only after the 400 ms hold and
// the start flow. A key-down of an action that runs a voice process, whose hold would
// start a recording (no voice process running, or over the action's standing message or
// result), with the keyboard's microphone the preferred input, opens that microphone
// (with the keyboard's recovery) and reads what it sends into memory; the start of the
// process the press began takes it over (what was read first, then the live stream), or
// the failure of its open. A release that started nothing, a start that ended without
// taking it (the later of its end and the release), and a hold longer than the claim
// window close it and drop what it read; a release that ended the recording while the
// microphone was still opening, and the start's cancel, end the open.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_pipeline/audio_io.h"

namespace app_lib::voice_input::pipeline_host {

class KeyboardMicrophonePreRoll : public std::enable_shared_from_this<KeyboardMicrophonePreRoll> {
 public:
  using Identity = keyboard_audio::KeyboardAudioIdentity;
  using Opened = keyboard_audio::OpenedKeyboardMicrophone;
  struct Hooks {
    // The keyboard microphone a key-down of `action_id` would record from (none: not the
    // keyboard's), asked on the runtime.
    std::function<std::optional<Identity>(const std::string& action_id)> route;
    // Opens it (started: the keyboard streams once this answers).
    std::function<boost::asio::awaitable<base::Result<Opened>>(Identity, keyboard_audio::StartCancelFlag)> open;
    // The action of the running voice process, if any.
    std::function<std::optional<std::string>()> running_action;
    // Whether a hold of the action's key would start a recording now (none: only with no
    // voice process running).
    std::function<bool(const shortcut::ShortcutAction&)> press_would_record;
  };
  // What a start takes over: the microphone's session and its input, which hands out what
  // was read from the key-down first.
  struct Taken {
    std::unique_ptr<keyboard_audio::KeyboardMicrophoneSession> session;
    std::unique_ptr<kivo_voice_pipeline::audio_io::AudioInput> input;
  };

  KeyboardMicrophonePreRoll(base::rt::Runtime& runtime, Hooks hooks, std::chrono::milliseconds claim_window);
  ~KeyboardMicrophonePreRoll();
  KeyboardMicrophonePreRoll(const KeyboardMicrophonePreRoll&) = delete;
  KeyboardMicrophonePreRoll& operator=(const KeyboardMicrophonePreRoll&) = delete;

  // From the shortcut runtime (never blocks).
  void key_down(const shortcut::ShortcutAction& action);
  void key_up(std::string_view action_id);
  // Each decision of the voice-process machine: whether the press started a recording,
  // and whether that recording ended before the release (a hold's release).
  void decided(const shortcut::ShortcutProcessDecision& decision);
  // From the start flow of a press of `action_id`, as it ends, whatever its outcome.
  void start_ended(std::string_view action_id);

  // The microphone held for the press that started the running voice process, when it is
  // `identity`'s: waits for its opening (the keyboard's recovery included: one budget for
  // the press) to end, and ends it when `start_cancel` is set. None: nothing held (a press
  // held for something else is dropped), the start opens the microphone itself. An error:
  // the press's open failed, or was ended by the start's cancel or by a release that ended
  // the recording; the start fails with it.
  [[nodiscard]] boost::asio::awaitable<base::Result<std::optional<Taken>>> take(
      Identity identity, keyboard_audio::StartCancelFlag start_cancel);

  // Whether a press holds the keyboard's microphone open, and whether its open is under
  // way (for tests and logs).
  [[nodiscard]] bool holding() const;
  [[nodiscard]] bool opening() const;

 private:
  struct Press;
  struct Opening;
  void drop(const std::shared_ptr<Press>& press, std::string_view why);
  static void release(std::optional<Opened> opened);
  boost::asio::awaitable<void> hold(std::shared_ptr<Press> press);
  boost::asio::awaitable<std::optional<base::Result<Opened>>> await_open(std::shared_ptr<Press> press,
                                                                         Identity identity);
  static boost::asio::awaitable<void> open_task(std::shared_ptr<KeyboardMicrophonePreRoll> self,
                                                std::shared_ptr<Press> press, std::shared_ptr<Opening> opening,
                                                Identity identity);
  static std::function<bool()> read_job(std::shared_ptr<Press> press, keyboard_audio::KeyboardPcmInput* input,
                                        std::uint64_t limit);

  base::rt::Runtime& runtime_;
  Hooks hooks_;
  std::chrono::milliseconds claim_window_;
  mutable std::mutex mu_;
  std::shared_ptr<Press> press_;  // the latest key-down's, until taken or dropped
  std::uint64_t presses_ = 0;
};

// The pre-roll of `app`'s keyboard microphone: the preferred keyboard once the keyboard
// routing is settled, opened with the keyboard's own recovery; a claim window of 15 s.
[[nodiscard]] std::shared_ptr<KeyboardMicrophonePreRoll> make_keyboard_microphone_pre_roll(const AppHandle& app);

}  // namespace app_lib::voice_input::pipeline_host
