// Biquad cascade. The stage loop is compiled twice: once with the FMA instruction
// enabled (function attribute, so the rest of the tree keeps the x86-64 baseline) and
// once for the baseline, where std::fma is the library call. Both round each fused
// step once, so they give identical results; the FMA build is picked once at run
// time from the processor's CPUID flags.
#include "tambrel_common_audio/cascaded_biquad_filter.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "biquad_stage.h"

namespace tambrel_common_audio {
namespace detail {
namespace {

[[gnu::always_inline]] inline void stage_loop(CascadedBiQuadFilter::Stage& s, const float* x,
                                              float* y, std::size_t n) {
  const float b0 = s.c.b0;
  const float b1 = s.c.b1;
  const float b2 = s.c.b2;
  const float a1 = s.c.a1;
  const float a2 = s.c.a2;
  float x1 = s.x1;
  float x2 = s.x2;
  float y1 = s.y1;
  float y2 = s.y2;
  for (std::size_t i = 0; i < n; ++i) {
    const float in = x[i];
    float acc = -a2 * y2;
    acc = std::fma(-a1, y1, acc);
    acc = std::fma(b2, x2, acc);
    acc = std::fma(b1, x1, acc);
    const float out = std::fma(b0, in, acc);
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = out;
    y[i] = out;
  }
  s.x1 = x1;
  s.x2 = x2;
  s.y1 = y1;
  s.y2 = y2;
}

}  // namespace

void biquad_stage_generic(CascadedBiQuadFilter::Stage& stage, const float* x, float* y,
                          std::size_t n) {
  stage_loop(stage, x, y, n);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("fma")]] void biquad_stage_fma(CascadedBiQuadFilter::Stage& stage,
                                             const float* x, float* y, std::size_t n) {
  stage_loop(stage, x, y, n);
}

bool fma_supported() {
  static const bool supported = __builtin_cpu_supports("fma");
  return supported;
}
#else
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
  const detail::StageKernel kernel = detail::biquad_stage_kernel();
  kernel(stages_.front(), x.data(), y.data(), std::min(x.size(), y.size()));
  for (std::size_t k = 1; k < stages_.size(); ++k) kernel(stages_[k], y.data(), y.data(), y.size());
}

void CascadedBiQuadFilter::process_in_place(std::span<float> y) {
  const detail::StageKernel kernel = detail::biquad_stage_kernel();
  for (Stage& stage : stages_) kernel(stage, y.data(), y.data(), y.size());
}

}  // namespace tambrel_common_audio
