// The biquad stage loop in its two builds: one compiled for the FMA instruction and
// one for the baseline processor (whose std::fma is the correctly rounded libm call).
#pragma once

#include <cstddef>

#include "tambrel_common_audio/cascaded_biquad_filter.h"

namespace tambrel_common_audio::detail {

using StageKernel = void (*)(CascadedBiQuadFilter::Stage& stage, const float* x, float* y,
                             std::size_t n);

// Filters n samples of x into y (x may equal y) through one stage, updating its state.
void biquad_stage_generic(CascadedBiQuadFilter::Stage& stage, const float* x, float* y,
                          std::size_t n);

// The same loop built for processors with FMA; only call it where fma_supported().
void biquad_stage_fma(CascadedBiQuadFilter::Stage& stage, const float* x, float* y,
                      std::size_t n);

// `count` stages in order over n samples of x into y (x may equal y), each stage's
// samples exactly as from its stage kernel; up to four stages run side by side.
using CascadeKernel = void (*)(CascadedBiQuadFilter::Stage* stages, std::size_t count,
                               const float* x, float* y, std::size_t n);
void biquad_cascade_generic(CascadedBiQuadFilter::Stage* stages, std::size_t count,
                            const float* x, float* y, std::size_t n);
// The same built for processors with FMA; only call it where fma_supported().
void biquad_cascade_fma(CascadedBiQuadFilter::Stage* stages, std::size_t count, const float* x,
                        float* y, std::size_t n);

// Whether the running processor has the FMA instruction (true off x86).
[[nodiscard]] bool fma_supported();

// The kernel the filters use: biquad_stage_fma where supported, else the generic one.
[[nodiscard]] StageKernel biquad_stage_kernel();
[[nodiscard]] CascadeKernel biquad_cascade_kernel();

}  // namespace tambrel_common_audio::detail
