// Biquad cascade. The stage loops are compiled twice: once with the FMA instruction
// enabled (function attribute, so the rest of the tree keeps the x86-64 baseline) and
// once for the baseline, where std::fma is the library call. Both round each fused
// step once, so they give identical results; the FMA build is picked once at run
// time from the processor's CPUID flags. A cascade runs up to four stages side by
// side, each a few samples behind the one before it, so that their recursions overlap;
// every stage still sees exactly the samples and state it would see alone.
#include "tambrel_common_audio/cascaded_biquad_filter.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "biquad_stage.h"

namespace tambrel_common_audio {
namespace detail {
namespace {

// One sample through one stage: the fused chain of the header, state shifted.
[[gnu::always_inline]] inline float stage_step(float in, float b0, float b1, float b2, float a1,
                                               float a2, float& x1, float& x2, float& y1,
                                               float& y2) {
  float acc = -a2 * y2;
  acc = std::fma(-a1, y1, acc);
  acc = std::fma(b2, x2, acc);
  acc = std::fma(b1, x1, acc);
  const float out = std::fma(b0, in, acc);
  x2 = x1;
  x1 = in;
  y2 = y1;
  y1 = out;
  return out;
}

[[gnu::always_inline]] inline void stage_loop(CascadedBiQuadFilter::Stage& s, const float* x,
                                              float* y, std::size_t n) {
  float x1 = s.x1;
  float x2 = s.x2;
  float y1 = s.y1;
  float y2 = s.y2;
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = stage_step(x[i], s.c.b0, s.c.b1, s.c.b2, s.c.a1, s.c.a2, x1, x2, y1, y2);
  }
  s.x1 = x1;
  s.x2 = x2;
  s.y1 = y1;
  s.y2 = y2;
}

// S stages over n samples of x into y (x may equal y). In step i stage s filters sample
// i − s, taking the output stage s − 1 made of it in step i − 1.
template <std::size_t S>
struct Wave {
  float b0[S], b1[S], b2[S], a1[S], a2[S], x1[S], x2[S], y1[S], y2[S];
  float carry[S] = {};  // carry[s]: stage s's output of the previous step

  [[gnu::always_inline]] void step(const float* x, float* y, std::size_t i, std::size_t s) {
    const float in = s == 0 ? x[i] : carry[s - 1];
    carry[s] = stage_step(in, b0[s], b1[s], b2[s], a1[s], a2[s], x1[s], x2[s], y1[s], y2[s]);
    if (s == S - 1) y[i - s] = carry[s];
  }
};

template <std::size_t S>
[[gnu::always_inline]] inline void cascade_loop(CascadedBiQuadFilter::Stage* st, const float* x,
                                                float* y, std::size_t n) {
  Wave<S> w;
  for (std::size_t s = 0; s < S; ++s) {
    w.b0[s] = st[s].c.b0;
    w.b1[s] = st[s].c.b1;
    w.b2[s] = st[s].c.b2;
    w.a1[s] = st[s].c.a1;
    w.a2[s] = st[s].c.a2;
    w.x1[s] = st[s].x1;
    w.x2[s] = st[s].x2;
    w.y1[s] = st[s].y1;
    w.y2[s] = st[s].y2;
  }
  // Later stages first in each step, so that each reads the previous step's carry.
  const std::size_t steps = n + S - 1;
  const std::size_t full_from = std::min(S - 1, steps);
  const std::size_t full_to = std::max(n, full_from);
  for (std::size_t i = 0; i < full_from; ++i) {
    for (std::size_t s = S; s-- > 0;) {
      if (i >= s && i - s < n) w.step(x, y, i, s);
    }
  }
  // Every stage has a sample in these steps.
  for (std::size_t i = full_from; i < full_to; ++i) {
#pragma GCC unroll 4
    for (std::size_t r = 0; r < S; ++r) w.step(x, y, i, S - 1 - r);
  }
  for (std::size_t i = full_to; i < steps; ++i) {
    for (std::size_t s = S; s-- > 0;) {
      if (i >= s && i - s < n) w.step(x, y, i, s);
    }
  }
  for (std::size_t s = 0; s < S; ++s) {
    st[s].x1 = w.x1[s];
    st[s].x2 = w.x2[s];
    st[s].y1 = w.y1[s];
    st[s].y2 = w.y2[s];
  }
}

[[gnu::always_inline]] inline void cascade(CascadedBiQuadFilter::Stage* stages, std::size_t count,
                                           const float* x, float* y, std::size_t n) {
  for (std::size_t done = 0; done < count;) {
    const std::size_t group = std::min<std::size_t>(count - done, 4);
    switch (group) {
      case 1: cascade_loop<1>(stages + done, x, y, n); break;
      case 2: cascade_loop<2>(stages + done, x, y, n); break;
      case 3: cascade_loop<3>(stages + done, x, y, n); break;
      default: cascade_loop<4>(stages + done, x, y, n); break;
    }
    done += group;
    x = y;
  }
}

}  // namespace

void biquad_cascade_generic(CascadedBiQuadFilter::Stage* stages, std::size_t count,
                            const float* x, float* y, std::size_t n) {
  cascade(stages, count, x, y, n);
}

void biquad_stage_generic(CascadedBiQuadFilter::Stage& stage, const float* x, float* y,
                          std::size_t n) {
  stage_loop(stage, x, y, n);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("fma")]] void biquad_stage_fma(CascadedBiQuadFilter::Stage& stage,
                                             const float* x, float* y, std::size_t n) {
  stage_loop(stage, x, y, n);
}

[[gnu::target("fma")]] void biquad_cascade_fma(CascadedBiQuadFilter::Stage* stages,
                                               std::size_t count, const float* x, float* y,
                                               std::size_t n) {
  cascade(stages, count, x, y, n);
}

bool fma_supported() {
  static const bool supported = __builtin_cpu_supports("fma");
  return supported;
}
#else
void biquad_cascade_fma(CascadedBiQuadFilter::Stage* stages, std::size_t count, const float* x,
                        float* y, std::size_t n) {
  cascade(stages, count, x, y, n);
}

// Elsewhere (64-bit Arm) fused multiply-add is part of the baseline.
void biquad_stage_fma(CascadedBiQuadFilter::Stage& stage, const float* x, float* y,
                      std::size_t n) {
  stage_loop(stage, x, y, n);
}

bool fma_supported() { return true; }
#endif

StageKernel biquad_stage_kernel() {
  static const StageKernel kernel = fma_supported() ? &biquad_stage_fma : &biquad_stage_generic;
  return kernel;
}

CascadeKernel biquad_cascade_kernel() {
  static const CascadeKernel kernel =
      fma_supported() ? &biquad_cascade_fma : &biquad_cascade_generic;
  return kernel;
}

}  // namespace detail

CascadedBiQuadFilter::CascadedBiQuadFilter(std::span<const BiQuadCoefficients> coefficients) {
  stages_.reserve(coefficients.size());
  for (const BiQuadCoefficients& c : coefficients) stages_.push_back(Stage{c});
}

void CascadedBiQuadFilter::process(std::span<const float> x, std::span<float> y) {
  if (stages_.empty()) {
    base::check(x.size() == y.size(), "assertion failed: x.len() == y.len()");
    std::copy(x.begin(), x.end(), y.begin());
    return;
  }
  if (x.size() == y.size()) {
    detail::biquad_cascade_kernel()(stages_.data(), stages_.size(), x.data(), y.data(), y.size());
    return;
  }
  const detail::StageKernel kernel = detail::biquad_stage_kernel();
  kernel(stages_.front(), x.data(), y.data(), std::min(x.size(), y.size()));
  for (std::size_t k = 1; k < stages_.size(); ++k) kernel(stages_[k], y.data(), y.data(), y.size());
}

void CascadedBiQuadFilter::process_in_place(std::span<float> y) {
  detail::biquad_cascade_kernel()(stages_.data(), stages_.size(), y.data(), y.data(), y.size());
}

}  // namespace tambrel_common_audio
