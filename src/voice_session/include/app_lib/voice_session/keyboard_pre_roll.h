// The keyboard's own microphone held from a voice key's key-down: as for the system
// microphone (pre_roll.h), a push-to-talk user speaks as the key goes down, while the
// session's keyboard host would start the keyboard's stream only after the 400 ms hold and
// the start flow. A key-down of an action that runs a voice process, with no voice
// process running and the keyboard's microphone the preferred input, opens that
// microphone and reads what it sends into memory; the start of the process the press
// began takes it over (what was read first, then the live stream). A release that started
// nothing, a start that ended without taking it (the later of its end and the release),
// and a hold longer than the claim window close it and drop what it read.
#pragma once

#include <chrono>
#include <condition_variable>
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
  // From the start flow of a press of `action_id`, as it ends, whatever its outcome.
  void start_ended(std::string_view action_id);

  // The microphone held for the press that started the running voice process, when it is
  // `identity`'s: waits for its opening to end. None otherwise (a press held for something
  // else is dropped).
  [[nodiscard]] boost::asio::awaitable<std::optional<Taken>> take(Identity identity);

  // Whether a press holds the keyboard's microphone open (for tests and logs).
  [[nodiscard]] bool holding() const;

 private:
  struct Press;
  void drop(const std::shared_ptr<Press>& press, std::string_view why);
  static void release(std::optional<Opened> opened);
  boost::asio::awaitable<void> hold(std::shared_ptr<Press> press);
  static std::function<bool()> read_job(std::shared_ptr<Press> press, keyboard_audio::KeyboardPcmInput* input,
                                        std::uint64_t limit);
  static std::function<void()> settle_job(std::shared_ptr<Press> press);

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
