// The steps of the detector's pitch search.
#include "tambrel_agc2/rnn_vad/pitch_search_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/check.h"
#include "tambrel_agc2/rnn_vad/common.h"

namespace tambrel_agc2::rnn_vad {
namespace {

using tambrel_simd::SimdBackend;

constexpr std::size_t kRefOffset = kMaxPitch24kHz;  // the reference frame starts at 384

// Sub-harmonic multipliers and the initial-period thresholds for divisors 2..15.
constexpr std::array<std::int32_t, 14> kSubHarmonicMultipliers = {3, 2, 3, 2, 5, 2, 3,
                                                                  2, 3, 2, 5, 2, 3, 2};
constexpr std::array<std::int32_t, 14> kInitialPitchPeriodThresholds = {
    20, 45, 80, 125, 180, 245, 320, 405, 500, 605, 720, 845, 980, 1125};

// A candidate lag with its squared correlation and lagged energy.
struct Candidate {
  std::int32_t lag;
  float numerator;
  float denominator;
  // num / den > other.num / other.den, compared without dividing.
  [[nodiscard]] bool stronger_than(const Candidate& other) const {
    return numerator * other.denominator > other.numerator * denominator;
  }
};

float xy_at(SimdBackend backend, std::span<const float> b, std::size_t period) {
  return tambrel_simd::dot_product(backend, b.subspan(kRefOffset, kFrameSize20ms24kHz),
                                   b.subspan(kRefOffset - period, kFrameSize20ms24kHz));
}

float pitch_strength(float xy, float yy, float xx) { return xy / std::sqrt(xx * yy + 1.0f); }

// Offset -1, 0 or +1 from the correlations before, at and after a peak.
std::int32_t pseudo_interpolation_offset(float before, float at, float after) {
  if ((after - before) > 0.7f * (at - before)) return 1;
  if ((before - after) > 0.7f * (at - after)) return -1;
  return 0;
}

}  // namespace

CandidatePitchPeriods compute_pitch_period_12k_hz(SimdBackend backend,
                                                  std::span<const float> buffer_12k,
                                                  std::span<const float> ac_12k) {
  base::check(buffer_12k.size() == kBufSize12kHz, "pitch 12 kHz: buffer must hold 432 samples");
  base::check(ac_12k.size() == kNumLags12kHz, "pitch 12 kHz: 147 auto-correlation lags");
  const auto head = buffer_12k.first(kFrameSize20ms12kHz + 1);
  float denominator = 1.0f + tambrel_simd::dot_product(backend, head, head);
  Candidate best{0, -1.0f, 0.0f};
  Candidate second{1, -1.0f, 0.0f};
  for (std::size_t lag = 0; lag < kNumLags12kHz; ++lag) {
    if (ac_12k[lag] > 0.0f) {
      const Candidate c{static_cast<std::int32_t>(lag), ac_12k[lag] * ac_12k[lag], denominator};
      if (c.stronger_than(second)) {
        if (c.stronger_than(best)) {
          second = best;
          best = c;
        } else {
          second = c;
        }
      }
    }
    const float leaving = buffer_12k[lag];
    const float entering = buffer_12k[lag + kFrameSize20ms12kHz];
    denominator = std::max(denominator - leaving * leaving + entering * entering, 0.0f);
  }
  return {best.lag, second.lag};
}

void compute_sliding_frame_square_energies_24k_hz(SimdBackend backend,
                                                  std::span<const float> buffer,
                                                  std::span<float> energies) {
  base::check(buffer.size() == kBufSize24kHz, "sliding energies: buffer must hold 864 samples");
  base::check(energies.size() == kMaxPitch24kHz + 1, "sliding energies: 385 values");
  const auto first = buffer.first(kFrameSize20ms24kHz);
  energies[0] = tambrel_simd::dot_product(backend, first, first);
  for (std::size_t lag = 0; lag < kMaxPitch24kHz; ++lag) {
    const float leaving = buffer[lag];
    const float entering = buffer[lag + kFrameSize20ms24kHz];
    energies[lag + 1] = std::max(energies[lag] - leaving * leaving + entering * entering, 1.0f);
  }
}

void compute_auto_correlation_range(SimdBackend backend, std::span<const float> buffer,
                                    std::size_t first, std::size_t last, std::span<float> ac) {
  base::check(first <= last && last < ac.size() && ac.size() <= kMaxPitch24kHz + 1,
              "auto-correlation range out of bounds");
  const auto reference = buffer.subspan(kRefOffset, kFrameSize20ms24kHz);
  if (first > 0) ac[first - 1] = 0.0f;
  for (std::size_t lag = first; lag <= last; ++lag) {
    ac[lag] = tambrel_simd::dot_product(backend, reference,
                                        buffer.subspan(lag, kFrameSize20ms24kHz));
  }
  if (last + 1 < ac.size()) ac[last + 1] = 0.0f;
}

std::int32_t compute_pitch_period_48k_hz(SimdBackend backend, std::span<const float> buffer,
                                         std::span<const float> energies,
                                         CandidatePitchPeriods candidates) {
  base::check(buffer.size() == kBufSize24kHz, "pitch 48 kHz: buffer must hold 864 samples");
  base::check(energies.size() == kMaxPitch24kHz + 1, "pitch 48 kHz: 385 energies");
  constexpr std::int32_t kMaxLag = static_cast<std::int32_t>(kInitialNumLags24kHz) - 1;  // 293
  const std::int32_t low = 2 * std::min(candidates.best, candidates.second_best);
  const std::int32_t high = 2 * std::max(candidates.best, candidates.second_best);
  struct Range {
    std::int32_t first;
    std::int32_t last;
  };
  const Range r1{std::clamp(low - 2, 0, kMaxLag), std::clamp(low + 2, 0, kMaxLag)};
  const Range r2{std::clamp(high - 2, 0, kMaxLag), std::clamp(high + 2, 0, kMaxLag)};
  std::array<Range, 2> ranges{};
  std::size_t num_ranges = 0;
  if (r1.last + 1 >= r2.first) {
    ranges[num_ranges++] = {r1.first, r2.last};
  } else {
    ranges[num_ranges++] = r1;
    ranges[num_ranges++] = r2;
  }

  std::array<float, kInitialNumLags24kHz> ac{};
  for (std::size_t r = 0; r < num_ranges; ++r) {
    compute_auto_correlation_range(backend, buffer, static_cast<std::size_t>(ranges[r].first),
                                   static_cast<std::size_t>(ranges[r].last), ac);
  }
  Candidate best{0, -1.0f, 0.0f};
  for (std::size_t r = 0; r < num_ranges; ++r) {
    for (std::int32_t lag = ranges[r].first; lag <= ranges[r].last; ++lag) {
      const auto l = static_cast<std::size_t>(lag);
      if (ac[l] > 0.0f) {
        const Candidate c{lag, ac[l] * ac[l], energies[l]};
        if (c.stronger_than(best)) best = c;
      }
    }
  }
  if (best.lag == 0 || best.lag > kMaxLag - 1) return 2 * best.lag;
  const auto l = static_cast<std::size_t>(best.lag);
  return 2 * best.lag + pseudo_interpolation_offset(ac[l + 1], ac[l], ac[l - 1]);
}

PitchInfo compute_extended_pitch_period_48k_hz(SimdBackend backend, std::span<const float> buffer,
                                               std::span<const float> energies,
                                               std::int32_t initial_period_48k_hz,
                                               PitchInfo last_pitch) {
  base::check(buffer.size() == kBufSize24kHz, "extended pitch: buffer must hold 864 samples");
  base::check(energies.size() == kMaxPitch24kHz + 1, "extended pitch: 385 energies");
  constexpr std::int32_t kMaxPitch = static_cast<std::int32_t>(kMaxPitch24kHz);
  const float x_energy = energies[kRefOffset];
  const auto xy = [&](std::int32_t period) {
    return xy_at(backend, buffer, static_cast<std::size_t>(period));
  };
  const auto yy = [&](std::int32_t period) {
    return energies[kRefOffset - static_cast<std::size_t>(period)];
  };

  struct Best {
    std::int32_t period;
    float strength;
    float xy;
    float yy;
  };
  const std::int32_t t0 = std::min(initial_period_48k_hz / 2, kMaxPitch - 1);
  const float t0_xy = xy(t0);
  const float t0_yy = yy(t0);
  const float initial_strength = pitch_strength(t0_xy, t0_yy, x_energy);
  Best best{t0, initial_strength, t0_xy, t0_yy};

  if (initial_period_48k_hz >= 118) {
    const std::int32_t max_k = (2 * t0) / 59;
    for (std::int32_t k = 2; k <= max_k; ++k) {
      const std::int32_t alternative = (2 * t0 + k) / (2 * k);
      std::int32_t check = (kSubHarmonicMultipliers[static_cast<std::size_t>(k - 2)] * 2 * t0 + k) /
                           (2 * k);
      if (k == 2 && check > kMaxPitch) check = t0;
      const float alt_xy = 0.5f * (xy(alternative) + xy(check));
      const float alt_yy = 0.5f * (yy(alternative) + yy(check));
      const float strength = pitch_strength(alt_xy, alt_yy, x_energy);
      const std::int32_t distance = std::abs(alternative - last_pitch.period / 2);
      float term = 0.0f;
      if (distance <= 1) {
        term = last_pitch.strength;
      } else if (distance == 2 &&
                 t0 > kInitialPitchPeriodThresholds[static_cast<std::size_t>(k - 2)]) {
        term = 0.5f * last_pitch.strength;
      }
      const float threshold = alternative < 90
                                  ? std::max(0.85f * initial_strength - term, 0.4f)
                                  : std::max(0.7f * initial_strength - term, 0.3f);
      if (strength > threshold) best = {alternative, strength, alt_xy, alt_yy};
    }
  }

  const float positive_xy = std::max(best.xy, 0.0f);
  const float bounded = best.yy <= positive_xy ? 1.0f : positive_xy / (best.yy + 1.0f);
  const float final_strength = std::min(best.strength, bounded);

  std::int32_t offset = 0;
  if (best.period >= 1 && best.period < kMaxPitch) {
    offset = pseudo_interpolation_offset(xy(best.period - 1), xy(best.period), xy(best.period + 1));
  }
  return {std::max(2 * best.period + offset, kMinPitch48kHz), final_strength};
}

}  // namespace tambrel_agc2::rnn_vad
