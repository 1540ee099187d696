// The gated recurrent layer of the detector's network.
#include "tambrel_agc2/rnn_vad/gru_layer.h"

#include <algorithm>

#include "base/check.h"
#include "tambrel_agc2/rnn_vad/activations.h"
#include "tambrel_agc2/rnn_vad/fc_layer.h"

namespace tambrel_agc2::rnn_vad {
namespace {
constexpr std::size_t kStride = kGruGates * kGruUnits;  // 72 stored values per input
}  // namespace

std::vector<float> preprocess_gru_tensor(std::span<const std::int8_t> stored) {
  base::check(stored.size() % kStride == 0, "gru tensor: size is not a multiple of 72");
  const std::size_t n = stored.size() / kStride;
  std::vector<float> out(stored.size());
  for (std::size_t g = 0; g < kGruGates; ++g) {
    for (std::size_t o = 0; o < kGruUnits; ++o) {
      for (std::size_t i = 0; i < n; ++i) {
        out[(g * kGruUnits + o) * n + i] =
            static_cast<float>(stored[i * kStride + g * kGruUnits + o]) * kWeightsScale;
      }
    }
  }
  return out;
}

GatedRecurrentLayer::GatedRecurrentLayer(std::size_t input_size,
                                         std::span<const std::int8_t> bias,
                                         std::span<const std::int8_t> weights,
                                         std::span<const std::int8_t> recurrent_weights,
                                         tambrel_simd::SimdBackend backend)
    : input_size_(input_size), bias_(kStride), backend_(backend) {
  base::check(bias.size() == kStride, "gru layer: bias size mismatch");
  base::check(weights.size() == input_size * kStride, "gru layer: weights size mismatch");
  base::check(recurrent_weights.size() == kGruUnits * kStride,
              "gru layer: recurrent weights size mismatch");
  for (std::size_t k = 0; k < kStride; ++k) bias_[k] = static_cast<float>(bias[k]) * kWeightsScale;
  weights_ = preprocess_gru_tensor(weights);
  recurrent_weights_ = preprocess_gru_tensor(recurrent_weights);
}

void GatedRecurrentLayer::reset() { state_.fill(0.0f); }

std::span<const float> GatedRecurrentLayer::weights_row(std::size_t gate, std::size_t unit) const {
  return std::span<const float>(weights_).subspan((gate * kGruUnits + unit) * input_size_,
                                                  input_size_);
}

std::span<const float> GatedRecurrentLayer::recurrent_row(std::size_t gate,
                                                          std::size_t unit) const {
  return std::span<const float>(recurrent_weights_)
      .subspan((gate * kGruUnits + unit) * kGruUnits, kGruUnits);
}

void GatedRecurrentLayer::compute_update_reset_gate(std::span<const float> input, std::size_t gate,
                                                    std::span<float, kGruUnits> out) const {
  base::check(input.size() == input_size_, "gru layer: input size mismatch");
  for (std::size_t o = 0; o < kGruUnits; ++o) {
    const float x = bias_[gate * kGruUnits + o] +
                    tambrel_simd::dot_product(backend_, input, weights_row(gate, o));
    out[o] = sigmoid_approximated(x + tambrel_simd::dot_product(backend_, state_,
                                                                recurrent_row(gate, o)));
  }
}

void GatedRecurrentLayer::compute_output(std::span<const float> input) {
  compute_update_reset_gate(input, 0, update_);
  compute_update_reset_gate(input, 1, reset_);
  for (std::size_t o = 0; o < kGruUnits; ++o) gated_state_[o] = state_[o] * reset_[o];
  for (std::size_t o = 0; o < kGruUnits; ++o) {
    const float x = bias_[2 * kGruUnits + o] +
                    tambrel_simd::dot_product(backend_, input, weights_row(2, o));
    const float candidate =
        std::max(x + tambrel_simd::dot_product(backend_, gated_state_, recurrent_row(2, o)), 0.0f);
    state_[o] = update_[o] * state_[o] + (1.0f - update_[o]) * candidate;
  }
}

}  // namespace tambrel_agc2::rnn_vad
