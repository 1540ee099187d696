// Windowed-sinc pull resampler: kernel construction and the block loop over a buffer
// of request_frames + 32 samples that carries the last 32 inputs across blocks.
#include "tambrel_common_audio/sinc_resampler.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <numbers>
#include <string>

#include "base/check.h"

namespace tambrel_common_audio {
namespace {

constexpr std::size_t kHalfKernel = KERNEL_SIZE / 2;

// tambrel_simd::convolve_sinc on the 4-lane backend for 32 taps, inlined: the two lane
// sums in tap order, blended as s1 (1 - f) + s2 f, lanes combined as (0 + 2) + (1 + 3).
// The kernel rows are 16-byte aligned (operator new's alignment, rows of 32 floats).
// The four lane sums of one output before they are combined.
inline __m128 convolve_32_lanes(const float* input, const float* k1, const float* k2,
                                double factor) {
  const float f = static_cast<float>(factor);
  const float one_minus_f = 1.0f - f;
  __m128 s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps();
#pragma GCC unroll 8
  for (std::size_t i = 0; i < KERNEL_SIZE; i += 4) {
    const __m128 x = _mm_loadu_ps(input + i);
    s1 = _mm_add_ps(s1, _mm_mul_ps(x, _mm_load_ps(k1 + i)));
    s2 = _mm_add_ps(s2, _mm_mul_ps(x, _mm_load_ps(k2 + i)));
  }
  return _mm_add_ps(_mm_mul_ps(s1, _mm_set1_ps(one_minus_f)), _mm_mul_ps(s2, _mm_set1_ps(f)));
}

// convolve_32_lanes for four outputs, their tap loops run side by side so that the
// four chains of additions overlap.
inline void convolve_32_lanes4(const float* const* input, const float* const* k1,
                               const float* const* k2, const double* factor, __m128* lanes) {
  __m128 s1[4];
  __m128 s2[4];
#pragma GCC unroll 4
  for (std::size_t o = 0; o < 4; ++o) s1[o] = s2[o] = _mm_setzero_ps();
#pragma GCC unroll 8
  for (std::size_t i = 0; i < KERNEL_SIZE; i += 4) {
#pragma GCC unroll 4
    for (std::size_t o = 0; o < 4; ++o) {
      const __m128 x = _mm_loadu_ps(input[o] + i);
      s1[o] = _mm_add_ps(s1[o], _mm_mul_ps(x, _mm_load_ps(k1[o] + i)));
      s2[o] = _mm_add_ps(s2[o], _mm_mul_ps(x, _mm_load_ps(k2[o] + i)));
    }
  }
#pragma GCC unroll 4
  for (std::size_t o = 0; o < 4; ++o) {
    const float f = static_cast<float>(factor[o]);
    const float one_minus_f = 1.0f - f;
    lanes[o] = _mm_add_ps(_mm_mul_ps(s1[o], _mm_set1_ps(one_minus_f)),
                          _mm_mul_ps(s2[o], _mm_set1_ps(f)));
  }
}

inline float combine(__m128 lanes) {
  const __m128 pairs = _mm_add_ps(lanes, _mm_movehl_ps(lanes, lanes));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 1, 1, 1))));
}

// combine() of four outputs at once, one per lane.
inline __m128 combine4(__m128 a, __m128 b, __m128 c, __m128 d) {
  _MM_TRANSPOSE4_PS(a, b, c, d);
  return _mm_add_ps(_mm_add_ps(a, c), _mm_add_ps(b, d));
}

// convolve_32_lanes4 on the paired kernel rows (see paired_kernel_): each product
// holds the input times row k in its low four lanes and times row k + 1 in its high
// four, added to one eight-lane sum per output in tap order; the blend then scales the
// low half by 1 − f and the high half by f and adds the halves.
[[gnu::target("avx2")]] inline void convolve_32_paired4(const float* const* input,
                                                         const float* const* pairs,
                                                         const double* factor, __m128* lanes) {
  __m256 s[4];
#pragma GCC unroll 4
  for (std::size_t o = 0; o < 4; ++o) s[o] = _mm256_setzero_ps();
#pragma GCC unroll 8
  for (std::size_t g = 0; g < KERNEL_SIZE / 4; ++g) {
#pragma GCC unroll 4
    for (std::size_t o = 0; o < 4; ++o) {
      const __m256 x = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(input[o] + 4 * g));
      s[o] = _mm256_add_ps(s[o], _mm256_mul_ps(x, _mm256_loadu_ps(pairs[o] + 8 * g)));
    }
  }
#pragma GCC unroll 4
  for (std::size_t o = 0; o < 4; ++o) {
    const float f = static_cast<float>(factor[o]);
    const __m256 blend = _mm256_setr_m128(_mm_set1_ps(1.0f - f), _mm_set1_ps(f));
    const __m256 b = _mm256_mul_ps(s[o], blend);
    lanes[o] = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
  }
}

// A double in plain decimal, the shortest digits that read back the same value
// ("0", "-1", "0.5", "inf", "NaN").
std::string decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char text[400];
  const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
  return std::string(text, r.ptr);
}

}  // namespace

SincResampler::SincResampler(double io_sample_rate_ratio, std::size_t request_frames)
    : io_sample_rate_ratio_(io_sample_rate_ratio), request_frames_(request_frames) {
  if (!(std::isfinite(io_sample_rate_ratio) && io_sample_rate_ratio > 0.0)) {
    base::panic("io_sample_rate_ratio must be positive and finite, got " +
                decimal(io_sample_rate_ratio));
  }
  base::check(request_frames > 0, "request_frames must be > 0");
  // Below 16 the first block size would wrap around; it is refused like the rest.
  base::check(request_frames > kHalfKernel && request_frames - kHalfKernel > KERNEL_SIZE,
              "assertion failed: resampler.block_size > KERNEL_SIZE");
  region0_ = kHalfKernel;
  region1_ = 0;
  region2_ = kHalfKernel;
  region3_ = request_frames - kHalfKernel;
  region4_ = request_frames;
  block_size_ = region4_ - region0_;
  kernel_.assign(KERNEL_STORAGE_SIZE, 0.0f);
  input_buffer_.assign(request_frames + KERNEL_SIZE, 0.0f);
  build_kernel();
  if (tambrel_simd::lane_width() == tambrel_simd::LaneWidth::avx2) {
    paired_kernel_.resize(KERNEL_OFFSET_COUNT * 2 * KERNEL_SIZE);
    for (std::size_t k = 0; k < KERNEL_OFFSET_COUNT; ++k) {
      for (std::size_t g = 0; g < KERNEL_SIZE / 4; ++g) {
        float* to = paired_kernel_.data() + k * 2 * KERNEL_SIZE + 8 * g;
        std::copy_n(kernel_.data() + k * KERNEL_SIZE + 4 * g, 4, to);
        std::copy_n(kernel_.data() + (k + 1) * KERNEL_SIZE + 4 * g, 4, to + 4);
      }
    }
  }
}

void SincResampler::build_kernel() {
  // Cutoff as a fraction of the input's Nyquist frequency: 90 % of the lower of the
  // input and output Nyquist frequencies, leaving room for the transition band.
  const double cutoff =
      io_sample_rate_ratio_ > 1.0 ? 0.9 * (1.0 / io_sample_rate_ratio_) : 0.9;
  constexpr double kPi = std::numbers::pi;
  for (std::size_t k = 0; k <= KERNEL_OFFSET_COUNT; ++k) {
    const float s = static_cast<float>(k) / static_cast<float>(KERNEL_OFFSET_COUNT);
    for (std::size_t j = 0; j < KERNEL_SIZE; ++j) {
      const float centred =
          static_cast<float>(static_cast<int>(j) - static_cast<int>(kHalfKernel)) - s;
      const double pre_sinc = kPi * static_cast<double>(centred);
      const float x = (static_cast<float>(j) - s) * (1.0f / static_cast<float>(KERNEL_SIZE));
      const double xd = static_cast<double>(x);
      // Blackman window.
      const double window =
          (std::cos(2.0 * kPi * xd) * -0.5 + 0.42) + std::cos(4.0 * kPi * xd) * 0.08;
      const double sinc =
          pre_sinc == 0.0 ? cutoff : std::sin(cutoff * pre_sinc) / pre_sinc;
      kernel_[k * KERNEL_SIZE + j] = static_cast<float>(window * sinc);
    }
  }
}

void SincResampler::resample(std::size_t frames, std::span<float> destination,
                             SincResamplerCallback& callback) {
  if (destination.size() < frames) {
    base::panic("destination too short: " + std::to_string(destination.size()) + " < " +
                std::to_string(frames));
  }
  if (frames == 0) return;
  const std::span<float> buffer(input_buffer_);
  if (!buffer_primed_) {
    callback.run(request_frames_, buffer.subspan(region0_, request_frames_));
    buffer_primed_ = true;
  }
  float* out = destination.data();
  std::size_t written = 0;
  for (;;) {
    const auto n = static_cast<std::int64_t>(std::ceil(
        (static_cast<double>(block_size_) - virtual_source_index_) / io_sample_rate_ratio_));
    written += paired_kernel_.empty() ? convolve_pass(n, frames - written, out + written)
                                      : convolve_pass_paired(n, frames - written, out + written);
    if (written == frames) return;
    virtual_source_index_ -= static_cast<double>(block_size_);
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(region3_), KERNEL_SIZE,
                buffer.begin() + static_cast<std::ptrdiff_t>(region1_));
    if (region0_ == region2_) {
      // After the first block the whole request lands behind the carried-over 32.
      region0_ = KERNEL_SIZE;
      region3_ = request_frames_;
      region4_ = request_frames_ + kHalfKernel;
      block_size_ = request_frames_;
    }
    callback.run(request_frames_, buffer.subspan(region0_, request_frames_));
  }
}

namespace {

// The outputs of one pass from the read position `virtual_index` (advanced by `ratio`
// per output): n of them or `frames`, whichever is fewer, four at a time through
// step.four and the rest through step.one. Each output takes the input position, the
// kernel row below its sub-sample offset (as a pointer into `table`, whose rows are
// kRowStride floats apart) and the blend factor towards the next row; i < block_size
// and row < 32 keep every read inside the buffer and the kernel, and the index is never
// negative, so the signed conversions truncate as unsigned ones would.
template <std::int64_t kRowStride, class Step>
[[gnu::always_inline]] inline std::size_t run_pass(double& virtual_index, double ratio,
                                                   const float* input, const float* table,
                                                   std::int64_t n, std::size_t frames,
                                                   float* out, Step step) {
  double index = virtual_index;
  std::size_t written = 0;
  const auto next = [&](const float*& at, const float*& row, double& factor) {
    const auto i = static_cast<std::int64_t>(index);
    const double r = index - static_cast<double>(i);
    const double v = r * static_cast<double>(KERNEL_OFFSET_COUNT);
    const auto k = static_cast<std::int64_t>(v);
    factor = v - static_cast<double>(k);
    at = input + i;
    row = table + k * kRowStride;
    index += ratio;
  };
  for (; n >= 4 && frames - written >= 4; n -= 4) {
    const float* ats[4];
    const float* rows[4];
    double factors[4];
#pragma GCC unroll 4
    for (std::size_t o = 0; o < 4; ++o) next(ats[o], rows[o], factors[o]);
    step.four(ats, rows, factors, out + written);
    written += 4;
  }
  for (; n > 0 && written < frames; --n) {
    const float* at;
    const float* row;
    double factor;
    next(at, row, factor);
    out[written++] = step.one(at, row, factor);
  }
  virtual_index = index;
  return written;
}

}  // namespace

std::size_t SincResampler::convolve_pass(std::int64_t n, std::size_t frames, float* out) {
  // run_pass's loop written out for the plain kernel: the rows as two pointers each.
  const float* kernel = kernel_.data();
  const float* input = input_buffer_.data() + region1_;
  const double ratio = io_sample_rate_ratio_;
  double index = virtual_source_index_;
  std::size_t written = 0;
  const float* at = nullptr;
  const float* k1 = nullptr;
  const float* k2 = nullptr;
  double factor = 0.0;
  const auto next = [&] {
    const auto i = static_cast<std::int64_t>(index);
    const double r = index - static_cast<double>(i);
    const double v = r * static_cast<double>(KERNEL_OFFSET_COUNT);
    const auto row = static_cast<std::int64_t>(v);
    factor = v - static_cast<double>(row);
    at = input + i;
    k1 = kernel + row * std::int64_t{KERNEL_SIZE};
    k2 = k1 + KERNEL_SIZE;
    index += ratio;
  };
  for (; n >= 4 && frames - written >= 4; n -= 4) {
    const float* ats[4];
    const float* k1s[4];
    const float* k2s[4];
    double factors[4];
#pragma GCC unroll 4
    for (std::size_t o = 0; o < 4; ++o) {
      next();
      ats[o] = at, k1s[o] = k1, k2s[o] = k2, factors[o] = factor;
    }
    __m128 lanes[4];
    convolve_32_lanes4(ats, k1s, k2s, factors, lanes);
    _mm_storeu_ps(out + written, combine4(lanes[0], lanes[1], lanes[2], lanes[3]));
    written += 4;
  }
  for (; n > 0 && written < frames; --n) {
    next();
    out[written++] = combine(convolve_32_lanes(at, k1, k2, factor));
  }
  virtual_source_index_ = index;
  return written;
}

[[gnu::target("avx2")]] std::size_t SincResampler::convolve_pass_paired(std::int64_t n,
                                                                        std::size_t frames,
                                                                        float* out) {
  // Row k of the paired table starts at 2 · 32 · k; the single outputs read row k and
  // k + 1 of the plain kernel from the same k.
  struct Step {
    const float* pairs;
    const float* kernel;
    [[gnu::target("avx2")]] void four(const float* const* at, const float* const* rows,
                                      const double* factors, float* to) const {
      __m128 lanes[4];
      convolve_32_paired4(at, rows, factors, lanes);
      _mm_storeu_ps(to, combine4(lanes[0], lanes[1], lanes[2], lanes[3]));
    }
    [[nodiscard]] float one(const float* at, const float* row, double factor) const {
      const float* k1 = kernel + (row - pairs) / 2;
      return combine(convolve_32_lanes(at, k1, k1 + KERNEL_SIZE, factor));
    }
  };
  return run_pass<2 * KERNEL_SIZE>(virtual_source_index_, io_sample_rate_ratio_,
                                   input_buffer_.data() + region1_, paired_kernel_.data(), n,
                                   frames, out, Step{paired_kernel_.data(), kernel_.data()});
}

}  // namespace tambrel_common_audio
