// The stages of the 128-point transform, written once over a 4-lane type so that the
// SSE2 form and its scalar twin run the same arithmetic in the same order.
#pragma once

#include <array>
#include <cstddef>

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
// 1 <= j < 32; the zeros after it pad the last lane group's load.
alignas(16) inline constexpr float kRealTable[36] = {
    0x1.6a09e6p-1f, 0x1.ff621ep-2f, 0x1.fd88dap-2f, 0x1.fa7558p-2f,
    0x1.f6297cp-2f, 0x1.f0a7fp-2f,  0x1.e9f416p-2f, 0x1.e2121p-2f,
    0x1.d906bcp-2f, 0x1.ced7bp-2f,  0x1.c38b2ep-2f, 0x1.b72834p-2f,
    0x1.a9b662p-2f, 0x1.9b3e04p-2f, 0x1.8bc806p-2f, 0x1.7b5df2p-2f,
    0x1.6a09e6p-2f, 0x1.57d694p-2f, 0x1.44cf34p-2f, 0x1.30ff8p-2f,
    0x1.1c73b4p-2f, 0x1.07387ap-2f, 0x1.e2b5d4p-3f, 0x1.b5d1p-3f,
    0x1.87de2cp-3f, 0x1.58f9a8p-3f, 0x1.294064p-3f, 0x1.f19f9ap-4f,
    0x1.8f8b84p-4f, 0x1.2c8106p-4f, 0x1.917a6cp-5f, 0x1.91f66p-6f,
    0.0f,           0.0f,           0.0f,           0.0f,
};

// 6-bit reversal of a complex position: with p = 16g + 4l + m (g, l, m < 4),
// rev(p) = 16 rev2(m) + 4 rev2(l) + rev2(g).
inline constexpr std::size_t kRev2[4] = {0, 2, 1, 3};

// Lanes (L::V and its free operations) is either the SSE2 type or the scalar twin. The
// values between the stages stay in 16 + 16 lane groups: re[t] and im[t] hold positions
// 4t .. 4t+3.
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

  // Leg distance 1 on the bit-reversed input, read straight from its natural places:
  // sixteen blocks of four values, four blocks per lane group, every block turned.
  static void first_stage(const float* a, V* re, V* im) {
#pragma GCC unroll 4
    for (std::size_t g = 0; g < 4; ++g) {
      V xr[4], xi[4];
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m) {
        const float* p = a + 2 * (16 * kRev2[m] + kRev2[g]);
        const V v01 = L::pair(p, p + 2 * 4 * kRev2[1]);
        const V v23 = L::pair(p + 2 * 4 * kRev2[2], p + 2 * 4 * kRev2[3]);
        xr[m] = L::even(v01, v23);
        xi[m] = L::odd(v01, v23);
      }
      butterfly(xr, xi);
      V w1r, w1i;
      L::deinterleave(kTwiddles + 8 * g, w1r, w1i);
      turn(xr, xi, w1r, w1i);
      L::transpose(xr[0], xr[1], xr[2], xr[3]);
      L::transpose(xi[0], xi[1], xi[2], xi[3]);
#pragma GCC unroll 4
      for (std::size_t l = 0; l < 4; ++l) re[4 * g + l] = xr[l], im[4 * g + l] = xi[l];
    }
  }

  // Leg distance 4: four blocks of sixteen values, the four legs' offsets in the lanes.
  static void middle_stage(V* re, V* im) {
#pragma GCC unroll 4
    for (std::size_t q = 0; q < 4; ++q) {
      V xr[4], xi[4];
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m) xr[m] = re[4 * q + m], xi[m] = im[4 * q + m];
      butterfly(xr, xi);
      if (q != 0) turn(xr, xi, L::splat(kTwiddles[2 * q]), L::splat(kTwiddles[2 * q + 1]));
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m) re[4 * q + m] = xr[m], im[4 * q + m] = xi[m];
    }
  }

  // Leg distance 16, untwiddled.
  static void last_stage(V* re, V* im) {
#pragma GCC unroll 4
    for (std::size_t g = 0; g < 4; ++g) {
      V xr[4], xi[4];
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m) xr[m] = re[g + 4 * m], xi[m] = im[g + 4 * m];
      butterfly(xr, xi);
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m) re[g + 4 * m] = xr[m], im[g + 4 * m] = xi[m];
    }
  }

  // The forward pairing of bins k and 64-k as in Fft4g, on the lane groups: bins
  // 4s+1 .. 4s+4 against 63-4s .. 60-4s, s = 0..7, written to a interleaved. Bin 32 (the
  // fourth lane of s = 7) pairs with itself and keeps its value; bin 0 is left to the
  // caller.
  static void real_spectrum_forward(const V* re, const V* im, float* a) {
    const V half = L::splat(0.5f);
#pragma GCC unroll 8
    for (std::size_t s = 0; s < 8; ++s) {
      V ar = L::shift_in(re[s], re[s + 1]);
      V ai = L::shift_in(im[s], im[s + 1]);
      V br = L::reverse(re[15 - s]);
      V bi = L::reverse(im[15 - s]);
      const V wkr = L::sub(half, L::reverse(L::load(kRealTable + 28 - 4 * s)));
      const V wki = L::load(kRealTable + 1 + 4 * s);
      const V xr = L::sub(ar, br);
      const V xi = L::add(ai, bi);
      const V yr = L::sub(L::mul(wkr, xr), L::mul(wki, xi));
      const V yi = L::add(L::mul(wkr, xi), L::mul(wki, xr));
      V oar = L::sub(ar, yr), oai = L::sub(ai, yi);
      V obr = L::reverse(L::add(br, yr)), obi = L::reverse(L::sub(bi, yi));
      if (s == 7) {
        oar = L::keep_last(oar, re[8]);
        oai = L::keep_last(oai, im[8]);
        obr = L::keep_first(obr, re[8]);
        obi = L::keep_first(obi, im[8]);
      }
      L::interleave(a + 2 * (4 * s + 1), oar, oai);
      L::interleave(a + 2 * (60 - 4 * s), obr, obi);
    }
  }

  // The inverse pairing, in place on the interleaved spectrum: four bins per lane group
  // (k = 1..28), then the last three on plain floats.
  static void real_spectrum_inverse(float* a) {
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
      const V yr = L::add(L::mul(wkr, xr), L::mul(wki, xi));
      const V yi = L::sub(L::mul(wkr, xi), L::mul(wki, xr));
      ar = L::sub(ar, yr), ai = L::sub(yi, ai);
      br = L::add(br, yr), bi = L::sub(yi, bi);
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
      const float yr = wkr * xr + wki * xi;
      const float yi = wkr * xi - wki * xr;
      a[j] -= yr, a[j + 1] = yi - a[j + 1], a[jj] += yr, a[jj + 1] = yi - a[jj + 1];
    }
  }

  static void forward(float* a) {
    V re[16], im[16];
    first_stage(a, re, im);
    middle_stage(re, im);
    last_stage(re, im);
    const float z0r = L::first(re[0]);
    const float z0i = L::first(im[0]);
    real_spectrum_forward(re, im, a);
    a[0] = z0r + z0i;
    a[1] = z0r - z0i;
  }

  static void inverse(float* a) {
    a[1] = 0.5f * (a[0] - a[1]);
    a[0] -= a[1];
    a[1] = -a[1];
    real_spectrum_inverse(a);
    a[kComplex + 1] = -a[kComplex + 1];
    V re[16], im[16];
    first_stage(a, re, im);
    middle_stage(re, im);
    last_stage(re, im);
    const V sign = L::splat(-1.0f);
#pragma GCC unroll 16
    for (std::size_t t = 0; t < 16; ++t) L::interleave(a + 8 * t, re[t], L::mul(sign, im[t]));
  }
};

}  // namespace tambrel_fft::fft128_neon
