// The three-band polyphase filter bank: filter core, analysis and synthesis.
#include "tambrel/three_band_filter_bank.h"

#include <algorithm>
#include <string>

#include "base/check.h"

namespace tambrel::three_band_filter_bank {
namespace {

constexpr std::size_t kSubSampling = 3;
constexpr std::size_t kStride = 4;

constexpr float kFilters[kNumNonZeroFilters][kFilterSize] = {
    {-0.00047749f, -0.00496888f, 0.16547118f, 0.00425496f},
    {-0.00173287f, -0.01585778f, 0.14989004f, 0.00994113f},
    {-0.00304815f, -0.02536082f, 0.12154542f, 0.01157993f},
    {-0.00346946f, -0.02587886f, 0.04760441f, 0.00607594f},
    {-0.00154717f, -0.01136076f, 0.01387458f, 0.00186353f},
    {0.00186353f, 0.01387458f, -0.01136076f, -0.00154717f},
    {0.00607594f, 0.04760441f, -0.02587886f, -0.00346946f},
    {0.00983212f, 0.08543175f, -0.02982767f, -0.00383509f},
    {0.00994113f, 0.14989004f, -0.01585778f, -0.00173287f},
    {0.00425496f, 0.16547118f, -0.00496888f, -0.00047749f},
};

constexpr float kR = 1.7320508f;
constexpr float kModulation[kNumNonZeroFilters][kNumBands] = {
    {2.0f, 2.0f, 2.0f},  {kR, 0.0f, -kR},     {1.0f, -2.0f, 1.0f}, {-1.0f, 2.0f, -1.0f},
    {-kR, 0.0f, kR},     {-2.0f, -2.0f, -2.0f}, {-kR, 0.0f, kR},   {-1.0f, 2.0f, -1.0f},
    {1.0f, -2.0f, 1.0f}, {kR, 0.0f, -kR},
};

// Filter index of polyphase position d + 3s, or -1 for the zero filters at 3 and 9.
int filter_index(std::size_t position) {
  if (position == 3 || position == 9) return -1;
  if (position < 3) return static_cast<int>(position);
  if (position < 9) return static_cast<int>(position - 1);
  return static_cast<int>(position - 2);
}

void filter_core(const float (&h)[kFilterSize], const std::array<float, kSplitBandSize>& u,
                 std::size_t shift, std::array<float, kSplitBandSize>& o,
                 std::array<float, kMemorySize>& m) {
  o.fill(0.0f);
  for (std::size_t k = 0; k < shift; ++k) {
    for (std::size_t i = 0; i < kFilterSize; ++i) o[k] += m[kMemorySize + k - shift - kStride * i] * h[i];
  }
  for (std::size_t k = shift; k < 16; ++k) {
    const std::size_t t = k - shift;
    const std::size_t l = std::min<std::size_t>(kFilterSize, 1 + t / kStride);
    for (std::size_t i = 0; i < l; ++i) o[k] += u[t - kStride * i] * h[i];
    for (std::size_t i = l; i < kFilterSize; ++i) o[k] += m[kMemorySize + t - kStride * i] * h[i];
  }
  for (std::size_t k = 16; k < kSplitBandSize; ++k) {
    const std::size_t t = k - shift;
    for (std::size_t i = 0; i < kFilterSize; ++i) o[k] += u[t - kStride * i] * h[i];
  }
  std::copy(u.end() - kMemorySize, u.end(), m.begin());
}

void check_size(std::size_t got, std::size_t want, const char* what) {
  if (got != want) [[unlikely]] {
    base::panic(std::string("three-band ") + what + " must hold " + std::to_string(want) +
                " samples, got " + std::to_string(got));
  }
}

}  // namespace

void ThreeBandFilterBank::analysis(std::span<const float> in,
                                   std::array<std::span<float>, kNumBands> out) {
  check_size(in.size(), kFullBandSize, "input");
  for (auto band : out) {
    check_size(band.size(), kSplitBandSize, "band");
    std::fill(band.begin(), band.end(), 0.0f);
  }
  std::array<float, kSplitBandSize> u;
  std::array<float, kSplitBandSize> o;
  for (std::size_t d = 0; d < kSubSampling; ++d) {
    for (std::size_t k = 0; k < kSplitBandSize; ++k) u[k] = in[kSubSampling - 1 - d + kSubSampling * k];
    for (std::size_t s = 0; s < kStride; ++s) {
      const int f = filter_index(d + kSubSampling * s);
      if (f < 0) continue;
      const auto fi = static_cast<std::size_t>(f);
      filter_core(kFilters[fi], u, s, o, analysis_state_[fi]);
      for (std::size_t b = 0; b < kNumBands; ++b) {
        const float mod = kModulation[fi][b];
        for (std::size_t n = 0; n < kSplitBandSize; ++n) out[b][n] += mod * o[n];
      }
    }
  }
}

void ThreeBandFilterBank::synthesis(std::array<std::span<const float>, kNumBands> in,
                                    std::span<float> out) {
  check_size(out.size(), kFullBandSize, "output");
  for (auto band : in) check_size(band.size(), kSplitBandSize, "band");
  std::fill(out.begin(), out.end(), 0.0f);
  std::array<float, kSplitBandSize> u;
  std::array<float, kSplitBandSize> o;
  for (std::size_t d = 0; d < kSubSampling; ++d) {
    for (std::size_t s = 0; s < kStride; ++s) {
      const int f = filter_index(d + kSubSampling * s);
      if (f < 0) continue;
      const auto fi = static_cast<std::size_t>(f);
      for (std::size_t n = 0; n < kSplitBandSize; ++n) {
        float sum = 0.0f;
        for (std::size_t b = 0; b < kNumBands; ++b) sum += kModulation[fi][b] * in[b][n];
        u[n] = sum;
      }
      filter_core(kFilters[fi], u, s, o, synthesis_state_[fi]);
      for (std::size_t n = 0; n < kSplitBandSize; ++n) out[d + kSubSampling * n] += 3.0f * o[n];
    }
  }
}

}  // namespace tambrel::three_band_filter_bank
