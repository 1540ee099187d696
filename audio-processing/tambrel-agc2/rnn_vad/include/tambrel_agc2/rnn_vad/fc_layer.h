// FullyConnectedLayer: a dense layer with a tansig or sigmoid activation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tambrel_simd/simd_backend.h"

namespace tambrel_agc2::rnn_vad {

inline constexpr std::size_t kFullyConnectedLayerMaxUnits = 24;
// Stored 8-bit weights enter the layers multiplied by this factor.
inline constexpr float kWeightsScale = 1.0f / 256.0f;

enum class Activation { tansig, sigmoid };

// out[o] = activation(bias[o] + input · weights[o]). Weights and bias are copied and
// scaled at construction; compute_output does not allocate. Single-threaded value.
class FullyConnectedLayer {
 public:
  // `bias` holds output_size values; `weights` holds input_size × output_size values
  // laid out input-major (weights[i * output_size + o] links input i to unit o). Wrong
  // sizes, or more than 24 units, stop the program.
  FullyConnectedLayer(std::size_t input_size, std::size_t output_size,
                      std::span<const std::int8_t> bias, std::span<const std::int8_t> weights,
                      Activation activation, tambrel_simd::SimdBackend backend);

  // Computes the outputs of `input` (exactly input_size values).
  void compute_output(std::span<const float> input);

  [[nodiscard]] std::span<const float> output() const { return {output_.data(), output_size_}; }
  [[nodiscard]] std::size_t input_size() const { return input_size_; }
  [[nodiscard]] std::size_t output_size() const { return output_size_; }
  // Weight from input `i` to unit `o`, as the layer uses it.
  [[nodiscard]] float weight(std::size_t i, std::size_t o) const {
    return weights_[o * input_size_ + i];
  }
  [[nodiscard]] float bias(std::size_t o) const { return bias_[o]; }

 private:
  std::size_t input_size_;
  std::size_t output_size_;
  std::vector<float> bias_;
  std::vector<float> weights_;  // unit-major: one row of input_size per unit
  std::array<float, kFullyConnectedLayerMaxUnits> output_{};
  Activation activation_;
  tambrel_simd::SimdBackend backend_;
};

}  // namespace tambrel_agc2::rnn_vad
