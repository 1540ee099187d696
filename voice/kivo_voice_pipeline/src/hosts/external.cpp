// The external-source host: the input processor, the blocking input worker, the
// pipeline task and the handle.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_voice_pipeline/hosts/external.h"

#include <cmath>
#include <fmt/format.h>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include "base/runtime/clock.h"
#include "base/runtime/select.h"
#include "kivo_voice_pipeline/hosts/input_wav_capture.h"
#include "pipeline_link.h"

namespace kivo_voice_pipeline::local_audio {
namespace {

using Switches = std::shared_ptr<ExternalSwitches>;
using EventTx = base::rt::Sender<LocalAudioPipelineEvent>;

namespace input_event {
struct Frame {
  AudioFrame frame;
};
struct Error {
  std::string message;
};
// The source handed out all it recorded before the capture's end.
struct Drained {};
}  // namespace input_event
using InputEvent = std::variant<input_event::Frame, input_event::Error, input_event::Drained>;

// How long a Commit waits for the source to hand out what it recorded before it.
constexpr auto kCommitDrainWait = std::chrono::milliseconds(300);

bool acquire(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

// Once the capture's end was set, reads on until the source is drained, then sends what
// the suppressor still holds and Drained, and reads no more.
void input_worker(std::unique_ptr<audio_io::AudioInput> input, ExternalInputProcessor processor,
                  base::rt::Sender<InputEvent> out, Switches switches, std::chrono::nanoseconds idle) {
  bool drained = false;
  std::optional<AudioFrame> last;  // source, rate and channels of the last frame
  while (!acquire(switches->stop_requested)) {
    if (!acquire(switches->capture_enabled) || drained) {
      std::this_thread::sleep_for(idle);
      continue;
    }
    if (acquire(switches->ending) && input->drained()) {
      drained = true;
      if (auto tail = processor.flush(); !tail.empty() && last) {
        last->samples = std::move(tail);
        if (!out.blocking_send(input_event::Frame{std::move(*last)})) break;
      }
      if (!out.blocking_send(input_event::Drained{})) break;
      continue;
    }
    auto next = input->next_frame();
    if (!next) {
      (void)out.blocking_send(input_event::Error{next.error().display()});
      break;
    }
    if (!*next) {
      std::this_thread::sleep_for(idle);
      continue;
    }
    auto processed = processor.process(std::move(**next));
    if (!processed) {
      (void)out.blocking_send(input_event::Error{processed.error().display()});
      break;
    }
    if (!last) last.emplace();
    last->source = processed->source;
    last->sample_rate = processed->sample_rate;
    last->channels = processed->channels;
    if (processed->samples.empty()) continue;
    if (!out.blocking_send(input_event::Frame{std::move(*processed)})) break;
  }
}

boost::asio::awaitable<void> send_host_error(const EventTx& events, std::string message) {
  LocalAudioPipelineEvent error = host_event::Error{std::move(message)};
  (void)co_await events.send(std::move(error));
}

bool ends_turn(const PipelineCommand& c) {
  return std::holds_alternative<command::Commit>(c) || std::holds_alternative<command::Cancel>(c) ||
         std::holds_alternative<command::Shutdown>(c);
}

// Waits on the three queues, the first one polled chosen at random each pass.
using CommandOut = std::optional<PipelineCommand>;
using InputOut = std::optional<InputEvent>;
using EventOut = std::optional<PipelineEvent>;
using Next = std::variant<CommandOut, InputOut, EventOut>;

template <class A, class B, class C>
boost::asio::awaitable<Next> select_three(std::minstd_rand& rng, A a, B b, C c) {
  switch (rng() % 3) {
    case 0: {
      auto r = co_await base::rt::select(std::move(a), std::move(b), std::move(c));
      if (r.index() == 0) co_return Next(std::in_place_index<0>, std::move(std::get<0>(r)));
      if (r.index() == 1) co_return Next(std::in_place_index<1>, std::move(std::get<1>(r)));
      co_return Next(std::in_place_index<2>, std::move(std::get<2>(r)));
    }
    case 1: {
      auto r = co_await base::rt::select(std::move(b), std::move(c), std::move(a));
      if (r.index() == 0) co_return Next(std::in_place_index<1>, std::move(std::get<0>(r)));
      if (r.index() == 1) co_return Next(std::in_place_index<2>, std::move(std::get<1>(r)));
      co_return Next(std::in_place_index<0>, std::move(std::get<2>(r)));
    }
    default: {
      auto r = co_await base::rt::select(std::move(c), std::move(a), std::move(b));
      if (r.index() == 0) co_return Next(std::in_place_index<2>, std::move(std::get<0>(r)));
      if (r.index() == 1) co_return Next(std::in_place_index<0>, std::move(std::get<1>(r)));
      co_return Next(std::in_place_index<1>, std::move(std::get<2>(r)));
    }
  }
}

// Forwards one frame taken in before the commit: false when that failed (reported).
boost::asio::awaitable<bool> forward_before_commit(AudioFrame frame, std::optional<InputWavCapture>& capture,
                                                   detail::PipelineLink& pipeline, const EventTx& events) {
  if (capture) capture->write_frame(frame);
  PipelineCommand audio = command::Audio{std::move(frame)};
  if (auto sent = co_await pipeline.send(std::move(audio)); !sent) {
    std::string text = sent.error().display();
    co_await send_host_error(events, std::move(text));
    co_return false;
  }
  co_return true;
}

// The source was told its capture ends when the Commit was sent: what it recorded
// before then, also what was still on its way from the keyboard, goes to the pipeline
// ahead of the Commit, until the source is drained, fails or kCommitDrainWait is over.
// False when a forward failed; a source's failure is kept in `input_error`.
boost::asio::awaitable<bool> forward_until_drained(const audio_io::AudioInput::CaptureEnd& capture_end,
                                                   const Switches& switches, bool& input_open,
                                                   base::rt::Receiver<InputEvent>& inputs,
                                                   std::optional<InputWavCapture>& capture,
                                                   detail::PipelineLink& pipeline, const EventTx& events,
                                                   std::optional<std::string>& input_error) {
  const auto sent_ticks = switches->commit_sent_at.exchange(0, std::memory_order_acq_rel);
  const auto instant = sent_ticks != 0
                           ? std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(sent_ticks))
                           : std::chrono::steady_clock::now();
  capture_end(instant);
  switches->ending.store(true, std::memory_order_release);
  base::rt::Clock& clock = detail::device_clock();
  const auto deadline = clock.now() + kCommitDrainWait;
  while (input_open) {
    auto next = co_await base::rt::select(inputs, base::rt::until(clock, deadline));
    if (next.index() == 1) break;
    auto& item = std::get<0>(next);
    if (!item) {
      input_open = false;
      break;
    }
    if (auto* error = std::get_if<input_event::Error>(&*item)) {
      input_error = std::move(error->message);
      break;
    }
    auto* taken = std::get_if<input_event::Frame>(&*item);
    if (taken == nullptr) break;  // drained
    if (!co_await forward_before_commit(std::move(taken->frame), capture, pipeline, events)) co_return false;
  }
  co_return true;
}

// A source that failed ends the turn with its error: the session keeps what was
// recognised so far beside it, and the pipeline is cancelled and shut down.
boost::asio::awaitable<void> end_with_input_error(const Switches& switches, detail::PipelineLink& pipeline,
                                                  const EventTx& events, std::string message) {
  switches->stop();
  co_await send_host_error(events, std::move(message));
  PipelineCommand cancel = command::Cancel{2};
  (void)co_await pipeline.send(std::move(cancel));
  PipelineCommand shutdown_command = command::Shutdown{};
  (void)co_await pipeline.send(std::move(shutdown_command));
  (void)co_await pipeline.join();
}

boost::asio::awaitable<void> pipeline_task(std::optional<InputWavCapture> capture,
                                           base::rt::Receiver<PipelineCommand> commands,
                                           base::rt::Receiver<InputEvent> inputs, detail::PipelineLink pipeline,
                                           Switches switches, EventTx events, bool emit_level,
                                           audio_io::AudioInput::CaptureEnd capture_end) {
  std::minstd_rand rng(std::random_device{}());
  bool input_open = true;
  for (;;) {
    auto command_branch = base::rt::when(true, commands);
    auto input_branch = base::rt::when(input_open, inputs);
    auto event_branch = base::rt::when(true, pipeline.events());
    auto next = co_await select_three(rng, command_branch, input_branch, event_branch);
    if (next.index() == 0) {
      auto& command = std::get<0>(next);
      if (!command) {
        switches->stop();
        PipelineCommand shutdown_command = command::Shutdown{};
        (void)co_await pipeline.send(std::move(shutdown_command));
        (void)co_await pipeline.join();
        co_return;
      }
      if (std::holds_alternative<command::Commit>(*command) && acquire(switches->capture_enabled)) {
        // What the source recorded before the commit belongs to the turn: it goes to the
        // recogniser ahead of the commit, nothing recorded after it does. A source that
        // cannot tell gives the frames the worker had taken in.
        bool failed = false;
        std::optional<std::string> input_error;
        if (capture_end && input_open) {
          failed = !co_await forward_until_drained(capture_end, switches, input_open, inputs, capture, pipeline, events,
                                                   input_error);
        }
        switches->capture_enabled.store(false, std::memory_order_release);
        while (!failed && !input_error && input_open) {
          auto item = inputs.try_recv();
          if (!item) break;
          if (auto* error = std::get_if<input_event::Error>(&*item)) {
            input_error = std::move(error->message);
            break;
          }
          auto* taken = std::get_if<input_event::Frame>(&*item);
          if (taken == nullptr) break;  // drained
          failed = !co_await forward_before_commit(std::move(taken->frame), capture, pipeline, events);
        }
        if (failed) {
          switches->stop();
          co_return;
        }
        if (input_error) {
          co_await end_with_input_error(switches, pipeline, events, std::move(*input_error));
          co_return;
        }
      }
      if (std::holds_alternative<command::StartTurn>(*command)) {
        if (!acquire(switches->stop_requested)) switches->capture_enabled.store(true, std::memory_order_release);
      } else if (ends_turn(*command)) {
        switches->stop();
        if (capture) {
          capture->finalize();
          capture.reset();
        }
      }
      const bool shutdown = std::holds_alternative<command::Shutdown>(*command);
      PipelineCommand forward = std::move(*command);
      auto sent = co_await pipeline.send(std::move(forward));
      if (!sent) {
        std::string text = sent.error().display();
        co_await send_host_error(events, std::move(text));
        switches->stop();
        co_return;
      }
      if (shutdown) {
        (void)co_await pipeline.join();
        co_return;
      }
    } else if (next.index() == 1) {
      auto& input = std::get<1>(next);
      if (!input) {
        input_open = false;
        continue;
      }
      if (auto* error = std::get_if<input_event::Error>(&*input)) {
        co_await end_with_input_error(switches, pipeline, events, std::move(error->message));
        co_return;
      }
      if (std::holds_alternative<input_event::Drained>(*input)) continue;
      auto& frame = std::get<input_event::Frame>(*input).frame;
      if (!acquire(switches->capture_enabled)) continue;
      if (capture) capture->write_frame(frame);
      if (emit_level) {
        LocalAudioPipelineEvent level = host_event::Level{frame_level(frame)};
        (void)co_await events.send(std::move(level));
      }
      PipelineCommand audio = command::Audio{std::move(frame)};
      auto sent = co_await pipeline.send(std::move(audio));
      if (!sent) {
        std::string text = sent.error().display();
        co_await send_host_error(events, std::move(text));
        switches->stop();
        co_return;
      }
    } else {
      auto& event = std::get<2>(next);
      if (!event) {
        switches->stop();
        co_return;
      }
      LocalAudioPipelineEvent out = host_event::Pipeline{std::move(*event)};
      auto forwarded = co_await events.send(std::move(out));
      if (!forwarded) {
        switches->stop();
        PipelineCommand shutdown_command = command::Shutdown{};
        (void)co_await pipeline.send(std::move(shutdown_command));
        co_return;
      }
    }
  }
}

}  // namespace

PipelineResult<ExternalInputProcessor> ExternalInputProcessor::create(float input_gain_db, bool noise_suppression) {
  auto gain = kivo_audio::dsp::gain::PcmGain::from_db(input_gain_db);
  if (!gain) return std::unexpected(PipelineError::message("external audio input gain: " + gain.error().message()));
  return ExternalInputProcessor(*gain, noise_suppression);
}

PipelineResult<AudioFrame> ExternalInputProcessor::process(AudioFrame frame) {
  if (noise_suppression_) {
    if (frame.channels != 1) {
      return std::unexpected(PipelineError::message(fmt::format(
          "external audio noise suppression requires mono input; received {} channels", frame.channels)));
    }
    if (!processor_) {
      auto created =
          kivo_audio::engine::input_processing::StreamingAudioInputProcessor::create(frame.sample_rate, true, false);
      if (!created) {
        return std::unexpected(PipelineError::message("create external audio input processor: " + created.error()));
      }
      processor_.emplace(std::move(*created));
      sample_rate_ = frame.sample_rate;
    } else if (sample_rate_ != frame.sample_rate) {
      return std::unexpected(PipelineError::message(
          fmt::format("external audio sample rate changed from {} Hz to {} Hz while noise suppression was active",
                      sample_rate_, frame.sample_rate)));
    }
    scratch_.clear();
    processor_->process_into(frame.samples, scratch_);
    std::swap(frame.samples, scratch_);
  }
  gain_.apply(frame.samples);
  return frame;
}

std::vector<float> ExternalInputProcessor::flush() {
  std::vector<float> out;
  if (!processor_) return out;
  // The suppressor's output lags its input by 6 ms (96 samples at 16 kHz): besides the
  // samples short of a whole block, that lag is still inside it. Silence pushed after the
  // input brings both out; what follows them is cut off.
  const std::size_t wanted = processor_->queued() + suppressor_lag_samples(sample_rate_);
  const std::size_t frame = processor_->frame_size();
  const std::vector<float> silence(frame, 0.0F);
  while (out.size() < wanted) {
    const std::size_t room = frame - processor_->queued();
    processor_->process_into(std::span<const float>(silence.data(), room), out);
  }
  out.resize(wanted);
  gain_.apply(out);
  return out;
}

std::size_t suppressor_lag_samples(std::uint32_t sample_rate) noexcept {
  return static_cast<std::size_t>(sample_rate) * 6 / 1000;
}

float frame_level(const AudioFrame& frame) noexcept {
  if (frame.samples.empty()) return 0.0F;
  float sum = 0.0F;
  for (float s : frame.samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(frame.samples.size()));
}

ExternalAudioPipelineHostHandle::ExternalAudioPipelineHostHandle(base::rt::Sender<PipelineCommand> commands,
                                                                 base::rt::Receiver<LocalAudioPipelineEvent> events,
                                                                 std::shared_ptr<ExternalSwitches> switches)
    : commands_(std::move(commands)), events_(std::move(events)), switches_(std::move(switches)) {}

// A moved-from handle holds nothing, so its destruction sends nothing.
ExternalAudioPipelineHostHandle::ExternalAudioPipelineHostHandle(ExternalAudioPipelineHostHandle&& other) noexcept
    : commands_(std::exchange(other.commands_, std::nullopt)),
      events_(std::exchange(other.events_, std::nullopt)),
      switches_(std::move(other.switches_)) {}

ExternalAudioPipelineHostHandle& ExternalAudioPipelineHostHandle::operator=(
    ExternalAudioPipelineHostHandle&& other) noexcept {
  if (this != &other) {
    release();
    commands_ = std::exchange(other.commands_, std::nullopt);
    events_ = std::exchange(other.events_, std::nullopt);
    switches_ = std::move(other.switches_);
  }
  return *this;
}

ExternalAudioPipelineHostHandle::~ExternalAudioPipelineHostHandle() { release(); }

void ExternalAudioPipelineHostHandle::release() noexcept {
  if (switches_) switches_->stop();
  if (commands_) {
    (void)commands_->try_send(command::Cancel{2});
    (void)commands_->try_send(command::Shutdown{});
    commands_.reset();
  }
  events_.reset();
}

namespace {
// The moment a Commit is sent is the capture's end.
void note_commit(const std::shared_ptr<ExternalSwitches>& switches, const PipelineCommand& command) {
  if (!switches || !std::holds_alternative<command::Commit>(command)) return;
  std::chrono::steady_clock::rep none = 0;
  (void)switches->commit_sent_at.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count(),
                                                        std::memory_order_acq_rel);
}
}  // namespace

boost::asio::awaitable<PipelineResult<void>> ExternalAudioPipelineHostHandle::send(PipelineCommand command) const {
  if (commands_) note_commit(switches_, command);
  return local_audio::detail::send_command(&commands_, std::move(command));
}

PipelineResult<void> ExternalAudioPipelineHostHandle::blocking_send(PipelineCommand command) const {
  if (commands_) note_commit(switches_, command);
  return local_audio::detail::blocking_send_command(commands_, std::move(command));
}

PipelineResult<ExternalAudioPipelineHostHandle> ExternalAudioPipelineHost::spawn(
    base::rt::Runtime& runtime, PipelineHandle pipeline, std::unique_ptr<audio_io::AudioInput> input,
    ExternalAudioPipelineHostConfig config) {
  if (config.idle_poll_interval <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(PipelineError::message("external audio idle poll interval must be greater than zero"));
  }
  auto processor = ExternalInputProcessor::create(config.input_gain_db, config.noise_suppression);
  if (!processor) return std::unexpected(processor.error());
  std::optional<InputWavCapture> capture;
  if (config.input_wav_path) capture.emplace(*config.input_wav_path);
  auto switches = std::make_shared<ExternalSwitches>();
  switches->capture_enabled.store(config.capture_enabled, std::memory_order_release);
  auto [command_tx, command_rx] = base::rt::channel<PipelineCommand>(kHostCommandCapacity);
  auto [input_tx, input_rx] = base::rt::channel<InputEvent>(kExternalInputCapacity);
  auto [event_tx, event_rx] = base::rt::channel<LocalAudioPipelineEvent>(kHostEventCapacity);
  auto capture_end = input->capture_end();
  (void)runtime.spawn_blocking_handle(
      [input = std::move(input), processor = std::move(*processor), tx = std::move(input_tx), switches,
       idle = config.idle_poll_interval]() mutable {
        input_worker(std::move(input), std::move(processor), std::move(tx), std::move(switches), idle);
      });
  (void)runtime.spawn(pipeline_task(std::move(capture), std::move(command_rx), std::move(input_rx),
                                    detail::PipelineLink(runtime, std::move(pipeline)), switches,
                                    std::move(event_tx), config.emit_input_level, std::move(capture_end)));
  return ExternalAudioPipelineHostHandle(std::move(command_tx), std::move(event_rx), std::move(switches));
}

}  // namespace kivo_voice_pipeline::local_audio
