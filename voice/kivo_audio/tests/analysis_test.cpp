#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <mutex>
#include <thread>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/allocation_counter.h"
#include "kivo_audio/analysis/analysis_worker.h"
#include "kivo_audio/analysis/feature_pool.h"
#include "kivo_audio/analysis/fft.h"
#include "kivo_audio/analysis/mel.h"
#include "kivo_audio/analysis/viseme.h"

namespace kivo_audio {
namespace {

using dsp::fft::FftProcessor;
using dsp::mel::MelFilterBank;
using feature_pool::AudioFeatures;
using feature_pool::FeaturePool;
using feature_pool::FeaturePoolConfig;
using feature_pool::SpectrumAnalyzer;
using viseme::analyzer::RuleBasedVisemeAnalyzer;

const float kLogFloor = std::log(1e-10f);

std::vector<float> random_signal(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

TEST(FftProcessor, MagnitudesMatchADirectTransform) {
  for (const std::size_t n : {16u, 20u, 480u, 512u}) {
    SCOPED_TRACE(n);
    auto fft = FftProcessor::create(n);
    ASSERT_TRUE(fft.has_value());
    const auto x = random_signal(n, static_cast<unsigned>(n));
    const auto magnitudes = fft->process(x);
    ASSERT_EQ(magnitudes.size(), n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
      std::complex<double> sum = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        sum += static_cast<double>(x[j]) *
               std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(j * k) /
                                   static_cast<double>(n));
      }
      EXPECT_NEAR(magnitudes[k], std::abs(sum), 1e-4 * std::sqrt(static_cast<double>(n))) << k;
    }
  }
}

TEST(FftProcessor, SizesTheTransformCannotTakeAreRefusedWithAnError) {
  for (const std::size_t n : {0u, 4u, 8u, 14u, 28u, 511u, 514u, 1028u}) {
    SCOPED_TRACE(n);
    const auto fft = FftProcessor::create(n);
    ASSERT_FALSE(fft.has_value());
    EXPECT_NE(fft.error().find("size " + std::to_string(n) + " is not supported"),
              std::string::npos);
    const auto pool = FeaturePool::create(FeaturePoolConfig{n, 40, 13, 24000.0f});
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error(), "create feature pool: " + fft.error());
  }
  for (const std::size_t n : {16u, 240u, 1000u, 1024u}) EXPECT_TRUE(FftProcessor::supports(n)) << n;
}

TEST(SpectrumAnalyzer, BandsCoverTheirBinRanges) {
  SpectrumAnalyzer analyzer(512, 24000.0f);
  EXPECT_EQ(analyzer.bin(20.0f), 0u);
  EXPECT_EQ(analyzer.bin(300.0f), 6u);
  EXPECT_EQ(analyzer.bin(2000.0f), 43u);
  EXPECT_EQ(analyzer.bin(8000.0f), 171u);
  EXPECT_EQ(analyzer.bin(20000.0f), 256u);  // limited to N / 2
  // One value per band (0-5, 6-42, 43-170) and a large one outside, so any bin taken
  // from the wrong range shows.
  std::vector<float> magnitudes(257, 100.0f);
  for (std::size_t k = 0; k < 6; ++k) magnitudes[k] = 1.0f;
  for (std::size_t k = 6; k < 43; ++k) magnitudes[k] = 2.0f;
  for (std::size_t k = 43; k < 171; ++k) magnitudes[k] = 3.0f;
  const auto bands = analyzer.band_energies(magnitudes);
  EXPECT_FLOAT_EQ(bands[0], 1.0f);
  EXPECT_FLOAT_EQ(bands[1], 2.0f);
  EXPECT_FLOAT_EQ(bands[2], 3.0f);
  // Ranges end at the number of magnitudes; an empty range is 0.
  const auto short_bands = analyzer.band_energies(std::span(magnitudes).first(20));
  EXPECT_FLOAT_EQ(short_bands[0], 1.0f);
  EXPECT_FLOAT_EQ(short_bands[1], 2.0f);
  EXPECT_EQ(short_bands[2], 0.0f);
  // At 4 kHz the high band starts at N / 2: start and end meet, value 0.
  SpectrumAnalyzer low(512, 4000.0f);
  EXPECT_EQ(low.band_energies(magnitudes)[2], 0.0f);
}

TEST(MelFilterBank, NeighbouringTrianglesSumToOneAndEmptyFiltersGiveTheFloor) {
  const MelFilterBank bank(40, 512, 24000.0f, 0.0f, 12000.0f);
  ASSERT_EQ(bank.n_mels(), 40u);
  std::vector<float> sum(257, 0.0f);
  for (std::size_t i = 0; i < 40; ++i) {
    ASSERT_FALSE(bank.filter(i).empty()) << i;
    bool first = true;
    std::size_t previous = 0;
    for (const auto& [bin, weight] : bank.filter(i)) {
      EXPECT_GT(weight, 0.0f);
      EXPECT_LE(weight, 1.0f);
      if (!first) {
        EXPECT_GT(bin, previous);
      }
      first = false;
      previous = bin;
      sum[bin] += weight;
    }
  }
  // Between the first and the last centre every bin is shared by two triangles whose
  // weights add up to one.
  const std::size_t first_centre = bank.filter(0).back().first;
  const std::size_t last_centre = bank.filter(39).front().first;
  for (std::size_t k = first_centre + 1; k < last_centre; ++k) EXPECT_NEAR(sum[k], 1.0f, 1e-4f) << k;

  // At 16 points most low filters fall between bins and stay empty.
  const MelFilterBank coarse(40, 16, 24000.0f, 0.0f, 12000.0f);
  std::size_t empty = 0;
  const auto log_mel = coarse.log_mel(std::vector<float>(9, 1.0f));
  for (std::size_t i = 0; i < 40; ++i) {
    if (coarse.filter(i).empty()) {
      ++empty;
      EXPECT_EQ(log_mel[i], kLogFloor);
    }
  }
  EXPECT_GT(empty, 0u);
  // A bin past the end of the power spectrum counts 0.
  const auto truncated = bank.log_mel(std::vector<float>(10, 1.0f));
  EXPECT_EQ(truncated[39], kLogFloor);
}

TEST(FeaturePool, SilenceFullScaleAndSizeMismatch) {
  auto pool = FeaturePool::create(FeaturePoolConfig{});
  ASSERT_TRUE(pool.has_value());
  const auto silent = pool->extract(std::vector<float>(512, 0.0f));
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->rms, 0.0f);
  EXPECT_EQ(silent->spectrum, std::vector<float>(257, 0.0f));
  EXPECT_EQ(silent->log_mel, std::vector<float>(40, kLogFloor));
  EXPECT_EQ(silent->band_energies, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
  ASSERT_EQ(silent->mfcc.size(), 13u);
  EXPECT_NEAR(silent->mfcc[0], 40.0f * kLogFloor, 1e-3f);
  for (std::size_t i = 1; i < 13; ++i) EXPECT_NEAR(silent->mfcc[i], 0.0f, 1e-3f) << i;

  std::vector<float> square(512);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 8) % 2 ? 1.0f : -1.0f;
  const auto loud = pool->extract(square);
  ASSERT_TRUE(loud.has_value());
  EXPECT_FLOAT_EQ(loud->rms, 1.0f);

  const auto bad = pool->extract(std::vector<float>(511, 0.0f));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "frame size mismatch: expected 512, got 511");
}

TEST(FeaturePool, SpectrumIsOfTheHammingWindowedFrameAndBandsAreSmoothed) {
  const std::size_t n = 512;
  std::vector<float> tone(n);
  for (std::size_t i = 0; i < n; ++i) {
    tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 32.0f * static_cast<float>(i) /
                              static_cast<float>(n));
  }
  const auto noise = random_signal(n, 7);

  auto fresh_bands = [&](const std::vector<float>& frame) {
    auto pool = FeaturePool::create(FeaturePoolConfig{});
    return pool->extract(frame)->band_energies;
  };
  auto pool = FeaturePool::create(FeaturePoolConfig{});
  const auto first = pool->extract(tone);
  const auto second = pool->extract(noise);
  ASSERT_TRUE(first && second);

  // A bin-centred tone through a Hamming window: the peak is 0.54 * A * n / 2 and the
  // neighbours 0.23 * A * n / 2.
  // (The window's period is n - 1, so the figures hold to a fraction of a unit; a Hann
  // or no window would be off by 5 and 59.)
  EXPECT_NEAR(first->spectrum[32], 0.54f * 0.5f * 256.0f, 0.5f);
  EXPECT_NEAR(first->spectrum[31], 0.23f * 0.5f * 256.0f, 0.5f);
  EXPECT_NEAR(first->spectrum[100], 0.0f, 0.05f);

  const auto a = fresh_bands(tone);
  const auto b = fresh_bands(noise);
  EXPECT_EQ(first->band_energies, a);  // the first frame is not smoothed
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(second->band_energies[i], 0.7f * a[i] + 0.3f * b[i]);
}

TEST(FeaturePool, ExtractIntoAllocatesNothingAfterTheFirstFrame) {
  auto pool = FeaturePool::create(FeaturePoolConfig{});
  const auto frame = random_signal(512, 3);
  AudioFeatures features;
  ASSERT_TRUE(pool->extract_into(frame, features).has_value());
  RuleBasedVisemeAnalyzer visemes(0.6f);
  const auto before = base::testing::allocation_count();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool->extract_into(frame, features).has_value());
    (void)visemes.analyze(features);
  }
  EXPECT_EQ(base::testing::allocation_count(), before);
}

AudioFeatures thirds(float low, float mid, float high, float rms) {
  AudioFeatures f;
  f.rms = rms;
  for (int i = 0; i < 13; ++i) f.log_mel.push_back(std::log(low));
  for (int i = 0; i < 13; ++i) f.log_mel.push_back(std::log(mid));
  for (int i = 0; i < 14; ++i) f.log_mel.push_back(std::log(high));
  return f;
}

TEST(RuleBasedVisemeAnalyzer, ThirdsGateAndSmoothing) {
  struct Case {
    const char* name;
    float low, mid, high, rms;
    std::array<float, 4> weights;  // with no smoothing
  };
  const std::vector<Case> cases = {
      // total 4: (2 low, 2 high, 2 mid, 1.5 low) / total.
      {"13, 13 and 14 values", 1.0f, 2.0f, 1.0f, 0.1f, {0.5f, 0.5f, 1.0f, 0.375f}},
      {"clamped to one", 3.0f, 0.5f, 0.5f, 0.5f, {1.0f, 0.25f, 0.25f, 1.0f}},
      {"half gate", 1.0f, 1.0f, 2.0f, 0.05f, {0.25f, 0.5f, 0.25f, 0.1875f}},
      {"silent gate", 1.0f, 1.0f, 1.0f, 0.0f, {0.0f, 0.0f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleBasedVisemeAnalyzer analyzer(0.0f);
    const auto w = analyzer.analyze(thirds(c.low, c.mid, c.high, c.rms));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(w[i], c.weights[i], 1e-6f) << i;
  }

  // Smoothing 0.6: a loud frame, then silence decays the weights by the factor.
  RuleBasedVisemeAnalyzer analyzer(0.6f);
  const auto loud = analyzer.analyze(thirds(1.0f, 2.0f, 1.0f, 1.0f));
  EXPECT_NEAR(loud[2], 0.4f, 1e-6f);
  AudioFeatures silence;
  silence.log_mel.assign(40, kLogFloor);
  const auto quiet = analyzer.analyze(silence);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(quiet[i], 0.6f * loud[i]);
  // No mel values: zeros, and the state stays.
  EXPECT_EQ(analyzer.analyze(AudioFeatures{}), (std::array<float, 4>{}));
  EXPECT_EQ(analyzer.weights(), quiet);
}

// Records what the worker sends, for the test thread to read.
struct RecordedEvents {
  std::mutex mutex;
  std::vector<std::string> kinds;
  std::vector<float> levels;
  std::vector<bool> speaking;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return kinds.size();
  }
};

class RecordingSink final : public engine::analyzer::AnalysisEventSink {
 public:
  explicit RecordingSink(std::shared_ptr<RecordedEvents> events) : events_(std::move(events)) {}
  void output_level(float level) override {
    std::lock_guard lock(events_->mutex);
    events_->kinds.push_back("level");
    events_->levels.push_back(level);
  }
  void viseme(const std::array<float, 4>&) override {
    std::lock_guard lock(events_->mutex);
    events_->kinds.push_back("viseme");
  }
  void speaking_changed(bool speaking) override {
    std::lock_guard lock(events_->mutex);
    events_->kinds.push_back("speaking");
    events_->speaking.push_back(speaking);
  }

 private:
  std::shared_ptr<RecordedEvents> events_;
};

template <class F>
[[nodiscard]] bool spin_until(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(AnalysisWorker, CutsFramesSendsLevelsVisemesAndSpeakingChanges) {
  auto recorded = std::make_shared<RecordedEvents>();
  auto [producer, consumer] = engine::make_sample_ring(16384);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto speaking = std::make_shared<std::atomic<bool>>(false);
  std::thread thread(engine::analyzer::AnalysisWorker::run,
                     engine::analyzer::AnalysisWorker{
                         std::make_unique<RecordingSink>(recorded), std::move(consumer), running,
                         speaking, 512, 24000, 0.6f});

  // 1023 samples: one frame (rms 0.1, level 0.5) and 511 kept.
  ASSERT_EQ(producer.push_slice(std::vector<float>(1023, 0.1f)), 1023u);
  ASSERT_TRUE(spin_until([&] { return recorded->count() >= 2; }));
  // A quiet sample completes the second frame; the flag flips in the same pass.
  speaking->store(true);
  ASSERT_TRUE(producer.push(0.1f));
  ASSERT_TRUE(spin_until([&] { return recorded->count() >= 5; }));
  // A loud frame saturates the level at 1.
  ASSERT_EQ(producer.push_slice(std::vector<float>(512, 0.9f)), 512u);
  ASSERT_TRUE(spin_until([&] { return recorded->count() >= 7; }));
  running->store(false);
  thread.join();

  std::lock_guard lock(recorded->mutex);
  // The flag is read once per pass, so its event lands after the first frame's pair and
  // before the loud frame's, wherever the pass boundaries fall.
  std::vector<std::string> frames;
  for (const auto& kind : recorded->kinds) {
    if (kind != "speaking") frames.push_back(kind);
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"level", "viseme", "level", "viseme", "level",
                                              "viseme"}));
  const auto at = std::find(recorded->kinds.begin(), recorded->kinds.end(), "speaking");
  ASSERT_NE(at, recorded->kinds.end());
  EXPECT_GE(at - recorded->kinds.begin(), 2);
  EXPECT_LE(at - recorded->kinds.begin(), 4);
  ASSERT_EQ(recorded->levels.size(), 3u);
  EXPECT_NEAR(recorded->levels[0], 0.5f, 1e-5f);
  EXPECT_NEAR(recorded->levels[1], 0.5f, 1e-5f);
  EXPECT_EQ(recorded->levels[2], 1.0f);
  EXPECT_EQ(recorded->speaking, std::vector<bool>{true});
}

}  // namespace
}  // namespace kivo_audio
