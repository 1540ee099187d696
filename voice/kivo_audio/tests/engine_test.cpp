// The audio engine over the fake device layer and the fake duplex unit: capture of the
// speech and tone fixtures to 16 kHz, level windows, the backend choice, playback of
// speech with analysis events, start failures; and PortAudio on this machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

#include "base/log/testing/capture_sink.h"
#include "kivo_audio/engine/manager.h"
#include "platform/fake/audio_devices.h"
#include "platform/fake/voice_processing_unit.h"

namespace {

using kivo_audio::engine::AudioBackend;
using kivo_audio::engine::AudioEvent;
using kivo_audio::engine::AudioManager;
using kivo_audio::engine::AudioManagerConfig;
using kivo_audio::engine::AudioPlatform;
using platform::audio::SampleFormat;
using platform::fake::FakeAudioHost;
using platform::fake::FakeDeviceSpec;

std::string fixture(const std::string& name) { return std::string(KIVO_AUDIO_FIXTURES) + "/" + name; }

platform::fake::WavData load(const std::string& name) {
  auto wav = platform::fake::read_wav(fixture(name));
  if (!wav) ADD_FAILURE() << wav.error();
  return wav ? *wav : platform::fake::WavData{};
}

// Waits for a condition another thread makes true (bounded so a fault fails the test).
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A fake host: microphone "Mic" playing `capture`, speakers "Speakers" at 48 kHz stereo.
struct Rig {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeAudioComponents> units;
  std::shared_ptr<platform::fake::FakeAudioDevice> mic, speakers;

  explicit Rig(const platform::fake::WavData& capture = {}, std::size_t block = 480,
               platform::fake::FakeUnitScript unit = {false}) {
    FakeDeviceSpec m;
    m.name = "Mic";
    m.input_config = {std::max<std::uint16_t>(capture.channels, 1),
                      capture.sample_rate == 0 ? 16000 : capture.sample_rate, SampleFormat::F32};
    m.capture = capture.samples;
    m.capture_block_frames = block;
    m.hold_capture = true;
    mic = host->add_device(m);
    FakeDeviceSpec s;
    s.name = "Speakers";
    s.input = false;
    s.output = true;
    s.output_config = {2, 48000, SampleFormat::F32};
    speakers = host->add_device(s);
    host->set_default_input("Mic");
    host->set_default_output("Speakers");
    units = std::make_shared<platform::fake::FakeAudioComponents>(unit);
  }
  [[nodiscard]] AudioPlatform platform() const { return {host, units}; }
};

std::vector<float> drain(AudioManager& m) {
  auto consumer = m.take_mic_consumer();
  EXPECT_TRUE(consumer.has_value());
  std::vector<float> out;
  std::vector<float> block(512);
  while (true) {
    const std::size_t n = consumer->pop_slice(block);
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < block.size()) break;
  }
  m.return_mic_consumer(std::move(*consumer));
  return out;
}

// Least-squares fit of a sine at `freq`: the power of the fit over that of the rest.
double tone_snr_db(std::span<const float> x, double rate, double freq) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s; cc += c * c; sc += s * c; xs += x[i] * s; xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double sig = 0, noise = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    const double fit = a * std::sin(w) + b * std::cos(w);
    sig += fit * fit;
    noise += (x[i] - fit) * (x[i] - fit);
  }
  return 10 * std::log10(sig / noise);
}

double correlation(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ab += a[i] * b[i]; aa += a[i] * a[i]; bb += b[i] * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// The best correlation of `got` with `ref` when `got` lags by 0 to 48 samples (the
// capture resampler's filters delay by under 1.5 ms).
double lagged_correlation(std::span<const float> got, std::span<const float> ref) {
  double best = -1;
  for (std::size_t lag = 0; lag <= 48 && lag < got.size(); ++lag) {
    best = std::max(best, correlation(got.subspan(lag), ref));
  }
  return best;
}

AudioManagerConfig capture_config() {
  AudioManagerConfig c;  // the system-microphone host's configuration
  c.input_ring_capacity = 16000 * 8;  // the whole fixture fits: the test drains at the end
  return c;
}

TEST(AudioManagerCapture, DeliversTheFixturesAt16kHzWithOneLevelPer1600Samples) {
  struct Case {
    const char* file;
    std::size_t block;
    const char* reference;  // the same sound at 16 kHz (sox), or a tone
  };
  const Case cases[] = {
      {"speech_48k_stereo.wav", 480, "speech_16k_mono.wav"},
      {"speech_44k1_mono.wav", 441, "speech_16k_mono.wav"},
      {"speech_16k_mono.wav", 256, "speech_16k_mono.wav"},
      {"tone1k_48k_stereo.wav", 480, nullptr},
      {"tone1k_44k1_mono.wav", 512, nullptr},
      {"tone1k_16k_mono.wav", 160, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto wav = load(c.file);
    Rig rig(wav, c.block);
    auto m = AudioManager::create(capture_config(), rig.platform());
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ((*m)->driver(), nullptr);
    ASSERT_NE((*m)->input_driver(), nullptr);
    EXPECT_EQ((*m)->input_driver()->sample_rate(), 16000U);
    EXPECT_FALSE((*m)->has_analysis_thread());
    EXPECT_FALSE((*m)->has_input_processing_thread());
    ASSERT_TRUE((*m)->start().has_value());
    (*m)->flush_input();
    rig.mic->release_capture();
    ASSERT_TRUE(rig.mic->wait_capture_finished());

    // flush while the consumer is out does nothing
    auto taken = (*m)->take_mic_consumer();
    (*m)->flush_input();
    (*m)->return_mic_consumer(std::move(*taken));
    const auto got = drain(**m);
    const double expected = static_cast<double>(wav.frames()) * 16000.0 / wav.sample_rate;
    EXPECT_NEAR(static_cast<double>(got.size()), expected, 512.0);

    if (c.reference != nullptr) {
      const auto ref = load(c.reference);
      const double r = lagged_correlation(got, ref.samples);
      RecordProperty(std::string("correlation_") + c.file, std::to_string(r));
      std::printf("[ figure ] %s -> 16 kHz: correlation with the 16 kHz fixture %.4f\n", c.file, r);
      EXPECT_GT(r, 0.9);
    } else {
      const double snr = tone_snr_db(std::span<const float>(got).subspan(160, got.size() - 320),
                                     16000.0, 1000.0);
      RecordProperty(std::string("snr_db_") + c.file, std::to_string(snr));
      std::printf("[ figure ] %s -> 16 kHz: 1 kHz tone SNR %.1f dB\n", c.file, snr);
      EXPECT_GT(snr, 30.0);
    }

    const auto events = (*m)->poll_events();
    ASSERT_EQ(events.size(), got.size() / 1600);
    for (std::size_t w = 0; w < events.size(); ++w) {
      double sum = 0;
      for (std::size_t i = w * 1600; i < (w + 1) * 1600; ++i) sum += got[i] * got[i];
      ASSERT_EQ(events[w].kind, AudioEvent::Kind::InputLevel);
      EXPECT_NEAR(events[w].level(), std::sqrt(sum / 1600), 1e-5);
    }
    (*m)->stop();
    EXPECT_FALSE((*m)->running());
    m->reset();  // joins everything
  }
}

platform::fake::WavData mono16k(std::vector<float> samples) {
  return {16000, 1, std::move(samples)};
}

TEST(AudioManagerLevels, WindowsFollowTheCapturedRateAndCapAtOne) {
  struct Case {
    const char* label;
    std::vector<float> capture;
    bool with_playback;  // a 48 kHz playback driver
    std::vector<float> levels;
    std::size_t left;
  };
  std::vector<float> square(3200);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 == 0 ? 1.0F : -1.0F;
  std::vector<float> loud(1600, 3.0F);
  const Case cases[] = {
      {"1599 pending gives none", std::vector<float>(1599, 0.5F), false, {}, 1599},
      {"one more gives one", std::vector<float>(1600, 0.5F), false, {0.5F}, 0},
      {"full-scale square", square, false, {1.0F, 1.0F}, 0},
      {"louder is capped", loud, false, {1.0F}, 0},
      {"48 kHz playback keeps 1600-sample windows", std::vector<float>(4800, 0.25F), true,
       {0.25F, 0.25F, 0.25F}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig(mono16k(c.capture), 400);
    auto config = capture_config();
    config.input_only = !c.with_playback;
    config.backend = AudioBackend::Platform;
    auto m = AudioManager::create(config, rig.platform());
    ASSERT_TRUE(m.has_value()) << m.error();
    if (c.with_playback) {
      EXPECT_EQ((*m)->driver()->sample_rate(), 48000U);
    }
    ASSERT_TRUE((*m)->start().has_value());
    rig.mic->release_capture();
    ASSERT_TRUE(rig.mic->wait_capture_finished());
    std::vector<float> levels;
    for (const auto& e : (*m)->poll_events()) {
      if (e.kind == AudioEvent::Kind::InputLevel) levels.push_back(e.level());
    }
    ASSERT_EQ(levels.size(), c.levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], c.levels[i], 1e-6);
    EXPECT_EQ(drain(**m).size(), c.capture.size());
  }
}

TEST(AudioManagerBackends, ChoosesThePathAndReportsEachFailure) {
  struct Case {
    const char* label;
    AudioBackend backend;
    bool input_only;
    bool unit_present;
    std::optional<std::string> error;
    std::string driver;  // device name of driver(), "" for none
    bool warns_fallback;
  };
  const Case cases[] = {
      {"auto duplex, no unit: one warning, device layer", AudioBackend::Auto, false, false,
       std::nullopt, "Speakers", true},
      {"auto duplex, working unit", AudioBackend::Auto, false, true, std::nullopt,
       "VoiceProcessingIO", false},
      {"auto capture-only never tries the unit", AudioBackend::Auto, true, true, std::nullopt, "",
       false},
      {"voice processing, no unit: the error", AudioBackend::VoiceProcessing, false, false,
       "VPIO AudioUnit creation failed: OSStatus -3000 (no VoiceProcessingIO audio component on "
       "this system)",
       "", false},
      {"voice processing refuses capture-only", AudioBackend::VoiceProcessing, true, true,
       "VPIO AudioManager backend requires duplex input and output", "", false},
      {"platform", AudioBackend::Platform, false, true, std::nullopt, "Speakers", false},
      {"dummy", AudioBackend::Dummy, false, true, std::nullopt, "Dummy Driver", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    platform::fake::FakeUnitScript unit;
    unit.present = c.unit_present;
    Rig rig({}, 480, unit);
    base::log::testing::CaptureSink sink;
    auto config = capture_config();
    config.backend = c.backend;
    config.input_only = c.input_only;
    auto m = AudioManager::create(config, rig.platform());
    std::size_t warnings = 0;
    for (const auto& line : sink.lines()) {
      if (line.message.starts_with("VPIO AudioManager init failed, falling back to platform drivers: ")) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.warns_fallback ? 1U : 0U);
    if (c.error) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error();
    if (c.driver.empty()) {
      EXPECT_EQ((*m)->driver(), nullptr);
    } else {
      ASSERT_NE((*m)->driver(), nullptr);
      EXPECT_EQ((*m)->driver()->device_name(), c.driver);
      EXPECT_TRUE((*m)->has_analysis_thread());
    }
    if (c.driver == "VoiceProcessingIO") {
      EXPECT_EQ((*m)->input_driver(), nullptr);
    }
  }
}

TEST(AudioManagerBackends, ConstructionAndStartFailures) {
  {  // a capture device that cannot be opened only warns; start still succeeds
    Rig rig;
    rig.host->set_default_input(std::nullopt);
    base::log::testing::CaptureSink sink;
    auto m = AudioManager::create(capture_config(), rig.platform());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->input_driver(), nullptr);
    EXPECT_TRUE(sink.contains("Failed to init input driver: No default audio input device found"));
    EXPECT_TRUE((*m)->start().has_value());
    EXPECT_TRUE((*m)->poll_events().empty());
    EXPECT_EQ((*m)->capture_failure(), "could not open the input device: No default audio input device found");
  }
  {  // a failing capture start only logs
    FakeAudioHost host;
    FakeDeviceSpec s;
    s.name = "Mic";
    s.play_error = "mic busy";
    host.add_device(s);
    host.set_default_input("Mic");
    auto shared = std::shared_ptr<FakeAudioHost>(&host, [](FakeAudioHost*) {});
    base::log::testing::CaptureSink sink;
    auto m = AudioManager::create(capture_config(), {shared, nullptr});
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE((*m)->start().has_value());
    EXPECT_TRUE((*m)->running());
    EXPECT_TRUE(sink.contains("Failed to start input driver: mic busy"));
    EXPECT_EQ((*m)->capture_failure(), "could not start the input device: mic busy");
  }
  {  // a failing playback start fails start and leaves running false
    FakeAudioHost host;
    FakeDeviceSpec s;
    s.name = "Out";
    s.input = false;
    s.output = true;
    s.play_error = "speaker busy";
    host.add_device(s);
    host.set_default_output("Out");
    auto shared = std::shared_ptr<FakeAudioHost>(&host, [](FakeAudioHost*) {});
    auto config = capture_config();
    config.input_only = false;
    config.output_only = true;
    auto m = AudioManager::create(config, {shared, nullptr});
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ((*m)->input_driver(), nullptr);
    auto st = (*m)->start();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "speaker busy");
    EXPECT_FALSE((*m)->running());
  }
  {  // no crash on a low rate with noise suppression: refused with the rate named
    auto config = capture_config();
    config.input_sample_rate = 4000;
    config.noise_suppression = true;
    auto m = AudioManager::create_headless(config);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().find("4000"), std::string::npos) << m.error();
  }
  {  // an analysis frame size the transform cannot take is refused
    auto config = capture_config();
    config.input_only = false;
    config.analysis_frame_size = 502;  // 2 x 251
    auto m = AudioManager::create_headless(config);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().find("502"), std::string::npos) << m.error();
  }
}

// The device goes away under a live microphone: while the engine runs, that is its
// capture's failure; once stopped, the stream's later errors are not.
TEST(AudioManagerCapture, ReportsAStreamThatStopsWhileRunning) {
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped first" : "running");
    FakeAudioHost host;
    FakeDeviceSpec s;
    s.name = "Mic";
    s.capture.assign(1600, 0.1F);
    s.silence_after_capture = std::chrono::milliseconds(10);
    auto device = host.add_device(s);
    host.set_default_input("Mic");
    auto shared = std::shared_ptr<FakeAudioHost>(&host, [](FakeAudioHost*) {});
    auto m = AudioManager::create(capture_config(), {shared, nullptr});
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ((*m)->capture_failure(), std::nullopt);
    ASSERT_TRUE((*m)->start().has_value());
    ASSERT_TRUE(eventually([&] { return !drain(**m).empty(); }));
    EXPECT_EQ((*m)->capture_failure(), std::nullopt) << "a live capture has not failed";
    if (stop_first) (*m)->stop();
    device->vanish();
    if (stop_first) {
      EXPECT_EQ((*m)->capture_failure(), std::nullopt);
    } else {
      ASSERT_TRUE(eventually([&] { return (*m)->capture_failure().has_value(); }));
      EXPECT_EQ((*m)->capture_failure(),
                std::string("the input stream stopped: ") + platform::fake::kVanishedText);
    }
  }
}

TEST(AudioManagerPlayback, PlaysTtsThroughA48kHzOutputWithEventsAndSilenceAfterInterrupt) {
  const auto speech = load("speech_24k_mono.wav");
  Rig rig;
  auto config = capture_config();
  config.input_only = false;
  config.backend = AudioBackend::Platform;
  auto m = AudioManager::create(config, rig.platform());
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_TRUE((*m)->start().has_value());
  (*m)->push_tts(speech.samples);
  // 48 kHz stereo blocks of 512 frames: 256 source frames each.
  const std::size_t blocks = speech.frames() / 256;
  ASSERT_EQ(rig.speakers->render_output(blocks, 512), blocks);
  const auto played = rig.speakers->recorded();
  ASSERT_EQ(played.size(), blocks * 1024);
  // Every second 48 kHz frame falls on a 24 kHz source frame: the speech itself.
  std::vector<float> left;
  for (std::size_t f = 0; f < played.size() / 2; f += 2) left.push_back(played[2 * f]);
  const double r = correlation(left, speech.samples);
  std::printf("[ figure ] 24 kHz speech played at 48 kHz: correlation %.4f\n", r);
  EXPECT_GT(r, 0.95);
  EXPECT_GT((*m)->played_frames(), 0U);

  std::size_t levels = 0, visemes = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : (*m)->poll_events()) {
      levels += e.kind == AudioEvent::Kind::OutputLevel;
      visemes += e.kind == AudioEvent::Kind::Viseme;
    }
    return levels > 0 && visemes > 0;
  }));

  (*m)->push_tts(speech.samples);
  (*m)->interrupt_playback();
  EXPECT_FALSE(rig.speakers->playing());
  ASSERT_TRUE((*m)->resume_playback().has_value());
  ASSERT_EQ(rig.speakers->render_output(20, 512), 20U);
  const auto after = rig.speakers->recorded();
  double tail = 0;
  for (std::size_t i = played.size() + 2 * 1024; i < after.size(); ++i) tail += after[i] * after[i];
  EXPECT_LT(tail, 1e-6);
  (*m)->stop();
}

TEST(AudioManagerDuplex, CapturesThroughTheUnitWithLevelWindowsOfTheInputRate) {
  Rig rig({}, 480, platform::fake::FakeUnitScript{});
  auto config = capture_config();
  config.input_only = false;
  config.backend = AudioBackend::VoiceProcessing;
  auto m = AudioManager::create(config, rig.platform());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ((*m)->driver()->sample_rate(), 48000U);
  ASSERT_TRUE((*m)->start().has_value());
  const std::vector<float> captured(4800 * 2, 0.5F);  // 200 ms at the unit's 48 kHz
  EXPECT_EQ(rig.units->drive_capture(captured, 480), 20U);
  EXPECT_EQ(drain(**m).size(), 3200U);
  std::size_t levels = 0;
  for (const auto& e : (*m)->poll_events()) {
    if (e.kind == AudioEvent::Kind::InputLevel) {
      ++levels;
      EXPECT_NEAR(e.level(), 0.5F, 1e-6);
    }
  }
  EXPECT_EQ(levels, 2U);  // 1600-sample windows, not 4800 from the unit's rate
  (*m)->stop();
}

// This machine has no sound card: the default engine either opens the default input or
// runs without an input driver; either way it starts and stops cleanly.
TEST(AudioManagerPortAudio, BuildsStartsAndStops) {
  base::log::testing::CaptureSink sink;
  auto m = AudioManager::create(AudioManagerConfig{});
  ASSERT_TRUE(m.has_value()) << m.error();
  if ((*m)->input_driver() == nullptr) {
    EXPECT_TRUE(sink.contains("Failed to init input driver: "));
  }
  EXPECT_TRUE((*m)->start().has_value());
  (void)(*m)->poll_events();
  (*m)->stop();
  m->reset();
}

TEST(SampleRing, FullRingsDropAndKeepOrder) {
  auto [p, c] = kivo_audio::engine::make_sample_ring(4);
  const std::vector<float> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(p.push_slice(ten), 4U);  // 4 stored, 6 dropped
  EXPECT_FALSE(p.push(11));
  std::vector<float> out(8);
  EXPECT_EQ(c.pop_slice(out), 4U);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_FALSE(c.pop().has_value());
  for (int round = 0; round < 3; ++round) {  // wrap around
    EXPECT_TRUE(p.push(static_cast<float>(round)));
    EXPECT_EQ(c.pop(), static_cast<float>(round));
  }
}

}  // namespace
