// The external-source host: fixture speech from a scripted source in 30 ms frames
// through noise suppression and a real dictation pipeline to the scripted server over
// wss, and the one-turn, empty-frame, gain and failure rules against a hand-driven
// pipeline.
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "hosts_support.h"
#include "kivo_voice_pipeline/hosts/external.h"
#include "kivo_voice_pipeline/hosts/input_wav_capture.h"
#include "kivo_voice_pipeline/pipelines/dictation.h"

namespace kivo_voice_pipeline::local_audio {
namespace {

using namespace hosts_test;  // NOLINT

// Plays its script, then reports no audio; or, with a tail frame set, goes on like a
// live microphone after the script: the tail frame on every `tail_every`-th read and no
// audio on the others. Counts the reads and the tail frames served.
class ScriptedSource final : public audio_io::AudioInput {
 public:
  using Step = PipelineResult<AudioFrame>;
  struct Shared {
    std::mutex mu;
    std::deque<Step> steps;
    std::optional<AudioFrame> tail;
    int tail_every = 1;
    int idle_reads = 0;
    std::atomic<int> tail_frames{0};
    std::atomic<int> reads{0};
    std::atomic<bool> dropped{false};
  };
  explicit ScriptedSource(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~ScriptedSource() override { s_->dropped = true; }
  PipelineResult<std::optional<AudioFrame>> next_frame() override {
    ++s_->reads;
    std::lock_guard lock(s_->mu);
    if (s_->steps.empty()) {
      if (!s_->tail || ++s_->idle_reads % s_->tail_every != 0) return std::optional<AudioFrame>{};
      ++s_->tail_frames;
      return std::optional<AudioFrame>(*s_->tail);
    }
    auto step = std::move(s_->steps.front());
    s_->steps.pop_front();
    if (!step) return std::unexpected(step.error());
    return std::optional<AudioFrame>(std::move(*step));
  }

 private:
  std::shared_ptr<Shared> s_;
};

base::rt::RuntimeOptions runtime_options(std::shared_ptr<base::rt::Clock> clock = nullptr) {
  base::rt::RuntimeOptions o;
  o.worker_threads = 2;
  o.clock = std::move(clock);
  return o;
}

ExternalAudioPipelineHostConfig session_config() {
  ExternalAudioPipelineHostConfig c;
  c.idle_poll_interval = std::chrono::milliseconds(2);
  return c;
}

// The recognition adapter hands on what the server sent only when the next audio
// frame reaches it, so the source keeps delivering silence after the speech, as a live
// microphone does; the server's partial then surfaces however late it comes.
TEST(ExternalHost, CarriesFixtureSpeechToTheServerOverWss) {
  constexpr std::size_t kFrame = 480;  // 30 ms, three whole suppressor blocks
  auto wav = platform::fake::read_wav(fixture("speech_16k_mono.wav"));
  ASSERT_TRUE(wav.has_value()) << wav.error();
  wav->samples.resize(wav->samples.size() / kFrame * kFrame);
  auto volcano = WssVolcano::start();
  ASSERT_NE(volcano, nullptr);
  kivo_voice_provider::VolcanoAsrConfig asr;
  asr.endpoint_url = volcano->server->url();
  asr.access_key = "ak";
  asr.app_key = "app";
  base::rt::Runtime pipeline_rt(runtime_options(std::make_shared<base::rt::ManualClock>()));
  base::rt::Runtime host_rt(runtime_options());
  TempDir dir;
  auto source = std::make_shared<ScriptedSource::Shared>();
  const std::size_t frames = wav->samples.size() / kFrame;
  for (std::size_t at = 0; at < wav->samples.size(); at += kFrame) {
    source->steps.push_back(AudioFrame{"keyboard", {wav->samples.begin() + static_cast<long>(at),
                                                    wav->samples.begin() + static_cast<long>(at + kFrame)},
                                       16000, 1});
  }
  source->tail = AudioFrame{"keyboard", std::vector<float>(kFrame, 0.0F), 16000, 1};
  source->tail_every = 5;  // one 30 ms frame per five 2 ms polls
  auto config = session_config();
  config.input_wav_path = dir.path / "keyboard.wav";
  auto pipeline = pipelines::DictationPipeline::spawn_configured(pipeline_rt, {}, kivo_voice_engine::AsrConfig(asr));
  auto host = ExternalAudioPipelineHost::spawn(host_rt, std::move(pipeline), std::make_unique<ScriptedSource>(source),
                                               config);
  ASSERT_TRUE(host.has_value()) << host.error().display();
  EXPECT_EQ(source->reads.load(), 0);  // capture off: the source is left alone
  ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());

  std::vector<std::string> kinds;
  std::size_t levels = 0;  // one per forwarded frame, sent just before it
  std::optional<std::string> final_text;
  bool partial_seen = false;
  bool committed = false;
  for (;;) {
    auto e = recv_within(host->events());
    ASSERT_TRUE(e.has_value()) << "levels " << levels << " of " << frames << " speech frames, partial "
                               << partial_seen;
    if (std::holds_alternative<host_event::Level>(*e)) ++levels;
    if (auto* err = std::get_if<host_event::Error>(&*e)) ADD_FAILURE() << err->message;
    if (auto* p = std::get_if<host_event::Pipeline>(&*e)) {
      static const char* names[] = {"StateChanged", "TurnStarted", "AsrPartial", "AsrSegmentFinal", "AsrTurnFinal",
                                    "PolishDelta", "PolishDone", "TurnEnded", "TurnTiming", "Error"};
      if (p->event.index() < 10 && !std::holds_alternative<event::TurnTiming>(p->event)) {
        const std::string name = names[p->event.index()];
        if (kinds.empty() || kinds.back() != name) kinds.push_back(name);
      }
      if (auto* f = std::get_if<event::AsrTurnFinal>(&p->event)) final_text = f->text;
      if (std::holds_alternative<event::AsrPartial>(p->event)) partial_seen = true;
      if (std::holds_alternative<event::TurnEnded>(p->event)) break;
    }
    // Commit once the server answered and every speech frame has gone to the pipeline.
    if (partial_seen && levels >= frames && !committed) {
      ASSERT_TRUE(host->blocking_send(command::Commit{}).has_value());
      committed = true;
    }
  }
  EXPECT_EQ(final_text, "open the build log");
  EXPECT_EQ(kinds, (std::vector<std::string>{"StateChanged", "TurnStarted", "AsrPartial", "AsrTurnFinal",
                                             "TurnEnded"}));
  EXPECT_EQ(volcano->server->violations(), std::vector<std::string>{});
  EXPECT_TRUE(host->switches()->stop_requested.load());
  EXPECT_GE(static_cast<std::size_t>(source->tail_frames.load()), levels - frames);
  // Every forwarded frame reached the server whole (the suppressor passes whole
  // blocks through), and the recording holds exactly what the pipeline got.
  std::string audio;
  ASSERT_TRUE(volcano->audio_bytes(audio));
  EXPECT_EQ(audio.size(), levels * kFrame * 2);
  const std::string file = read_file(*config.input_wav_path);
  ASSERT_GT(file.size(), 44U);
  EXPECT_EQ(file.substr(44), audio);
  { auto gone = std::move(*host); }
  EXPECT_TRUE(spin_until([&] { return source->dropped.load(); }));
}

struct Rig {
  base::rt::Runtime rt{runtime_options()};
  std::shared_ptr<ScriptedSource::Shared> source = std::make_shared<ScriptedSource::Shared>();
  FakePipeline far;
  std::optional<ExternalAudioPipelineHostHandle> host;

  explicit Rig(ExternalAudioPipelineHostConfig config, std::vector<ScriptedSource::Step> steps) {
    for (auto& s : steps) source->steps.push_back(std::move(s));
    auto [handle, f] = FakePipeline::make(rt);
    far = std::move(f);
    auto h = ExternalAudioPipelineHost::spawn(rt, std::move(handle), std::make_unique<ScriptedSource>(source), config);
    EXPECT_TRUE(h.has_value());
    if (h) host.emplace(std::move(*h));
  }
};

TEST(ExternalHost, FramesBecomeAudioAndLevelsOnlyWhenNotEmpty) {
  struct Case {
    const char* name;
    bool noise_suppression;
    std::vector<std::size_t> frame_sizes;
    std::vector<std::size_t> audio_sizes;  // what the pipeline gets
  };
  const std::vector<Case> cases = {
      {"suppressor fills its first block", true, {100, 100, 480}, {160, 480}},
      {"no suppression passes every frame", false, {100, 100}, {100, 100}},
  };
  for (const auto& c : cases) {
    std::vector<ScriptedSource::Step> steps;
    std::vector<float> all;
    for (std::size_t n : c.frame_sizes) {
      std::vector<float> s(n);
      for (std::size_t i = 0; i < n; ++i) s[i] = 0.3F * static_cast<float>((i % 7)) / 7.0F - 0.1F;
      all.insert(all.end(), s.begin(), s.end());
      steps.push_back(AudioFrame{"keyboard", s, 16000, 1});
    }
    auto config = session_config();
    config.noise_suppression = c.noise_suppression;
    Rig rig(config, std::move(steps));
    ASSERT_TRUE(rig.host->blocking_send(command::StartTurn{}).has_value());
    std::vector<std::size_t> audio_sizes;
    std::vector<float> forwarded;
    auto first = rig.far.next();
    ASSERT_TRUE(first && std::holds_alternative<command::StartTurn>(*first));
    while (audio_sizes.size() < c.audio_sizes.size()) {
      auto cmd = rig.far.next();
      ASSERT_TRUE(cmd.has_value());
      auto* a = std::get_if<command::Audio>(&*cmd);
      ASSERT_NE(a, nullptr) << c.name;
      audio_sizes.push_back(a->frame.samples.size());
      forwarded.insert(forwarded.end(), a->frame.samples.begin(), a->frame.samples.end());
    }
    ASSERT_TRUE(rig.host->blocking_send(command::Commit{}).has_value());
    auto commit = rig.far.next();
    ASSERT_TRUE(commit && std::holds_alternative<command::Commit>(*commit)) << c.name;
    EXPECT_EQ(audio_sizes, c.audio_sizes) << c.name;
    std::size_t levels = 0;
    while (auto e = rig.host->events().try_recv()) levels += std::holds_alternative<host_event::Level>(*e) ? 1 : 0;
    EXPECT_EQ(levels, c.audio_sizes.size()) << c.name;
    // At 0 dB and without suppression the samples pass bit-identical.
    if (!c.noise_suppression) {
      EXPECT_EQ(forwarded, all);
    }
    // One turn per host: a new StartTurn does not restart capture.
    ASSERT_TRUE(rig.host->blocking_send(command::StartTurn{}).has_value());
    auto again = rig.far.next();
    ASSERT_TRUE(again && std::holds_alternative<command::StartTurn>(*again));
    EXPECT_FALSE(rig.host->switches()->capture_enabled.load()) << c.name;
  }
}

// The release comes while the pipeline is behind: frames the worker already took from
// the keyboard wait in the host's input queue. They were captured before the commit and
// reach the pipeline ahead of it, each one, in order; nothing follows the commit.
TEST(ExternalHost, FramesTakenInBeforeTheCommitReachThePipelineAheadOfIt) {
  constexpr int kFrames = 80;  // the pipeline queue (64), the host's send, the input queue
  std::vector<ScriptedSource::Step> steps;
  for (int i = 0; i < kFrames; ++i) steps.push_back(AudioFrame{"keyboard", std::vector<float>(160, 0.001F * i), 16000, 1});
  auto config = session_config();
  config.noise_suppression = false;
  Rig rig(config, std::move(steps));
  ASSERT_TRUE(rig.host->blocking_send(command::StartTurn{}).has_value());
  // Every frame was taken from the source once it is asked for more after the last.
  ASSERT_TRUE(spin_until([&] { return rig.source->reads.load() > kFrames; }));
  ASSERT_TRUE(rig.host->blocking_send(command::Commit{}).has_value());

  auto first = rig.far.next();
  ASSERT_TRUE(first && std::holds_alternative<command::StartTurn>(*first));
  int audio = 0;
  for (;;) {
    auto cmd = rig.far.next();
    ASSERT_TRUE(cmd.has_value());
    if (std::holds_alternative<command::Commit>(*cmd)) break;
    auto* a = std::get_if<command::Audio>(&*cmd);
    ASSERT_NE(a, nullptr) << command_name(*cmd);
    EXPECT_FLOAT_EQ(a->frame.samples.front(), 0.001F * audio) << "in order";
    ++audio;
  }
  EXPECT_EQ(audio, kFrames) << "frames captured before the release were dropped";
  ASSERT_TRUE(rig.host->blocking_send(command::Shutdown{}).has_value());
  auto last = rig.far.next();
  ASSERT_TRUE(last && std::holds_alternative<command::Shutdown>(*last)) << "nothing after the commit";
}

// A source that tells when it recorded: after the capture's end is set it still hands
// out what was on its way, then it is drained.
class EndingSource final : public audio_io::AudioInput {
 public:
  struct Shared {
    std::mutex mu;
    std::deque<AudioFrame> before;      // handed out before the end is set
    std::deque<AudioFrame> on_the_way;  // recorded before the end, handed out after it is set
    std::optional<std::chrono::steady_clock::time_point> end;
    std::optional<std::string> fails_after_end;  // once what was on its way is out
  };
  explicit EndingSource(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  PipelineResult<std::optional<AudioFrame>> next_frame() override {
    std::lock_guard lock(s_->mu);
    if (s_->end && s_->before.empty() && s_->on_the_way.empty() && s_->fails_after_end) {
      return std::unexpected(PipelineError::message(*s_->fails_after_end));
    }
    auto& from = !s_->before.empty() ? s_->before : s_->on_the_way;
    if (from.empty() || (&from == &s_->on_the_way && !s_->end)) return std::optional<AudioFrame>{};
    auto frame = std::move(from.front());
    from.pop_front();
    return std::optional<AudioFrame>(std::move(frame));
  }
  CaptureEnd capture_end() override {
    return [s = s_](std::chrono::steady_clock::time_point instant) {
      std::lock_guard lock(s->mu);
      s->end = instant;
    };
  }
  bool drained() const override {
    std::lock_guard lock(s_->mu);
    return s_->end && s_->before.empty() && s_->on_the_way.empty() && !s_->fails_after_end;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// The keyboard's last words are still on their way at the release: the source is told
// its capture ends when the Commit was sent, and what it hands out after that, with
// what the noise suppressor still holds (a part block, and its 96-sample lag: 6 ms at
// 16 kHz), reaches the pipeline ahead of the Commit; every sample the source recorded
// comes out, nothing follows the Commit.
TEST(ExternalHost, TheCommitTakesWhatTheSourceRecordedBeforeItAlsoWhatWasOnItsWay) {
  const struct {
    const char* name;
    std::size_t frame;  // samples per frame: 3 recorded before the release, 2 on their way
  } cases[] = {{"a part block held", 100}, {"whole blocks", 160}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::rt::Runtime rt{runtime_options()};
    auto source = std::make_shared<EndingSource::Shared>();
    auto frame = [](std::size_t n) { return AudioFrame{"keyboard", std::vector<float>(n, 0.01F), 16000, 1}; };
    for (int i = 0; i < 3; ++i) source->before.push_back(frame(c.frame));
    for (int i = 0; i < 2; ++i) source->on_the_way.push_back(frame(c.frame));
    auto [handle, far] = FakePipeline::make(rt);
    auto host = ExternalAudioPipelineHost::spawn(rt, std::move(handle), std::make_unique<EndingSource>(source),
                                                 session_config());  // noise suppression on
    ASSERT_TRUE(host.has_value()) << host.error().display();
    ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());
    ASSERT_TRUE(spin_until([&] {
      std::lock_guard lock(source->mu);
      return source->before.empty();
    }));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(host->blocking_send(command::Commit{}).has_value());
    const auto after = std::chrono::steady_clock::now();

    auto first = far.next();
    ASSERT_TRUE(first && std::holds_alternative<command::StartTurn>(*first));
    std::size_t samples = 0;
    for (;;) {
      auto cmd = far.next();
      ASSERT_TRUE(cmd.has_value());
      if (std::holds_alternative<command::Commit>(*cmd)) break;
      auto* a = std::get_if<command::Audio>(&*cmd);
      ASSERT_NE(a, nullptr) << command_name(*cmd);
      samples += a->frame.samples.size();
    }
    EXPECT_EQ(samples, 5 * c.frame + 96) << "what the keyboard recorded before the release did not all reach the pipeline";
    {
      std::lock_guard lock(source->mu);
      ASSERT_TRUE(source->end.has_value());
      EXPECT_GE(*source->end, before);
      EXPECT_LE(*source->end, after) << "the capture ends when the Commit was sent";
    }
    ASSERT_TRUE(host->blocking_send(command::Shutdown{}).has_value());
    auto last = far.next();
    ASSERT_TRUE(last && std::holds_alternative<command::Shutdown>(*last)) << "nothing after the commit";
  }
}

// The keyboard microphone fails while the Commit takes what was on its way: the failure
// ends the turn (the session keeps the text recognised so far beside the error) instead of
// a commit that waits out its bound as if the source had been drained.
TEST(ExternalHost, ASourceFailureDuringTheCommitsDrainEndsTheTurnWithIt) {
  base::rt::Runtime rt{runtime_options()};
  auto source = std::make_shared<EndingSource::Shared>();
  source->before.push_back(AudioFrame{"keyboard", std::vector<float>(160, 0.01F), 16000, 1});
  source->on_the_way.push_back(AudioFrame{"keyboard", std::vector<float>(160, 0.01F), 16000, 1});
  source->fails_after_end = "keyboard microphone input was interrupted";
  auto [handle, far] = FakePipeline::make(rt);
  auto config = session_config();
  config.noise_suppression = false;
  auto host = ExternalAudioPipelineHost::spawn(rt, std::move(handle), std::make_unique<EndingSource>(source), config);
  ASSERT_TRUE(host.has_value()) << host.error().display();
  ASSERT_TRUE(host->blocking_send(command::StartTurn{}).has_value());
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard lock(source->mu);
    return source->before.empty();
  }));
  ASSERT_TRUE(host->blocking_send(command::Commit{}).has_value());
  std::optional<std::string> error;
  while (!error) {
    auto e = host->events().blocking_recv();
    ASSERT_TRUE(e.has_value()) << "the host ended without telling of the failure";
    if (auto* err = std::get_if<host_event::Error>(&*e)) error = err->message;
  }
  EXPECT_EQ(error, "keyboard microphone input was interrupted");
  std::vector<std::string> got;
  while (auto cmd = far.next()) got.push_back(command_name(*cmd));
  EXPECT_EQ(got, (std::vector<std::string>{"StartTurn", "Audio", "Audio", "Cancel", "Shutdown"}));
}

TEST(ExternalHost, SourceAndProcessingFailuresEndTheHost) {
  struct Case {
    const char* name;
    ScriptedSource::Step step;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"source fails", std::unexpected(PipelineError::message("keyboard microphone stalled")),
       "keyboard microphone stalled"},
      {"stereo under suppression", AudioFrame{"k", {0.1F, 0.1F}, 16000, 2},
       "external audio noise suppression requires mono input; received 2 channels"},
      {"rate the suppressor refuses", AudioFrame{"k", {0.1F}, 0, 1},
       "create external audio input processor: audio input processing sample rate must be greater than zero"},
  };
  for (const auto& c : cases) {
    std::vector<ScriptedSource::Step> steps;
    steps.push_back(c.step);
    Rig rig(session_config(), std::move(steps));
    ASSERT_TRUE(rig.host->blocking_send(command::StartTurn{}).has_value());
    std::optional<std::string> error;
    while (!error) {
      auto e = rig.host->events().blocking_recv();
      ASSERT_TRUE(e.has_value()) << c.name;
      if (auto* err = std::get_if<host_event::Error>(&*e)) error = err->message;
    }
    EXPECT_EQ(error, c.error) << c.name;
    std::vector<std::string> got;
    while (auto cmd = rig.far.next()) got.push_back(command_name(*cmd));
    EXPECT_EQ(got, (std::vector<std::string>{"StartTurn", "Cancel", "Shutdown"})) << c.name;
    EXPECT_TRUE(rig.host->switches()->stop_requested.load()) << c.name;
    EXPECT_TRUE(spin_until([&] { return rig.source->dropped.load(); })) << c.name;
  }
}

TEST(ExternalHost, SpawnRefusesBadSettingsAndDropsTheSource) {
  struct Case {
    std::chrono::nanoseconds idle;
    float gain;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::chrono::nanoseconds(0), 0.0F, "external audio idle poll interval must be greater than zero"},
      {std::chrono::milliseconds(2), 61.0F, "external audio input gain: input gain 61 dB is outside -60..=60 dB"},
      {std::chrono::milliseconds(2), std::numeric_limits<float>::infinity(),
       "external audio input gain: input gain must be finite and between -60 and 60 dB"},
  };
  base::rt::Runtime rt(runtime_options());
  for (const auto& c : cases) {
    auto config = session_config();
    config.idle_poll_interval = c.idle;
    config.input_gain_db = c.gain;
    auto shared = std::make_shared<ScriptedSource::Shared>();
    auto [handle, far] = FakePipeline::make(rt);
    auto host = ExternalAudioPipelineHost::spawn(rt, std::move(handle), std::make_unique<ScriptedSource>(shared), config);
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error().display(), c.error);
    EXPECT_TRUE(shared->dropped.load());
  }
}

TEST(ExternalInputProcessor, RefusesARateChangeUnderSuppression) {
  auto p = ExternalInputProcessor::create(0.0F, true);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->process(AudioFrame{"k", std::vector<float>(160, 0.1F), 16000, 1}).has_value());
  auto changed = p->process(AudioFrame{"k", std::vector<float>(480, 0.1F), 48000, 1});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().display(),
            "external audio sample rate changed from 16000 Hz to 48000 Hz while noise suppression was active");
}

}  // namespace
}  // namespace kivo_voice_pipeline::local_audio
