// The keyboard's microphone held from a voice key's key-down (see keyboard_pre_roll.h):
// each press's opening and reading run as one task; a start takes what it read and the
// live input, anything else ends it and releases the microphone.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/keyboard_pre_roll.h"

#include <utility>

#include "app_lib/voice_session/pre_roll.h"
#include "base/log.h"

namespace app_lib::voice_input::pipeline_host {
namespace {

constexpr base::log::Target kKeyboardPreRollLog{"app_lib::voice_input::keyboard_pre_roll"};
constexpr std::uint64_t kSamplesPerSecond = 16000;

using kivo_voice_pipeline::AudioFrame;
using kivo_voice_pipeline::PipelineError;
using kivo_voice_pipeline::PipelineResult;

// The keyboard's input as a start takes it: the frames read from the key-down first,
// then what ended the reading (an error of the capture), then the live input.
class HeldKeyboardInput final : public kivo_voice_pipeline::audio_io::AudioInput {
 public:
  HeldKeyboardInput(std::unique_ptr<keyboard_audio::KeyboardPcmInput> inner, std::deque<AudioFrame> frames,
                    std::optional<std::string> error)
      : inner_(std::move(inner)), frames_(std::move(frames)), error_(std::move(error)) {}

  PipelineResult<std::optional<AudioFrame>> next_frame() override {
    if (!frames_.empty()) {
      AudioFrame frame = std::move(frames_.front());
      frames_.pop_front();
      return std::optional<AudioFrame>(std::move(frame));
    }
    if (error_) return std::unexpected(PipelineError::message(*error_));
    return inner_->next_frame();
  }
  CaptureEnd capture_end() override { return inner_->capture_end(); }
  bool drained() const override { return frames_.empty() && inner_->drained(); }

 private:
  std::unique_ptr<keyboard_audio::KeyboardPcmInput> inner_;
  std::deque<AudioFrame> frames_;
  std::optional<std::string> error_;
};

}  // namespace

struct KeyboardMicrophonePreRoll::Press {
  std::uint64_t number = 0;
  std::string action_id;
  keyboard_audio::StartCancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stop_reading{false};

  std::mutex mu;
  std::condition_variable settled;        // the task ended
  bool task_done = false;
  bool released = false;                  // its key came up
  bool start_ended = false;               // its start ended without taking it
  bool dropped = false;
  bool taken = false;
  std::optional<Identity> identity;       // the microphone it opened
  std::optional<Opened> opened;           // until taken or released
  std::deque<AudioFrame> frames;          // read from the key-down
  std::uint64_t samples = 0;
  std::optional<std::string> error;       // the capture failed while held
};

// The jobs for the blocking pool, made outside a coroutine (g++ 12 mishandles the captures
// of a lambda made in a coroutine's frame).
// Reads the held input until the press stops it, the capture fails or ends, or the claim
// window's worth of audio was read (true).
std::function<bool()> KeyboardMicrophonePreRoll::read_job(std::shared_ptr<Press> press,
                                                          keyboard_audio::KeyboardPcmInput* input, std::uint64_t limit) {
  return [press = std::move(press), input, limit]() -> bool {
    while (!press->stop_reading.load(std::memory_order_acquire)) {
      auto next = input->next_frame();
      std::lock_guard guard(press->mu);
      if (!next) {
        press->error = next.error().display();
        return false;
      }
      if (!*next) {
        if (input->drained()) return false;
        continue;
      }
      press->samples += (*next)->samples.size();
      press->frames.push_back(std::move(**next));
      if (press->samples > limit) return true;
    }
    return false;
  };
}

// Waits for the press's task to end.
std::function<void()> KeyboardMicrophonePreRoll::settle_job(std::shared_ptr<Press> press) {
  return [press = std::move(press)] {
    std::unique_lock lock(press->mu);
    press->settled.wait(lock, [&] { return press->task_done; });
  };
}

KeyboardMicrophonePreRoll::KeyboardMicrophonePreRoll(base::rt::Runtime& runtime, Hooks hooks,
                                                     std::chrono::milliseconds claim_window)
    : runtime_(runtime), hooks_(std::move(hooks)), claim_window_(claim_window) {}

KeyboardMicrophonePreRoll::~KeyboardMicrophonePreRoll() {
  std::shared_ptr<Press> press;
  {
    std::lock_guard lock(mu_);
    press = std::move(press_);
  }
  if (press) {
    press->cancel->store(true, std::memory_order_release);
    press->stop_reading.store(true, std::memory_order_release);
  }
}

void KeyboardMicrophonePreRoll::key_down(const shortcut::ShortcutAction& action) {
  if (!SystemMicrophonePreRoll::runs_a_voice_process(action)) return;
  // A press while a voice process runs stops it (or is ignored): nothing to hold.
  if (hooks_.running_action && hooks_.running_action()) return;
  auto press = std::make_shared<Press>();
  press->action_id = action.id;
  std::shared_ptr<Press> previous;
  {
    std::lock_guard lock(mu_);
    press->number = ++presses_;
    previous = std::exchange(press_, press);
  }
  if (previous) drop(previous, "a new key-down");
  (void)runtime_.spawn(hold(press));
}

void KeyboardMicrophonePreRoll::key_up(std::string_view action_id) {
  std::shared_ptr<Press> press;
  {
    std::lock_guard lock(mu_);
    if (!press_ || press_->action_id != action_id) return;
    press = press_;
  }
  bool start_ended = false;
  {
    std::lock_guard lock(press->mu);
    if (press->released) return;
    press->released = true;
    start_ended = press->start_ended;
  }
  // Started by this press and still starting: its start takes the microphone, or drops it
  // as it ends (start_ended).
  const auto running = hooks_.running_action ? hooks_.running_action() : std::nullopt;
  if (!start_ended && running && *running == action_id) return;
  drop(press, "the press started no voice input");
}

void KeyboardMicrophonePreRoll::start_ended(std::string_view action_id) {
  std::shared_ptr<Press> press;
  {
    std::lock_guard lock(mu_);
    if (!press_ || press_->action_id != action_id) return;  // taken, or another press's
    press = press_;
  }
  {
    std::lock_guard lock(press->mu);
    if (press->taken) return;
    press->start_ended = true;
    if (!press->released) return;  // the release drops it
  }
  drop(press, "the voice start ended without it");
}

bool KeyboardMicrophonePreRoll::holding() const {
  std::shared_ptr<Press> press;
  {
    std::lock_guard lock(mu_);
    press = press_;
  }
  if (!press) return false;
  std::lock_guard lock(press->mu);
  return press->opened.has_value() && !press->dropped;
}

void KeyboardMicrophonePreRoll::release(std::optional<Opened> opened) {
  if (!opened) return;
  // The input first: it finishes the capture; the session then releases the microphone.
  opened->input.reset();
  opened->session.reset();
}

void KeyboardMicrophonePreRoll::drop(const std::shared_ptr<Press>& press, std::string_view why) {
  std::optional<Opened> opened;
  bool was_open = false;
  {
    std::lock_guard lock(press->mu);
    if (press->dropped || press->taken) return;
    press->dropped = true;
    press->cancel->store(true, std::memory_order_release);
    press->stop_reading.store(true, std::memory_order_release);
    was_open = press->opened.has_value() || !press->task_done;
    // While the task runs it owns the input; it releases it as it ends.
    if (press->task_done) opened = std::exchange(press->opened, std::nullopt);
    press->frames.clear();
  }
  {
    std::lock_guard lock(mu_);
    if (press_ == press) press_.reset();
  }
  if (was_open) {
    kKeyboardPreRollLog.debug("[VoiceInput] Keyboard microphone held from the key-down closed ({}); what it read dropped",
                              why);
  }
  release(std::move(opened));
}

boost::asio::awaitable<void> KeyboardMicrophonePreRoll::hold(std::shared_ptr<Press> press) {
  auto self = shared_from_this();
  const auto began = std::chrono::steady_clock::now();
  std::optional<Identity> identity;
  if (hooks_.route) identity = hooks_.route(press->action_id);
  if (identity && !press->cancel->load(std::memory_order_acquire)) {
    auto opened = co_await hooks_.open(*identity, press->cancel);
    if (!opened) {
      kKeyboardPreRollLog.info("[VoiceInput] Could not open the keyboard microphone at a voice key's key-down: {}",
                               opened.error());
    } else {
      std::unique_lock lock(press->mu);
      press->identity = identity;
      press->opened.emplace(std::move(*opened));
      kKeyboardPreRollLog.debug("[VoiceInput] Keyboard microphone held from the key-down action_id={}: started in {} ms",
                                press->action_id,
                                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                      began)
                                    .count());
    }
  }
  // Reads what the keyboard sends, on the blocking pool, until a start takes it or the
  // press is dropped; a hold past the claim window drops it.
  const std::uint64_t limit = kSamplesPerSecond * static_cast<std::uint64_t>(claim_window_.count()) / 1000;
  bool over_limit = false;
  {
    std::unique_lock lock(press->mu);
    if (press->opened && !press->stop_reading.load(std::memory_order_acquire)) {
      keyboard_audio::KeyboardPcmInput* input = press->opened->input.get();
      lock.unlock();
      auto read = co_await runtime_.spawn_blocking(read_job(press, input, limit));
      over_limit = read && *read;
    }
  }
  std::optional<Opened> release_now;
  {
    std::lock_guard lock(press->mu);
    press->task_done = true;
    if (press->dropped) release_now = std::exchange(press->opened, std::nullopt);
  }
  press->settled.notify_all();
  release(std::move(release_now));
  if (over_limit) {
    kKeyboardPreRollLog.info("[VoiceInput] No voice start took the keyboard microphone held from the key-down within {} ms; "
                             "dropped",
                             claim_window_.count());
    self->drop(press, "claim window over");
  } else {
    bool unused = false;
    {
      std::lock_guard lock(press->mu);
      unused = !press->opened && !press->taken && !press->dropped;
    }
    // Nothing opened (not the keyboard's, or it failed): the press holds nothing.
    if (unused) {
      std::lock_guard lock(mu_);
      if (press_ == press) press_.reset();
    }
  }
}

boost::asio::awaitable<std::optional<KeyboardMicrophonePreRoll::Taken>> KeyboardMicrophonePreRoll::take(
    Identity identity) {
  std::shared_ptr<Press> press;
  {
    std::lock_guard lock(mu_);
    press = press_;
  }
  if (!press) co_return std::nullopt;
  const auto running = hooks_.running_action ? hooks_.running_action() : std::nullopt;
  if (!running || *running != press->action_id) {
    drop(press, "not the running voice process's press");
    co_return std::nullopt;
  }
  {
    std::lock_guard lock(press->mu);
    if (press->dropped) co_return std::nullopt;
    press->taken = true;
    press->stop_reading.store(true, std::memory_order_release);
  }
  {
    std::lock_guard lock(mu_);
    if (press_ == press) press_.reset();
  }
  // The opening or the read under way ends first (the keyboard's poll time at most).
  (void)co_await runtime_.spawn_blocking(settle_job(press));
  std::optional<Opened> opened;
  std::deque<AudioFrame> frames;
  std::optional<std::string> error;
  bool same = false;
  {
    std::lock_guard lock(press->mu);
    opened = std::exchange(press->opened, std::nullopt);
    frames = std::move(press->frames);
    error = std::move(press->error);
    same = press->identity && keyboard_audio::matches_media_source(identity, press->identity->device_id,
                                                                   press->identity->peripheral_uuid,
                                                                   press->identity->service_uuid);
  }
  if (!opened) co_return std::nullopt;
  if (!same) {
    kKeyboardPreRollLog.info("[VoiceInput] The keyboard microphone held from the key-down is not the session's; closed");
    release(std::move(opened));
    co_return std::nullopt;
  }
  kKeyboardPreRollLog.debug("[VoiceInput] Keyboard microphone held from the key-down taken with {} ms read",
                            press->samples * 1000 / kSamplesPerSecond);
  Taken taken;
  taken.session = std::move(opened->session);
  taken.input = std::make_unique<HeldKeyboardInput>(std::move(opened->input), std::move(frames), std::move(error));
  co_return std::move(taken);
}

}  // namespace app_lib::voice_input::pipeline_host
