// Fft4g: table construction, bit reversal, radix-4 complex stages on bit-reversed data
// (natural-order output, e^+i sign) and the real-spectrum steps that pair bins k and N-k.
#include "tambrel_fft/fft4g.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "base/check.h"
#include "avx2_lanes.h"
#include "radix4.h"
#include "tambrel_simd/lanes4.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_fft {
namespace detail {

BitReversal make_bit_reversal(std::size_t size) {
  BitReversal br;
  br.ip.push_back(0);
  std::size_t l = size;
  while (8 * br.m < l) {
    l /= 2;
    for (std::size_t j = 0; j < br.m; ++j) br.ip.push_back(br.ip[j] + l);
    br.m *= 2;
  }
  br.l_equals_8m = 8 * br.m == l;
  return br;
}

void apply_bit_reversal(float* a, std::size_t size, const std::size_t* ip, std::size_t m,
                        bool l_equals_8m) {
  const std::size_t count = size / 2;
  if (count <= 2) return;  // one or two values are their own reversal
  const std::size_t top = l_equals_8m ? 4 : 2;
  static constexpr std::size_t kReverse4[4] = {0, 2, 1, 3};
  base::check(top * m * m == count, "bit reversal index list does not match its size");
  for (std::size_t h = 0; h < top; ++h) {
    const std::size_t rh = top == 4 ? kReverse4[h] : h;
    for (std::size_t k = 0; k < m; ++k) {
      const std::size_t rk = ip[k] / (2 * m);
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t i = j + m * k + m * m * h;
        const std::size_t r = ip[j] / 2 + rk + rh;
        if (i < r) {
          std::swap(a[2 * i], a[2 * r]);
          std::swap(a[2 * i + 1], a[2 * r + 1]);
        }
      }
    }
  }
}

void radix4_stage(float* a, std::size_t count, std::size_t h, const float* t, bool conjugate) {
  const std::size_t blocks = t == nullptr ? 1 : count / (4 * h);
  const float sign = conjugate ? -1.0f : 1.0f;
  for (std::size_t q = 0; q < blocks; ++q) {
    const bool turn = q != 0;
    float w1r = 1.0f, w1i = 0.0f;
    if (turn) {
      w1r = t[2 * q];
      w1i = t[2 * q + 1];
    }
    const float w2r = w1r * w1r - w1i * w1i;
    const float w2i = w1r * w1i + w1i * w1r;
    const float w3r = w2r * w1r - w2i * w1i;
    const float w3i = w2r * w1i + w2i * w1r;
    for (std::size_t r = 0; r < h; ++r) {
      float* p0 = a + 2 * (4 * h * q + r);
      float* p1 = p0 + 2 * h;
      float* p2 = p1 + 2 * h;
      float* p3 = p2 + 2 * h;
      const float s01r = p0[0] + p1[0], s01i = p0[1] + p1[1];
      const float d01r = p0[0] - p1[0], d01i = p0[1] - p1[1];
      const float s23r = p2[0] + p3[0], s23i = p2[1] + p3[1];
      const float d23r = p2[0] - p3[0], d23i = p2[1] - p3[1];
      const float y0r = s01r + s23r, y0i = s01i + s23i;
      float y2r = s01r - s23r, y2i = s01i - s23i;
      float y1r = d01r - d23i, y1i = d01i + d23r;
      float y3r = d01r + d23i, y3i = d01i - d23r;
      if (turn) {
        const float t1r = y1r * w1r - y1i * w1i, t1i = y1r * w1i + y1i * w1r;
        const float t2r = y2r * w2r - y2i * w2i, t2i = y2r * w2i + y2i * w2r;
        const float t3r = y3r * w3r - y3i * w3i, t3i = y3r * w3i + y3i * w3r;
        y1r = t1r, y1i = t1i, y2r = t2r, y2i = t2i, y3r = t3r, y3i = t3i;
      }
      p0[0] = y0r, p0[1] = sign * y0i;
      p1[0] = y1r, p1[1] = sign * y1i;
      p2[0] = y2r, p2[1] = sign * y2i;
      p3[0] = y3r, p3[1] = sign * y3i;
    }
  }
}

void radix2_last_stage(float* a, std::size_t count, bool conjugate) {
  const std::size_t h = count / 2;
  const float sign = conjugate ? -1.0f : 1.0f;
  for (std::size_t r = 0; r < h; ++r) {
    float* p0 = a + 2 * r;
    float* p1 = p0 + 2 * h;
    const float x0r = p0[0], x0i = p0[1], x1r = p1[0], x1i = p1[1];
    p0[0] = x0r + x1r, p0[1] = sign * (x0i + x1i);
    p1[0] = x0r - x1r, p1[1] = sign * (x0i - x1i);
  }
}

}  // namespace detail

namespace fft4g {
namespace {

// pi/4 in single precision; every table angle is a multiple of it divided by n/8.
constexpr float kQuarterPi = 0.7853982f;

// The 4-lane stages. Every lane runs the scalar stages' operations in their order, so the
// values are the same bit for bit; only the data movement differs.
namespace lanes4 = tambrel_simd::lanes4;
using lanes4::load_split;
using lanes4::reverse;
using lanes4::select;
using lanes4::store_joined;
using lanes4::V;
using lanes4::vadd;
using lanes4::vload;
using lanes4::vmul;
using lanes4::vsplat;
using lanes4::vstore;
using lanes4::vsub;

inline V splat(const float* p) { return vsplat(*p); }

// Radix-4 butterfly of the scalar stage on legs x0..x3.
inline void butterfly(V* xr, V* xi) {
  const V s01r = vadd(xr[0], xr[1]), s01i = vadd(xi[0], xi[1]);
  const V d01r = vsub(xr[0], xr[1]), d01i = vsub(xi[0], xi[1]);
  const V s23r = vadd(xr[2], xr[3]), s23i = vadd(xi[2], xi[3]);
  const V d23r = vsub(xr[2], xr[3]), d23i = vsub(xi[2], xi[3]);
  xr[0] = vadd(s01r, s23r), xi[0] = vadd(s01i, s23i);
  xr[2] = vsub(s01r, s23r), xi[2] = vsub(s01i, s23i);
  xr[1] = vsub(d01r, d23i), xi[1] = vadd(d01i, d23r);
  xr[3] = vadd(d01r, d23i), xi[3] = vsub(d01i, d23r);
}

// Legs 1..3 times w, w^2, w^3 given as (re, im) pairs in w[0..5].
inline void turn(V* xr, V* xi, const V* w) {
#pragma GCC unroll 3
  for (int m = 1; m < 4; ++m) {
    const V wr = w[2 * (m - 1)], wi = w[2 * (m - 1) + 1];
    const V tr = vsub(vmul(xr[m], wr), vmul(xi[m], wi));
    const V ti = vadd(vmul(xr[m], wi), vmul(xi[m], wr));
    xr[m] = tr, xi[m] = ti;
  }
}

#if defined(TAMBREL_FFT_AVX2)
// The eight-lane forms of the stages and of the real-spectrum steps. Each
// lane runs the same operations as its 4-lane and scalar counterparts, so the bits agree.
using detail::load_split8;
using detail::reverse8;
using detail::store_joined8;
using detail::W;

TAMBREL_AVX2 inline void butterfly8(W* xr, W* xi) {
  const W s01r = _mm256_add_ps(xr[0], xr[1]), s01i = _mm256_add_ps(xi[0], xi[1]);
  const W d01r = _mm256_sub_ps(xr[0], xr[1]), d01i = _mm256_sub_ps(xi[0], xi[1]);
  const W s23r = _mm256_add_ps(xr[2], xr[3]), s23i = _mm256_add_ps(xi[2], xi[3]);
  const W d23r = _mm256_sub_ps(xr[2], xr[3]), d23i = _mm256_sub_ps(xi[2], xi[3]);
  xr[0] = _mm256_add_ps(s01r, s23r), xi[0] = _mm256_add_ps(s01i, s23i);
  xr[2] = _mm256_sub_ps(s01r, s23r), xi[2] = _mm256_sub_ps(s01i, s23i);
  xr[1] = _mm256_sub_ps(d01r, d23i), xi[1] = _mm256_add_ps(d01i, d23r);
  xr[3] = _mm256_add_ps(d01r, d23i), xi[3] = _mm256_sub_ps(d01i, d23r);
}

TAMBREL_AVX2 inline void turn8(W* xr, W* xi, const W* w) {
#pragma GCC unroll 3
  for (int m = 1; m < 4; ++m) {
    const W wr = w[2 * (m - 1)], wi = w[2 * (m - 1) + 1];
    const W tr = _mm256_sub_ps(_mm256_mul_ps(xr[m], wr), _mm256_mul_ps(xi[m], wi));
    const W ti = _mm256_add_ps(_mm256_mul_ps(xr[m], wi), _mm256_mul_ps(xi[m], wr));
    xr[m] = tr, xi[m] = ti;
  }
}

TAMBREL_AVX2 inline W splat_pair(const float* low, const float* high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(*low)), _mm_set1_ps(*high), 1);
}

// 4x4 transposes within each 128-bit half, as _MM_TRANSPOSE4_PS does on four lanes.
TAMBREL_AVX2 inline void transpose_halves(W* x) {
  const W t0 = _mm256_unpacklo_ps(x[0], x[1]), t2 = _mm256_unpacklo_ps(x[2], x[3]);
  const W t1 = _mm256_unpackhi_ps(x[0], x[1]), t3 = _mm256_unpackhi_ps(x[2], x[3]);
  x[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  x[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  x[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  x[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// The first stage (leg distance 1) of vector_complex_stages two lane groups at a time:
// lanes 0-3 run group g, lanes 4-7 group g + 1, each as the 4-lane stage runs it.
TAMBREL_AVX2 void first_stage8(const float* a, float* re, float* im, std::size_t count,
                               const std::uint32_t* gather, const float* lane_turns) {
  static constexpr std::size_t kRev2[4] = {0, 2, 1, 3};
  const std::size_t quarter = count / 4;
  const std::size_t sixteenth = count / 16;
  for (std::size_t g = 0; g < count / 16; g += 2) {
    W xr[4], xi[4];
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; ++m) {
      const float* low = a + 2 * gather[g] + 2 * kRev2[m] * quarter;
      const float* high = a + 2 * gather[g + 1] + 2 * kRev2[m] * quarter;
      const auto pair = [sixteenth](const float* p, std::size_t first, std::size_t second) {
        return _mm_castpd_ps(_mm_loadh_pd(
            _mm_load_sd(reinterpret_cast<const double*>(p + 2 * kRev2[first] * sixteenth)),
            reinterpret_cast<const double*>(p + 2 * kRev2[second] * sixteenth)));
      };
      const W v01 = _mm256_insertf128_ps(_mm256_castps128_ps256(pair(low, 0, 1)), pair(high, 0, 1), 1);
      const W v23 = _mm256_insertf128_ps(_mm256_castps128_ps256(pair(low, 2, 3)), pair(high, 2, 3), 1);
      xr[m] = _mm256_shuffle_ps(v01, v23, _MM_SHUFFLE(2, 0, 2, 0));
      xi[m] = _mm256_shuffle_ps(v01, v23, _MM_SHUFFLE(3, 1, 3, 1));
    }
    butterfly8(xr, xi);
    W w[6];
#pragma GCC unroll 6
    for (std::size_t j = 0; j < 6; ++j) {
      w[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(&lane_turns[24 * g + 4 * j])),
                                  _mm_load_ps(&lane_turns[24 * (g + 1) + 4 * j]), 1);
    }
    if (g == 0) {
      // Block 0 (lane 0) is not turned.
      W tr[4] = {xr[0], xr[1], xr[2], xr[3]};
      W ti[4] = {xi[0], xi[1], xi[2], xi[3]};
      turn8(tr, ti, w);
#pragma GCC unroll 4
      for (std::size_t m = 1; m < 4; ++m) {
        xr[m] = _mm256_blend_ps(tr[m], xr[m], 1);
        xi[m] = _mm256_blend_ps(ti[m], xi[m], 1);
      }
    } else {
      turn8(xr, xi, w);
    }
    transpose_halves(xr);
    transpose_halves(xi);
#pragma GCC unroll 4
    for (std::size_t l = 0; l < 4; ++l) {
      _mm_store_ps(re + 16 * g + 4 * l, _mm256_castps256_ps128(xr[l]));
      _mm_store_ps(im + 16 * g + 4 * l, _mm256_castps256_ps128(xi[l]));
      _mm_store_ps(re + 16 * (g + 1) + 4 * l, _mm256_extractf128_ps(xr[l], 1));
      _mm_store_ps(im + 16 * (g + 1) + 4 * l, _mm256_extractf128_ps(xi[l], 1));
    }
  }
}

// The twiddled stages, leg distance h from 4, and the last stage, on the split arrays.
// At h = 4 a lane group holds two neighbouring blocks, each with its own twiddles.
TAMBREL_AVX2 void later_stages8(float* a, float* re, float* im, std::size_t count,
                                const float* turns, bool conjugate_last) {
  std::size_t h = 4;
  while (4 * h < count) {
    const std::size_t blocks = count / (4 * h);
    const std::size_t step = h == 4 ? 2 : 1;
    for (std::size_t q = 0; q < blocks; q += step) {
      W w[6];
#pragma GCC unroll 6
      for (std::size_t j = 0; j < 6; ++j) {
        w[j] = splat_pair(&turns[6 * q + j], &turns[6 * (q + step - 1) + j]);
      }
      for (std::size_t r = 0; r < h * step; r += 8) {
        const std::size_t p = 4 * h * q + r;
        W xr[4], xi[4];
        const auto at = [&](std::size_t m) { return p + (h == 4 ? 0 : h * m); };
#pragma GCC unroll 4
        for (std::size_t m = 0; m < 4; ++m) {
          if (h == 4) {
            // Legs m of blocks q and q + 1.
            const std::size_t lo = 16 * q + 4 * m;
            xr[m] = _mm256_setr_m128(_mm_load_ps(re + lo), _mm_load_ps(re + lo + 16));
            xi[m] = _mm256_setr_m128(_mm_load_ps(im + lo), _mm_load_ps(im + lo + 16));
          } else {
            xr[m] = _mm256_load_ps(re + at(m));
            xi[m] = _mm256_load_ps(im + at(m));
          }
        }
        butterfly8(xr, xi);
        if (q == 0 && h == 4) {
          // Block 0 is not turned, block 1 is.
          W tr[4] = {xr[0], xr[1], xr[2], xr[3]};
          W ti[4] = {xi[0], xi[1], xi[2], xi[3]};
          turn8(tr, ti, w);
#pragma GCC unroll 4
          for (std::size_t m = 1; m < 4; ++m) {
            xr[m] = _mm256_blend_ps(xr[m], tr[m], 0xF0);
            xi[m] = _mm256_blend_ps(xi[m], ti[m], 0xF0);
          }
        } else if (q != 0) {
          turn8(xr, xi, w);
        }
#pragma GCC unroll 4
        for (std::size_t m = 0; m < 4; ++m) {
          if (h == 4) {
            const std::size_t lo = 16 * q + 4 * m;
            _mm_store_ps(re + lo, _mm256_castps256_ps128(xr[m]));
            _mm_store_ps(re + lo + 16, _mm256_extractf128_ps(xr[m], 1));
            _mm_store_ps(im + lo, _mm256_castps256_ps128(xi[m]));
            _mm_store_ps(im + lo + 16, _mm256_extractf128_ps(xi[m], 1));
          } else {
            _mm256_store_ps(re + at(m), xr[m]);
            _mm256_store_ps(im + at(m), xi[m]);
          }
        }
      }
    }
    h *= 4;
  }

  const W sign = _mm256_set1_ps(conjugate_last ? -1.0f : 1.0f);
  if (4 * h == count) {
    for (std::size_t r = 0; r < h; r += 8) {
      W xr[4], xi[4];
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m) {
        xr[m] = _mm256_load_ps(re + r + h * m);
        xi[m] = _mm256_load_ps(im + r + h * m);
      }
      butterfly8(xr, xi);
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m) {
        store_joined8(a + 2 * (r + h * m), xr[m], _mm256_mul_ps(sign, xi[m]));
      }
    }
  } else {
    const std::size_t half = count / 2;
    for (std::size_t r = 0; r < half; r += 8) {
      const W x0r = _mm256_load_ps(re + r), x0i = _mm256_load_ps(im + r);
      const W x1r = _mm256_load_ps(re + r + half), x1i = _mm256_load_ps(im + r + half);
      store_joined8(a + 2 * r, _mm256_add_ps(x0r, x1r),
                    _mm256_mul_ps(sign, _mm256_add_ps(x0i, x1i)));
      store_joined8(a + 2 * (r + half), _mm256_sub_ps(x0r, x1r),
                    _mm256_mul_ps(sign, _mm256_sub_ps(x0i, x1i)));
    }
  }
}

// Bins k, k + 1, ... eight at a time with their partners reversed into the same lanes, as
// long as the two groups stay apart; returns the first bin left.
TAMBREL_AVX2 std::size_t real_spectrum8(float* a, const float* c, std::size_t nc,
                                        std::size_t half, bool inverse) {
  const W one_half = _mm256_set1_ps(0.5f);
  std::size_t k = 1;
  for (; 2 * (k + 7) < half; k += 8) {
    W ar, ai, br, bi;
    load_split8(a + 2 * k, ar, ai);
    load_split8(a + 2 * (half - k - 7), br, bi);
    br = reverse8(br);
    bi = reverse8(bi);
    const W wkr = _mm256_sub_ps(one_half, reverse8(_mm256_loadu_ps(c + nc - k - 7)));
    const W wki = _mm256_loadu_ps(c + k);
    const W xr = _mm256_sub_ps(ar, br);
    const W xi = _mm256_add_ps(ai, bi);
    if (!inverse) {
      const W yr = _mm256_sub_ps(_mm256_mul_ps(wkr, xr), _mm256_mul_ps(wki, xi));
      const W yi = _mm256_add_ps(_mm256_mul_ps(wkr, xi), _mm256_mul_ps(wki, xr));
      store_joined8(a + 2 * k, _mm256_sub_ps(ar, yr), _mm256_sub_ps(ai, yi));
      store_joined8(a + 2 * (half - k - 7), reverse8(_mm256_add_ps(br, yr)),
                    reverse8(_mm256_sub_ps(bi, yi)));
    } else {
      const W yr = _mm256_add_ps(_mm256_mul_ps(wkr, xr), _mm256_mul_ps(wki, xi));
      const W yi = _mm256_sub_ps(_mm256_mul_ps(wkr, xi), _mm256_mul_ps(wki, xr));
      store_joined8(a + 2 * k, _mm256_sub_ps(ar, yr), _mm256_sub_ps(yi, ai));
      store_joined8(a + 2 * (half - k - 7), reverse8(_mm256_add_ps(br, yr)),
                    reverse8(_mm256_sub_ps(yi, bi)));
    }
  }
  return k;
}

#endif  // TAMBREL_FFT_AVX2

}  // namespace

Fft4g::Fft4g(std::size_t n)
    : n_(n), c_offset_(n / 4), c_size_(n / 4), m_(1), l_equals_8m_(false),
      wide_(tambrel_simd::lane_width() == tambrel_simd::LaneWidth::avx2) {
  if (n < 2) base::panic("FFT size must be >= 2, got " + std::to_string(n));
  if ((n & (n - 1)) != 0) base::panic("FFT size must be a power of 2, got " + std::to_string(n));
  w_.assign(n / 2, 0.0f);

  const std::size_t nw = n / 4;
  if (nw > 2) {
    const std::size_t nwh = nw / 2;
    const float delta = kQuarterPi / static_cast<float>(nwh);
    w_[0] = 1.0f;
    w_[1] = 0.0f;
    w_[nwh] = std::cos(delta * static_cast<float>(nwh));
    w_[nwh + 1] = w_[nwh];
    if (nwh > 2) {
      for (std::size_t j = 2; j < nwh; j += 2) {
        const float x = std::cos(delta * static_cast<float>(j));
        const float y = std::sin(delta * static_cast<float>(j));
        w_[j] = x;
        w_[j + 1] = y;
        w_[nw - j] = y;
        w_[nw - j + 1] = x;
      }
      const detail::BitReversal table_order = detail::make_bit_reversal(nw);
      detail::apply_bit_reversal(w_.data(), nw, table_order.ip.data(), table_order.m,
                                 table_order.l_equals_8m);
    }
  }

  const std::size_t nc = c_size_;
  if (nc > 1) {
    float* c = w_.data() + c_offset_;
    const std::size_t nch = nc / 2;
    const float delta = kQuarterPi / static_cast<float>(nch);
    c[0] = std::cos(delta * static_cast<float>(nch));
    c[nch] = 0.5f * c[0];
    for (std::size_t j = 1; j < nch; ++j) {
      c[j] = 0.5f * std::cos(delta * static_cast<float>(j));
      c[nc - j] = 0.5f * std::sin(delta * static_cast<float>(j));
    }
  }

  detail::BitReversal order = detail::make_bit_reversal(n);
  ip_ = std::move(order.ip);
  m_ = order.m;
  l_equals_8m_ = order.l_equals_8m;

  if (n >= 32 && n <= kMaxVectorSize) {
    // Where each complex value comes from: the scalar permutation applied to its indices.
    const std::size_t count = n / 2;
    std::vector<float> index(n, 0.0f);
    for (std::size_t i = 0; i < count; ++i) index[2 * i] = static_cast<float>(i);
    apply_bitrv2(index.data());
    gather_.resize(count / 16);
    for (std::size_t g = 0; g < count / 16; ++g) {
      gather_[g] = static_cast<std::uint32_t>(index[2 * 16 * g]);
    }
    // w, w^2, w^3 of each block with the scalar stage's formulas.
    const std::size_t blocks = count / 4;
    block_turns_.resize(6 * blocks);
    lane_turns_.resize(6 * blocks);
    for (std::size_t q = 0; q < blocks; ++q) {
      float w1r = 1.0f, w1i = 0.0f;
      if (q != 0) {
        w1r = w_[2 * q];
        w1i = w_[2 * q + 1];
      }
      const float w2r = w1r * w1r - w1i * w1i;
      const float w2i = w1r * w1i + w1i * w1r;
      const float w3r = w2r * w1r - w2i * w1i;
      const float w3i = w2r * w1i + w2i * w1r;
      const float six[6] = {w1r, w1i, w2r, w2i, w3r, w3i};
      for (std::size_t j = 0; j < 6; ++j) {
        block_turns_[6 * q + j] = six[j];
        lane_turns_[24 * (q / 4) + 4 * j + q % 4] = six[j];
      }
    }
  }
}

// The complex stages on 4 lanes. The first stage reads its legs from their bit-reversed
// places in `a`; the stages between keep the values split into real and imaginary arrays
// on the stack; the last stage writes `a` in natural order.
void Fft4g::vector_complex_stages(float* a, bool conjugate_last) const {
  const std::size_t count = n_ / 2;
  alignas(32) float re[kMaxVectorSize / 2];
  alignas(32) float im[kMaxVectorSize / 2];

  // From 64 values every stage fills eight lanes.
#if defined(TAMBREL_FFT_AVX2)
  if (wide_ && count >= 64) {
    first_stage8(a, re, im, count, gather_.data(), lane_turns_.data());
    later_stages8(a, re, im, count, block_turns_.data(), conjugate_last);
    return;
  }
#endif

  // Leg distance 1: four blocks per lane group, block q turned by its own twiddles. The
  // complex value at position 16g + 4l + m comes from rev(g) + rev(m) count/4 +
  // rev(l) count/16 (rev: the bit reversal, of two bits for l and m).
  const std::size_t quarter = count / 4;
  const std::size_t sixteenth = count / 16;
  const V first_lane = lanes4::first_lane_mask();
  for (std::size_t g = 0; g < count / 16; ++g) {
    const float* base = a + 2 * gather_[g];
    V xr[4], xi[4];
    static constexpr std::size_t kRev2[4] = {0, 2, 1, 3};
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; ++m) {
      const float* p = base + 2 * kRev2[m] * quarter;
      const auto at = [p, sixteenth](std::size_t lane) { return p + 2 * kRev2[lane] * sixteenth; };
      const V v01 = lanes4::pair(at(0), at(1));
      const V v23 = lanes4::pair(at(2), at(3));
      xr[m] = lanes4::even(v01, v23);
      xi[m] = lanes4::odd(v01, v23);
    }
    butterfly(xr, xi);
    V w[6];
#pragma GCC unroll 6
    for (std::size_t j = 0; j < 6; ++j) w[j] = vload(&lane_turns_[24 * g + 4 * j]);
    if (g == 0) {
      // Block 0 is not turned.
      V tr[4] = {xr[0], xr[1], xr[2], xr[3]};
      V ti[4] = {xi[0], xi[1], xi[2], xi[3]};
      turn(tr, ti, w);
#pragma GCC unroll 4
      for (std::size_t m = 1; m < 4; ++m) {
        xr[m] = select(first_lane, xr[m], tr[m]);
        xi[m] = select(first_lane, xi[m], ti[m]);
      }
    } else {
      turn(xr, xi, w);
    }
    lanes4::transpose(xr[0], xr[1], xr[2], xr[3]);
    lanes4::transpose(xi[0], xi[1], xi[2], xi[3]);
#pragma GCC unroll 4
    for (std::size_t l = 0; l < 4; ++l) {
      vstore(re + 16 * g + 4 * l, xr[l]);
      vstore(im + 16 * g + 4 * l, xi[l]);
    }
  }

  // Twiddled stages with leg distance h, four neighbouring legs per lane group.
  std::size_t h = 4;
  while (4 * h < count) {
    for (std::size_t q = 0; q < count / (4 * h); ++q) {
      V w[6];
#pragma GCC unroll 6
      for (std::size_t j = 0; j < 6; ++j) w[j] = splat(&block_turns_[6 * q + j]);
      for (std::size_t r = 0; r < h; r += 4) {
        const std::size_t p = 4 * h * q + r;
        V xr[4], xi[4];
#pragma GCC unroll 4
        for (std::size_t m = 0; m < 4; ++m) {
          xr[m] = vload(re + p + h * m);
          xi[m] = vload(im + p + h * m);
        }
        butterfly(xr, xi);
        if (q != 0) turn(xr, xi, w);
#pragma GCC unroll 4
        for (std::size_t m = 0; m < 4; ++m) {
          vstore(re + p + h * m, xr[m]);
          vstore(im + p + h * m, xi[m]);
        }
      }
    }
    h *= 4;
  }

  const V sign = vsplat(conjugate_last ? -1.0f : 1.0f);
  if (4 * h == count) {
    for (std::size_t r = 0; r < h; r += 4) {
      V xr[4], xi[4];
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m) {
        xr[m] = vload(re + r + h * m);
        xi[m] = vload(im + r + h * m);
      }
      butterfly(xr, xi);
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m) {
        store_joined(a + 2 * (r + h * m), xr[m], vmul(sign, xi[m]));
      }
    }
  } else {
    const std::size_t half = count / 2;
    for (std::size_t r = 0; r < half; r += 4) {
      const V x0r = vload(re + r), x0i = vload(im + r);
      const V x1r = vload(re + r + half), x1i = vload(im + r + half);
      store_joined(a + 2 * r, vadd(x0r, x1r), vmul(sign, vadd(x0i, x1i)));
      store_joined(a + 2 * (r + half), vsub(x0r, x1r),
                   vmul(sign, vsub(x0i, x1i)));
    }
  }
}

void Fft4g::check_length(std::span<float> a) const {
  if (a.size() != n_) base::panic("input length must be " + std::to_string(n_));
}

void Fft4g::apply_bitrv2(float* a) const {
  detail::apply_bit_reversal(a, n_, ip_.data(), m_, l_equals_8m_);
}

void Fft4g::complex_stages(float* a, bool conjugate_last) const {
  const std::size_t count = n_ / 2;
  const float* t = w_.data();
  std::size_t h = 1;
  if (count > 4) {
    detail::radix4_stage(a, count, 1, t, false);
    h = 4;
    while (4 * h < count) {
      detail::radix4_stage(a, count, h, t, false);
      h *= 4;
    }
  }
  if (4 * h == count) {
    detail::radix4_stage(a, count, h, nullptr, conjugate_last);
  } else {
    detail::radix2_last_stage(a, count, conjugate_last);
  }
}

// Turns the half-length complex spectrum Z into the real spectrum A, bins k and N-k
// together: A(k) = Z(k) - (Z(k) - conj Z(N-k)) W(k) with W(k) = (1 + i e^(i 2 pi k/n)) / 2.
void Fft4g::real_spectrum_forward(float* a, bool lanes) const {
  const float* c = w_.data() + c_offset_;
  const std::size_t nc = c_size_;
  const std::size_t half = n_ / 2;
  std::size_t k = 1;
#if defined(TAMBREL_FFT_AVX2)
  if (lanes && wide_) k = real_spectrum8(a, c, nc, half, false);
#endif
  if (lanes) {
    // Bins k0..k0+3 with their partners half-k0-3..half-k0 reversed into the same lanes.
    const V one_half = vsplat(0.5f);
    for (; 2 * (k + 3) < half; k += 4) {
      V ar, ai, br, bi;
      load_split(a + 2 * k, ar, ai);
      load_split(a + 2 * (half - k - 3), br, bi);
      br = reverse(br);
      bi = reverse(bi);
      const V wkr = vsub(one_half, reverse(vload(c + nc - k - 3)));
      const V wki = vload(c + k);
      const V xr = vsub(ar, br);
      const V xi = vadd(ai, bi);
      const V yr = vsub(vmul(wkr, xr), vmul(wki, xi));
      const V yi = vadd(vmul(wkr, xi), vmul(wki, xr));
      store_joined(a + 2 * k, vsub(ar, yr), vsub(ai, yi));
      store_joined(a + 2 * (half - k - 3), reverse(vadd(br, yr)), reverse(vsub(bi, yi)));
    }
  }
  for (; 2 * k < half; ++k) {
    const std::size_t j = 2 * k;
    const std::size_t jj = n_ - j;
    const float wkr = 0.5f - c[nc - k];
    const float wki = c[k];
    const float xr = a[j] - a[jj];
    const float xi = a[j + 1] + a[jj + 1];
    const float yr = wkr * xr - wki * xi;
    const float yi = wkr * xi + wki * xr;
    a[j] -= yr;
    a[j + 1] -= yi;
    a[jj] += yr;
    a[jj + 1] -= yi;
  }
}

// The inverse pairing; it leaves the conjugate of Z so that the forward complex stages
// with a conjugating last stage give the e^-i inverse.
void Fft4g::real_spectrum_inverse(float* a, bool lanes) const {
  const float* c = w_.data() + c_offset_;
  const std::size_t nc = c_size_;
  const std::size_t half = n_ / 2;
  a[1] = -a[1];
  std::size_t k = 1;
#if defined(TAMBREL_FFT_AVX2)
  if (lanes && wide_) k = real_spectrum8(a, c, nc, half, true);
#endif
  if (lanes) {
    const V one_half = vsplat(0.5f);
    for (; 2 * (k + 3) < half; k += 4) {
      V ar, ai, br, bi;
      load_split(a + 2 * k, ar, ai);
      load_split(a + 2 * (half - k - 3), br, bi);
      br = reverse(br);
      bi = reverse(bi);
      const V wkr = vsub(one_half, reverse(vload(c + nc - k - 3)));
      const V wki = vload(c + k);
      const V xr = vsub(ar, br);
      const V xi = vadd(ai, bi);
      const V yr = vadd(vmul(wkr, xr), vmul(wki, xi));
      const V yi = vsub(vmul(wkr, xi), vmul(wki, xr));
      store_joined(a + 2 * k, vsub(ar, yr), vsub(yi, ai));
      store_joined(a + 2 * (half - k - 3), reverse(vadd(br, yr)), reverse(vsub(yi, bi)));
    }
  }
  for (; 2 * k < half; ++k) {
    const std::size_t j = 2 * k;
    const std::size_t jj = n_ - j;
    const float wkr = 0.5f - c[nc - k];
    const float wki = c[k];
    const float xr = a[j] - a[jj];
    const float xi = a[j + 1] + a[jj + 1];
    const float yr = wkr * xr + wki * xi;
    const float yi = wkr * xi - wki * xr;
    a[j] -= yr;
    a[j + 1] = yi - a[j + 1];
    a[jj] += yr;
    a[jj + 1] = yi - a[jj + 1];
  }
  a[half + 1] = -a[half + 1];
}

void Fft4g::forward(float* p, bool lanes) const {
  if (lanes) {
    vector_complex_stages(p, false);
    real_spectrum_forward(p, true);
  } else if (n_ > 4) {
    apply_bitrv2(p);
    complex_stages(p, false);
    real_spectrum_forward(p, false);
  } else if (n_ == 4) {
    complex_stages(p, false);
  }
  const float dc = p[0] + p[1];
  p[1] = p[0] - p[1];
  p[0] = dc;
}

void Fft4g::inverse(float* p, bool lanes) const {
  p[1] = 0.5f * (p[0] - p[1]);
  p[0] -= p[1];
  if (lanes) {
    real_spectrum_inverse(p, true);
    vector_complex_stages(p, true);
  } else if (n_ > 4) {
    real_spectrum_inverse(p, false);
    apply_bitrv2(p);
    complex_stages(p, true);
  } else if (n_ == 4) {
    complex_stages(p, false);
  }
}

void Fft4g::rdft(std::span<float> a) const {
  check_length(a);
  forward(a.data(), !gather_.empty());
}

void Fft4g::irdft(std::span<float> a) const {
  check_length(a);
  inverse(a.data(), !gather_.empty());
}

void Fft4g::rdft_scalar(std::span<float> a) const {
  check_length(a);
  forward(a.data(), false);
}

void Fft4g::irdft_scalar(std::span<float> a) const {
  check_length(a);
  inverse(a.data(), false);
}

}  // namespace fft4g
}  // namespace tambrel_fft
