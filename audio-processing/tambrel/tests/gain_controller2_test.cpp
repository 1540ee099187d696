#include "tambrel/gain_controller2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "base/testing/allocation_counter.h"
#include "base/testing/fixtures.h"
#include "tambrel/audio_buffer.h"

namespace {

using tambrel::audio_buffer::AudioBuffer;
using tambrel::gain_controller2::default_input_volume_controller_config;
using tambrel::gain_controller2::GainController2;
using tambrel::gain_controller2::GainController2Config;
using tambrel::gain_controller2::validate;
using tambrel_agc2::vad_wrapper::MonoVad;

constexpr std::size_t kInputFrame = 160;  // the fixtures are 16 kHz

// A detector that plays back a script of probabilities, one per frame (the last one
// repeats), and records the frame sizes it was given.
class ScriptedVad final : public MonoVad {
 public:
  explicit ScriptedVad(std::vector<float> script, std::vector<std::size_t>* sizes = nullptr)
      : script_(std::move(script)), sizes_(sizes) {}
  [[nodiscard]] std::int32_t sample_rate_hz() const override { return 24000; }
  void reset() override {}
  [[nodiscard]] float analyze(std::span<const float> frame) override {
    if (sizes_ != nullptr && sizes_->size() < sizes_->capacity()) sizes_->push_back(frame.size());
    const float p = script_[std::min(next_, script_.size() - 1)];
    ++next_;
    return p;
  }

 private:
  std::vector<float> script_;
  std::vector<std::size_t>* sizes_;
  std::size_t next_ = 0;
};

GainController2Config adaptive_config() {
  GainController2Config config;
  config.adaptive_digital_enabled = true;
  return config;
}

// A 16 kHz unit-scale input into a buffer at `rate` (resampled there when it differs).
struct Stage {
  Stage(GainController2 controller, std::size_t rate)
      : gc2(std::move(controller)), buffer(16000, 1, rate, 1, rate) {}

  // Runs one input frame and returns the output frame (16-bit scale, at `rate`).
  std::span<const float> run(std::span<const float> unit_frame, bool volume_changed = false) {
    const std::span<const float> src[] = {unit_frame};
    buffer.copy_from_float(src);
    gc2.process(volume_changed, buffer);
    return buffer.channel(0);
  }

  GainController2 gc2;
  AudioBuffer buffer;
};

std::vector<float> constant_frame(float unit_value) {
  return std::vector<float>(kInputFrame, unit_value);
}

// --- fixtures ------------------------------------------------------------------------

std::vector<float> load_fixture(const std::string& name) {
  std::ifstream in(std::string(TAMBREL_AUDIO_FIXTURES) + "/" + name, std::ios::binary);
  std::vector<float> out;
  char bytes[2];
  while (in.read(bytes, 2)) {
    const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]));
    const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[1]));
    out.push_back(
        static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)))));
  }
  out.resize(out.size() / kInputFrame * kInputFrame);
  return out;
}

double frame_power(std::span<const float> x) {
  double e = 0.0;
  for (const float v : x) e += double{v} * v;
  return e / static_cast<double>(x.size());
}

// Frames within 30 dB of the loudest frame count as speech.
std::vector<bool> speech_frames(const std::vector<float>& clean) {
  std::vector<double> power;
  for (std::size_t s = 0; s < clean.size(); s += kInputFrame) {
    power.push_back(frame_power(std::span(clean).subspan(s, kInputFrame)));
  }
  const double peak = *std::max_element(power.begin(), power.end());
  std::vector<bool> speech;
  for (const double p : power) speech.push_back(p > peak * 1e-3);
  return speech;
}

double dbfs(double power) {
  return 10.0 * std::log10(std::max(power, 1e-12) / (32768.0 * 32768.0));
}

// Unit-scale copy of the fixture with its speech frames at `speech_dbfs` (mean power),
// or with its peak at full scale when `speech_dbfs` is absent.
std::vector<float> scaled(const std::vector<float>& clean, const std::vector<bool>& speech,
                          std::optional<double> speech_dbfs) {
  double gain = 0.0;
  if (speech_dbfs) {
    double e = 0.0;
    std::size_t n = 0;
    for (std::size_t f = 0; f < speech.size(); ++f) {
      if (!speech[f]) continue;
      e += frame_power(std::span(clean).subspan(f * kInputFrame, kInputFrame));
      ++n;
    }
    const double current = dbfs(e / static_cast<double>(n));
    gain = std::pow(10.0, (*speech_dbfs - current) / 20.0) / 32768.0;
  } else {
    float peak = 0.0f;
    for (const float v : clean) peak = std::max(peak, std::fabs(v));
    gain = 1.0 / peak;
  }
  std::vector<float> out(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) out[i] = static_cast<float>(clean[i] * gain);
  return out;
}

struct RunStats {
  double speech_dbfs_last_pass = 0.0;  // mean power of the speech frames, last pass
  float max_abs = 0.0f;
  std::size_t rail_samples = 0;  // samples at -32768 or 32767
  bool all_in_range = true;
};

RunStats run_fixture(Stage& stage, const std::vector<float>& input, const std::vector<bool>& speech,
                     int passes) {
  RunStats stats;
  double e = 0.0;
  std::size_t n = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t f = 0; f < speech.size(); ++f) {
      const auto out = stage.run(std::span(input).subspan(f * kInputFrame, kInputFrame));
      for (const float v : out) {
        stats.max_abs = std::max(stats.max_abs, std::fabs(v));
        if (!(v >= -32768.0f && v <= 32767.0f)) stats.all_in_range = false;
        if (v <= -32768.0f || v >= 32767.0f) ++stats.rail_samples;
      }
      if (pass == passes - 1 && speech[f]) {
        e += frame_power(out);
        ++n;
      }
    }
  }
  stats.speech_dbfs_last_pass = dbfs(e / static_cast<double>(n));
  return stats;
}

std::vector<float> script_from(const std::vector<bool>& speech, int passes) {
  std::vector<float> script;
  for (int p = 0; p < passes; ++p) {
    for (const bool s : speech) script.push_back(s ? 1.0f : 0.0f);
  }
  return script;
}

// --- behaviour -------------------------------------------------------------------------

TEST(GainController2, ConfigurationFromTheModuleSection) {
  const auto without =
      tambrel::gain_controller2::make_gain_controller2_config(std::nullopt, 3.0f, true);
  EXPECT_FALSE(without.adaptive_digital_enabled);
  EXPECT_TRUE(without.input_volume_controller_enabled);
  EXPECT_EQ(without.fixed_gain_db, 3.0f);
  EXPECT_EQ(without.headroom_db, 5.0f);
  EXPECT_EQ(without.max_gain_db, 50.0f);
  EXPECT_EQ(without.initial_gain_db, 15.0f);
  EXPECT_EQ(without.max_gain_change_db_per_second, 6.0f);
  EXPECT_EQ(without.max_output_noise_level_dbfs, -50.0f);
  const auto with = tambrel::gain_controller2::make_gain_controller2_config(
      tambrel_agc2::AdaptiveDigitalConfig{1.0f, 2.0f, 3.0f, 4.0f, -5.0f}, 0.0f, false);
  EXPECT_TRUE(with.adaptive_digital_enabled);
  EXPECT_FALSE(with.input_volume_controller_enabled);
  EXPECT_EQ(with.headroom_db, 1.0f);
  EXPECT_EQ(with.max_gain_db, 2.0f);
  EXPECT_EQ(with.initial_gain_db, 3.0f);
  EXPECT_EQ(with.max_gain_change_db_per_second, 4.0f);
  EXPECT_EQ(with.max_output_noise_level_dbfs, -5.0f);
}

TEST(GainController2, ConfigurationMustHaveANonNegativeRate) {
  GainController2Config config;
  EXPECT_TRUE(validate(config).has_value());
  config.max_gain_change_db_per_second = 0.0f;
  EXPECT_TRUE(validate(config).has_value());
  for (const float bad : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    config.max_gain_change_db_per_second = bad;
    const auto status = validate(config);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(),
              "gain controller 2: max_gain_change_db_per_second must be a number of at least 0");
  }
  EXPECT_DEATH(GainController2(config, default_input_volume_controller_config(), 16000, 1, true),
               "max_gain_change_db_per_second");
}

TEST(GainController2, WithEverythingOffAFrameInsideTheRangeIsUnchanged) {
  Stage stage(GainController2(GainController2Config{}, default_input_volume_controller_config(),
                              16000, 1, true),
              16000);
  EXPECT_FALSE(stage.gc2.has_voice_activity_detector());
  EXPECT_EQ(stage.gc2.speech_level_estimator(), nullptr);
  std::vector<float> input(kInputFrame);
  for (std::size_t i = 0; i < kInputFrame; ++i) {
    input[i] = 0.8f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 *
                                                  static_cast<double>(i) / 16000.0));
  }
  const auto out = stage.run(input);
  for (std::size_t i = 0; i < kInputFrame; ++i) ASSERT_EQ(out[i], input[i] * 32768.0f) << i;
  EXPECT_EQ(stage.gc2.last_speech_probability(), 0.0f);
  EXPECT_FALSE(stage.gc2.recommended_input_volume().has_value());
}

TEST(GainController2, RecommendedVolumeIsTheControllersAnswerOfThisFrame) {
  GainController2Config config;
  config.input_volume_controller_enabled = true;
  Stage stage(GainController2(config, default_input_volume_controller_config(), 16000, 1,
                              std::make_unique<ScriptedVad>(std::vector<float>{0.0f})),
              16000);
  ASSERT_NE(stage.gc2.input_volume_controller(), nullptr);
  // Adaptive gain off, controller on: the estimator starts from the default values.
  EXPECT_EQ(stage.gc2.speech_level_estimator()->level_dbfs(), -40.0f);
  EXPECT_EQ(stage.gc2.adaptive_digital_controller(), nullptr);
  const auto frame = constant_frame(0.01f);
  const std::span<const float> src[] = {frame};
  stage.buffer.copy_from_float(src);
  stage.gc2.input_volume_controller()->analyze_input_audio(10, stage.buffer);
  stage.gc2.process(false, stage.buffer);
  EXPECT_EQ(stage.gc2.recommended_input_volume(), 20);
  stage.run(frame);  // no applied volume this time
  EXPECT_FALSE(stage.gc2.recommended_input_volume().has_value());
}

TEST(GainController2, VolumeChangeResetsTheSpeechLevelAndTheHeadroom) {
  Stage stage(GainController2(adaptive_config(), default_input_volume_controller_config(), 48000, 1,
                              std::make_unique<ScriptedVad>(std::vector<float>{1.0f})),
              48000);
  std::vector<float> frame(kInputFrame);
  for (std::size_t i = 0; i < kInputFrame; ++i) frame[i] = i % 16 == 0 ? 0.5f : 0.02f;
  for (int i = 0; i < 100; ++i) stage.run(frame);
  const auto* estimator = stage.gc2.speech_level_estimator();
  ASSERT_TRUE(estimator->is_confident());
  ASSERT_NE(estimator->level_dbfs(), -40.0f);
  ASSERT_NE(stage.gc2.saturation_protector()->headroom_db(), 20.0f);
  stage.run(frame, /*volume_changed=*/true);
  EXPECT_EQ(estimator->level_dbfs(), -40.0f);
  EXPECT_FALSE(estimator->is_confident());
  EXPECT_EQ(stage.gc2.saturation_protector()->headroom_db(), 20.0f);
}

TEST(GainController2, DetectorSeesTwentyFourKilohertzFramesAtEveryRate) {
  for (const std::size_t rate : {16000u, 32000u, 48000u}) {
    SCOPED_TRACE(rate);
    std::vector<std::size_t> sizes;
    sizes.reserve(3);
    Stage stage(GainController2(
                    adaptive_config(), default_input_volume_controller_config(), rate, 1,
                    std::make_unique<ScriptedVad>(std::vector<float>{0.2f, 0.7f, 1.0f}, &sizes)),
                rate);
    const auto frame = constant_frame(0.01f);
    for (const float expected : {0.2f, 0.7f, 1.0f}) {
      stage.run(frame);
      EXPECT_EQ(stage.gc2.last_speech_probability(), expected);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{240, 240, 240}));
  }
}

TEST(GainController2, ProcessDoesNotAllocate) {
  GainController2Config config = adaptive_config();
  config.input_volume_controller_enabled = true;
  config.fixed_gain_db = 3.0f;
  for (const std::size_t rate : {16000u, 48000u}) {
    SCOPED_TRACE(rate);
    Stage stage(GainController2(config, default_input_volume_controller_config(), rate, 1, true),
                rate);
    std::vector<float> frame(kInputFrame);
    for (std::size_t i = 0; i < kInputFrame; ++i) {
      frame[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 *
                                                    static_cast<double>(i) / 16000.0));
    }
    const std::span<const float> src[] = {frame};
    for (int i = 0; i < 5; ++i) stage.run(frame);
    const auto before = base::testing::allocation_count();
    for (int i = 0; i < 20; ++i) {
      stage.buffer.copy_from_float(src);
      stage.gc2.input_volume_controller()->analyze_input_audio(128, stage.buffer);
      stage.gc2.process(false, stage.buffer);
    }
    EXPECT_EQ(base::testing::allocation_count(), before);
  }
}

// --- generated speech ------------------------------------------------------------------

class GainController2Fixture : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    clean_ = load_fixture("clean.raw");
    if (clean_.empty()) MURMEX_MISSING_FIXTURES("listening fixtures not made (espeak-ng and sox needed)");
    speech_ = speech_frames(clean_);
  }
  std::vector<float> clean_;
  std::vector<bool> speech_;
};

// Quiet speech (-40 dBFS) is brought up towards the level the adaptive gain aims at
// (-headroom - saturation headroom), without a clipped sample.
TEST_P(GainController2Fixture, QuietSpeechIsBroughtTowardsItsTargetWithoutClipping) {
  const std::size_t rate = GetParam();
  const auto input = scaled(clean_, speech_, -40.0);
  constexpr int kPasses = 3;
  struct Detector {
    const char* name;
    bool scripted;
  };
  for (const Detector detector :
       {Detector{"speech labels", true}, Detector{"rnn detector", false}}) {
    SCOPED_TRACE(detector.name);
    auto gc2 =
        detector.scripted
            ? GainController2(adaptive_config(), default_input_volume_controller_config(), rate, 1,
                              std::make_unique<ScriptedVad>(script_from(speech_, kPasses)))
            : GainController2(adaptive_config(), default_input_volume_controller_config(), rate, 1,
                              true);
    Stage stage(std::move(gc2), rate);
    const auto stats = run_fixture(stage, input, speech_, kPasses);
    const float target = -5.0f - stage.gc2.saturation_protector()->headroom_db();
    std::printf(
        "[gc2 %zu Hz, %s] speech in -40.0 dBFS, out %.1f dBFS (target about %.1f), gain %.1f dB, "
        "peak %.0f, rail samples %zu\n",
        rate, detector.name, stats.speech_dbfs_last_pass, target,
        stage.gc2.adaptive_digital_controller()->last_gain_db(), stats.max_abs, stats.rail_samples);
    EXPECT_TRUE(stats.all_in_range);
    EXPECT_EQ(stats.rail_samples, 0u);
    EXPECT_LT(stats.max_abs, 32767.0f);
    EXPECT_LT(std::fabs(stats.speech_dbfs_last_pass - target), std::fabs(-40.0 - target) / 2.0);
    if (detector.scripted) {
      // The level estimate is a mean of frame levels in dB, the measurement a mean power;
      // a few dB apart for speech.
      EXPECT_NEAR(stats.speech_dbfs_last_pass, target, 6.0);
    }
  }
}

// Speech peaking at full scale, with the adaptive gain's initial 15 dB or a fixed
// +12 dB on top: the limiter keeps every sample inside the 16-bit range.
TEST_P(GainController2Fixture, FullScaleSpeechStaysInsideTheSixteenBitRange) {
  const std::size_t rate = GetParam();
  const auto input = scaled(clean_, speech_, std::nullopt);
  struct Case {
    const char* name;
    GainController2Config config;
  };
  GainController2Config fixed;
  fixed.fixed_gain_db = 12.0f;
  for (const auto& c : {Case{"adaptive", adaptive_config()}, Case{"fixed +12 dB", fixed}}) {
    SCOPED_TRACE(c.name);
    Stage stage(GainController2(c.config, default_input_volume_controller_config(), rate, 1, true),
                rate);
    const auto stats = run_fixture(stage, input, speech_, 1);
    std::printf("[gc2 %zu Hz, full scale, %s] out %.1f dBFS, peak %.0f, rail samples %zu\n", rate,
                c.name, stats.speech_dbfs_last_pass, stats.max_abs, stats.rail_samples);
    EXPECT_TRUE(stats.all_in_range);
    EXPECT_LE(stats.max_abs, 32768.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, GainController2Fixture, ::testing::Values(16000u, 48000u),
                         [](const ::testing::TestParamInfo<std::size_t>& param_info) {
                           return std::to_string(param_info.param) + "Hz";
                         });

}  // namespace
