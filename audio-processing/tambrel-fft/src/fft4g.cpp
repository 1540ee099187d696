// Fft4g: table construction, bit reversal, radix-4 complex stages on bit-reversed data
// (natural-order output, e^+i sign) and the real-spectrum steps that pair bins k and N-k.
#include "tambrel_fft/fft4g.h"

#include <cmath>
#include <string>
#include <utility>

#include "base/check.h"
#include "radix4.h"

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

}  // namespace

Fft4g::Fft4g(std::size_t n)
    : n_(n), c_offset_(n / 4), c_size_(n / 4), m_(1), l_equals_8m_(false) {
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
void Fft4g::real_spectrum_forward(float* a) const {
  const float* c = w_.data() + c_offset_;
  const std::size_t nc = c_size_;
  const std::size_t half = n_ / 2;
  for (std::size_t k = 1; 2 * k < half; ++k) {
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
void Fft4g::real_spectrum_inverse(float* a) const {
  const float* c = w_.data() + c_offset_;
  const std::size_t nc = c_size_;
  const std::size_t half = n_ / 2;
  a[1] = -a[1];
  for (std::size_t k = 1; 2 * k < half; ++k) {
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

void Fft4g::rdft(std::span<float> a) const {
  check_length(a);
  float* p = a.data();
  if (n_ > 4) {
    apply_bitrv2(p);
    complex_stages(p, false);
    real_spectrum_forward(p);
  } else if (n_ == 4) {
    complex_stages(p, false);
  }
  const float dc = p[0] + p[1];
  p[1] = p[0] - p[1];
  p[0] = dc;
}

void Fft4g::irdft(std::span<float> a) const {
  check_length(a);
  float* p = a.data();
  p[1] = 0.5f * (p[0] - p[1]);
  p[0] -= p[1];
  if (n_ > 4) {
    real_spectrum_inverse(p);
    apply_bitrv2(p);
    complex_stages(p, true);
  } else if (n_ == 4) {
    complex_stages(p, false);
  }
}

}  // namespace fft4g
}  // namespace tambrel_fft
