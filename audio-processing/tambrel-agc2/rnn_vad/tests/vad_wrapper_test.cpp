// The wrapper's rate handling and periodic reset, the RNN detector's silence rule and
// its behaviour on held-out generated speech and noise.
#include "tambrel_agc2/vad_wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/testing/allocation_counter.h"
#include "base/testing/fixtures.h"

namespace tambrel_agc2::vad_wrapper {
namespace {

using tambrel_simd::SimdBackend;

// Records what the wrapper hands it; answers the number of frames since its last reset.
class RecordingVad final : public MonoVad {
 public:
  struct Log {
    std::vector<int> reset_before_frame;  // frame index at which each reset happened
    std::vector<std::size_t> frame_sizes;
    std::vector<float> last_frame;
  };
  explicit RecordingVad(Log& log) : log_(log) {}
  [[nodiscard]] std::int32_t sample_rate_hz() const override { return 24000; }
  void reset() override {
    log_.reset_before_frame.push_back(static_cast<int>(log_.frame_sizes.size()));
    since_reset_ = 0;
  }
  [[nodiscard]] float analyze(std::span<const float> frame) override {
    log_.frame_sizes.push_back(frame.size());
    log_.last_frame.assign(frame.begin(), frame.end());
    return static_cast<float>(++since_reset_);
  }

 private:
  Log& log_;
  int since_reset_ = 0;
};

std::vector<float> tone(std::size_t n, int rate, double hz, float amplitude, std::size_t at = 0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * (at + i) / rate));
  }
  return x;
}

TEST(VoiceActivityDetectorWrapper, ResamplesEveryRateToTheDetectorFrame) {
  for (const int rate : {16000, 24000, 32000, 44100, 48000}) {
    SCOPED_TRACE(rate);
    RecordingVad::Log log;
    auto wrapper = VoiceActivityDetectorWrapper::with_vad(
        1500, std::make_unique<RecordingVad>(log), rate);
    EXPECT_EQ(wrapper.frame_size(), static_cast<std::size_t>(rate / 100));
    // A longer channel is allowed; only the first 10 ms are read.
    const auto channel = tone(wrapper.frame_size() + 7, rate, 440.0, 1000.0f);
    (void)wrapper.analyze(channel);
    ASSERT_EQ(log.frame_sizes.size(), 1u);
    EXPECT_EQ(log.frame_sizes[0], 240u);
    if (rate == 24000) {
      EXPECT_EQ(log.last_frame, std::vector<float>(channel.begin(), channel.begin() + 240));
    }
  }
}

TEST(VoiceActivityDetectorWrapper, ResetsBeforeEveryPeriodFrame) {
  struct Case {
    int period_ms;
    std::vector<int> resets;  // frames (from 0) that start after a reset, creation first
  };
  const Case cases[] = {{1500, {0, 149, 299, 449}}, {50, {0, 4, 9, 14}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period_ms);
    RecordingVad::Log log;
    auto wrapper = VoiceActivityDetectorWrapper::with_vad(
        c.period_ms, std::make_unique<RecordingVad>(log), 48000);
    const std::vector<float> frame(480, 0.0f);
    const int frames = c.resets.back() + 1;
    float answer = 0.0f;
    for (int f = 0; f < frames; ++f) answer = wrapper.analyze(frame);
    EXPECT_EQ(log.reset_before_frame, c.resets);
    EXPECT_EQ(answer, 1.0f);  // the last frame came right after a reset
  }
}

TEST(VoiceActivityDetectorWrapperDeathTest, ShortChannelAndBadRatesStop) {
  RecordingVad::Log log;
  auto wrapper = VoiceActivityDetectorWrapper::with_vad(1500, std::make_unique<RecordingVad>(log), 16000);
  const std::vector<float> short_frame(159, 0.0f);
  EXPECT_DEATH((void)wrapper.analyze(short_frame), "shorter than 10 ms");
  EXPECT_DEATH((void)VoiceActivityDetectorWrapper::with_reset_period(1500, SimdBackend::scalar, 50),
               "src_samples_per_channel > 0");
  EXPECT_DEATH((void)VoiceActivityDetectorWrapper::with_reset_period(1500, SimdBackend::scalar, 400000),
               "source frames exceed maximum");
  RnnMonoVad vad(SimdBackend::scalar);
  EXPECT_DEATH((void)vad.analyze(short_frame), "240");
}

TEST(RnnMonoVad, SilentFrameGivesZeroAndClearsTheState) {
  RnnMonoVad a(SimdBackend::vector4);
  RnnMonoVad b(SimdBackend::vector4);
  const std::vector<float> zeros(240, 0.0f);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 300.0f);
  std::vector<std::vector<float>> frames;
  for (int f = 0; f < 12; ++f) {
    auto x = tone(240, 24000, 180.0, 4000.0f, f * 240u);
    for (float& v : x) v += noise(rng);
    frames.push_back(x);
  }
  for (int f = 0; f < 6; ++f) {
    EXPECT_EQ(a.analyze(frames[f]), b.analyze(frames[f]));
  }
  b.reset();  // a's state is cleared by the silent frame alone
  // The first zero frame still has the tone in its 20 ms window; the second is silent.
  (void)a.analyze(zeros);
  (void)b.analyze(zeros);
  EXPECT_EQ(a.analyze(zeros), 0.0f);
  EXPECT_EQ(b.analyze(zeros), 0.0f);
  for (int f = 6; f < 12; ++f) EXPECT_EQ(a.analyze(frames[f]), b.analyze(frames[f])) << f;

  // Without the silent frame, a reset is visible in the output.
  RnnMonoVad c(SimdBackend::vector4);
  RnnMonoVad d(SimdBackend::vector4);
  for (int f = 0; f < 6; ++f) {
    (void)c.analyze(frames[f]);
    (void)d.analyze(frames[f]);
  }
  d.reset();
  EXPECT_NE(c.analyze(frames[6]), d.analyze(frames[6]));
}

TEST(RnnMonoVad, VectorAndScalarKernelsAgree) {
  RnnMonoVad scalar(SimdBackend::scalar);
  RnnMonoVad vector(SimdBackend::vector4);
  std::mt19937 rng(2);
  std::normal_distribution<float> noise(0.0f, 500.0f);
  for (int f = 0; f < 50; ++f) {
    auto x = tone(240, 24000, 210.0, 3000.0f * static_cast<float>(f % 7), f * 240u);
    for (float& v : x) v += noise(rng);
    const float ps = scalar.analyze(x);
    const float pv = vector.analyze(x);
    EXPECT_NEAR(ps, pv, 1e-3f) << f;
    EXPECT_GE(pv, 0.0f);
    EXPECT_LE(pv, 1.0f);
  }
}

TEST(VoiceActivityDetectorWrapper, DoesNotAllocatePerFrame) {
  for (const int rate : {16000, 48000}) {
    auto wrapper = VoiceActivityDetectorWrapper::with_reset_period(1500, SimdBackend::vector4, rate);
    const auto x = tone(wrapper.frame_size(), rate, 300.0, 5000.0f);
    (void)wrapper.analyze(x);
    const std::size_t before = base::testing::allocation_count();
    for (int f = 0; f < 200; ++f) (void)wrapper.analyze(x);
    EXPECT_EQ(base::testing::allocation_count(), before) << rate;
  }
}

// Held-out generated material (tools/rnn_vad_trainer/make_material.sh heldout): voices,
// sentences and a language the weight training never saw.
const std::string kMaterial = RNN_VAD_HELDOUT_MATERIAL;

std::vector<float> load_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> out;
  std::int16_t v = 0;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(static_cast<float>(v));
  return out;
}

double rms(std::span<const float> x) {
  double s = 0.0;
  for (const float v : x) s += double{v} * v;
  return std::sqrt(s / static_cast<double>(x.size()) + 1e-12);
}

struct Probabilities {
  double speech = 0.0;
  double noise = 0.0;
};

// Mean probability over speech frames (clean 10 ms energy within 25 dB of its loudest)
// and over pause frames (clean energy 60 dB below), at 16 kHz through the wrapper.
Probabilities run_mix(std::span<const float> clean, std::span<const float> mix) {
  auto wrapper = VoiceActivityDetectorWrapper::with_reset_period(1500, SimdBackend::vector4, 16000);
  const std::size_t frames = clean.size() / 160;
  std::vector<double> energy(frames);
  double loudest = 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    energy[f] = rms(clean.subspan(f * 160, 160));
    loudest = std::max(loudest, energy[f]);
  }
  double speech = 0.0;
  double noise = 0.0;
  int n_speech = 0;
  int n_noise = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const float p = wrapper.analyze(mix.subspan(f * 160, 160));
    const bool was_speech = f > 0 && energy[f] > loudest * 0.056 && energy[f - 1] > loudest * 0.056;
    const bool was_pause = energy[f] < loudest * 0.001 && (f == 0 || energy[f - 1] < loudest * 0.001);
    if (was_speech) {
      speech += p;
      ++n_speech;
    } else if (was_pause) {
      noise += p;
      ++n_noise;
    }
  }
  return {n_speech ? speech / n_speech : 0.0, n_noise ? noise / n_noise : 0.0};
}

TEST(RnnMonoVad, HeldOutSpeechScoresClearlyAboveNoise) {
  const auto clean = load_raw(kMaterial + "/clean.raw");
  if (clean.empty()) MURMEX_MISSING_FIXTURES("no material in " << kMaterial << " (espeak-ng and sox needed)");
  const double clean_rms = rms(clean);
  for (const char* name : {"white", "pink"}) {
    const auto noise = load_raw(kMaterial + "/" + name + ".raw");
    ASSERT_EQ(noise.size(), clean.size()) << name;
    const double noise_rms = rms(noise);
    for (const double level_db : {-6.0, -26.0}) {
      for (const double snr_db : {20.0, 10.0}) {
        const double g = std::pow(10.0, level_db / 20.0);
        const double k = clean_rms / noise_rms * std::pow(10.0, -snr_db / 20.0);
        std::vector<float> mix(clean.size());
        std::vector<float> scaled(clean.size());
        std::vector<float> noise_only(clean.size());
        for (std::size_t i = 0; i < mix.size(); ++i) {
          scaled[i] = static_cast<float>(g * clean[i]);
          noise_only[i] = static_cast<float>(g * k * noise[i]);
          mix[i] = scaled[i] + noise_only[i];
        }
        const Probabilities mixed = run_mix(scaled, mix);
        const Probabilities alone = run_mix(scaled, noise_only);
        std::printf("%-5s level %5.1f dB SNR %4.1f dB: speech %.3f, pauses %.3f, noise alone %.3f\n",
                    name, level_db, snr_db, mixed.speech, mixed.noise, alone.speech);
        EXPECT_GT(mixed.speech, alone.speech + 0.3) << name << " " << level_db << " " << snr_db;
        EXPECT_GT(mixed.speech, mixed.noise + 0.3) << name << " " << level_db << " " << snr_db;
      }
    }
  }
}

TEST(RnnMonoVad, DigitalSilenceGivesExactlyZero) {
  auto wrapper = VoiceActivityDetectorWrapper::with_reset_period(1500, SimdBackend::vector4, 48000);
  const auto x = tone(480, 48000, 200.0, 8000.0f);
  for (int f = 0; f < 20; ++f) (void)wrapper.analyze(x);
  const std::vector<float> zeros(480, 0.0f);
  // The resampler's history and the 20 ms analysis window hold the tone for a few frames.
  float p = 1.0f;
  for (int f = 0; f < 4; ++f) p = wrapper.analyze(zeros);
  EXPECT_EQ(p, 0.0f);
}

}  // namespace
}  // namespace tambrel_agc2::vad_wrapper
