// The transforms of the canceller, the partitioned adaptive filter (output, size
// changes, constraint, copy) and the adaptation gains (start-up, settings transitions,
// error estimate bounds, masking).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "linear_fixture.h"
#include "tambrel_aec3/adaptive_fir_filter.h"
#include "tambrel_aec3/aec3_fft.h"
#include "tambrel_aec3/filter_update_gain.h"

namespace tambrel_aec3 {
namespace {

using adaptive_fir_filter::AdaptiveFirFilter;
using tambrel_simd::SimdBackend;

std::vector<float> noise(std::size_t n, float std_dev, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, std_dev);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(Aec3FftTest, InverseOfForwardIs64TimesTheSignalInBothVariants) {
  for (const auto backend : {SimdBackend::vector4, SimdBackend::scalar}) {
    const aec3_fft::Aec3Fft fft(backend);
    const auto x = noise(kFftLength, 100.0f, 3);
    std::array<float, kFftLength> a{};
    std::copy(x.begin(), x.end(), a.begin());
    FftData X;
    fft.fft(a, X);
    EXPECT_EQ(X.im[0], 0.0f);
    EXPECT_EQ(X.im[64], 0.0f);
    std::array<float, kFftLength> back{};
    fft.ifft(X, back);
    for (std::size_t n = 0; n < kFftLength; ++n) EXPECT_NEAR(back[n] / 64.0f, x[n], 1e-3f);
  }
}

TEST(Aec3FftTest, PaddedTransformWindowsBothHalves) {
  const aec3_fft::Aec3Fft fft;
  const auto x = noise(kBlockSize, 10.0f, 4);
  const auto x_old = noise(kBlockSize, 10.0f, 5);
  // Reconstruct the windowed input from the transform.
  FftData X;
  fft.padded_fft(x, x_old, aec3_fft::Window::SqrtHanning, X);
  std::array<float, kFftLength> t{};
  fft.ifft(X, t);
  const auto& w = aec3_fft::sqrt_hanning_128();
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_NEAR(w[64], 1.0f, 1e-7f);
  for (std::size_t n = 0; n < kBlockSize; ++n) {
    EXPECT_NEAR(t[n] / 64.0f, x_old[n] * w[n], 1e-3f);
    EXPECT_NEAR(t[64 + n] / 64.0f, x[n] * w[64 + n], 1e-3f);
  }
  // The 64-point Hann window of the error spectra is symmetric and zero at both ends.
  const auto& h = aec3_fft::hanning_64();
  EXPECT_EQ(h[0], 0.0f);
  EXPECT_NEAR(h[63], 0.0f, 1e-7f);
  EXPECT_NEAR(h[20], h[43], 1e-6f);
}

// A one-partition filter holding a 64-tap response predicts the linear convolution of
// the render with it: the packing, the product and the 1/64 scale fit together.
TEST(AdaptiveFirFilterTest, FilterOutputIsTheConvolutionWithTheImpulseResponse) {
  for (const auto backend : {SimdBackend::vector4, SimdBackend::scalar}) {
    const aec3_fft::Aec3Fft fft(backend);
    std::vector<float> h(kBlockSize, 0.0f);
    h[0] = 0.5f;
    h[5] = -0.25f;
    h[40] = 0.125f;
    // Partitions 0 and 1: the response and a second one delayed by a block.
    adaptive_fir_filter::FilterPartitions H(2, std::vector<FftData>(1));
    std::array<float, kFftLength> a{};
    std::copy(h.begin(), h.end(), a.begin());
    fft.fft(a, H[0][0]);
    a.fill(0.0f);
    a[3] = 1.0f;
    fft.fft(a, H[1][0]);
    AdaptiveFirFilter filter(backend, 2, 2, 250, 1);
    filter.set_filter(2, H);

    testing::RenderHistory history(backend);
    const auto x = noise(kBlockSize * 6, 100.0f, 6);
    Block block(1, 1);
    for (std::size_t b = 0; b < 6; ++b) {
      std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(b * kBlockSize), kBlockSize,
                  block.view(0, 0).begin());
      history.push(block);
    }
    FftData S;
    filter.filter(history.view(), S);
    std::array<float, kBlockSize> e{};
    std::array<float, kBlockSize> s{};
    std::array<float, kBlockSize> zeros{};
    subtractor::prediction_error(fft, S, zeros, e, s);
    for (std::size_t n = 0; n < kBlockSize; ++n) {
      const std::size_t i = 5 * kBlockSize + n;
      float expected = 0.0f;
      for (std::size_t j = 0; j < kBlockSize; ++j) expected += h[j] * x[i - j];
      expected += x[i - kBlockSize - 3];
      EXPECT_NEAR(s[n], expected, 2e-2f) << n;
      EXPECT_EQ(e[n], -s[n]);
    }
  }
}

TEST(AdaptiveFirFilterTest, BothLaneWidthsFilterToTheSameBits) {
  // Random filter and render spectra over 13 partitions and two channels.
  const auto chosen = tambrel_simd::lane_width();
  constexpr std::size_t kPartitions = 13;
  adaptive_fir_filter::FilterPartitions H(kPartitions, std::vector<FftData>(2));
  const auto values = noise(kPartitions * 2 * 2 * kFftLengthBy2Plus1, 1.0f, 7);
  std::size_t next = 0;
  for (auto& partition : H) {
    for (auto& channel : partition) {
      for (auto& v : channel.re) v = values[next++];
      for (auto& v : channel.im) v = values[next++];
    }
  }
  testing::RenderHistory history(SimdBackend::vector4, 2);
  const auto x = noise(kBlockSize * 2 * 16, 100.0f, 8);
  Block block(1, 2);
  for (std::size_t b = 0; b < 16; ++b) {
    for (std::size_t ch = 0; ch < 2; ++ch) {
      std::copy_n(x.begin() + static_cast<std::ptrdiff_t>((2 * b + ch) * kBlockSize), kBlockSize,
                  block.view(0, ch).begin());
    }
    history.push(block);
  }
  FftData S[2];
  for (const auto width : {tambrel_simd::LaneWidth::sse2, tambrel_simd::LaneWidth::avx2}) {
    tambrel_simd::set_lane_width(width);
    AdaptiveFirFilter filter(SimdBackend::vector4, kPartitions, kPartitions, 250, 2);
    filter.set_filter(kPartitions, H);
    filter.filter(history.view(), S[width == tambrel_simd::LaneWidth::avx2]);
  }
  tambrel_simd::set_lane_width(chosen);
  EXPECT_EQ(std::memcmp(S[0].re.data(), S[1].re.data(), sizeof S[0].re), 0);
  EXPECT_EQ(std::memcmp(S[0].im.data(), S[1].im.data(), sizeof S[0].im), 0);
}

TEST(AdaptiveFirFilterTest, SizeChangesFollowTheTransition) {
  struct Case {
    std::size_t from;
    std::size_t to;
    bool immediate;
    // Size after 1, 249 and 250 adaptations.
    std::size_t after_1;
    std::size_t after_249;
    std::size_t after_250;
  };
  const Case cases[] = {
      {12, 13, false, 12, 12, 13},  // grows only when the counter reaches 0
      {13, 12, false, 12, 12, 12},  // shrinking truncates down at once
      {4, 13, false, 4, 12, 13},
      {12, 13, true, 13, 13, 13},
      {12, 20, true, 13, 13, 13},  // bounded by the maximum size
  };
  for (const Case& c : cases) {
    AdaptiveFirFilter filter(SimdBackend::vector4, 13, c.from, 250, 1);
    testing::RenderHistory history(SimdBackend::vector4);
    FftData G;
    filter.set_size_partitions(c.to, c.immediate);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 250; ++i) {
      filter.adapt(history.view(), G);
      sizes.push_back(filter.size_partitions());
    }
    EXPECT_EQ(sizes[0], c.after_1) << c.from << "->" << c.to;
    EXPECT_EQ(sizes[248], c.after_249) << c.from << "->" << c.to;
    EXPECT_EQ(sizes[249], c.after_250) << c.from << "->" << c.to;
  }
}

TEST(AdaptiveFirFilterTest, ConstraintKeepsTheFirstHalfAndRecordsTheImpulseResponse) {
  AdaptiveFirFilter filter(SimdBackend::vector4, 3, 3, 250, 1);
  testing::RenderHistory history(SimdBackend::vector4);
  const auto x = noise(kBlockSize * 4, 100.0f, 8);
  Block block(1, 1);
  for (std::size_t b = 0; b < 4; ++b) {
    std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(b * kBlockSize), kBlockSize,
                block.view(0, 0).begin());
    history.push(block);
  }
  FftData G;
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    G.re[k] = 1e-4f * static_cast<float>(k);
    G.im[k] = k == 0 || k == 64 ? 0.0f : -2e-4f;
  }
  std::vector<float> ir;
  ir.reserve(3 * kBlockSize);
  const aec3_fft::Aec3Fft fft;
  for (std::size_t q = 0; q < 3; ++q) {
    filter.adapt_with_impulse_response(history.view(), G, ir);
    ASSERT_EQ(ir.size(), 3 * kBlockSize);
    // Partition q was just constrained: its time response lives in the first 64 taps,
    // and the stored impulse response holds exactly those taps.
    std::array<float, kFftLength> t{};
    fft.ifft(filter.get_filter()[q][0], t);
    for (std::size_t n = 0; n < kBlockSize; ++n) {
      EXPECT_NEAR(t[64 + n], 0.0f, 1e-4f) << q;
      EXPECT_NEAR(t[n] / 64.0f, ir[q * kBlockSize + n], 1e-6f) << q;
    }
  }
  std::vector<PowerSpectrum> H2;
  H2.reserve(3);
  filter.compute_frequency_response(H2);
  ASSERT_EQ(H2.size(), 3u);
  const auto& H = filter.get_filter()[1][0];
  EXPECT_FLOAT_EQ(H2[1][7], H.re[7] * H.re[7] + H.im[7] * H.im[7]);
}

TEST(AdaptiveFirFilterTest, SetFilterCopiesWithinTheSizeAndZeroesTheEdgeImaginaries) {
  adaptive_fir_filter::FilterPartitions source(13, std::vector<FftData>(1));
  for (auto& p : source) {
    p[0].re.fill(2.0f);
    p[0].im.fill(3.0f);
  }
  AdaptiveFirFilter filter(SimdBackend::vector4, 13, 12, 250, 1);
  filter.set_filter(13, source);
  const auto& H = filter.get_filter();
  for (std::size_t p = 0; p < 12; ++p) {
    EXPECT_EQ(H[p][0].re[5], 2.0f);
    EXPECT_EQ(H[p][0].im[5], 3.0f);
    EXPECT_EQ(H[p][0].im[0], 0.0f);
    EXPECT_EQ(H[p][0].im[64], 0.0f);
  }
  EXPECT_EQ(H[12][0].re[5], 0.0f);  // beyond the current size
  filter.scale_filter(0.5f);
  EXPECT_EQ(filter.get_filter()[3][0].re[5], 1.0f);
}

TEST(FilterUpdateGainTest, GainsAreZeroDuringStartUpPoorExcitationAndSaturation) {
  const EchoCanceller3Config config;
  const render_signal_analyzer::RenderSignalAnalyzer analyzer(config);
  filter_update_gain::CoarseFilterUpdateGain coarse(config.filter.coarse_initial, 250);
  FftData E;
  E.re.fill(1000.0f);
  E.im.fill(1000.0f);
  PowerSpectrum x2;
  x2.fill(1e9f);
  FftData G;
  for (int i = 1; i <= 12; ++i) {
    coarse.compute(x2, analyzer, E, 12, false, G);
    EXPECT_EQ(G.re[10], 0.0f) << i;
  }
  coarse.compute(x2, analyzer, E, 12, true, G);
  EXPECT_EQ(G.re[10], 0.0f);
  coarse.compute(x2, analyzer, E, 12, false, G);
  EXPECT_FLOAT_EQ(G.re[10], 0.9f / 1e9f * 1000.0f);
  // Below the noise gate the step is zero.
  x2.fill(1000.0f);
  coarse.compute(x2, analyzer, E, 12, false, G);
  EXPECT_EQ(G.re[10], 0.0f);
}

TEST(FilterUpdateGainTest, SettingsMoveLinearlyOverTheTransition) {
  const EchoCanceller3Config config;
  filter_update_gain::RefinedFilterUpdateGain gain(config.filter.refined_initial, 250);
  gain.set_config(config.filter.refined, false);
  const render_signal_analyzer::RenderSignalAnalyzer analyzer(config);
  SubtractorOutput out;
  PowerSpectrum x2{};
  PowerSpectrum erl{};
  FftData G;
  const filter_update_gain::RefinedGainInputs in{12, x2, &analyzer, &out, erl, false, false};
  const float from = config.filter.refined_initial.leak_diverged;
  const float to = config.filter.refined.leak_diverged;
  struct Step {
    int calls;
    float f;
  };
  int done = 0;
  for (const Step s : {Step{1, 249.0f / 250.0f}, Step{125, 125.0f / 250.0f},
                       Step{249, 1.0f / 250.0f}, Step{250, 0.0f}}) {
    for (; done < s.calls; ++done) gain.compute(in, G);
    EXPECT_NEAR(gain.current_settings().leak_diverged, s.f * from + (1.0f - s.f) * to, 1e-6f)
        << s.calls;
  }
  EXPECT_EQ(gain.current_settings(), config.filter.refined);
}

TEST(FilterUpdateGainTest, FilterErrorOnlyLeaksWithoutExcitationAndStaysBounded) {
  const EchoCanceller3Config config;
  const render_signal_analyzer::RenderSignalAnalyzer analyzer(config);
  struct Case {
    float erl;
    bool refined_worse;
    float expected;
  };
  // Starting at 10000 the error estimate is clamped to the ceiling at once; a block
  // without adaptation only adds the leakage term and clamps again.
  for (const Case c : {Case{0.0f, false, 2.0f}, Case{1e6f, true, 2.0f}}) {
    filter_update_gain::RefinedFilterUpdateGain gain(config.filter.refined_initial, 250);
    SubtractorOutput out;
    if (c.refined_worse) out.E2_refined.fill(10.0f);
    PowerSpectrum x2{};
    PowerSpectrum erl;
    erl.fill(c.erl);
    FftData G;
    gain.compute({12, x2, &analyzer, &out, erl, false, false}, G);
    for (const float f : gain.filter_error()) EXPECT_EQ(f, c.expected);
  }
  filter_update_gain::RefinedFilterUpdateGain gain(config.filter.refined_initial, 250);
  SubtractorOutput out;
  PowerSpectrum x2{};
  PowerSpectrum erl{};
  FftData G;
  gain.compute({12, x2, &analyzer, &out, erl, false, false}, G);
  // Strong excitation shrinks the estimate down to the floor, never below.
  x2.fill(1e12f);
  out.E2_refined.fill(1.0f);
  for (int i = 0; i < 50; ++i) gain.compute({12, x2, &analyzer, &out, erl, false, false}, G);
  for (const float f : gain.filter_error()) {
    EXPECT_GE(f, config.filter.refined_initial.error_floor);
    EXPECT_LE(f, config.filter.refined_initial.error_ceiling);
  }
}

TEST(FilterUpdateGainTest, BothLaneWidthsGiveTheSameGains) {
  // Bins on, below and above the noise gates, refined errors equal to, below and above
  // the coarse ones, error estimates driven past both clamp limits, and a NaN bin.
  const EchoCanceller3Config config;
  const render_signal_analyzer::RenderSignalAnalyzer analyzer(config);
  const auto chosen = tambrel_simd::lane_width();
  std::vector<float> results[2];
  for (const auto width : {tambrel_simd::LaneWidth::sse2, tambrel_simd::LaneWidth::avx2}) {
    tambrel_simd::set_lane_width(width);
    filter_update_gain::RefinedFilterUpdateGain refined(config.filter.refined_initial, 250);
    filter_update_gain::CoarseFilterUpdateGain coarse(config.filter.coarse_initial, 250);
    const float refined_gate = refined.current_settings().noise_gate;
    const float coarse_gate = coarse.current_settings().noise_gate;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    auto& r = results[width == tambrel_simd::LaneWidth::avx2];
    for (int block = 0; block < 40; ++block) {
      SubtractorOutput out;
      PowerSpectrum x2;
      PowerSpectrum x2_coarse;
      PowerSpectrum erl;
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        const std::size_t kind = (k + static_cast<std::size_t>(block)) % 5;
        x2[k] = kind == 0 ? refined_gate : refined_gate * (kind == 1 ? 0.5f : 1.0f + 10.0f * u(rng));
        x2_coarse[k] = kind == 0 ? coarse_gate : coarse_gate * (kind == 1 ? 0.5f : 1.0f + 10.0f * u(rng));
        out.E2_refined[k] = 1e6f * u(rng);
        out.E2_coarse[k] = kind == 2 ? out.E2_refined[k] : 1e6f * u(rng);
        out.E_refined.re[k] = 1000.0f * (u(rng) - 0.5f);
        out.E_refined.im[k] = 1000.0f * (u(rng) - 0.5f);
        erl[k] = block % 7 == 3 ? 1e6f : u(rng);
      }
      x2[17] = std::numeric_limits<float>::quiet_NaN();
      x2_coarse[33] = std::numeric_limits<float>::quiet_NaN();
      FftData G;
      refined.compute({12, x2, &analyzer, &out, erl, false, block % 9 == 4}, G);
      for (const float v : G.re) r.push_back(v);
      for (const float v : G.im) r.push_back(v);
      for (const float v : refined.filter_error()) r.push_back(v);
      coarse.compute(x2_coarse, analyzer, out.E_refined, 12, false, G);
      for (const float v : G.re) r.push_back(v);
      for (const float v : G.im) r.push_back(v);
    }
  }
  tambrel_simd::set_lane_width(chosen);
  ASSERT_EQ(results[0].size(), results[1].size());
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0);
}

TEST(FilterUpdateGainTest, NarrowBandMaskingZeroesTheNeighbourhood) {
  std::array<std::uint64_t, kFftLengthBy2Plus1 - 2> counters{};
  counters[0] = 6;   // bins 0, 1
  counters[19] = 6;  // around bin 20: 18..22
  counters[62] = 6;  // bins 63, 64
  counters[40] = 5;  // not above 5
  PowerSpectrum mu;
  mu.fill(1.0f);
  filter_update_gain::apply_narrow_band_masking(counters, mu);
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    const bool masked = k <= 1 || (k >= 18 && k <= 22) || k >= 63;
    EXPECT_EQ(mu[k], masked ? 0.0f : 1.0f) << k;
  }
}

}  // namespace
}  // namespace tambrel_aec3
