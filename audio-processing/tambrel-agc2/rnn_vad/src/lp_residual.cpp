// Order-5 linear prediction of the pitch buffer and its inverse filter.
#include "tambrel_agc2/rnn_vad/lp_residual.h"

#include <cmath>

#include "base/check.h"

namespace tambrel_agc2::rnn_vad {
namespace {

constexpr std::size_t kOrder = kNumLpcCoefficients - 1;  // Levinson-Durbin steps

}  // namespace

std::array<float, kNumLpcCoefficients> compute_and_post_process_lpc_coefficients(
    std::span<const float> x) {
  // Five running sums, each in index order; kept side by side so that the five
  // dependency chains overlap instead of running one after the other.
  std::array<float, kNumLpcCoefficients> c{};
  const std::size_t n = x.size();
  std::size_t i = 0;
  for (; i + kNumLpcCoefficients <= n; ++i) {
    for (std::size_t k = 0; k < kNumLpcCoefficients; ++k) c[k] += x[i] * x[i + k];
  }
  for (; i < n; ++i) {
    for (std::size_t k = 0; i + k < n; ++k) c[k] += x[i] * x[i + k];
  }
  std::array<float, kNumLpcCoefficients> a{};
  if (c[0] == 0.0f) return a;

  // A small white-noise floor and lag window keep the recursion well conditioned.
  constexpr std::array<float, kOrder> kLagWindow = {-6.4e-5f, -2.56e-4f, -5.76e-4f, -1.024e-3f};
  c[0] *= 1.0001f;
  for (std::size_t k = 1; k < kNumLpcCoefficients; ++k) c[k] += c[k] * kLagWindow[k - 1];

  std::array<float, kOrder> p{};
  float error = c[0];
  for (std::size_t k = 0; k < kOrder; ++k) {
    if (std::fabs(error) < 1e-6f) error = std::copysign(1e-6f, error);
    float reflection = c[k + 1];
    for (std::size_t j = 0; j < k; ++j) reflection += p[j] * c[k - j];
    reflection = -reflection / error;
    for (std::size_t j = 0; j < (k + 1) / 2; ++j) {
      const float t1 = p[j];
      const float t2 = p[k - 1 - j];
      p[j] = t1 + reflection * t2;
      p[k - 1 - j] = t2 + reflection * t1;
    }
    p[k] = reflection;
    error -= error * (reflection * reflection);
    if (error < 0.001f * c[0]) break;
  }

  // Bandwidth expansion by 0.9 per lag, then a 0.8 pre-emphasis zero.
  constexpr std::array<float, kOrder> kExpansion = {0.9f, 0.80999994f, 0.7289999f, 0.6560999f};
  for (std::size_t k = 0; k < kOrder; ++k) p[k] *= kExpansion[k];
  constexpr float kEmphasis = 0.8f;
  a[0] = p[0] + kEmphasis;
  for (std::size_t k = 1; k < kOrder; ++k) a[k] = p[k] + kEmphasis * p[k - 1];
  a[kOrder] = kEmphasis * p[kOrder - 1];
  return a;
}

void compute_lp_residual(const std::array<float, kNumLpcCoefficients>& a,
                         std::span<const float> x, std::span<float> y) {
  base::check(x.size() == y.size(), "lp residual: input and output sizes differ");
  for (std::size_t i = 0; i < x.size(); ++i) {
    float sum = x[i];
    for (std::size_t k = 0; k < kNumLpcCoefficients && k < i; ++k) sum += a[k] * x[i - 1 - k];
    y[i] = sum;
  }
}

}  // namespace tambrel_agc2::rnn_vad
