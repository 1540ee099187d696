// The refined and coarse adaptation gains.
#include "tambrel_aec3/filter_update_gain.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#define TAMBREL_AEC3_AVX2 1
#endif

#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::filter_update_gain {
namespace {

// The bins the eight-lane loops below take (the last bin goes through the scalar loops):
// each lane does the scalar loop's operations in its order, so the results are the same.
constexpr std::size_t kWideBins = kFftLengthBy2Plus1 / 8 * 8;

bool wide_lanes() { return tambrel_simd::lane_width() == tambrel_simd::LaneWidth::avx2; }

#if defined(TAMBREL_AEC3_AVX2)
// mu = x2 ≥ gate ? fe / ((0.5 fe) x2 + partitions E2) : 0.
[[gnu::target("avx2")]] void refined_mu_avx2(const float* fe, const float* x2, const float* e2,
                                             float gate, float partitions, float* mu) {
  const __m256 half = _mm256_set1_ps(0.5f);
  for (std::size_t k = 0; k < kWideBins; k += 8) {
    const __m256 f = _mm256_loadu_ps(fe + k);
    const __m256 x = _mm256_loadu_ps(x2 + k);
    const __m256 d = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(half, f), x),
                                   _mm256_mul_ps(_mm256_set1_ps(partitions), _mm256_loadu_ps(e2 + k)));
    const __m256 open = _mm256_cmp_ps(x, _mm256_set1_ps(gate), _CMP_GE_OQ);
    _mm256_storeu_ps(mu + k, _mm256_and_ps(open, _mm256_div_ps(f, d)));
  }
}

// fe −= ((0.5 mu) x2) fe; G = mu E.
[[gnu::target("avx2")]] void refined_step_avx2(float* fe, const float* mu, const float* x2,
                                               const FftData& E, FftData& G) {
  const __m256 half = _mm256_set1_ps(0.5f);
  for (std::size_t k = 0; k < kWideBins; k += 8) {
    const __m256 m = _mm256_loadu_ps(mu + k);
    const __m256 f = _mm256_loadu_ps(fe + k);
    _mm256_storeu_ps(
        fe + k, _mm256_sub_ps(f, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(half, m), _mm256_loadu_ps(x2 + k)), f)));
    _mm256_storeu_ps(G.re.data() + k, _mm256_mul_ps(m, _mm256_loadu_ps(E.re.data() + k)));
    _mm256_storeu_ps(G.im.data() + k, _mm256_mul_ps(m, _mm256_loadu_ps(E.im.data() + k)));
  }
}

// fe += leak erl, leak the converged one where E2 refined ≤ E2 coarse (or always), then
// std::clamp's v < lo ? lo : (hi < v ? hi : v).
[[gnu::target("avx2")]] void refined_leak_avx2(float* fe, const float* e2_refined,
                                               const float* e2_coarse, const float* erl,
                                               bool always_converged, float converged,
                                               float diverged, float lo, float hi) {
  const __m256 lo8 = _mm256_set1_ps(lo);
  const __m256 hi8 = _mm256_set1_ps(hi);
  const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(always_converged ? -1 : 0));
  for (std::size_t k = 0; k < kWideBins; k += 8) {
    const __m256 use_converged = _mm256_or_ps(
        all, _mm256_cmp_ps(_mm256_loadu_ps(e2_refined + k), _mm256_loadu_ps(e2_coarse + k), _CMP_LE_OQ));
    const __m256 leak =
        _mm256_blendv_ps(_mm256_set1_ps(diverged), _mm256_set1_ps(converged), use_converged);
    const __m256 v = _mm256_add_ps(_mm256_loadu_ps(fe + k), _mm256_mul_ps(leak, _mm256_loadu_ps(erl + k)));
    const __m256 below_hi = _mm256_blendv_ps(v, hi8, _mm256_cmp_ps(hi8, v, _CMP_LT_OQ));
    _mm256_storeu_ps(fe + k, _mm256_blendv_ps(below_hi, lo8, _mm256_cmp_ps(v, lo8, _CMP_LT_OQ)));
  }
}

// mu = x2 > gate ? step / x2 : 0; G = mu E (the masking in between).
[[gnu::target("avx2")]] void coarse_mu_avx2(const float* x2, float gate, float step, float* mu) {
  for (std::size_t k = 0; k < kWideBins; k += 8) {
    const __m256 x = _mm256_loadu_ps(x2 + k);
    const __m256 open = _mm256_cmp_ps(x, _mm256_set1_ps(gate), _CMP_GT_OQ);
    _mm256_storeu_ps(mu + k, _mm256_and_ps(open, _mm256_div_ps(_mm256_set1_ps(step), x)));
  }
}

[[gnu::target("avx2")]] void coarse_gain_avx2(const float* mu, const FftData& E, FftData& G) {
  for (std::size_t k = 0; k < kWideBins; k += 8) {
    const __m256 m = _mm256_loadu_ps(mu + k);
    _mm256_storeu_ps(G.re.data() + k, _mm256_mul_ps(m, _mm256_loadu_ps(E.re.data() + k)));
    _mm256_storeu_ps(G.im.data() + k, _mm256_mul_ps(m, _mm256_loadu_ps(E.im.data() + k)));
  }
}
#endif

constexpr float kInitialFilterError = 10000.0f;
constexpr std::uint64_t kNarrowCount = 5;

float scale_of(std::size_t duration) {
  return duration > 0 ? 1.0f / static_cast<float>(duration) : 0.0f;
}

float blend(float f, float a, float b) { return f * a + (1.0f - f) * b; }

}  // namespace

void apply_narrow_band_masking(
    const std::array<std::uint64_t, kFftLengthBy2Plus1 - 2>& counters,
    std::span<float, kFftLengthBy2Plus1> mu) {
  if (counters[0] > kNarrowCount) mu[0] = mu[1] = 0.0f;
  for (std::size_t k = 2; k < 63; ++k) {
    if (counters[k - 1] > kNarrowCount) {
      for (std::size_t j = k - 2; j <= k + 2; ++j) mu[j] = 0.0f;
    }
  }
  if (counters[62] > kNarrowCount) mu[63] = mu[64] = 0.0f;
}

RefinedFilterUpdateGain::RefinedFilterUpdateGain(const config::RefinedFilterSettings& initial,
                                                 std::size_t config_change_duration_blocks)
    : current_(initial),
      target_(initial),
      previous_target_(initial),
      transition_blocks_(static_cast<std::int32_t>(config_change_duration_blocks)),
      transition_scale_(scale_of(config_change_duration_blocks)),
      wide_(wide_lanes()) {
  filter_error_.fill(kInitialFilterError);
}

void RefinedFilterUpdateGain::update_settings() {
  if (transition_left_ <= 0) return;
  if (--transition_left_ == 0) {
    current_ = previous_target_ = target_;
    return;
  }
  const float f = static_cast<float>(transition_left_) * transition_scale_;
  current_.leak_converged = blend(f, previous_target_.leak_converged, target_.leak_converged);
  current_.leak_diverged = blend(f, previous_target_.leak_diverged, target_.leak_diverged);
  current_.error_floor = blend(f, previous_target_.error_floor, target_.error_floor);
  current_.error_ceiling = blend(f, previous_target_.error_ceiling, target_.error_ceiling);
  current_.noise_gate = blend(f, previous_target_.noise_gate, target_.noise_gate);
}

void RefinedFilterUpdateGain::set_config(const config::RefinedFilterSettings& settings,
                                         bool immediate_effect) {
  if (immediate_effect) {
    current_ = target_ = previous_target_ = settings;
    transition_left_ = 0;
  } else {
    previous_target_ = current_;
    target_ = settings;
    transition_left_ = transition_blocks_;
  }
}

void RefinedFilterUpdateGain::handle_echo_path_change(const EchoPathChange& change) {
  if (change.delay_change == DelayAdjustment::None) return;
  filter_error_.fill(kInitialFilterError);
  if (!change.gain_change) {
    excited_blocks_ = 1000;
    calls_ = 0;
  }
}

void RefinedFilterUpdateGain::compute(const RefinedGainInputs& in, FftData& G) {
  ++calls_;
  update_settings();
  if (in.analyzer->poor_signal_excitation()) excited_blocks_ = 0;
  ++excited_blocks_;

  const SubtractorOutput& out = *in.output;
  if (calls_ <= in.partitions || in.saturated || excited_blocks_ < in.partitions) {
    G.re.fill(0.0f);
    G.im.fill(0.0f);
  } else {
    std::array<float, kFftLengthBy2Plus1> mu{};
    std::size_t from = 0;
#if defined(TAMBREL_AEC3_AVX2)
    if (wide_) {
      refined_mu_avx2(filter_error_.data(), in.x2.data(), out.E2_refined.data(), current_.noise_gate,
                      static_cast<float>(in.partitions), mu.data());
      from = kWideBins;
    }
#endif
    for (std::size_t k = from; k < kFftLengthBy2Plus1; ++k) {
      if (in.x2[k] >= current_.noise_gate) {
        mu[k] = filter_error_[k] /
                (0.5f * filter_error_[k] * in.x2[k] +
                 static_cast<float>(in.partitions) * out.E2_refined[k]);
      }
    }
    apply_narrow_band_masking(in.analyzer->narrow_band_counters(), mu);
#if defined(TAMBREL_AEC3_AVX2)
    if (wide_) refined_step_avx2(filter_error_.data(), mu.data(), in.x2.data(), out.E_refined, G);
#endif
    for (std::size_t k = from; k < kFftLengthBy2Plus1; ++k) {
      filter_error_[k] -= 0.5f * mu[k] * in.x2[k] * filter_error_[k];
      G.re[k] = mu[k] * out.E_refined.re[k];
      G.im[k] = mu[k] * out.E_refined.im[k];
    }
  }

  std::size_t from = 0;
#if defined(TAMBREL_AEC3_AVX2)
  if (wide_) {
    refined_leak_avx2(filter_error_.data(), out.E2_refined.data(), out.E2_coarse.data(), in.erl.data(),
                      in.disallow_leakage_diverged, current_.leak_converged, current_.leak_diverged,
                      current_.error_floor, current_.error_ceiling);
    from = kWideBins;
  }
#endif
  for (std::size_t k = from; k < kFftLengthBy2Plus1; ++k) {
    const float leak = out.E2_refined[k] <= out.E2_coarse[k] || in.disallow_leakage_diverged
                           ? current_.leak_converged
                           : current_.leak_diverged;
    filter_error_[k] += leak * in.erl[k];
    filter_error_[k] = std::clamp(filter_error_[k], current_.error_floor, current_.error_ceiling);
  }
}

CoarseFilterUpdateGain::CoarseFilterUpdateGain(const config::CoarseFilterSettings& initial,
                                               std::size_t config_change_duration_blocks)
    : current_(initial),
      target_(initial),
      previous_target_(initial),
      transition_blocks_(static_cast<std::int32_t>(config_change_duration_blocks)),
      transition_scale_(scale_of(config_change_duration_blocks)),
      wide_(wide_lanes()) {}

void CoarseFilterUpdateGain::update_settings() {
  if (transition_left_ <= 0) return;
  if (--transition_left_ == 0) {
    current_ = previous_target_ = target_;
    return;
  }
  const float f = static_cast<float>(transition_left_) * transition_scale_;
  current_.step = blend(f, previous_target_.step, target_.step);
  current_.noise_gate = blend(f, previous_target_.noise_gate, target_.noise_gate);
}

void CoarseFilterUpdateGain::set_config(const config::CoarseFilterSettings& settings,
                                        bool immediate_effect) {
  if (immediate_effect) {
    current_ = target_ = previous_target_ = settings;
    transition_left_ = 0;
  } else {
    previous_target_ = current_;
    target_ = settings;
    transition_left_ = transition_blocks_;
  }
}

void CoarseFilterUpdateGain::handle_echo_path_change() {
  excited_blocks_ = 0;
  calls_ = 0;
}

void CoarseFilterUpdateGain::compute(std::span<const float, kFftLengthBy2Plus1> x2,
                                     const render_signal_analyzer::RenderSignalAnalyzer& analyzer,
                                     const FftData& E, std::size_t partitions, bool saturated,
                                     FftData& G) {
  ++calls_;
  update_settings();
  if (analyzer.poor_signal_excitation()) excited_blocks_ = 0;
  ++excited_blocks_;
  if (calls_ <= partitions || saturated || excited_blocks_ < partitions) {
    G.re.fill(0.0f);
    G.im.fill(0.0f);
    return;
  }
  std::array<float, kFftLengthBy2Plus1> mu{};
  std::size_t from = 0;
#if defined(TAMBREL_AEC3_AVX2)
  if (wide_) {
    coarse_mu_avx2(x2.data(), current_.noise_gate, current_.step, mu.data());
    from = kWideBins;
  }
#endif
  for (std::size_t k = from; k < kFftLengthBy2Plus1; ++k) {
    if (x2[k] > current_.noise_gate) mu[k] = current_.step / x2[k];
  }
  apply_narrow_band_masking(analyzer.narrow_band_counters(), mu);
#if defined(TAMBREL_AEC3_AVX2)
  if (wide_) coarse_gain_avx2(mu.data(), E, G);
#endif
  for (std::size_t k = from; k < kFftLengthBy2Plus1; ++k) {
    G.re[k] = mu[k] * E.re[k];
    G.im[k] = mu[k] * E.im[k];
  }
}

}  // namespace tambrel_aec3::filter_update_gain
