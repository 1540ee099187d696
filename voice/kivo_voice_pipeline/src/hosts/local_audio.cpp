// The system-microphone host: the shared record, the pipeline, microphone and level
// tasks, and the handle.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_voice_pipeline/hosts/local_audio.h"

#include <chrono>
#include <random>
#include <utility>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/select.h"
#include "kivo_voice_engine/select_either.h"
#include "kivo_voice_pipeline/audio_io.h"
#include "kivo_voice_pipeline/hosts/input_wav_capture.h"
#include "pipeline_link.h"

namespace kivo_voice_pipeline::local_audio {
namespace {

using kivo_audio::engine::AudioManager;
using Cell = std::shared_ptr<SharedAudioCell>;
using EventTx = base::rt::Sender<LocalAudioPipelineEvent>;

constexpr base::log::Target kLocalAudioLog{"kivo_voice_pipeline::local_audio"};
constexpr auto kMicPause = std::chrono::milliseconds(1);
// How long a Commit waits for the capture to get past the moment it was sent: while the
// capture still comes (a block at most kCommitCaptureQuiet after the last), up to
// kCommitCaptureBound in all; a device that goes quiet holds it kCommitCaptureQuiet.
constexpr auto kCommitCaptureQuiet = std::chrono::milliseconds(100);
constexpr auto kCommitCaptureBound = std::chrono::milliseconds(1500);

constexpr auto kLevelPause = std::chrono::milliseconds(16);

boost::asio::awaitable<void> send_error(const EventTx& events, std::string message) {
  LocalAudioPipelineEvent error = host_event::Error{std::move(message)};
  (void)co_await events.send(std::move(error));
}

// The pipeline task's reaction to one command, under the lock.
void apply_command(SharedAudio& a, const PipelineCommand& command) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::StartTurn>) {
          // The backlog before the turn was dropped when the owner sent it (see
          // start_turn_flush): what the device delivered since is the turn's.
          a.playback_active = false;
          a.interrupt_playback();
          if (a.config().enable_mic) a.capturing = true;
        } else if constexpr (std::is_same_v<C, command::Commit>) {
          a.capturing = false;
        } else if constexpr (std::is_same_v<C, command::StopPlayback>) {
          a.playback_active = false;
          a.interrupt_playback();
        } else if constexpr (std::is_same_v<C, command::Cancel>) {
          a.capturing = false;
          a.playback_active = false;
          a.interrupt_playback();
        } else if constexpr (std::is_same_v<C, command::Shutdown>) {
          a.capturing = false;
          a.playback_active = false;
          a.interrupt_playback();
          a.stopped = true;
          a.stop_engine();
        }
      },
      command);
}

bool ends_capture(const PipelineCommand& c) {
  return std::holds_alternative<command::Commit>(c) || std::holds_alternative<command::Cancel>(c) ||
         std::holds_alternative<command::Shutdown>(c);
}

// A turn starts when its owner sends StartTurn, and the owner tells the user so as soon
// as the command is queued: the microphone backlog is dropped here, at that moment, not
// when the pipeline task comes to the command, which would also drop what the user said
// in between. Capture begins when the pipeline task applies it, so the turn's audio
// still follows the StartTurn.
bool starts_turn(const PipelineCommand& c) { return std::holds_alternative<command::StartTurn>(c); }
// A turn over a held capture begins where the hold did (the key-down): only what was
// captured before then is dropped, once.
void start_turn_flush(SharedAudio& audio) {
  if (!audio.config().enable_mic) return;
  if (auto from = std::exchange(audio.turn_from, std::nullopt)) {
    audio.flush_input_before(*from);
    return;
  }
  audio.flush_input("turn start");
}

// The moment a Commit is sent is the turn's end: what the microphone captured until
// then is the turn's (see forward_capture_to_commit).
bool commits(const PipelineCommand& c) { return std::holds_alternative<command::Commit>(c); }
void before_send(SharedAudio& audio, const PipelineCommand& c) {
  if (starts_turn(c)) start_turn_flush(audio);
  if (commits(c) && !audio.commit_sent_at) audio.commit_sent_at = std::chrono::steady_clock::now();
}

// Hands the pipeline, in order, the frame the microphone task could not queue and what
// the ring holds that was captured before the Commit was sent, pass by pass until the
// capture has got past that instant, the device reports a failure, or the wait's bounds
// are over (a capture running late, as a young stream's does, is waited for). An engine that does not tell when it captured gives what
// waits in the ring now. False when a forward failed (reported as an Error).
boost::asio::awaitable<bool> forward_capture_to_commit(const Cell& shared, std::optional<InputWavCapture>& capture,
                                                       detail::PipelineLink& pipeline, const EventTx& events) {
  base::rt::Clock& clock = detail::device_clock();
  const auto began = clock.now();
  const auto deadline = began + kCommitCaptureBound;
  auto quiet_until = began + kCommitCaptureQuiet;
  std::optional<std::uint64_t> captured;  // the capture's length at the last look
  std::chrono::steady_clock::time_point sent_at;
  {
    auto guard = co_await shared->mutex.lock();
    sent_at = shared->audio.commit_sent_at.value_or(std::chrono::steady_clock::now());
    shared->audio.commit_sent_at = sent_at;
  }
  for (;;) {
    std::vector<AudioFrame> frames;
    bool done = false;
    {
      auto guard = co_await shared->mutex.lock();
      SharedAudio& a = shared->audio;
      if (a.unsent) frames.push_back(*std::exchange(a.unsent, std::nullopt));
      const auto cut = a.capturing ? a.capture_cut(sent_at) : std::nullopt;
      const std::optional<std::uint64_t> end = cut ? std::optional(cut->end) : std::nullopt;
      while (auto frame = a.read_mic_chunk(end)) frames.push_back(std::move(*frame));
      const auto now = clock.now();
      if (cut) {
        const auto length = a.manager()->capture_clock()->latest()->samples;
        if (captured && length > *captured) quiet_until = now + kCommitCaptureQuiet;
        captured = length;
      }
      done = !cut || cut->reached || a.stopped || a.capture_failure() || now >= deadline || now >= quiet_until;
      if (done && cut) {
        const auto until = a.manager()->capture_clock()->latest()->until;
        // The instant on the steady clock (CLOCK_MONOTONIC), which other programs read too.
        kLocalAudioLog.debug("[LocalAudio] commit sent at {:.1f} ms: the capture {} it {:+.1f} ms after waiting {} ms",
                             std::chrono::duration<double, std::milli>(sent_at.time_since_epoch()).count(),
                             cut->reached ? "had passed" : "had not reached",
                             std::chrono::duration<double, std::milli>(until - sent_at).count(),
                             std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - began).count());
      }
    }
    for (auto& frame : frames) {
      if (capture) capture->write_frame(frame);
      PipelineCommand audio = command::Audio{std::move(frame)};
      auto sent = co_await pipeline.send(std::move(audio));
      if (!sent) {
        std::string text = sent.error().display();
        co_await send_error(events, std::move(text));
        co_return false;
      }
    }
    if (done) co_return true;
    co_await base::rt::sleep(clock, kMicPause);
  }
}

// Every exit runs stop_all: a failed forward included, so the engine never outlives
// the pipeline task and the microphone task cannot poll a stopped session forever.
boost::asio::awaitable<void> pipeline_task(std::optional<InputWavCapture> capture,
                                           base::rt::Receiver<PipelineCommand> commands, detail::PipelineLink pipeline,
                                           Cell shared, EventTx events) {
  std::minstd_rand rng = kivo_voice_engine::detail::seeded_rng();
  // A Commit or Cancel ended the turn and no StartTurn has come since.
  bool turn_over = false;
  for (;;) {
    auto command_branch = base::rt::when(true, commands);
    auto event_branch = base::rt::when(true, pipeline.events());
    auto next = co_await kivo_voice_engine::detail::select_either(rng, command_branch, event_branch);
    if (next.index() == 0) {
      auto& command = std::get<0>(next);
      if (!command) {
        co_await stop_all(shared);
        PipelineCommand shutdown_command = command::Shutdown{};
        (void)co_await pipeline.send(std::move(shutdown_command));
        (void)co_await pipeline.join();
        co_return;
      }
      // The microphone task may read a frame just before a Commit or Cancel takes effect
      // and queue it behind that command. Its turn's recognition is over, and forwarded
      // it would open another: the recogniser starts a session for audio outside a turn.
      if (auto* audio = std::get_if<command::Audio>(&*command); audio && turn_over) {
        kLocalAudioLog.debug("[LocalAudio] dropped {} microphone samples that came after the turn ended",
                             audio->frame.samples.size());
        continue;
      }
      // What the microphone captured before the commit was sent belongs to the turn and
      // goes to the recogniser ahead of the commit, also what the sound server and the
      // device still held then: the host waits (bounded) until the capture has got past
      // that instant, and what was captured after it stays out.
      if (std::holds_alternative<command::Commit>(*command) && !turn_over) {
        if (!co_await forward_capture_to_commit(shared, capture, pipeline, events)) {
          co_await stop_all(shared);
          co_return;
        }
      }
      std::unique_ptr<kivo_audio::engine::AudioManager> closed_engine;
      {
        auto guard = co_await shared->mutex.lock();
        SharedAudio& a = shared->audio;
        const bool commit = std::holds_alternative<command::Commit>(*command);
        if (commit) a.commit_sent_at.reset();
        apply_command(a, *command);
        // With the microphone open the pipeline finds the turns in the audio itself, so
        // what follows a commit there may be the next utterance.
        if (std::holds_alternative<command::StartTurn>(*command)) {
          turn_over = false;
        } else if (commit || std::holds_alternative<command::Cancel>(*command)) {
          turn_over = !a.open_mic;
        }
        // The commit's audio has all gone to the pipeline above, and nothing the
        // microphone captures after it is used: a push-to-talk turn without playback
        // closes the device now (its recording stream at the sound server, and with it
        // the desktop's microphone indicator), not when the recogniser answers, half a
        // second later or up to the session's bound on a stalled link.
        if (commit && turn_over && !a.config().enable_playback && !a.stopped) {
          a.capturing = false;
          a.stopped = true;
          closed_engine = a.take_engine();
        }
      }
      if (closed_engine) {
        // Closing joins the engine's threads and the device's stream: off the runtime's
        // threads, and without holding up the Commit.
        const auto sent_at = std::chrono::steady_clock::now();
        (void)pipeline.runtime().spawn_blocking_handle(
            [engine = std::shared_ptr<kivo_audio::engine::AudioManager>(std::move(closed_engine)), sent_at]() mutable {
              engine.reset();
              kLocalAudioLog.debug(
                  "[LocalAudio] the commit's audio was sent: microphone closed {} ms later",
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent_at)
                      .count());
            });
      }
      if (capture) {
        if (auto* audio = std::get_if<command::Audio>(&*command)) {
          capture->write_frame(audio->frame);
        } else if (ends_capture(*command)) {
          capture->finalize();
          capture.reset();
        }
      }
      const bool shutdown = std::holds_alternative<command::Shutdown>(*command);
      PipelineCommand forward = std::move(*command);
      auto sent = co_await pipeline.send(std::move(forward));
      if (!sent) {
        std::string text = sent.error().display();
        co_await send_error(events, std::move(text));
        co_await stop_all(shared);
        co_return;
      }
      if (shutdown) {
        (void)co_await pipeline.join();
        co_await stop_all(shared);
        co_return;
      }
    } else {
      auto& event = std::get<1>(next);
      if (!event) {
        co_await stop_all(shared);
        co_return;
      }
      std::optional<std::string> tts_error;
      {
        auto guard = co_await shared->mutex.lock();
        SharedAudio& a = shared->audio;
        if (std::holds_alternative<event::SpeechInterrupted>(*event)) {
          a.playback_active = false;
          a.interrupt_playback();
        } else if (auto* open = std::get_if<event::OpenMicChanged>(&*event)) {
          a.open_mic = open->open;
          a.apply_capture_rule();
        } else if (auto* state = std::get_if<event::StateChanged>(&*event)) {
          a.pipeline_state = static_cast<std::uint8_t>(state->state);
          a.apply_capture_rule();
        } else if (auto* speech = std::get_if<event::SpeechAudio>(&*event)) {
          auto pushed = a.push_tts(speech->frame);
          if (!pushed) tts_error = pushed.error().display();
        } else if (std::holds_alternative<event::SpeechStarted>(*event)) {
          if (a.config().enable_playback) {
            a.playback_active = true;
            a.resume_playback();
          }
        }
      }
      if (tts_error) {
        std::string text = std::move(*tts_error);
        co_await send_error(events, std::move(text));
      }
      LocalAudioPipelineEvent out = host_event::Pipeline{std::move(*event)};
      auto forwarded = co_await events.send(std::move(out));
      if (!forwarded) {
        co_await stop_all(shared);
        co_return;
      }
    }
  }
}

// A capture stream that stops on its own (the device went away) is reported once as an
// Error and ends the task: the owner learns that nothing more will come, rather than
// recording silence.
boost::asio::awaitable<void> mic_task(Cell shared, base::rt::Sender<PipelineCommand> commands, EventTx events,
                                      base::rt::Clock* clock) {
  for (;;) {
    std::optional<std::string> failed;
    bool closed = false;
    {
      auto guard = co_await shared->mutex.lock();
      SharedAudio& a = shared->audio;
      if (a.stopped) co_return;
      failed = a.capture_failure();
      // A frame is read and queued under the lock, so one read before the owner sent a
      // Commit is queued ahead of it; once the Commit is on its way the pipeline task
      // takes what follows. A full queue keeps the frame back for the next pass.
      if (!failed && !a.commit_sent_at) {
        std::optional<AudioFrame> frame = std::exchange(a.unsent, std::nullopt);
        if (!frame && a.capturing) frame = a.read_mic_chunk();
        if (frame) {
          auto queued = commands.try_send(PipelineCommand(command::Audio{std::move(*frame)}));
          if (!queued && queued.error().is_full()) {
            a.unsent = std::move(std::get<command::Audio>(queued.error().value).frame);
          } else if (!queued) {
            closed = true;
          }
        }
      }
    }
    if (failed) {
      kLocalAudioLog.warn("[LocalAudio] microphone failed: {}", *failed);
      co_await send_error(events, "local audio microphone failed: " + *failed);
      co_return;
    }
    if (closed) {
      std::string text = "local audio host command channel closed";
      co_await send_error(events, std::move(text));
      co_return;
    }
    co_await base::rt::sleep(*clock, kMicPause);
  }
}

boost::asio::awaitable<void> level_task(Cell shared, EventTx events, base::rt::Clock* clock) {
  for (;;) {
    std::vector<float> levels;
    {
      auto guard = co_await shared->mutex.lock();
      if (shared->audio.stopped) co_return;
      if (auto* m = shared->audio.manager()) {
        for (const auto& e : m->poll_events()) {
          if (e.kind == kivo_audio::engine::AudioEvent::Kind::InputLevel) levels.push_back(e.level());
        }
      }
    }
    for (float level : levels) {
      LocalAudioPipelineEvent out = host_event::Level{level};
      auto sent = co_await events.send(std::move(out));
      if (!sent) co_return;
    }
    co_await base::rt::sleep(*clock, kLevelPause);
  }
}

}  // namespace

kivo_audio::engine::AudioManagerConfig engine_config_for(const LocalAudioPipelineHostConfig& config) {
  kivo_audio::engine::AudioManagerConfig c;
  c.output_device = config.output_device;
  c.input_device = config.input_device;
  c.input_sample_rate = config.input_sample_rate;
  c.output_sample_rate = config.output_sample_rate;
  c.noise_suppression = config.noise_suppression;
  c.low_voice = config.agc;
  c.input_only = !config.enable_playback;
  c.output_only = !config.enable_mic && !config.enable_level;
  c.headless = config.headless;
  c.input_ring_capacity = 64000;
  c.playback_ring_capacity = 524288;
  c.analysis_ring_capacity = 16384;
  c.analysis_frame_size = 512;
  c.viseme_smoothing = 0.6F;
  c.reserved_rate = 24000;
  return c;
}

SharedAudio::SharedAudio(LocalAudioPipelineHostConfig config, std::unique_ptr<AudioManager> manager)
    : config_(std::move(config)), manager_(std::move(manager)) {
  capturing = config_.enable_mic && config_.open_mic;
  playback_active = config_.enable_playback && manager_ != nullptr;
  open_mic = config_.open_mic;
}

namespace {

// The host's engine for `config`, built and not started.
PipelineResult<std::unique_ptr<AudioManager>> build_engine(const LocalAudioPipelineHostConfig& config,
                                                           std::size_t ring_capacity = 0) {
  auto engine_config = engine_config_for(config);
  if (ring_capacity > 0) engine_config.input_ring_capacity = ring_capacity;
  auto created = config.headless ? AudioManager::create_headless(engine_config)
                 : config.platform ? AudioManager::create(engine_config, *config.platform)
                                   : AudioManager::create(engine_config);
  if (!created) return std::unexpected(PipelineError::message("create audio manager: " + created.error()));
  return std::move(*created);
}

// Starts the engine; with the microphone enabled, an engine whose capture did not start
// is refused: the engine starts without its capture for its other users, and this host's
// owner would otherwise announce a recording that hears nothing.
PipelineResult<void> start_engine(AudioManager& manager, const LocalAudioPipelineHostConfig& config) {
  auto started = manager.start();
  if (!started) return std::unexpected(PipelineError::message("start audio manager: " + started.error()));
  if (config.enable_mic) {
    if (auto failed = manager.capture_failure()) {
      return std::unexpected(PipelineError::message("start audio manager: " + *failed));
    }
  }
  return {};
}

// A held capture's ring: 20 s at 16 kHz, so that a start that takes long on a loaded
// machine finds every sample since the key-down.
constexpr std::size_t kHeldRingSeconds = 20;

}  // namespace

PipelineResult<SharedAudio> SharedAudio::create(LocalAudioPipelineHostConfig config) {
  std::unique_ptr<AudioManager> manager;
  if (config.enable_mic || config.enable_playback || config.enable_level) {
    const auto began = std::chrono::steady_clock::now();
    auto built = build_engine(config);
    if (!built) return std::unexpected(built.error());
    manager = std::move(*built);
    const auto before = std::chrono::steady_clock::now();
    if (auto started = start_engine(*manager, config); !started) return std::unexpected(started.error());
    const auto now = std::chrono::steady_clock::now();
    kLocalAudioLog.debug("[LocalAudio] audio engine created in {} ms, started in {} ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(before - began).count(),
                         std::chrono::duration_cast<std::chrono::milliseconds>(now - before).count());
    SharedAudio audio(std::move(config), std::move(manager));
    audio.engine_started = now;
    return audio;
  }
  return SharedAudio(std::move(config), std::move(manager));
}

PipelineResult<SharedAudio> SharedAudio::create(LocalAudioPipelineHostConfig config, HeldCapture held) {
  if (!held.holding() || !held.manager_) {
    return std::unexpected(PipelineError::message("the held microphone capture is not holding"));
  }
  config.enable_mic = true;
  const auto from = *held.from_;
  SharedAudio audio(std::move(config), std::move(held.manager_));
  audio.engine_started = from;
  audio.turn_from = from;
  return audio;
}

PipelineResult<HeldCapture> HeldCapture::open(LocalAudioPipelineHostConfig config) {
  config.enable_mic = true;
  auto built = build_engine(config, std::size_t{kHeldRingSeconds} * config.input_sample_rate);
  if (!built) return std::unexpected(built.error());
  // A device that cannot be opened says so now, not at the key-down.
  if (auto failed = (*built)->capture_failure()) {
    return std::unexpected(PipelineError::message("start audio manager: " + *failed));
  }
  return HeldCapture(std::move(config), std::move(*built));
}

PipelineResult<void> HeldCapture::hold_from(std::chrono::steady_clock::time_point from) {
  if (!from_) {
    (void)manager_->flush_input();
    if (auto started = start_engine(*manager_, config_); !started) {
      manager_->stop();
      return started;
    }
  }
  from_ = from;
  return {};
}

void HeldCapture::drop() {
  if (!manager_) return;
  manager_->stop();
  (void)manager_->flush_input();
  from_.reset();
}

std::optional<AudioFrame> SharedAudio::read_mic_chunk(std::optional<std::uint64_t> end) {
  if (!capturing || !manager_) return std::nullopt;
  auto consumer = manager_->take_mic_consumer();
  if (!consumer) return std::nullopt;
  std::size_t want = config_.mic_chunk_samples;
  if (end) want = *end <= consumer->taken() ? 0 : std::min<std::uint64_t>(want, *end - consumer->taken());
  std::vector<float> samples(want);
  const std::size_t n = consumer->pop_slice(samples);
  manager_->return_mic_consumer(std::move(*consumer));
  if (n == 0) return std::nullopt;
  if (!first_chunk_read) {
    first_chunk_read = true;
    const auto waited = std::chrono::steady_clock::now() - engine_started;
    kLocalAudioLog.debug("[LocalAudio] first microphone chunk read {} ms after the engine started",
                         std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  }
  samples.resize(n);
  return AudioFrame{config_.label, std::move(samples), config_.input_sample_rate, 1};
}

std::optional<SharedAudio::CaptureCut> SharedAudio::capture_cut(std::chrono::steady_clock::time_point instant) const {
  if (!manager_ || manager_->capture_clock() == nullptr) return std::nullopt;
  const auto& clock = *manager_->capture_clock();
  const auto stamp = clock.latest();
  if (!stamp) return std::nullopt;
  return CaptureCut{clock.begun_before(*stamp, instant), stamp->until >= instant};
}

PipelineResult<void> SharedAudio::push_tts(const AudioFrame& frame) {
  if (!playback_active || !manager_) return {};
  if (config_.output_sample_rate == 0) {
    return std::unexpected(PipelineError::invalid_audio_format("sample_rate must be greater than zero"));
  }
  auto converted = audio_io::convert_audio_frame(frame, config_.output_sample_rate, 1);
  if (!converted) return std::unexpected(converted.error());
  manager_->push_tts(converted->samples);
  return {};
}

void SharedAudio::flush_input(std::string_view reason) {
  if (!manager_) return;
  const std::size_t dropped = manager_->flush_input();
  if (dropped > 0) kLocalAudioLog.debug("[LocalAudio] {} dropped {} microphone samples", reason, dropped);
}
void SharedAudio::flush_input_before(std::chrono::steady_clock::time_point instant) {
  if (!manager_) return;
  const auto cut = capture_cut(instant);
  if (!cut) {
    flush_input("turn start");
    return;
  }
  auto consumer = manager_->take_mic_consumer();
  if (!consumer) return;
  std::size_t dropped = 0;
  while (consumer->taken() < cut->end && consumer->pop()) ++dropped;
  const std::size_t kept = consumer->len();
  manager_->return_mic_consumer(std::move(*consumer));
  kLocalAudioLog.debug("[LocalAudio] turn start kept {} microphone samples captured since the key-down, dropped {}",
                       kept, dropped);
}
void SharedAudio::interrupt_playback() {
  if (manager_) manager_->interrupt_playback();
}
void SharedAudio::resume_playback() {
  if (manager_) (void)manager_->resume_playback();
}
void SharedAudio::stop_engine() {
  if (manager_) manager_->stop();
}
std::unique_ptr<AudioManager> SharedAudio::take_engine() {
  if (manager_) manager_->stop();
  return std::move(manager_);
}

std::optional<std::string> SharedAudio::capture_failure() const {
  if (!config_.enable_mic || !manager_) return std::nullopt;
  return manager_->capture_failure();
}

void SharedAudio::apply_capture_rule() {
  const std::uint8_t s = pipeline_state;
  const bool wanted = open_mic ? (s == 0 || s == 1 || (config_.barge_in && s < 5)) : s == 1;
  if (!wanted) {
    capturing = false;
    return;
  }
  if (!config_.enable_mic) return;
  // Only a capture that was off drops the backlog: while it is on, what the device has
  // delivered since the turn started is the user's speech, and the Listening state that
  // follows StartTurn must not throw it away.
  if (!capturing) flush_input("capture rule");
  capturing = true;
}

boost::asio::awaitable<void> stop_all(std::shared_ptr<SharedAudioCell> shared) {
  auto guard = co_await shared->mutex.lock();
  SharedAudio& a = shared->audio;
  a.capturing = false;
  a.playback_active = false;
  a.interrupt_playback();
  a.stopped = true;
  a.stop_engine();
}

LocalAudioPipelineHostHandle::LocalAudioPipelineHostHandle(base::rt::Sender<PipelineCommand> commands,
                                                           base::rt::Receiver<LocalAudioPipelineEvent> events,
                                                           std::shared_ptr<SharedAudioCell> shared)
    : commands_(std::move(commands)), events_(std::move(events)), shared_(std::move(shared)) {}

// A moved-from handle holds nothing, so its destruction sends nothing.
LocalAudioPipelineHostHandle::LocalAudioPipelineHostHandle(LocalAudioPipelineHostHandle&& other) noexcept
    : commands_(std::exchange(other.commands_, std::nullopt)),
      events_(std::exchange(other.events_, std::nullopt)),
      shared_(std::move(other.shared_)) {}

LocalAudioPipelineHostHandle& LocalAudioPipelineHostHandle::operator=(LocalAudioPipelineHostHandle&& other) noexcept {
  if (this != &other) {
    release();
    commands_ = std::exchange(other.commands_, std::nullopt);
    events_ = std::exchange(other.events_, std::nullopt);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

LocalAudioPipelineHostHandle::~LocalAudioPipelineHostHandle() { release(); }

void LocalAudioPipelineHostHandle::release() noexcept {
  if (commands_) {
    (void)commands_->try_send(command::Cancel{2});
    (void)commands_->try_send(command::Shutdown{});
    commands_.reset();
  }
  events_.reset();
}

boost::asio::awaitable<PipelineResult<void>> LocalAudioPipelineHostHandle::send(PipelineCommand command) const {
  if (shared_ && commands_ && (starts_turn(command) || commits(command))) {
    auto guard = co_await shared_->mutex.lock();
    before_send(shared_->audio, command);
  }
  co_return co_await local_audio::detail::send_command(&commands_, std::move(command));
}

PipelineResult<void> LocalAudioPipelineHostHandle::blocking_send(PipelineCommand command) const {
  if (shared_ && commands_ && (starts_turn(command) || commits(command))) {
    auto guard = shared_->mutex.blocking_lock();
    before_send(shared_->audio, command);
  }
  return local_audio::detail::blocking_send_command(commands_, std::move(command));
}

namespace {

PipelineResult<LocalAudioPipelineHostHandle> spawn_host(base::rt::Runtime& runtime, PipelineHandle pipeline,
                                                        LocalAudioPipelineHostConfig config,
                                                        std::optional<HeldCapture> held) {
  if (config.input_sample_rate == 0 || config.output_sample_rate == 0) {
    return std::unexpected(PipelineError::invalid_audio_format("local audio sample rates must be greater than zero"));
  }
  if (config.mic_chunk_samples == 0) {
    return std::unexpected(PipelineError::message("local audio mic_chunk_samples must be greater than zero"));
  }
  const bool enable_mic = config.enable_mic || held.has_value();
  const bool enable_level = config.enable_level;
  std::optional<InputWavCapture> capture;
  if (config.input_wav_path) capture.emplace(*config.input_wav_path);
  auto audio = held ? SharedAudio::create(std::move(config), std::move(*held)) : SharedAudio::create(std::move(config));
  if (!audio) return std::unexpected(audio.error());
  auto shared = std::make_shared<SharedAudioCell>(std::move(*audio));
  auto [command_tx, command_rx] = base::rt::channel<PipelineCommand>(kHostCommandCapacity);
  auto [event_tx, event_rx] = base::rt::channel<LocalAudioPipelineEvent>(kHostEventCapacity);
  (void)runtime.spawn(pipeline_task(std::move(capture), std::move(command_rx),
                             detail::PipelineLink(runtime, std::move(pipeline)), shared, event_tx));
  if (enable_mic) (void)runtime.spawn(mic_task(shared, command_tx, event_tx, &runtime.clock()));
  if (enable_level) (void)runtime.spawn(level_task(shared, event_tx, &runtime.clock()));
  return LocalAudioPipelineHostHandle(std::move(command_tx), std::move(event_rx), std::move(shared));
}

}  // namespace

PipelineResult<LocalAudioPipelineHostHandle> LocalAudioPipelineHost::spawn(base::rt::Runtime& runtime,
                                                                           PipelineHandle pipeline,
                                                                           LocalAudioPipelineHostConfig config) {
  return spawn_host(runtime, std::move(pipeline), std::move(config), std::nullopt);
}

PipelineResult<LocalAudioPipelineHostHandle> LocalAudioPipelineHost::spawn(base::rt::Runtime& runtime,
                                                                           PipelineHandle pipeline,
                                                                           LocalAudioPipelineHostConfig config,
                                                                           HeldCapture held) {
  return spawn_host(runtime, std::move(pipeline), std::move(config), std::move(held));
}

}  // namespace kivo_voice_pipeline::local_audio
