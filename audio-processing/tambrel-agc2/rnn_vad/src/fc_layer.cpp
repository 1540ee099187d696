// The dense layers of the detector's network.
#include "tambrel_agc2/rnn_vad/fc_layer.h"

#include "base/check.h"
#include "tambrel_agc2/rnn_vad/activations.h"

namespace tambrel_agc2::rnn_vad {

FullyConnectedLayer::FullyConnectedLayer(std::size_t input_size, std::size_t output_size,
                                         std::span<const std::int8_t> bias,
                                         std::span<const std::int8_t> weights,
                                         Activation activation,
                                         tambrel_simd::SimdBackend backend)
    : input_size_(input_size),
      output_size_(output_size),
      bias_(output_size),
      weights_(input_size * output_size),
      activation_(activation),
      backend_(backend) {
  base::check(output_size > 0 && output_size <= kFullyConnectedLayerMaxUnits,
              "fully connected layer: at most 24 units");
  base::check(bias.size() == output_size, "fully connected layer: bias size mismatch");
  base::check(weights.size() == input_size * output_size,
              "fully connected layer: weights size mismatch");
  for (std::size_t o = 0; o < output_size; ++o) {
    bias_[o] = static_cast<float>(bias[o]) * kWeightsScale;
    for (std::size_t i = 0; i < input_size; ++i) {
      weights_[o * input_size + i] = static_cast<float>(weights[i * output_size + o]) * kWeightsScale;
    }
  }
}

void FullyConnectedLayer::compute_output(std::span<const float> input) {
  base::check(input.size() == input_size_, "fully connected layer: input size mismatch");
  const std::span<const float> weights(weights_);
  for (std::size_t o = 0; o < output_size_; ++o) {
    const float sum = bias_[o] + tambrel_simd::dot_product(
                                     backend_, input, weights.subspan(o * input_size_, input_size_));
    output_[o] = activation_ == Activation::tansig ? tansig_approximated(sum)
                                                   : sigmoid_approximated(sum);
  }
}

}  // namespace tambrel_agc2::rnn_vad
