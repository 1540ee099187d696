// Windowed-sinc pull resampler: kernel construction and the block loop over a buffer
// of request_frames + 32 samples that carries the last 32 inputs across blocks.
#include "tambrel_common_audio/sinc_resampler.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <numbers>
#include <string>

#include "base/check.h"
#include "tambrel_simd/lanes4.h"

namespace tambrel_common_audio {
namespace {

constexpr std::size_t kHalfKernel = KERNEL_SIZE / 2;

namespace lanes4 = tambrel_simd::lanes4;
using lanes4::V;
using lanes4::vadd;
using lanes4::vload;
using lanes4::vmul;
using lanes4::vsplat;
using lanes4::vzero;

// tambrel_simd::convolve_sinc on the 4-lane backend for 32 taps, inlined: the two lane
// sums in tap order, blended as s1 (1 - f) + s2 f, lanes combined as (0 + 2) + (1 + 3).
// The kernel rows are 16-byte aligned (operator new's alignment, rows of 32 floats).
// The four lane sums of one output before they are combined.
inline V convolve_32_lanes(const float* input, const float* k1, const float* k2,
                                double factor) {
  const float f = static_cast<float>(factor);
  const float one_minus_f = 1.0f - f;
  V s1 = vzero();
  V s2 = vzero();
#pragma GCC unroll 8
  for (std::size_t i = 0; i < KERNEL_SIZE; i += 4) {
    const V x = vload(input + i);
    s1 = vadd(s1, vmul(x, vload(k1 + i)));
    s2 = vadd(s2, vmul(x, vload(k2 + i)));
  }
  return vadd(vmul(s1, vsplat(one_minus_f)), vmul(s2, vsplat(f)));
}

// convolve_32_lanes for four outputs, their tap loops run side by side so that the
// four chains of additions overlap.
inline void convolve_32_lanes4(const float* const* input, const float* const* k1,
                               const float* const* k2, const double* factor, V* lanes) {
  V s1[4];
  V s2[4];
#pragma GCC unroll 4
  for (std::size_t o = 0; o < 4; ++o) s1[o] = s2[o] = vzero();
#pragma GCC unroll 8
  for (std::size_t i = 0; i < KERNEL_SIZE; i += 4) {
#pragma GCC unroll 4
    for (std::size_t o = 0; o < 4; ++o) {
      const V x = vload(input[o] + i);
      s1[o] = vadd(s1[o], vmul(x, vload(k1[o] + i)));
      s2[o] = vadd(s2[o], vmul(x, vload(k2[o] + i)));
    }
  }
#pragma GCC unroll 4
  for (std::size_t o = 0; o < 4; ++o) {
    const float f = static_cast<float>(factor[o]);
    const float one_minus_f = 1.0f - f;
    lanes[o] = vadd(vmul(s1[o], vsplat(one_minus_f)),
                          vmul(s2[o], vsplat(f)));
  }
}

inline float combine(V lanes) { return lanes4::lane_sum(lanes); }

// combine() of four outputs at once, one per lane.
inline V combine4(V a, V b, V c, V d) {
  lanes4::transpose(a, b, c, d);
  return vadd(vadd(a, c), vadd(b, d));
}

// Positions of up to kPlanOutputs outputs of a pass, computed ahead of their arithmetic
// so that the conversions of the read position do not hold up the loads: for each output
// the input position, the kernel row below its sub-sample offset and the blend factor
// towards the next row (already rounded to single precision, as the blend uses it).
constexpr std::size_t kPlanOutputs = 16;
struct Plan {
  std::int32_t at[kPlanOutputs];
  std::int32_t row[kPlanOutputs];
  float factor[kPlanOutputs];
};

// The position step of one output: input position i and row k from the read position, the
// factor v - k in double precision. i < block_size and k < 32 keep every read inside the
// buffer and the kernel, and the index is never negative, so the signed conversions
// truncate as unsigned ones would.
struct Position {
  std::int64_t at;
  std::int64_t row;
  double factor;
};
[[gnu::always_inline]] inline Position position_of(double index) {
  const auto i = static_cast<std::int64_t>(index);
  const double r = index - static_cast<double>(i);
  const double v = r * static_cast<double>(KERNEL_OFFSET_COUNT);
  const auto k = static_cast<std::int64_t>(v);
  return {i, k, v - static_cast<double>(k)};
}

#if defined(__x86_64__)
// position_of for `count` outputs (a multiple of 4) from `index`, four at a time: lane j
// holds the read position of output 4m + j and advances by four additions of the ratio,
// so it takes the same values as one position advanced output by output; truncation
// toward zero in double precision gives the integer parts exactly (the positions are not
// negative and far below 2^31). Returns the read position after the last output.
[[gnu::target("avx2")]] inline double plan_positions(double index, double ratio,
                                                     std::size_t count, Plan& plan) {
  constexpr int kTruncate = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
  const double i1 = index + ratio;
  const double i2 = i1 + ratio;
  __m256d at = _mm256_setr_pd(index, i1, i2, i2 + ratio);
  const __m256d step = _mm256_set1_pd(ratio);
  const __m256d offsets = _mm256_set1_pd(static_cast<double>(KERNEL_OFFSET_COUNT));
  for (std::size_t o = 0; o < count; o += 4) {
    const __m256d whole = _mm256_round_pd(at, kTruncate);
    const __m256d v = _mm256_mul_pd(_mm256_sub_pd(at, whole), offsets);
    const __m256d row = _mm256_round_pd(v, kTruncate);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(plan.at + o), _mm256_cvttpd_epi32(whole));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(plan.row + o), _mm256_cvttpd_epi32(row));
    _mm_storeu_ps(plan.factor + o, _mm256_cvtpd_ps(_mm256_sub_pd(v, row)));
#pragma GCC unroll 4
    for (int a = 0; a < 4; ++a) at = _mm256_add_pd(at, step);
  }
  return _mm256_cvtsd_f64(at);
}

// Four outputs on the paired kernel rows (see paired_kernel_): each product holds the
// input times row k in its low four lanes and times row k + 1 in its high four, added to
// one eight-lane sum per output in tap order; the blend then scales the low half by 1 − f
// and the high half by f and adds the halves. The first products start the sums instead
// of being added to zero: that differs only where every product of a lane is −0 (its sum
// then −0, not +0), and the +0 added to the combined outputs turns that −0 back into +0
// and leaves every other value as it is (no other path leads to a −0 output).
// kNear 0: each output reads its own input position. kNear c (1 to 4): outputs below c
// read the first output's position and the others the next one, so the input is loaded
// once for all four (upsampling by 3 or more, where four outputs span two positions).
template <std::size_t kNear>
[[gnu::target("avx2")]] inline void convolve_32_paired4(const float* input, const float* pairs,
                                                         const Plan& plan, std::size_t first,
                                                         float* to) {
  const float* at[4];
  const float* rows[4];
  __m256 s[4];
  const float* near = input + plan.at[first];
  __m256 x[2] = {};
#pragma GCC unroll 8
  for (std::size_t g = 0; g < KERNEL_SIZE / 4; ++g) {
    if constexpr (kNear != 0) {
      x[0] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(near + 4 * g));
      if constexpr (kNear < 4) {
        x[1] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(near + 1 + 4 * g));
      }
    }
#pragma GCC unroll 4
    for (std::size_t o = 0; o < 4; ++o) {
      if (g == 0) {
        at[o] = input + plan.at[first + o];
        rows[o] = pairs + std::ptrdiff_t{plan.row[first + o]} * std::ptrdiff_t{2 * KERNEL_SIZE};
      }
      const __m256 in = kNear == 0
                            ? _mm256_broadcast_ps(reinterpret_cast<const __m128*>(at[o] + 4 * g))
                            : x[o < kNear ? 0 : 1];
      const __m256 product = _mm256_mul_ps(in, _mm256_loadu_ps(rows[o] + 8 * g));
      s[o] = g == 0 ? product : _mm256_add_ps(s[o], product);
    }
  }
  // Transposed within each half, t[j] holds lane j of the four outputs' row-k sums low
  // and of their row-(k + 1) sums high; one blend vector then scales all four outputs.
  const __m256 t0 = _mm256_unpacklo_ps(s[0], s[1]);
  const __m256 t1 = _mm256_unpackhi_ps(s[0], s[1]);
  const __m256 t2 = _mm256_unpacklo_ps(s[2], s[3]);
  const __m256 t3 = _mm256_unpackhi_ps(s[2], s[3]);
  const __m128 f = _mm_loadu_ps(plan.factor + first);
  const __m256 blend = _mm256_setr_m128(_mm_sub_ps(_mm_set1_ps(1.0f), f), f);
  const __m256 m0 = _mm256_mul_ps(_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), blend);
  const __m256 m1 = _mm256_mul_ps(_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)), blend);
  const __m256 m2 = _mm256_mul_ps(_mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)), blend);
  const __m256 m3 = _mm256_mul_ps(_mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)), blend);
  // Each lane's blend s1 (1 − f) + s2 f, lanes 0 and 1 side by side, then 2 and 3; then
  // the lanes combined as (0 + 2) + (1 + 3).
  const __m256 l01 = _mm256_add_ps(_mm256_permute2f128_ps(m0, m1, 0x20),
                                   _mm256_permute2f128_ps(m0, m1, 0x31));
  const __m256 l23 = _mm256_add_ps(_mm256_permute2f128_ps(m2, m3, 0x20),
                                   _mm256_permute2f128_ps(m2, m3, 0x31));
  const __m256 pairs02_13 = _mm256_add_ps(l01, l23);
  const __m128 sum = _mm_add_ps(_mm256_castps256_ps128(pairs02_13),
                                _mm256_extractf128_ps(pairs02_13, 1));
  _mm_storeu_ps(to, _mm_add_ps(sum, _mm_setzero_ps()));
}

#endif  // __x86_64__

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
    paired_kernel_.resize(KERNEL_OFFSET_COUNT * 2 * KERNEL_SIZE + kPairedSlack);
    float* pairs = paired_rows();
    for (std::size_t k = 0; k < KERNEL_OFFSET_COUNT; ++k) {
      for (std::size_t g = 0; g < KERNEL_SIZE / 4; ++g) {
        float* to = pairs + k * 2 * KERNEL_SIZE + 8 * g;
        std::copy_n(kernel_.data() + k * KERNEL_SIZE + 4 * g, 4, to);
        std::copy_n(kernel_.data() + (k + 1) * KERNEL_SIZE + 4 * g, 4, to + 4);
      }
    }
  }
}

float* SincResampler::paired_rows() {
  const auto at = reinterpret_cast<std::uintptr_t>(paired_kernel_.data());
  const std::uintptr_t skip = (kPairedAlignment - at % kPairedAlignment) % kPairedAlignment;
  return paired_kernel_.data() + skip / sizeof(float);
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

std::size_t SincResampler::convolve_pass(std::int64_t n, std::size_t frames, float* out) {
  // Four outputs at a time through the 4-lane sums, then single outputs.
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
    const Position p = position_of(index);
    factor = p.factor;
    at = input + p.at;
    k1 = kernel + p.row * std::int64_t{KERNEL_SIZE};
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
    V lanes[4];
    convolve_32_lanes4(ats, k1s, k2s, factors, lanes);
    lanes4::vstore(out + written, combine4(lanes[0], lanes[1], lanes[2], lanes[3]));
    written += 4;
  }
  for (; n > 0 && written < frames; --n) {
    next();
    out[written++] = combine(convolve_32_lanes(at, k1, k2, factor));
  }
  virtual_source_index_ = index;
  return written;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] std::size_t SincResampler::convolve_pass_paired(std::int64_t n,
                                                                        std::size_t frames,
                                                                        float* out) {
  // Row k of the paired table starts at 2 · 32 · k. Positions are planned for up to 16
  // outputs at a time, then four outputs share each step of the tap loop (and its input
  // loads, where the four read at most two neighbouring positions); the single
  // outputs at the end read rows k and k + 1 of the plain kernel.
  const float* pairs = paired_rows();
  const float* input = input_buffer_.data() + region1_;
  const double ratio = io_sample_rate_ratio_;
  double index = virtual_source_index_;
  std::size_t written = 0;
  Plan plan;
  while (n >= 4 && frames - written >= 4) {
    const std::size_t count =
        std::min({kPlanOutputs, static_cast<std::size_t>(n), frames - written}) / 4 * 4;
    index = plan_positions(index, ratio, count, plan);
    for (std::size_t o = 0; o < count; o += 4) {
      float* to = out + written + o;
      // How many of the four read the first one's position, when all read it or the
      // next (positions never decrease); 0 otherwise.
      const std::int32_t* at = plan.at + o;
      const std::int32_t span = at[3] - at[0];
      const int near = span == 0   ? 4
                       : span != 1 ? 0
                                   : (at[1] > at[0] ? 1 : at[2] > at[0] ? 2 : 3);
      switch (near) {
        case 1: convolve_32_paired4<1>(input, pairs, plan, o, to); break;
        case 2: convolve_32_paired4<2>(input, pairs, plan, o, to); break;
        case 3: convolve_32_paired4<3>(input, pairs, plan, o, to); break;
        case 4: convolve_32_paired4<4>(input, pairs, plan, o, to); break;
        default: convolve_32_paired4<0>(input, pairs, plan, o, to); break;
      }
    }
    written += count;
    n -= static_cast<std::int64_t>(count);
  }
  for (; n > 0 && written < frames; --n) {
    const Position p = position_of(index);
    const float* k1 = kernel_.data() + p.row * std::int64_t{KERNEL_SIZE};
    out[written++] = combine(convolve_32_lanes(input + p.at, k1, k1 + KERNEL_SIZE, p.factor));
    index += ratio;
  }
  virtual_source_index_ = index;
  return written;
}
#else
// No eight-lane vectors here: the paired table stays empty and this is never chosen.
std::size_t SincResampler::convolve_pass_paired(std::int64_t n, std::size_t frames, float* out) {
  return convolve_pass(n, frames, out);
}
#endif

}  // namespace tambrel_common_audio
