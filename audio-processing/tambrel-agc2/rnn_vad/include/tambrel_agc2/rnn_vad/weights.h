// The detector's 8-bit network weights: the versioned weight block built into the
// library, its layout, and the fixed input-layer bias and output layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tambrel_agc2::rnn_vad {

inline constexpr std::size_t kInputSize = 42;
inline constexpr std::size_t kInputLayerUnits = 24;
inline constexpr std::size_t kHiddenUnits = 24;

// Layout of the stored block (all 8-bit, scaled by 1/256 when the layers are built).
inline constexpr std::size_t kInputWeightsSize = kInputSize * kInputLayerUnits;  // 1008
inline constexpr std::size_t kHiddenBiasSize = 3 * kHiddenUnits;                   // 72
inline constexpr std::size_t kHiddenWeightsSize = kInputLayerUnits * 3 * kHiddenUnits;
inline constexpr std::size_t kHiddenRecurrentWeightsSize = kHiddenUnits * 3 * kHiddenUnits;
inline constexpr std::size_t kWeightBlockSize =
    kInputWeightsSize + kHiddenBiasSize + kHiddenWeightsSize + kHiddenRecurrentWeightsSize;
static_assert(kWeightBlockSize == 4536);

// The four tables of a weight block, as views into it.
struct WeightBlock {
  std::span<const std::int8_t> input_weights;            // [i * 24 + o]
  std::span<const std::int8_t> hidden_bias;              // [g * 24 + o]
  std::span<const std::int8_t> hidden_weights;           // [i * 72 + g * 24 + o]
  std::span<const std::int8_t> hidden_recurrent_weights;  // [i * 72 + g * 24 + o]
};

// Splits a stored block into its tables; a block of other than 4536 values stops the
// program.
[[nodiscard]] WeightBlock split_weight_block(std::span<const std::int8_t> block);

// The weight block built into the library (weights/rnn_vad_weights.v1.bin).
[[nodiscard]] std::span<const std::int8_t> builtin_weight_block();

inline constexpr std::array<std::int8_t, kInputLayerUnits> kInputLayerBias = {
    38, -6, 127, 127, 127, -43, -127, 78, 127, 5, 127, 123,
    127, 127, -128, -76, -126, 28, 127, 125, -30, 127, -89, -20};
inline constexpr std::array<std::int8_t, kHiddenUnits> kOutputLayerWeights = {
    127, 127, 127, 127, 127, 20, 127, -126, -126, -54, 14, 125,
    -126, -126, 127, -125, -126, 127, -127, -127, -57, -30, 127, 80};
inline constexpr std::array<std::int8_t, 1> kOutputLayerBias = {-50};

}  // namespace tambrel_agc2::rnn_vad
