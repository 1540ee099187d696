// The stages of the 128-point transform, written once over a 4-lane type so that the
// SSE2 form and its scalar twin run the same arithmetic in the same order.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace tambrel_fft::fft128_neon {

inline constexpr std::size_t kN = 128;
inline constexpr std::size_t kComplex = kN / 2;

// Fft4g(128)'s complex-stage twiddles: e^(i 2 pi q'/64) for q' the 4-bit reversal of q,
// interleaved, in single precision.
alignas(16) inline constexpr float kTwiddles[32] = {
    0x1p+0f,        0x0p+0f,        0x1.6a09e6p-1f, 0x1.6a09e6p-1f,
    0x1.d906bcp-1f, 0x1.87de2cp-2f, 0x1.87de2cp-2f, 0x1.d906bcp-1f,
    0x1.f6297cp-1f, 0x1.8f8b84p-3f, 0x1.1c73b4p-1f, 0x1.a9b662p-1f,
    0x1.a9b662p-1f, 0x1.1c73b4p-1f, 0x1.8f8b84p-3f, 0x1.f6297cp-1f,
    0x1.fd88dap-1f, 0x1.917a6cp-4f, 0x1.44cf34p-1f, 0x1.8bc806p-1f,
    0x1.c38b2ep-1f, 0x1.e2b5d4p-2f, 0x1.294064p-2f, 0x1.e9f416p-1f,
    0x1.e9f416p-1f, 0x1.294064p-2f, 0x1.e2b5d4p-2f, 0x1.c38b2ep-1f,
    0x1.8bc806p-1f, 0x1.44cf34p-1f, 0x1.917a6cp-4f, 0x1.fd88dap-1f,
};

// Fft4g(128)'s real-spectrum table: c[0] = cos(pi/4), c[j] = cos(2 pi j/128)/2 for
// 1 <= j < 32.
alignas(16) inline constexpr float kRealTable[32] = {
    0x1.6a09e6p-1f, 0x1.ff621ep-2f, 0x1.fd88dap-2f, 0x1.fa7558p-2f,
    0x1.f6297cp-2f, 0x1.f0a7fp-2f,  0x1.e9f416p-2f, 0x1.e2121p-2f,
    0x1.d906bcp-2f, 0x1.ced7bp-2f,  0x1.c38b2ep-2f, 0x1.b72834p-2f,
    0x1.a9b662p-2f, 0x1.9b3e04p-2f, 0x1.8bc806p-2f, 0x1.7b5df2p-2f,
    0x1.6a09e6p-2f, 0x1.57d694p-2f, 0x1.44cf34p-2f, 0x1.30ff8p-2f,
    0x1.1c73b4p-2f, 0x1.07387ap-2f, 0x1.e2b5d4p-3f, 0x1.b5d1p-3f,
    0x1.87de2cp-3f, 0x1.58f9a8p-3f, 0x1.294064p-3f, 0x1.f19f9ap-4f,
    0x1.8f8b84p-4f, 0x1.2c8106p-4f, 0x1.917a6cp-5f, 0x1.91f66p-6f,
};

// Pairs (i, r) of complex positions with r the 6-bit reversal of i and i < r.
struct SwapList {
  std::array<std::pair<unsigned char, unsigned char>, 28> pairs{};
  std::size_t count = 0;
};

constexpr SwapList make_swap_list() {
  SwapList list;
  for (unsigned i = 0; i < kComplex; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 6; ++b) r |= ((i >> b) & 1u) << (5 - b);
    if (i < r) {
      list.pairs[list.count++] = {static_cast<unsigned char>(i), static_cast<unsigned char>(r)};
    }
  }
  return list;
}

inline constexpr SwapList kSwaps = make_swap_list();
static_assert(kSwaps.count == 28);

inline void bitrv2_128(float* a) {
  for (std::size_t s = 0; s < kSwaps.count; ++s) {
    const std::size_t i = 2 * kSwaps.pairs[s].first;
    const std::size_t r = 2 * kSwaps.pairs[s].second;
    std::swap(a[i], a[r]);
    std::swap(a[i + 1], a[r + 1]);
  }
}

// Lanes (L::V and its free operations) is either the SSE2 type or the scalar twin.
template <class L>
struct Stages {
  using V = typename L::V;

  static void cmul(V ar, V ai, V br, V bi, V& r, V& i) {
    r = L::sub(L::mul(ar, br), L::mul(ai, bi));
    i = L::add(L::mul(ar, bi), L::mul(ai, br));
  }

  // Radix-4 butterfly on bit-reversed legs x0..x3 (positions p, p+h, p+2h, p+3h).
  static void butterfly(V* xr, V* xi) {
    const V s01r = L::add(xr[0], xr[1]), s01i = L::add(xi[0], xi[1]);
    const V d01r = L::sub(xr[0], xr[1]), d01i = L::sub(xi[0], xi[1]);
    const V s23r = L::add(xr[2], xr[3]), s23i = L::add(xi[2], xi[3]);
    const V d23r = L::sub(xr[2], xr[3]), d23i = L::sub(xi[2], xi[3]);
    xr[0] = L::add(s01r, s23r), xi[0] = L::add(s01i, s23i);
    xr[2] = L::sub(s01r, s23r), xi[2] = L::sub(s01i, s23i);
    xr[1] = L::sub(d01r, d23i), xi[1] = L::add(d01i, d23r);
    xr[3] = L::add(d01r, d23i), xi[3] = L::sub(d01i, d23r);
  }

  static void turn(V* xr, V* xi, V w1r, V w1i) {
    V w2r, w2i, w3r, w3i;
    cmul(w1r, w1i, w1r, w1i, w2r, w2i);
    cmul(w2r, w2i, w1r, w1i, w3r, w3i);
    cmul(xr[1], xi[1], w1r, w1i, xr[1], xi[1]);
    cmul(xr[2], xi[2], w2r, w2i, xr[2], xi[2]);
    cmul(xr[3], xi[3], w3r, w3i, xr[3], xi[3]);
  }

  // Leg distance 1: sixteen blocks of four values, four blocks per lane group.
  static void cft1st_128(float* a) {
    for (std::size_t g = 0; g < 4; ++g) {
      float* base = a + 32 * g;
      V r[8];
      for (std::size_t k = 0; k < 8; ++k) r[k] = L::load(base + 4 * k);
      L::transpose(r[0], r[2], r[4], r[6]);
      L::transpose(r[1], r[3], r[5], r[7]);
      V xr[4] = {r[0], r[4], r[1], r[5]};
      V xi[4] = {r[2], r[6], r[3], r[7]};
      butterfly(xr, xi);
      V w1r, w1i;
      L::deinterleave(kTwiddles + 8 * g, w1r, w1i);
      turn(xr, xi, w1r, w1i);
      r[0] = xr[0], r[2] = xi[0], r[4] = xr[1], r[6] = xi[1];
      r[1] = xr[2], r[3] = xi[2], r[5] = xr[3], r[7] = xi[3];
      L::transpose(r[0], r[2], r[4], r[6]);
      L::transpose(r[1], r[3], r[5], r[7]);
      for (std::size_t k = 0; k < 8; ++k) L::store(base + 4 * k, r[k]);
    }
  }

  // Leg distance 4: four blocks of sixteen values, the four legs' offsets in the lanes.
  static void cftmdl_128(float* a) {
    for (std::size_t q = 0; q < 4; ++q) {
      V xr[4], xi[4];
      for (std::size_t m = 0; m < 4; ++m) L::deinterleave(a + 2 * (16 * q + 4 * m), xr[m], xi[m]);
      butterfly(xr, xi);
      if (q != 0) turn(xr, xi, L::splat(kTwiddles[2 * q]), L::splat(kTwiddles[2 * q + 1]));
      for (std::size_t m = 0; m < 4; ++m) L::interleave(a + 2 * (16 * q + 4 * m), xr[m], xi[m]);
    }
  }

  // Leg distance 16, untwiddled; the inverse negates the imaginary parts it writes.
  static void last_radix4_128(float* a, bool conjugate) {
    const V sign = L::splat(conjugate ? -1.0f : 1.0f);
    for (std::size_t g = 0; g < 4; ++g) {
      V xr[4], xi[4];
      for (std::size_t m = 0; m < 4; ++m) L::deinterleave(a + 2 * (4 * g + 16 * m), xr[m], xi[m]);
      butterfly(xr, xi);
      for (std::size_t m = 0; m < 4; ++m) {
        L::interleave(a + 2 * (4 * g + 16 * m), xr[m], L::mul(sign, xi[m]));
      }
    }
  }

  // Bins k and 64-k paired as in Fft4g, four bins per lane group (k = 1..28), then the
  // last three on plain floats.
  static void real_spectrum(float* a, bool inverse) {
    const V half = L::splat(0.5f);
    for (std::size_t k0 = 1; k0 + 3 < 32; k0 += 4) {
      V ar, ai, br, bi;
      L::deinterleave(a + 2 * k0, ar, ai);
      L::deinterleave(a + 2 * (kComplex - k0 - 3), br, bi);
      br = L::reverse(br);
      bi = L::reverse(bi);
      const V wkr = L::sub(half, L::reverse(L::load(kRealTable + 32 - k0 - 3)));
      const V wki = L::load(kRealTable + k0);
      const V xr = L::sub(ar, br);
      const V xi = L::add(ai, bi);
      if (!inverse) {
        const V yr = L::sub(L::mul(wkr, xr), L::mul(wki, xi));
        const V yi = L::add(L::mul(wkr, xi), L::mul(wki, xr));
        ar = L::sub(ar, yr), ai = L::sub(ai, yi);
        br = L::add(br, yr), bi = L::sub(bi, yi);
      } else {
        const V yr = L::add(L::mul(wkr, xr), L::mul(wki, xi));
        const V yi = L::sub(L::mul(wkr, xi), L::mul(wki, xr));
        ar = L::sub(ar, yr), ai = L::sub(yi, ai);
        br = L::add(br, yr), bi = L::sub(yi, bi);
      }
      L::interleave(a + 2 * k0, ar, ai);
      L::interleave(a + 2 * (kComplex - k0 - 3), L::reverse(br), L::reverse(bi));
    }
    for (std::size_t k = 29; k < 32; ++k) {
      const std::size_t j = 2 * k;
      const std::size_t jj = kN - j;
      const float wkr = 0.5f - kRealTable[32 - k];
      const float wki = kRealTable[k];
      const float xr = a[j] - a[jj];
      const float xi = a[j + 1] + a[jj + 1];
      if (!inverse) {
        const float yr = wkr * xr - wki * xi;
        const float yi = wkr * xi + wki * xr;
        a[j] -= yr, a[j + 1] -= yi, a[jj] += yr, a[jj + 1] -= yi;
      } else {
        const float yr = wkr * xr + wki * xi;
        const float yi = wkr * xi - wki * xr;
        a[j] -= yr, a[j + 1] = yi - a[j + 1], a[jj] += yr, a[jj + 1] = yi - a[jj + 1];
      }
    }
  }

  static void forward(float* a) {
    bitrv2_128(a);
    cft1st_128(a);
    cftmdl_128(a);
    last_radix4_128(a, false);
    real_spectrum(a, false);
    const float dc = a[0] + a[1];
    a[1] = a[0] - a[1];
    a[0] = dc;
  }

  static void inverse(float* a) {
    a[1] = 0.5f * (a[0] - a[1]);
    a[0] -= a[1];
    a[1] = -a[1];
    real_spectrum(a, true);
    a[kComplex + 1] = -a[kComplex + 1];
    bitrv2_128(a);
    cft1st_128(a);
    cftmdl_128(a);
    last_radix4_128(a, true);
  }
};

}  // namespace tambrel_fft::fft128_neon
