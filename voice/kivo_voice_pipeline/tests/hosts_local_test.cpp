// The system-microphone host over the fake device layer: fixture speech through a real
// dictation pipeline to the scripted server over wss, the capture rule, the ways the
// host ends (each stops the engine) and the shared record staying free across waits.
#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "hosts_support.h"
#include "kivo_voice_pipeline/hosts/input_wav_capture.h"
#include "kivo_voice_pipeline/hosts/local_audio.h"
#include "kivo_voice_pipeline/pipelines/dictation.h"

namespace kivo_voice_pipeline::local_audio {
namespace {

using namespace hosts_test;  // NOLINT
using platform::fake::FakeAudioDevice;
using platform::fake::FakeAudioHost;
using platform::fake::FakeDeviceSpec;

struct Mic {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeAudioDevice> device;
  // `live`: after the capture the device goes on with silence at its real rate.
  explicit Mic(std::vector<float> capture, std::size_t block = 160, bool live = false) {
    FakeDeviceSpec m;
    m.name = "Mic";
    m.capture = std::move(capture);
    m.capture_block_frames = block;
    m.hold_capture = true;
    if (live) m.silence_after_capture = std::chrono::microseconds(1'000'000 * block / 16000);
    device = host->add_device(m);
    host->set_default_input("Mic");
  }
  [[nodiscard]] LocalAudioPipelineHostConfig config() const {
    LocalAudioPipelineHostConfig c;
    c.enable_playback = false;
    c.platform = kivo_audio::engine::AudioPlatform{host, nullptr};
    return c;
  }
};

base::rt::RuntimeOptions real_runtime() {
  base::rt::RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}
base::rt::RuntimeOptions manual_runtime(std::shared_ptr<base::rt::ManualClock> clock) {
  base::rt::RuntimeOptions o;
  o.worker_threads = 2;
  o.clock = std::move(clock);
  return o;
}

std::size_t mic_backlog(const SharedAudioCell& cell) {
  auto guard = const_cast<base::rt::AsyncMutex&>(cell.mutex).blocking_lock();
  auto* m = cell.audio.manager();
  if (m == nullptr) return 0;  // closed, with its ring
  auto consumer = m->take_mic_consumer();
  if (!consumer) return 0;
  const std::size_t n = consumer->len();
  m->return_mic_consumer(std::move(*consumer));
  return n;
}

// The audio the microphone task hands the pipeline, pass by pass on the manual clock
// (it reads one chunk a pass and sleeps 1 ms between passes): up to `want` samples,
// within a bounded number of passes. Any other command is a failure.
std::vector<float> audio_to_pipeline(base::rt::ManualClock& clock, FakePipeline& far, std::size_t want) {
  std::vector<float> got;
  for (std::size_t pass = 0; got.size() < want && pass < want / 512 + 50; ++pass) {
    if (!spin_until([&] { return clock.parked() > 0; })) {
      ADD_FAILURE() << "the microphone task does not sleep";
      break;
    }
    clock.advance(std::chrono::milliseconds(1));
    while (auto c = far.commands->try_recv()) {
      if (!std::holds_alternative<command::Audio>(*c)) {
        ADD_FAILURE() << command_name(*c);
        continue;
      }
      const auto& s = std::get<command::Audio>(*c).frame.samples;
      got.insert(got.end(), s.begin(), s.end());
    }
  }
  return got;
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i % 1000) / 1000.0F;
  return out;
}

bool engine_running(const SharedAudioCell& cell) {
  auto guard = const_cast<base::rt::AsyncMutex&>(cell.mutex).blocking_lock();
  return cell.audio.manager() != nullptr && cell.audio.manager()->running() && !cell.audio.stopped;
}

// The recognition adapter hands on what the server sent only when the next audio
// frame reaches it, so the microphone goes on with silence after the speech, as a live
// one does; the server's partial then surfaces however late it comes.
TEST(LocalHost, CarriesFixtureSpeechToTheServerOverWss) {
  auto wav = platform::fake::read_wav(fixture("speech_16k_mono.wav"));
  ASSERT_TRUE(wav.has_value()) << wav.error();
  // The fake device delivers faster than real time; what fits the engine's microphone
  // ring (64000 samples) is never lost on the way.
  if (wav->samples.size() > 60000) wav->samples.resize(60000);
  auto volcano = WssVolcano::start();
  ASSERT_NE(volcano, nullptr);
  kivo_voice_provider::VolcanoAsrConfig asr;
  asr.endpoint_url = volcano->server->url();
  asr.access_key = "ak";
  asr.app_key = "app";
  // The pipeline's clock stands still (the commit waits for the final); the host runs
  // on real time.
  auto clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime pipeline_rt(manual_runtime(clock));
  base::rt::Runtime host_rt(real_runtime());
  TempDir dir;
  VoiceInputAudioCaptureState capture_state;
  capture_state.set_directory(dir.path);
  Mic mic(wav->samples, 160, /*live=*/true);
  auto config = mic.config();
  config.input_wav_path = next_input_wav_path(capture_state, "system", "s-1", std::chrono::system_clock::now());
  ASSERT_TRUE(config.input_wav_path.has_value());

  auto pipeline = pipelines::DictationPipeline::spawn_configured(pipeline_rt, {}, kivo_voice_engine::AsrConfig(asr));
  auto host = LocalAudioPipelineHost::spawn(host_rt, std::move(pipeline), config);
  ASSERT_TRUE(host.has_value()) << host.error().display();
  ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());

  std::vector<std::string> kinds;
  std::vector<float> levels;
  std::optional<std::string> final_text;
  bool committed = false;
  auto record = [&](LocalAudioPipelineEvent e) {
    if (auto* l = std::get_if<host_event::Level>(&e)) levels.push_back(l->level);
    if (auto* err = std::get_if<host_event::Error>(&e)) ADD_FAILURE() << err->message;
    if (auto* p = std::get_if<host_event::Pipeline>(&e)) {
      static const char* names[] = {"StateChanged", "TurnStarted", "AsrPartial", "AsrSegmentFinal", "AsrTurnFinal",
                                    "PolishDelta", "PolishDone", "TurnEnded", "TurnTiming", "Error",
                                    "EndpointGraceStarted", "SpeechAudio", "OpenMicChanged", "SpeechStarted",
                                    "SpeechInterrupted"};
      if (!std::holds_alternative<event::TurnTiming>(p->event)) {
        const std::string name = names[p->event.index()];
        if (kinds.empty() || kinds.back() != name) kinds.push_back(name);
      }
      if (auto* f = std::get_if<event::AsrTurnFinal>(&p->event)) final_text = f->text;
      if (std::holds_alternative<event::TurnEnded>(p->event)) return true;
    }
    return false;
  };
  // Listening (its capture flush done) before the device starts talking: the fake
  // device delivers at once, and a flush would drop that backlog.
  for (;;) {
    auto e = recv_within(host->events());
    ASSERT_TRUE(e.has_value());
    auto* p = std::get_if<host_event::Pipeline>(&*e);
    const bool listening = p != nullptr && std::holds_alternative<event::StateChanged>(p->event) &&
                           std::get<event::StateChanged>(p->event).state == PipelineState::Listening;
    ASSERT_FALSE(record(std::move(*e)));
    if (listening) break;
  }
  mic.device->release_capture();
  ASSERT_TRUE(mic.device->wait_capture_finished());
  ASSERT_TRUE(spin_until([&] { return mic_backlog(*host->shared()) == 0; }));
  // Wait for the server's partial (it needs a few packets), then commit.
  for (;;) {
    auto e = recv_within(host->events());
    ASSERT_TRUE(e.has_value());
    const bool partial = std::holds_alternative<host_event::Pipeline>(*e) &&
                         std::holds_alternative<event::AsrPartial>(std::get<host_event::Pipeline>(*e).event);
    if (record(std::move(*e))) break;
    if (partial && !committed) {
      ASSERT_TRUE(host->blocking_send(command::Commit{}).has_value());
      committed = true;
    }
  }
  EXPECT_EQ(final_text, "open the build log");
  EXPECT_EQ(kinds, (std::vector<std::string>{"StateChanged", "TurnStarted", "AsrPartial", "AsrTurnFinal",
                                             "TurnEnded"}));
  EXPECT_GE(levels.size(), wav->samples.size() / 1600 - 1);
  EXPECT_TRUE(std::any_of(levels.begin(), levels.end(), [](float l) { return l > 0.01F; }));
  EXPECT_EQ(volcano->server->violations(), std::vector<std::string>{});

  // The server got audio right after the opening request, the speech whole and then the
  // silence up to the commit, and the recording holds exactly what the pipeline got.
  std::string audio;
  ASSERT_TRUE(volcano->audio_bytes(audio));
  EXPECT_GE(audio.size(), wav->samples.size() * 2);
  const std::string file = read_file(*config.input_wav_path);
  ASSERT_GT(file.size(), 44U);
  EXPECT_EQ(file.substr(44), audio);

  auto shared = host->shared();
  { auto gone = std::move(*host); }  // Cancel(2), Shutdown
  EXPECT_TRUE(spin_until([&] { return !engine_running(*shared); }));
}

// Every way the pipeline task ends stops the engine, and the microphone and level
// tasks end with it.
TEST(LocalHost, EveryEndStopsTheEngine) {
  enum class End { DropHandle, Shutdown, EventsEnd, OwnerGone, FailedForward };
  struct Case {
    const char* name;
    End end;
    std::vector<std::string> pipeline_gets;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"drop handle", End::DropHandle, {"StartTurn", "Cancel", "Shutdown"}, std::nullopt},
      {"shutdown", End::Shutdown, {"StartTurn", "Shutdown"}, std::nullopt},
      {"events end", End::EventsEnd, {"StartTurn"}, std::nullopt},
      {"owner gone", End::OwnerGone, {"StartTurn"}, std::nullopt},
      {"failed forward", End::FailedForward, {}, "pipeline command channel closed"},
  };
  for (const auto& c : cases) {
    base::rt::Runtime rt(real_runtime());
    Mic mic({});
    auto config = mic.config();
    config.enable_mic = false;  // no Audio in the way of the command order
    auto [handle, far] = FakePipeline::make(rt);
    auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), config);
    ASSERT_TRUE(host.has_value()) << c.name;
    auto shared = host->shared();
    std::optional<LocalAudioPipelineHostHandle> owner(std::move(*host));
    if (c.end == End::FailedForward) far.commands.reset();
    ASSERT_TRUE(owner->blocking_send(command::StartTurn{}).has_value());
    std::vector<std::string> got;
    if (c.end != End::FailedForward) {
      auto first = far.next();
      ASSERT_TRUE(first.has_value());
      got.push_back(command_name(*first));
    }
    std::optional<std::string> error;
    switch (c.end) {
      case End::DropHandle:
        owner.reset();
        break;
      case End::Shutdown:
        ASSERT_TRUE(owner->blocking_send(command::Shutdown{}).has_value());
        break;
      case End::EventsEnd:
        far.events.reset();
        break;
      case End::OwnerGone: {
        { auto gone = std::move(owner->events()); }
        ASSERT_TRUE(far.events->blocking_send(event::StateChanged{PipelineState::Idle}).has_value());
        break;
      }
      case End::FailedForward:
        while (auto e = owner->events().blocking_recv()) {
          if (auto* err = std::get_if<host_event::Error>(&*e)) error = err->message;
        }
        break;
    }
    EXPECT_TRUE(spin_until([&] { return !engine_running(*shared); })) << c.name;
    if (far.commands) {
      while (auto cmd = far.commands->blocking_recv()) {
        got.push_back(command_name(*cmd));
        if (std::holds_alternative<command::Shutdown>(*cmd)) break;
      }
      if (c.end == End::EventsEnd || c.end == End::OwnerGone) {
        // The host let go of the pipeline without more commands.
        EXPECT_FALSE(far.commands->blocking_recv().has_value()) << c.name;
      }
    }
    EXPECT_EQ(got, c.pipeline_gets) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// Nothing the microphone captures after the commit is used: once the commit's last
// sample has gone to the pipeline the device's recording stream is closed, with the
// recogniser's answer still to come (held back here), and the host goes on forwarding
// the pipeline's events (its answer, a polish).
TEST(LocalHost, TheCommitsLastSampleClosesTheMicrophone) {
  base::rt::Runtime rt(real_runtime());
  Mic mic(ramp(1600), 160, true);
  auto [handle, far] = FakePipeline::make(rt);
  auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), mic.config());
  ASSERT_TRUE(host.has_value()) << host.error().display();
  auto shared = host->shared();
  ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());
  mic.device->release_capture();
  EXPECT_TRUE(spin_until([&] { return mic.device->open_inputs() == 1 && mic.device->playing(); }));
  // The turn has audio before its commit: the first chunk reached the pipeline.
  std::size_t audio = 0;
  while (audio == 0) {
    auto cmd = far.next();
    ASSERT_TRUE(cmd.has_value());
    if (auto* a = std::get_if<command::Audio>(&*cmd)) audio += a->frame.samples.size();
  }
  ASSERT_TRUE(host->blocking_send(command::Commit{}).has_value());
  for (;;) {
    auto cmd = far.next();
    ASSERT_TRUE(cmd.has_value());
    if (std::holds_alternative<command::Commit>(*cmd)) break;
    if (auto* a = std::get_if<command::Audio>(&*cmd)) audio += a->frame.samples.size();
  }
  EXPECT_TRUE(spin_until([&] { return mic.device->open_inputs() == 0; }))
      << "the recording stream stays open until the recogniser answers";
  EXPECT_FALSE(engine_running(*shared));
  ASSERT_TRUE(far.events->blocking_send(event::AsrTurnFinal{"t-1", "the text"}).has_value());
  ASSERT_TRUE(far.events->blocking_send(event::PolishDone{"t-1", "polished"}).has_value());
  bool final_seen = false;
  bool polish_done = false;
  while (!polish_done) {
    auto e = host->events().blocking_recv();
    ASSERT_TRUE(e.has_value());
    if (auto* p = std::get_if<host_event::Pipeline>(&*e)) {
      final_seen = final_seen || std::holds_alternative<event::AsrTurnFinal>(p->event);
      polish_done = std::holds_alternative<event::PolishDone>(p->event);
    }
  }
  EXPECT_TRUE(final_seen);
  ASSERT_TRUE(host->blocking_send(command::Shutdown{}).has_value());
}

TEST(LocalHost, CaptureRuleFollowsOpenMicStateAndBargeIn) {
  struct Case {
    bool enable_mic, open_mic, barge_in;
    std::uint8_t state;
    bool capturing;
  };
  const std::vector<Case> cases = {
      {true, false, false, 1, true},  {true, false, false, 0, false}, {true, false, true, 3, false},
      {true, true, false, 0, true},   {true, true, false, 1, true},   {true, true, false, 3, false},
      {true, true, true, 3, true},    {true, true, true, 4, true},    {true, true, true, 5, false},
      {true, true, true, 6, false},   {false, true, true, 1, false},  {false, false, false, 1, false},
  };
  for (const auto& c : cases) {
    LocalAudioPipelineHostConfig config;
    config.enable_mic = c.enable_mic;
    config.enable_playback = false;
    config.enable_level = false;
    config.headless = true;
    auto audio = SharedAudio::create(config);
    ASSERT_TRUE(audio.has_value());
    audio->open_mic = c.open_mic;
    audio->pipeline_state = c.state;
    auto& cfg = const_cast<LocalAudioPipelineHostConfig&>(audio->config());
    cfg.barge_in = c.barge_in;
    audio->apply_capture_rule();
    EXPECT_EQ(audio->capturing, c.capturing) << c.enable_mic << c.open_mic << c.barge_in << int(c.state);
  }
}

// The device talks between StartTurn and the pipeline's Listening (the recognition
// connection is still opening): every sample it delivered reaches the pipeline, in
// order, after Listening.
TEST(LocalHost, ListeningAfterStartTurnKeepsWhatTheDeviceDelivered) {
  const std::vector<float> speech = ramp(6000);
  auto clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt(manual_runtime(clock));
  Mic mic(speech);
  auto config = mic.config();
  config.enable_level = false;
  auto [handle, far] = FakePipeline::make(rt);
  auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), config);
  ASSERT_TRUE(host.has_value()) << host.error().display();
  ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());
  auto first = far.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<command::StartTurn>(*first));
  mic.device->release_capture();
  ASSERT_TRUE(mic.device->wait_capture_finished());
  ASSERT_TRUE(far.events->blocking_send(event::StateChanged{PipelineState::Listening}).has_value());
  auto listening = recv_within(host->events());
  ASSERT_TRUE(listening.has_value());
  EXPECT_EQ(audio_to_pipeline(*clock, far, speech.size()), speech);

  // A capture that was off starts from an empty ring when the rule turns it on: what
  // waited there belongs to no turn.
  for (const bool was_on : {false, true}) {
    Mic idle(std::vector<float>(800, 0.5F));
    auto audio = SharedAudio::create(idle.config());
    ASSERT_TRUE(audio.has_value()) << audio.error().display();
    idle.device->release_capture();
    ASSERT_TRUE(idle.device->wait_capture_finished());
    audio->capturing = was_on;
    audio->pipeline_state = 1;
    audio->apply_capture_rule();
    std::size_t kept = 0;
    while (auto chunk = audio->read_mic_chunk()) kept += chunk->samples.size();
    EXPECT_EQ(kept, was_on ? 800U : 0U) << was_on;
  }
}

// The owner tells the user the turn has started once its StartTurn is queued; the
// pipeline task may come to the command much later (here it waits behind a pipeline
// that takes no command). The backlog up to the send is dropped, and what the device
// delivers after it reaches the pipeline whole, after the StartTurn.
TEST(LocalHost, TurnStartDropsOnlyWhatCameBeforeItsSend) {
  const std::vector<float> sound = ramp(6000);
  for (const bool before_send : {true, false}) {
    auto clock = std::make_shared<base::rt::ManualClock>();
    base::rt::Runtime rt(manual_runtime(clock));
    Mic mic(sound);
    auto config = mic.config();
    config.enable_level = false;
    auto [handle, far] = FakePipeline::make(rt);
    auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), config);
    ASSERT_TRUE(host.has_value()) << host.error().display();
    auto deliver = [&] {
      mic.device->release_capture();
      ASSERT_TRUE(mic.device->wait_capture_finished());
      ASSERT_TRUE(spin_until([&] { return mic_backlog(*host->shared()) == sound.size(); }));
    };
    if (before_send) deliver();
    // More commands than the pipeline's queue holds: the pipeline task waits to forward
    // one of them, with the StartTurn behind it.
    constexpr int kAhead = 80;
    for (int i = 0; i < kAhead; ++i) ASSERT_TRUE(host->blocking_send(command::StopPlayback{}).has_value());
    ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());
    EXPECT_EQ(mic_backlog(*host->shared()), 0U) << "the backlog is gone once the start is sent";
    if (!before_send) deliver();
    for (int i = 0; i < kAhead; ++i) {
      auto c = recv_within(*far.commands);
      ASSERT_TRUE(c && std::holds_alternative<command::StopPlayback>(*c));
    }
    auto start = recv_within(*far.commands);
    ASSERT_TRUE(start && std::holds_alternative<command::StartTurn>(*start));
    if (before_send) continue;
    EXPECT_EQ(audio_to_pipeline(*clock, far, sound.size()), sound) << "the sound after the send";
  }
}

// The release comes while the microphone task has not yet read what the device captured
// (it waits on the clock here): that sound is the turn's end and reaches the pipeline
// whole, in order, ahead of the Commit.
TEST(LocalHost, WhatTheMicrophoneCapturedBeforeTheCommitReachesThePipelineAheadOfIt) {
  const std::vector<float> speech = ramp(6000);
  auto clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt(manual_runtime(clock));
  Mic mic(speech);
  auto config = mic.config();
  config.enable_level = false;
  auto [handle, far] = FakePipeline::make(rt);
  auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), config);
  ASSERT_TRUE(host.has_value()) << host.error().display();
  ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());
  auto first = far.next();
  ASSERT_TRUE(first && std::holds_alternative<command::StartTurn>(*first));
  // The microphone task's first pass finds the ring empty and then sleeps on the manual
  // clock; a pass still to come would take part of the capture out of the ring.
  ASSERT_TRUE(spin_until([&] { return clock->parked() > 0; })) << "the microphone task does not sleep";
  mic.device->release_capture();
  ASSERT_TRUE(mic.device->wait_capture_finished());
  ASSERT_TRUE(spin_until([&] { return mic_backlog(*host->shared()) == speech.size(); }));
  ASSERT_TRUE(host->blocking_send(command::Commit{}).has_value());
  std::vector<float> got;
  for (;;) {
    auto c = recv_within(*far.commands);
    ASSERT_TRUE(c.has_value());
    if (std::holds_alternative<command::Commit>(*c)) break;
    auto* a = std::get_if<command::Audio>(&*c);
    ASSERT_NE(a, nullptr) << command_name(*c);
    got.insert(got.end(), a->frame.samples.begin(), a->frame.samples.end());
  }
  EXPECT_EQ(got, speech);
  EXPECT_EQ(mic_backlog(*host->shared()), 0U);
}

// A microphone whose blocks the test delivers, each with the instant its capture began
// (16 kHz mono, as the engine takes it: no resampling between).
class StampedMic final : public platform::audio::AudioDevice, public platform::audio::AudioHost {
 public:
  base::Result<std::string> name() const override { return std::string("Stamped"); }
  bool supports_input() const override { return true; }
  bool supports_output() const override { return false; }
  base::Result<platform::audio::StreamConfig> default_input_config() const override {
    return platform::audio::StreamConfig{1, 16000, platform::audio::SampleFormat::F32};
  }
  base::Result<platform::audio::StreamConfig> default_output_config() const override {
    return std::unexpected(std::string("no output"));
  }
  base::Result<std::unique_ptr<platform::audio::AudioStream>> build_input_stream(
      const platform::audio::StreamRequest&, platform::audio::InputDataCallback,
      platform::audio::StreamErrorCallback) override {
    return std::unexpected(std::string("only timed streams"));
  }
  base::Result<std::unique_ptr<platform::audio::AudioStream>> build_timed_input_stream(
      const platform::audio::StreamRequest&, platform::audio::TimedInputDataCallback data,
      platform::audio::StreamErrorCallback) override {
    std::lock_guard lock(mu_);
    data_ = std::move(data);
    // Closed, the stream takes its callback with it, as a device's stream does.
    struct Idle final : platform::audio::AudioStream {
      Idle(std::shared_ptr<std::atomic<bool>> on, StampedMic* mic) : playing(std::move(on)), mic(mic) {}
      ~Idle() override {
        std::lock_guard lock(mic->mu_);
        mic->data_ = nullptr;
      }
      base::Status play() override {
        playing->store(true);
        return {};
      }
      base::Status pause() override {
        playing->store(false);
        return {};
      }
      std::shared_ptr<std::atomic<bool>> playing;
      StampedMic* mic;
    };
    return std::unique_ptr<platform::audio::AudioStream>(std::make_unique<Idle>(playing_, this));
  }
  base::Result<std::unique_ptr<platform::audio::AudioStream>> build_output_stream(
      const platform::audio::StreamRequest&, platform::audio::OutputDataCallback,
      platform::audio::StreamErrorCallback) override {
    return std::unexpected(std::string("no output"));
  }
  base::Result<std::vector<std::shared_ptr<platform::audio::AudioDevice>>> devices() override {
    return std::vector<std::shared_ptr<platform::audio::AudioDevice>>{self()};
  }
  std::shared_ptr<platform::audio::AudioDevice> default_input_device() override { return self(); }
  std::shared_ptr<platform::audio::AudioDevice> default_output_device() override { return nullptr; }

  void deliver(std::span<const float> block, std::chrono::steady_clock::time_point first) {
    std::lock_guard lock(mu_);
    if (data_) data_(block, platform::audio::CaptureTime{first});
  }
  std::weak_ptr<StampedMic> weak;
  // The stream has been started and not stopped since.
  [[nodiscard]] bool playing() const { return playing_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> playing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StampedMic> self() { return weak.lock(); }
  std::mutex mu_;
  platform::audio::TimedInputDataCallback data_;
};

// A StampedMic as the only device of a host config with capture only.
struct StampedSetup {
  std::shared_ptr<StampedMic> mic;
  LocalAudioPipelineHostConfig config;
};
StampedSetup stamped_setup() {
  StampedSetup setup{std::make_shared<StampedMic>(), {}};
  setup.mic->weak = setup.mic;
  setup.config.enable_playback = false;
  setup.config.enable_level = false;
  setup.config.platform = kivo_audio::engine::AudioPlatform{setup.mic, nullptr};
  return setup;
}

// The key's release reaches the host while the device still holds the last words: the
// Commit waits for the capture to pass the moment it was sent, hands the pipeline every
// sample begun before that moment (cutting the block that spans it), in order, and then
// itself; nothing captured after it. A device that delivers nothing more holds the
// Commit only for its bound.
TEST(LocalHost, TheCommitTakesWhatWasCapturedUntilItWasSentAndNothingAfter) {
  constexpr std::size_t kBlock = 160;  // 10 ms
  for (const bool late_block : {true, false}) {
    SCOPED_TRACE(late_block ? "the block spanning the commit comes after it" : "the device goes quiet");
    auto [mic, config] = stamped_setup();
    base::rt::Runtime rt(real_runtime());
    auto [handle, far] = FakePipeline::make(rt);
    auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), config);
    ASSERT_TRUE(host.has_value()) << host.error().display();
    ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());
    auto first = recv_within(*far.commands);
    ASSERT_TRUE(first && std::holds_alternative<command::StartTurn>(*first));

    // Sample i holds i / 10000: 30 ms captured before the commit, delivered before it.
    std::vector<float> stream(6 * kBlock);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<float>(i) / 10000.0F;
    const auto block_length = std::chrono::milliseconds(10);
    auto now = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < 3; ++b) {
      mic->deliver(std::span(stream).subspan(b * kBlock, kBlock), now - (3 - b) * block_length);
    }
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(host->blocking_send(command::Commit{}).has_value());
    const auto after = std::chrono::steady_clock::now();
    if (late_block) {
      // Block 3 began 5 ms before the commit was sent, block 4 right after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      mic->deliver(std::span(stream).subspan(3 * kBlock, kBlock), before - std::chrono::milliseconds(5));
      mic->deliver(std::span(stream).subspan(4 * kBlock, kBlock), before + std::chrono::milliseconds(5));
    }
    std::vector<float> got;
    std::optional<std::chrono::steady_clock::time_point> committed;
    for (;;) {
      auto c = recv_within(*far.commands);
      ASSERT_TRUE(c.has_value());
      if (std::holds_alternative<command::Commit>(*c)) {
        committed = std::chrono::steady_clock::now();
        break;
      }
      auto* a = std::get_if<command::Audio>(&*c);
      ASSERT_NE(a, nullptr) << command_name(*c);
      got.insert(got.end(), a->frame.samples.begin(), a->frame.samples.end());
    }
    const std::size_t begun_before = 3 * kBlock + (late_block ? kBlock / 2 : 0);
    const std::size_t sent_within = static_cast<std::size_t>(
        std::chrono::duration<double>(after - before).count() * 16000.0) + 1;
    ASSERT_GE(got.size(), begun_before) << "the last words captured before the commit were lost";
    EXPECT_LE(got.size(), begun_before + (late_block ? sent_within : 0)) << "audio captured after the commit got in";
    got.resize(begun_before);
    EXPECT_EQ(got, std::vector<float>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(begun_before)));
    EXPECT_LT(*committed - after, std::chrono::seconds(1)) << "the commit waits on the device only for its bound";
    ASSERT_TRUE(host->blocking_send(command::Shutdown{}).has_value());
    auto last = recv_within(*far.commands);
    ASSERT_TRUE(last && std::holds_alternative<command::Shutdown>(*last)) << "nothing between the commit and the end";
  }
}

// Audio of the microphone task as the pipeline gets it, up to the first non-Audio command
// or `want` samples (bounded).
std::vector<float> audio_until(FakePipeline& far, std::size_t want) {
  std::vector<float> got;
  while (got.size() < want) {
    auto c = recv_within(*far.commands);
    if (!c) break;
    auto* a = std::get_if<command::Audio>(&*c);
    if (a == nullptr) {
      ADD_FAILURE() << command_name(*c);
      break;
    }
    got.insert(got.end(), a->frame.samples.begin(), a->frame.samples.end());
  }
  return got;
}

// The user speaks as the key goes down: a capture held from the key-down, whose stream was
// open but stopped until then, is taken over by the session's host, whose turn begins at
// the key-down instant (the block that spans it is cut there), not at its StartTurn half a
// second later: the first samples the pipeline gets are the first captured after the
// key-down, in order, and none from before it. The block times are the test's own clock.
// A capture dropped instead (the press became no start) stops its stream and keeps
// nothing; its next hold holds only what comes after.
TEST(LocalHost, AHeldCaptureBeginsTheTurnAtItsKeyDown) {
  constexpr std::size_t kBlock = 160;  // 10 ms
  auto [mic, config] = stamped_setup();
  auto held = HeldCapture::open(config);
  ASSERT_TRUE(held.has_value()) << held.error().display();
  EXPECT_FALSE(mic->playing()) << "a capture kept ready does not capture";

  // Sample i holds i / 10000; blocks at 10 ms steps, block 0 beginning at `origin`.
  std::vector<float> stream(40 * kBlock);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<float>(i) / 10000.0F;
  const auto origin = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  const auto at = [&](std::size_t block) { return origin + block * std::chrono::milliseconds(10); };
  auto deliver = [&](std::size_t from, std::size_t to) {
    for (std::size_t b = from; b < to; ++b) mic->deliver(std::span(stream).subspan(b * kBlock, kBlock), at(b));
  };

  // A press that became no start: held, then dropped.
  ASSERT_TRUE(held->hold_from(at(0)).has_value());
  EXPECT_TRUE(mic->playing());
  deliver(0, 5);
  held->drop();
  EXPECT_FALSE(mic->playing()) << "a dropped capture stops its stream";
  EXPECT_FALSE(held->holding());

  // The next key-down falls 5 ms into block 10 (the device's first block after the start
  // began a little before it); the start flow comes 25 blocks later.
  const auto key_down = at(10) + std::chrono::milliseconds(5);
  ASSERT_TRUE(held->hold_from(key_down).has_value());
  deliver(10, 35);
  base::rt::Runtime rt(real_runtime());
  auto [handle, far] = FakePipeline::make(rt);
  auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), config, std::move(*held));
  ASSERT_TRUE(host.has_value()) << host.error().display();
  ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());
  auto first = recv_within(*far.commands);
  ASSERT_TRUE(first && std::holds_alternative<command::StartTurn>(*first));
  deliver(35, 40);
  const std::size_t first_after = 10 * kBlock + kBlock / 2;
  const auto got = audio_until(far, stream.size() - first_after);
  EXPECT_EQ(got, std::vector<float>(stream.begin() + static_cast<std::ptrdiff_t>(first_after), stream.end()))
      << "the turn's audio is what was captured from the key-down on";
  ASSERT_TRUE(host->blocking_send(command::Shutdown{}).has_value());
}

// A press at once after the engine started, while its young stream delivers each block
// 300 ms after it was captured: the turn's first samples are the first captured after the
// StartTurn and its last are those captured up to the Commit's send, which waits for the
// late capture to get there (the capture still coming, within the wait's bound), nothing
// missing between.
TEST(LocalHost, APressAsTheEngineStartsWithACaptureRunningLateKeepsBothEnds) {
  constexpr std::size_t kBlock = 160;  // 10 ms
  constexpr auto kLate = std::chrono::milliseconds(300);
  auto [mic, config] = stamped_setup();
  base::rt::Runtime rt(real_runtime());
  auto [handle, far] = FakePipeline::make(rt);
  auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), config);
  ASSERT_TRUE(host.has_value()) << host.error().display();
  ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());
  const auto origin = std::chrono::steady_clock::now();  // block 0's capture began here

  std::vector<float> stream(100 * kBlock);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<float>(i) / 20000.0F;
  std::atomic<bool> stop{false};
  std::thread device([&] {
    for (std::size_t b = 0; b < 100 && !stop.load(); ++b) {
      const auto captured = origin + b * std::chrono::milliseconds(10);
      std::this_thread::sleep_until(captured + std::chrono::milliseconds(10) + kLate);
      mic->deliver(std::span(stream).subspan(b * kBlock, kBlock), captured);
    }
  });
  std::this_thread::sleep_until(origin + std::chrono::milliseconds(500));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->blocking_send(command::Commit{}).has_value());
  std::vector<float> got;
  for (;;) {
    auto c = recv_within(*far.commands);
    ASSERT_TRUE(c.has_value());
    if (std::holds_alternative<command::Commit>(*c)) break;
    if (auto* a = std::get_if<command::Audio>(&*c)) got.insert(got.end(), a->frame.samples.begin(), a->frame.samples.end());
  }
  stop.store(true);
  device.join();
  const auto before_send =
      static_cast<std::size_t>(std::chrono::duration<double>(sent - origin).count() * 16000.0);
  ASSERT_GE(got.size() + 1, before_send) << "the last words, captured before the commit, were lost";
  EXPECT_LE(got.size(), before_send + kBlock) << "audio captured after the commit got in";
  EXPECT_EQ(got, std::vector<float>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(got.size())))
      << "the turn's audio begins at its first sample and has no gap";
  ASSERT_TRUE(host->blocking_send(command::Shutdown{}).has_value());
}

// A capture that no longer holds is not a turn's.
TEST(LocalHost, SpawnRefusesACaptureThatDoesNotHold) {
  auto [mic, config] = stamped_setup();
  auto held = HeldCapture::open(config);
  ASSERT_TRUE(held.has_value()) << held.error().display();
  base::rt::Runtime rt(real_runtime());
  auto [handle, far] = FakePipeline::make(rt);
  auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), config, std::move(*held));
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().display(), "the held microphone capture is not holding");
}

// A frame the microphone task read just before a Commit (or Cancel) took effect comes
// behind it (here the owner sends such frames itself). It stays out of the pipeline,
// whose recogniser would open another session for it; the next StartTurn lets audio in.
// With the microphone open the pipeline finds turns in the audio, so nothing is held back.
TEST(LocalHost, AudioBehindTheCommandThatEndedItsTurnStaysOut) {
  base::rt::Runtime rt(real_runtime());
  auto audio = [] { return PipelineCommand(command::Audio{AudioFrame{"mic", std::vector<float>(160, 0.5F), 16000, 1}}); };
  const std::vector<PipelineCommand> sent = {command::StartTurn{}, audio(), command::Commit{},   audio(),
                                             command::StartTurn{}, audio(), command::Cancel{0}, audio(),
                                             command::Shutdown{}};
  for (const bool open_mic : {false, true}) {
    Mic mic({});
    auto config = mic.config();
    config.enable_mic = false;  // only the owner's frames
    config.open_mic = open_mic;
    auto [handle, far] = FakePipeline::make(rt);
    auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), config);
    ASSERT_TRUE(host.has_value()) << host.error().display();
    for (const auto& c : sent) ASSERT_TRUE(host->blocking_send(c).has_value());
    std::vector<std::string> got;
    while (got.empty() || got.back() != "Shutdown") {
      auto c = recv_within(*far.commands);
      ASSERT_TRUE(c.has_value()) << ::testing::PrintToString(got);
      got.push_back(command_name(*c));
    }
    const std::vector<std::string> expected =
        open_mic ? std::vector<std::string>{"StartTurn", "Audio", "Commit", "Audio", "StartTurn", "Audio", "Cancel",
                                            "Audio", "Shutdown"}
                 : std::vector<std::string>{"StartTurn", "Audio", "Commit", "StartTurn", "Audio", "Cancel", "Shutdown"};
    EXPECT_EQ(got, expected) << "open_mic " << open_mic;
  }
}

TEST(LocalHost, SpawnRefusesBadSettings) {
  struct Case {
    std::uint32_t in_rate, out_rate;
    std::size_t chunk;
    std::string error;
  };
  const std::vector<Case> cases = {
      {16000, 0, 512, "invalid audio format: local audio sample rates must be greater than zero"},
      {0, 24000, 512, "invalid audio format: local audio sample rates must be greater than zero"},
      {16000, 24000, 0, "local audio mic_chunk_samples must be greater than zero"},
  };
  base::rt::Runtime rt(real_runtime());
  for (const auto& c : cases) {
    LocalAudioPipelineHostConfig config;
    config.enable_playback = false;
    config.headless = true;
    config.input_sample_rate = c.in_rate;
    config.output_sample_rate = c.out_rate;
    config.mic_chunk_samples = c.chunk;
    auto [handle, far] = FakePipeline::make(rt);
    auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), config);
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error().display(), c.error);
  }
}

// The engine starts without its microphone for its other users; a host that needs the
// microphone refuses to start without it, so its owner never announces a recording.
TEST(LocalHost, SpawnRefusesAMicrophoneThatDidNotStart) {
  struct Case {
    const char* name;
    bool no_default_input;
    std::optional<std::string> play_error;
    bool enable_mic;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"start fails", false, "mic busy", true, "start audio manager: could not start the input device: mic busy"},
      {"no input device", true, std::nullopt, true,
       "start audio manager: could not open the input device: No default audio input device found"},
      {"start fails, levels only", false, "mic busy", false, std::nullopt},
      {"microphone starts", false, std::nullopt, true, std::nullopt},
  };
  base::rt::Runtime rt(real_runtime());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeAudioHost>();
    FakeDeviceSpec m;
    m.name = "Mic";
    m.play_error = c.play_error;
    (void)host->add_device(m);
    if (!c.no_default_input) host->set_default_input("Mic");
    LocalAudioPipelineHostConfig config;
    config.enable_playback = false;
    config.enable_mic = c.enable_mic;
    config.platform = kivo_audio::engine::AudioPlatform{host, nullptr};
    auto [handle, far] = FakePipeline::make(rt);
    auto spawned = LocalAudioPipelineHost::spawn(rt, std::move(handle), config);
    if (c.error) {
      ASSERT_FALSE(spawned.has_value());
      EXPECT_EQ(spawned.error().display(), *c.error);
    } else {
      EXPECT_TRUE(spawned.has_value()) << spawned.error().display();
    }
  }
}

// The device goes away during a turn: the owner gets an Error, not a turn of silence.
TEST(LocalHost, MicrophoneThatStopsReachesTheOwnerAsAnError) {
  base::rt::Runtime rt(real_runtime());
  Mic mic(std::vector<float>(3200, 0.25F), 160, true);
  auto [handle, far] = FakePipeline::make(rt);
  auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), mic.config());
  ASSERT_TRUE(host.has_value()) << host.error().display();
  ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());
  mic.device->release_capture();
  bool audio = false;
  ASSERT_TRUE(spin_until([&] {
    while (auto c = far.commands->try_recv()) audio = audio || std::holds_alternative<command::Audio>(*c);
    return audio;
  }));
  mic.device->vanish();
  std::optional<std::string> error;
  EXPECT_TRUE(spin_until([&] {
    while (far.commands->try_recv()) {
    }
    while (auto e = host->events().try_recv()) {
      if (auto* err = std::get_if<host_event::Error>(&*e)) error = err->message;
    }
    return error.has_value();
  }));
  EXPECT_EQ(error, std::string("local audio microphone failed: the input stream stopped: ") +
                       platform::fake::kVanishedText);
}

// Nobody reads the pipeline's commands or the host's events: the microphone, level and
// pipeline tasks all wait in sends, and the shared record is free all the while.
TEST(LocalHost, SharedRecordIsFreeWhileTasksWaitInSends) {
  base::rt::Runtime rt(real_runtime());
  Mic mic(std::vector<float>(64000, 0.25F), 160);
  auto config = mic.config();
  config.mic_chunk_samples = 16;
  auto [handle, far] = FakePipeline::make(rt);
  auto host = LocalAudioPipelineHost::spawn(rt, std::move(handle), config);
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());
  // The events go in before the microphone delivers: once the microphone's audio has
  // filled the pipeline's commands, the pipeline task waits in that send and takes no
  // more events, and the sends below would wait for ever.
  auto started = recv_within(*far.commands);
  ASSERT_TRUE(started && std::holds_alternative<command::StartTurn>(*started));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(far.events->blocking_send(event::TurnStarted{"t"}).has_value());
  ASSERT_TRUE(spin_until([&] { return host->events().size() == kHostEventCapacity; }));
  mic.device->release_capture();
  // The level and microphone tasks take the record for a moment now and then (and may be
  // preempted holding it on a loaded machine); one held across a wait is never free again.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(spin_until([&] { return host->shared()->mutex.try_lock().has_value(); }));
  }
}

}  // namespace
}  // namespace kivo_voice_pipeline::local_audio
