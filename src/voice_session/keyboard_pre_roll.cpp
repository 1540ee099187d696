// The keyboard's microphone held from a voice key's key-down (see keyboard_pre_roll.h):
// each press's opening and reading run as one task; a start takes what it read and the
// live input, anything else ends it and releases the microphone.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/keyboard_pre_roll.h"

#include <utility>

#include "app_lib/voice_session/pre_roll.h"
#include "base/log.h"
#include "base/runtime/timeout.h"
#include "base/runtime/watch.h"

namespace app_lib::voice_input::pipeline_host {
namespace {

constexpr base::log::Target kKeyboardPreRollLog{"app_lib::voice_input::keyboard_pre_roll"};
constexpr std::uint64_t kSamplesPerSecond = 16000;
// How often a start waiting for its press's open looks at its own cancel flag.
constexpr std::chrono::milliseconds kOpenPollStep{10};
// Why the open of a press ended at its release.
constexpr std::string_view kReleasedWhileOpening = "the voice key was released before the keyboard microphone opened";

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
  // Wakes the press's task and a start waiting for it: its open ended, it was cancelled,
  // its task ended.
  std::pair<base::rt::WatchSender<std::uint64_t>, base::rt::WatchReceiver<std::uint64_t>> wakes =
      base::rt::watch<std::uint64_t>(0);
  void wake() { wakes.first.send_modify([](std::uint64_t& n) { ++n; }); }
  void cancel_now() {
    cancel->store(true, std::memory_order_release);
    wake();
  }

  std::uint64_t number = 0;
  std::string action_id;
  keyboard_audio::StartCancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stop_reading{false};

  std::mutex mu;
  bool task_done = false;
  bool released = false;                  // its key came up
  bool over_process = false;              // a voice process stood at its key-down
  bool started = false;                   // it started a recording
  bool recording_ended = false;           // ... which a later decision ended (a hold's release)
  bool start_ended = false;               // its start ended without taking it
  bool dropped = false;
  bool taken = false;
  bool opening = false;                   // its open is under way
  bool ended_at_release = false;          // its release ended the open
  std::optional<Identity> identity;       // the microphone it opened
  std::optional<Opened> opened;           // until taken or released
  std::optional<std::string> open_error;  // its open failed (after the keyboard's recovery)
  std::deque<AudioFrame> frames;          // read from the key-down
  std::uint64_t samples = 0;
  std::optional<std::string> error;       // the capture failed while held
};

// One open of the keyboard's microphone, as the press's task waits for it: the task gives
// up on it when the press is cancelled, and an open that ends after that releases what it
// opened at once.
struct KeyboardMicrophonePreRoll::Opening {
  std::mutex mu;
  bool done = false;
  bool abandoned = false;
  std::optional<base::Result<Opened>> result;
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

namespace {

bool is_set(const keyboard_audio::StartCancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// A decision that starts a recording for its action's press, and one that ends it.
bool starts_recording(shortcut::DecisionKind kind) {
  using enum shortcut::DecisionKind;
  return kind == Start || kind == StartFromDoubleTap || kind == ReplaceReadyMessage || kind == BeginReadyResultEdit;
}
bool ends_recording(shortcut::DecisionKind kind) {
  using enum shortcut::DecisionKind;
  return kind == Stop || kind == Cancel || kind == CancelPreparation || kind == EndReadyResultEdit ||
         kind == ConfirmReadyResult || kind == CancelReadyResult;
}

}  // namespace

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
    press->stop_reading.store(true, std::memory_order_release);
    press->cancel_now();
  }
}

void KeyboardMicrophonePreRoll::key_down(const shortcut::ShortcutAction& action) {
  if (!SystemMicrophonePreRoll::runs_a_voice_process(action)) return;
  // A press whose hold would start no recording (one while a voice process runs stops
  // it or is ignored): nothing to hold.
  if (hooks_.press_would_record ? !hooks_.press_would_record(action)
                                : hooks_.running_action && hooks_.running_action()) {
    return;
  }
  auto press = std::make_shared<Press>();
  press->action_id = action.id;
  press->over_process = hooks_.running_action && hooks_.running_action();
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
  // With nothing standing at its key-down, a process of its action is the press's own,
  // whether or not its start's decision has been told yet.
  const auto running = hooks_.running_action ? hooks_.running_action() : std::nullopt;
  {
    std::lock_guard lock(press->mu);
    if (press->released) return;
    press->released = true;
    if (!press->over_process && running && *running == action_id) press->started = true;
    if (press->started && !press->start_ended) {
      // Its start takes the microphone, or drops it as it ends (start_ended). A recording
      // its release ended, whose microphone is still opening, records nothing more: the
      // open ends now, and the start with it.
      if (!press->recording_ended || !press->opening) return;
      press->ended_at_release = true;
      press->cancel_now();
      kKeyboardPreRollLog.info("[VoiceInput] Released while the keyboard microphone held from the key-down was "
                               "opening; ended the open");
      return;
    }
  }
  drop(press, "the press started no voice input");
}

void KeyboardMicrophonePreRoll::decided(const shortcut::ShortcutProcessDecision& decision) {
  std::shared_ptr<Press> press;
  {
    std::lock_guard lock(mu_);
    if (!press_ || press_->action_id != decision.action_id) return;
    press = press_;
  }
  std::lock_guard lock(press->mu);
  if (press->released) return;
  if (starts_recording(decision.kind)) {
    press->started = true;
    press->recording_ended = false;
  } else if (press->started && ends_recording(decision.kind)) {
    press->recording_ended = true;
  }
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

bool KeyboardMicrophonePreRoll::opening() const {
  std::shared_ptr<Press> press;
  {
    std::lock_guard lock(mu_);
    press = press_;
  }
  if (!press) return false;
  std::lock_guard lock(press->mu);
  return press->opening;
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
    press->stop_reading.store(true, std::memory_order_release);
    press->cancel_now();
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

boost::asio::awaitable<void> KeyboardMicrophonePreRoll::open_task(std::shared_ptr<KeyboardMicrophonePreRoll> self,
                                                                  std::shared_ptr<Press> press,
                                                                  std::shared_ptr<Opening> opening, Identity identity) {
  auto result = co_await self->hooks_.open(std::move(identity), press->cancel);
  std::optional<Opened> late;
  {
    std::lock_guard lock(opening->mu);
    opening->done = true;
    if (!opening->abandoned) {
      opening->result.emplace(std::move(result));
      press->wake();
      co_return;
    }
    if (result) late.emplace(std::move(*result));
  }
  if (late) kKeyboardPreRollLog.info("[VoiceInput] A keyboard microphone opened after its press ended; released");
  release(std::move(late));
}

// Waits for the open, or for the press's cancel: the press gives it up then, whatever
// step of the keyboard's recovery it is in.
boost::asio::awaitable<std::optional<base::Result<KeyboardMicrophonePreRoll::Opened>>> KeyboardMicrophonePreRoll::
    await_open(std::shared_ptr<Press> press, Identity identity) {
  auto opening = std::make_shared<Opening>();
  auto wakes = press->wakes.first.subscribe();
  (void)runtime_.spawn(open_task(shared_from_this(), press, opening, std::move(identity)));
  for (;;) {
    {
      std::lock_guard lock(opening->mu);
      if (opening->done) co_return std::move(opening->result);
      if (press->cancel->load(std::memory_order_acquire)) {
        opening->abandoned = true;
        co_return std::nullopt;
      }
    }
    (void)co_await wakes.changed();
  }
}

boost::asio::awaitable<void> KeyboardMicrophonePreRoll::hold(std::shared_ptr<Press> press) {
  auto self = shared_from_this();
  const auto began = std::chrono::steady_clock::now();
  std::optional<Identity> identity;
  if (hooks_.route) identity = hooks_.route(press->action_id);
  if (identity && !press->cancel->load(std::memory_order_acquire)) {
    {
      std::lock_guard lock(press->mu);
      press->opening = true;
    }
    auto outcome = co_await await_open(press, *identity);
    base::Result<Opened> opened = std::unexpected(std::string("keyboard microphone activation cancelled"));
    if (outcome) {
      opened = std::move(*outcome);
    } else {
      std::lock_guard lock(press->mu);
      if (press->ended_at_release) opened = std::unexpected(std::string(kReleasedWhileOpening));
    }
    if (!opened) {
      kKeyboardPreRollLog.info("[VoiceInput] Could not open the keyboard microphone at a voice key's key-down: {}",
                               opened.error());
      std::lock_guard lock(press->mu);
      press->opening = false;
      press->identity = identity;
      press->open_error = opened.error();
    } else {
      std::unique_lock lock(press->mu);
      press->opening = false;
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
  press->wake();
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
      unused = !press->opened && !press->open_error && !press->taken && !press->dropped;
    }
    // Nothing opened (not the keyboard's): the press holds nothing. A failed open stays
    // for its start, whose failure it is.
    if (unused) {
      std::lock_guard lock(mu_);
      if (press_ == press) press_.reset();
    }
  }
}

boost::asio::awaitable<base::Result<std::optional<KeyboardMicrophonePreRoll::Taken>>> KeyboardMicrophonePreRoll::take(
    Identity identity, keyboard_audio::StartCancelFlag start_cancel) {
  using Out = base::Result<std::optional<Taken>>;
  std::shared_ptr<Press> press;
  {
    std::lock_guard lock(mu_);
    press = press_;
  }
  if (!press) co_return Out{std::nullopt};
  const auto running = hooks_.running_action ? hooks_.running_action() : std::nullopt;
  if (!running || *running != press->action_id) {
    drop(press, "not the running voice process's press");
    co_return Out{std::nullopt};
  }
  {
    std::lock_guard lock(press->mu);
    if (press->dropped) co_return Out{std::nullopt};
    press->taken = true;
    press->stop_reading.store(true, std::memory_order_release);
  }
  // The opening (with the keyboard's recovery: this press's one budget) or the read under
  // way ends first; the start's cancel, looked at every poll step, ends the opening.
  auto wakes = press->wakes.first.subscribe();
  for (;;) {
    {
      std::lock_guard lock(press->mu);
      if (press->task_done) break;
    }
    if (is_set(start_cancel) && !press->cancel->load(std::memory_order_acquire)) press->cancel_now();
    auto& clock = runtime_.clock();
    (void)co_await base::rt::timeout_at(clock, clock.now() + kOpenPollStep, wakes.changed());
  }
  {
    std::lock_guard lock(mu_);
    if (press_ == press) press_.reset();
  }
  std::optional<Opened> opened;
  std::deque<AudioFrame> frames;
  std::optional<std::string> error;
  std::optional<std::string> open_error;
  bool same = false;
  {
    std::lock_guard lock(press->mu);
    opened = std::exchange(press->opened, std::nullopt);
    frames = std::move(press->frames);
    error = std::move(press->error);
    open_error = std::move(press->open_error);
    same = press->identity && keyboard_audio::matches_media_source(identity, press->identity->device_id,
                                                                   press->identity->peripheral_uuid,
                                                                   press->identity->service_uuid);
  }
  if (!same) {
    if (opened) kKeyboardPreRollLog.info("[VoiceInput] The keyboard microphone held from the key-down is not the session's; closed");
    release(std::move(opened));
    co_return Out{std::nullopt};
  }
  if (open_error) co_return std::unexpected(std::move(*open_error));
  if (!opened) co_return Out{std::nullopt};
  kKeyboardPreRollLog.debug("[VoiceInput] Keyboard microphone held from the key-down taken with {} ms read",
                            press->samples * 1000 / kSamplesPerSecond);
  Taken taken;
  taken.session = std::move(opened->session);
  taken.input = std::make_unique<HeldKeyboardInput>(std::move(opened->input), std::move(frames), std::move(error));
  co_return Out{std::move(taken)};
}

}  // namespace app_lib::voice_input::pipeline_host
