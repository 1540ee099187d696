// The partitioned frequency-domain adaptive filter.
#include "tambrel_aec3/adaptive_fir_filter.h"

#include <algorithm>
#include <cmath>

#include "tambrel_aec3/aec3_fft.h"
#include "tambrel_simd/lanes4.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tambrel_aec3::adaptive_fir_filter {
namespace {

#if defined(__x86_64__)
// The vector form's bins below the last, 32 at a time in four groups of eight: each bin
// adds the same products in the same order as the four-bin groups.
[[gnu::target("avx2")]] void filter_bins_avx2(std::size_t count, const FftData* const* render,
                                              const FftData* const* filter, FftData& S) {
  static_assert((kFftLengthBy2Plus1 - 1) % 32 == 0);
  for (std::size_t k = 0; k + 32 <= kFftLengthBy2Plus1; k += 32) {
    __m256 sr[4];
    __m256 si[4];
    for (std::size_t g = 0; g < 4; ++g) {
      sr[g] = _mm256_setzero_ps();
      si[g] = _mm256_setzero_ps();
    }
    for (std::size_t i = 0; i < count; ++i) {
      const float* xre = render[i]->re.data() + k;
      const float* xim = render[i]->im.data() + k;
      const float* hre = filter[i]->re.data() + k;
      const float* him = filter[i]->im.data() + k;
#pragma GCC unroll 4
      for (std::size_t g = 0; g < 4; ++g) {
        const __m256 xr = _mm256_loadu_ps(xre + 8 * g);
        const __m256 xi = _mm256_loadu_ps(xim + 8 * g);
        const __m256 hr = _mm256_loadu_ps(hre + 8 * g);
        const __m256 hi = _mm256_loadu_ps(him + 8 * g);
        sr[g] = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(xr, hr), sr[g]), _mm256_mul_ps(xi, hi));
        si[g] = _mm256_add_ps(_mm256_mul_ps(xi, hr), _mm256_add_ps(_mm256_mul_ps(xr, hi), si[g]));
      }
    }
    for (std::size_t g = 0; g < 4; ++g) {
      _mm256_storeu_ps(S.re.data() + k + 8 * g, sr[g]);
      _mm256_storeu_ps(S.im.data() + k + 8 * g, si[g]);
    }
  }
}
#endif

}  // namespace

AdaptiveFirFilter::AdaptiveFirFilter(tambrel_simd::SimdBackend backend,
                                     std::size_t max_size_partitions,
                                     std::size_t initial_size_partitions,
                                     std::size_t size_change_duration_blocks,
                                     std::size_t num_render_channels)
    : backend_(backend),
      wide_(backend == tambrel_simd::SimdBackend::vector4 &&
            tambrel_simd::lane_width() == tambrel_simd::LaneWidth::avx2),
      num_render_channels_(num_render_channels),
      max_size_(max_size_partitions),
      current_size_(std::min(max_size_partitions, initial_size_partitions)),
      target_size_(current_size_),
      previous_target_size_(current_size_),
      transition_blocks_(static_cast<std::int32_t>(size_change_duration_blocks)),
      transition_scale_(size_change_duration_blocks > 0
                            ? 1.0f / static_cast<float>(size_change_duration_blocks)
                            : 0.0f),
      H_(max_size_partitions, std::vector<FftData>(num_render_channels)),
      render_spectra_(max_size_partitions * num_render_channels, nullptr),
      filter_spectra_(max_size_partitions * num_render_channels, nullptr) {}

std::size_t AdaptiveFirFilter::gather_render_spectra(const RenderBuffer& render_buffer) const {
  std::size_t count = 0;
  for (std::size_t p = 0; p < current_size_; ++p) {
    const auto& X = render_buffer.fft(static_cast<std::ptrdiff_t>(p));
    for (std::size_t ch = 0; ch < num_render_channels_; ++ch) {
      render_spectra_[count] = &X[ch];
      filter_spectra_[count++] = &H_[p][ch];
    }
  }
  return count;
}

void AdaptiveFirFilter::zero_partitions(std::size_t from, std::size_t to) {
  for (std::size_t p = from; p < std::min(to, max_size_); ++p) {
    for (auto& h : H_[p]) {
      h.re.fill(0.0f);
      h.im.fill(0.0f);
    }
  }
}

void AdaptiveFirFilter::update_size() {
  const std::size_t old_size = current_size_;
  if (transition_left_ > 0) {
    --transition_left_;
    const float f = static_cast<float>(transition_left_) * transition_scale_;
    current_size_ = static_cast<std::size_t>(f * static_cast<float>(previous_target_size_) +
                                             (1.0f - f) * static_cast<float>(target_size_));
    next_constrained_ = current_size_ == 0 ? 0 : std::min(next_constrained_, current_size_ - 1);
  } else {
    current_size_ = previous_target_size_ = target_size_;
  }
  if (current_size_ > old_size) zero_partitions(old_size, current_size_);
}

void AdaptiveFirFilter::filter(const RenderBuffer& render_buffer, FftData& S) const {
  S.re.fill(0.0f);
  S.im.fill(0.0f);
  if (backend_ == tambrel_simd::SimdBackend::vector4) {
    // The shared 4-lane type: SSE2 on x86-64, NEON on 64-bit Arm, plain floats elsewhere.
    namespace l4 = tambrel_simd::lanes4;
    // Sixteen bins at a time over every partition and channel, the sums kept in
    // registers (four groups of four, so that their running sums overlap); each bin adds
    // the same products in the same order as the kernel below.
    const std::size_t count = gather_render_spectra(render_buffer);
    static_assert((kFftLengthBy2Plus1 - 1) % 16 == 0);
#if defined(__x86_64__)
    if (wide_) filter_bins_avx2(count, render_spectra_.data(), filter_spectra_.data(), S);
#endif
    for (std::size_t k = 0; !wide_ && k + 16 <= kFftLengthBy2Plus1; k += 16) {
      l4::V sr[4];
      l4::V si[4];
      for (std::size_t g = 0; g < 4; ++g) {
        sr[g] = l4::vzero();
        si[g] = l4::vzero();
      }
      for (std::size_t i = 0; i < count; ++i) {
        const float* xre = render_spectra_[i]->re.data() + k;
        const float* xim = render_spectra_[i]->im.data() + k;
        const float* hre = filter_spectra_[i]->re.data() + k;
        const float* him = filter_spectra_[i]->im.data() + k;
#pragma GCC unroll 4
        for (std::size_t g = 0; g < 4; ++g) {
          const l4::V xr = l4::vload(xre + 4 * g);
          const l4::V xi = l4::vload(xim + 4 * g);
          const l4::V hr = l4::vload(hre + 4 * g);
          const l4::V hi = l4::vload(him + 4 * g);
          sr[g] = l4::vsub(l4::vadd(l4::vmul(xr, hr), sr[g]), l4::vmul(xi, hi));
          si[g] = l4::vadd(l4::vmul(xi, hr), l4::vadd(l4::vmul(xr, hi), si[g]));
        }
      }
      for (std::size_t g = 0; g < 4; ++g) {
        l4::vstore(S.re.data() + k + 4 * g, sr[g]);
        l4::vstore(S.im.data() + k + 4 * g, si[g]);
      }
    }
    constexpr std::size_t kLast = kFftLengthBy2Plus1 - 1;
    for (std::size_t i = 0; i < count; ++i) {
      const FftData& X = *render_spectra_[i];
      const FftData& H = *filter_spectra_[i];
      S.re[kLast] = S.re[kLast] + (X.re[kLast] * H.re[kLast] - X.im[kLast] * H.im[kLast]);
      S.im[kLast] = (X.im[kLast] * H.re[kLast] + X.re[kLast] * H.im[kLast]) + S.im[kLast];
    }
    return;
  }
  for (std::size_t p = 0; p < current_size_; ++p) {
    const auto& X = render_buffer.fft(static_cast<std::ptrdiff_t>(p));
    for (std::size_t ch = 0; ch < num_render_channels_; ++ch) {
      tambrel_simd::complex_multiply_accumulate_standard(backend_, X[ch].re, X[ch].im,
                                                         H_[p][ch].re, H_[p][ch].im, S.re,
                                                         S.im);
    }
  }
}

void AdaptiveFirFilter::adapt_partitions(const RenderBuffer& render_buffer, const FftData& G) {
  for (std::size_t p = 0; p < current_size_; ++p) {
    const auto& X = render_buffer.fft(static_cast<std::ptrdiff_t>(p));
    for (std::size_t ch = 0; ch < num_render_channels_; ++ch) {
      tambrel_simd::complex_multiply_accumulate(backend_, X[ch].re, X[ch].im, G.re, G.im,
                                                H_[p][ch].re, H_[p][ch].im);
    }
  }
}

void AdaptiveFirFilter::constrain(std::vector<float>* impulse_response) {
  if (current_size_ == 0) return;
  const std::size_t q = std::min(next_constrained_, current_size_ - 1);
  const aec3_fft::Aec3Fft fft(backend_);
  std::array<float, kFftLength> h{};
  for (std::size_t ch = 0; ch < num_render_channels_; ++ch) {
    fft.ifft(H_[q][ch], h);
    constexpr float kScale = 1.0f / 64.0f;
    for (std::size_t n = 0; n < kBlockSize; ++n) h[n] *= kScale;
    std::fill(h.begin() + kBlockSize, h.end(), 0.0f);
    if (impulse_response != nullptr) {
      float* dst = impulse_response->data() + q * kBlockSize;
      for (std::size_t n = 0; n < kBlockSize; ++n) {
        if (ch == 0 || std::fabs(h[n]) > std::fabs(dst[n])) dst[n] = h[n];
      }
    }
    fft.fft(h, H_[q][ch]);
  }
  next_constrained_ = q + 1 < current_size_ ? q + 1 : 0;
}

void AdaptiveFirFilter::adapt(const RenderBuffer& render_buffer, const FftData& G) {
  update_size();
  adapt_partitions(render_buffer, G);
  constrain(nullptr);
}

void AdaptiveFirFilter::adapt_with_impulse_response(const RenderBuffer& render_buffer,
                                                    const FftData& G,
                                                    std::vector<float>& impulse_response) {
  update_size();
  adapt_partitions(render_buffer, G);
  impulse_response.resize(kBlockSize * current_size_, 0.0f);
  if (current_size_ > 0) {
    const std::size_t q = std::min(next_constrained_, current_size_ - 1);
    std::fill_n(impulse_response.begin() + static_cast<std::ptrdiff_t>(q * kBlockSize),
                kBlockSize, 0.0f);
  }
  constrain(&impulse_response);
}

void AdaptiveFirFilter::compute_frequency_response(std::vector<PowerSpectrum>& H2) const {
  H2.resize(current_size_);
  if (num_render_channels_ == 1 && backend_ == tambrel_simd::SimdBackend::vector4) {
    // One channel: the maximum with the zeroed entry is the power itself (a power is
    // never −0), except that the last bin, outside the groups of four, takes 0 over NaN.
    constexpr std::size_t kLast = kFftLengthBy2Plus1 - 1;
    for (std::size_t p = 0; p < current_size_; ++p) {
      tambrel_simd::power_spectrum(backend_, H_[p][0].re, H_[p][0].im, H2[p]);
      if (std::isnan(H2[p][kLast])) H2[p][kLast] = 0.0f;
    }
    return;
  }
  PowerSpectrum power{};
  for (std::size_t p = 0; p < current_size_; ++p) {
    H2[p].fill(0.0f);
    for (std::size_t ch = 0; ch < num_render_channels_; ++ch) {
      tambrel_simd::power_spectrum(backend_, H_[p][ch].re, H_[p][ch].im, power);
      tambrel_simd::elementwise_max(backend_, H2[p], power, H2[p]);
    }
  }
}

void AdaptiveFirFilter::set_filter(std::size_t num_partitions, const FilterPartitions& H) {
  const std::size_t n = std::min({current_size_, num_partitions, H.size()});
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t ch = 0; ch < num_render_channels_; ++ch) {
      H_[p][ch] = H[p][ch];
      H_[p][ch].im[0] = 0.0f;
      H_[p][ch].im[kFftLengthBy2Plus1 - 1] = 0.0f;
    }
  }
}

void AdaptiveFirFilter::scale_filter(float factor) {
  for (auto& partition : H_) {
    for (auto& h : partition) {
      for (auto& v : h.re) v *= factor;
      for (auto& v : h.im) v *= factor;
    }
  }
}

void AdaptiveFirFilter::set_size_partitions(std::size_t size, bool immediate_effect) {
  target_size_ = std::min(max_size_, size);
  if (immediate_effect) {
    const std::size_t old_size = current_size_;
    current_size_ = previous_target_size_ = target_size_;
    if (current_size_ > old_size) zero_partitions(old_size, current_size_);
    next_constrained_ = current_size_ == 0 ? 0 : std::min(next_constrained_, current_size_ - 1);
    transition_left_ = 0;
  } else {
    transition_left_ = transition_blocks_;
  }
}

void AdaptiveFirFilter::handle_echo_path_change() { zero_partitions(current_size_, max_size_); }

}  // namespace tambrel_aec3::adaptive_fir_filter
