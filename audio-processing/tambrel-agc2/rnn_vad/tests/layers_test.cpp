// Dense and gated recurrent layers, the stored layouts and the built-in weight block.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tambrel_agc2/rnn_vad/activations.h"
#include "tambrel_agc2/rnn_vad/fc_layer.h"
#include "tambrel_agc2/rnn_vad/gru_layer.h"
#include "tambrel_agc2/rnn_vad/weights.h"

namespace tambrel_agc2::rnn_vad {
namespace {

using tambrel_simd::SimdBackend;

TEST(Weights, BuiltinBlockHoldsTheFixedValues) {
  const auto block = builtin_weight_block();
  ASSERT_EQ(block.size(), 4536u);
  const WeightBlock w = split_weight_block(block);
  struct Case {
    const char* name;
    std::span<const std::int8_t> table;
    std::vector<int> first;
  };
  const Case cases[] = {
      {"input weights", w.input_weights, {-10, 0, -3, 1, -8, -6, 3, -13}},
      {"hidden bias", w.hidden_bias, {124, 125, -57, -126, 53, 123}},
      {"hidden weights", w.hidden_weights, {-124, 23, -123, -33}},
      {"recurrent weights", w.hidden_recurrent_weights, {65, 83, 35, 56}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t k = 0; k < c.first.size(); ++k) EXPECT_EQ(c.table[k], c.first[k]) << k;
  }
  EXPECT_EQ(w.input_weights.size(), 1008u);
  EXPECT_EQ(w.hidden_bias.size(), 72u);
  EXPECT_EQ(w.hidden_weights.size(), 1728u);
  EXPECT_EQ(w.hidden_recurrent_weights.size(), 1728u);
}

TEST(Weights, LayersBuiltFromTheBlockSeeTheScaledValues) {
  const WeightBlock w = split_weight_block(builtin_weight_block());
  const FullyConnectedLayer input(kInputSize, kInputLayerUnits, kInputLayerBias, w.input_weights,
                                  Activation::tansig, SimdBackend::vector4);
  EXPECT_EQ(input.weight(0, 0), -0.0390625f);  // -10 / 256
  EXPECT_EQ(input.weight(0, 7), -13.0f / 256.0f);
  EXPECT_EQ(input.bias(0), 38.0f / 256.0f);
  EXPECT_EQ(input.bias(14), -0.5f);
  const FullyConnectedLayer output(kHiddenUnits, 1, kOutputLayerBias, kOutputLayerWeights,
                                   Activation::sigmoid, SimdBackend::scalar);
  EXPECT_EQ(output.bias(0), -0.1953125f);  // -50 / 256
  EXPECT_EQ(output.weight(5, 0), 20.0f / 256.0f);
  EXPECT_EQ(output.weight(23, 0), 80.0f / 256.0f);
}

TEST(WeightsDeathTest, BlockOfAnotherSizeStops) {
  const std::vector<std::int8_t> short_block(4535);
  EXPECT_DEATH((void)split_weight_block(short_block), "4536");
}

TEST(FullyConnectedLayer, TransposesInputMajorWeights) {
  // Two inputs, three units: stored[i * 3 + o].
  const std::array<std::int8_t, 6> stored = {1, 2, 3, 4, 5, 6};
  const std::array<std::int8_t, 3> bias = {0, 0, -128};
  FullyConnectedLayer layer(2, 3, bias, stored, Activation::tansig, SimdBackend::scalar);
  const std::array<float, 2> input = {1.0f, 10.0f};
  layer.compute_output(input);
  for (std::size_t o = 0; o < 3; ++o) {
    const float sum = static_cast<float>(bias[o]) / 256.0f +
                      (static_cast<float>(stored[o]) + 10.0f * static_cast<float>(stored[3 + o])) /
                          256.0f;
    EXPECT_FLOAT_EQ(layer.output()[o], tansig_approximated(sum)) << o;
  }
}

TEST(GatedRecurrentLayer, PreprocessingGroupsGatesUnitMajor) {
  // Two inputs: stored[i * 72 + g * 24 + o] = i + 2 * (g * 24 + o) (mod 100), so the
  // value names where it came from.
  std::vector<std::int8_t> stored(2 * 72);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t k = 0; k < 72; ++k) stored[i * 72 + k] = static_cast<std::int8_t>((i + 2 * k) % 100);
  }
  const std::vector<float> out = preprocess_gru_tensor(stored);
  ASSERT_EQ(out.size(), stored.size());
  for (std::size_t g = 0; g < 3; ++g) {
    for (std::size_t o = 0; o < 24; ++o) {
      for (std::size_t i = 0; i < 2; ++i) {
        const auto expected = static_cast<float>((i + 2 * (g * 24 + o)) % 100) / 256.0f;
        EXPECT_EQ(out[(g * 24 + o) * 2 + i], expected) << g << " " << o << " " << i;
      }
    }
  }
}

TEST(GatedRecurrentLayer, CandidateIsRectifiedAndMixedByTheUpdateGate) {
  // Bias only (weights zero): z = sigmoid(bias_z), candidate = max(bias_h, 0).
  struct Case {
    const char* name;
    std::int8_t bias_z;
    std::int8_t bias_h;
  };
  const Case cases[] = {{"positive candidate", -128, 127}, {"negative candidate stays 0", 0, -100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int8_t> bias(72, 0);
    std::fill(bias.begin(), bias.begin() + 24, c.bias_z);
    std::fill(bias.begin() + 48, bias.end(), c.bias_h);
    const std::vector<std::int8_t> weights(24 * 72, 0);
    GatedRecurrentLayer layer(24, bias, weights, weights, SimdBackend::vector4);
    const std::vector<float> input(24, 1.0f);
    const float z = sigmoid_approximated(static_cast<float>(c.bias_z) / 256.0f);
    const float candidate = std::max(static_cast<float>(c.bias_h) / 256.0f, 0.0f);
    float h = 0.0f;
    for (int step = 0; step < 3; ++step) {
      layer.compute_output(input);
      h = z * h + (1.0f - z) * candidate;
      for (const float v : layer.output()) EXPECT_FLOAT_EQ(v, h) << step;
    }
    layer.reset();
    for (const float v : layer.output()) EXPECT_EQ(v, 0.0f);
  }
}

TEST(GatedRecurrentLayer, ResetGateScalesTheStateSeenByTheCandidate) {
  // Recurrent candidate weights 0.5 from every unit; a closed reset gate (bias -128 and
  // strongly negative recurrent reset weights) hides the state from the candidate.
  std::vector<std::int8_t> bias(72, 0);
  std::fill(bias.begin() + 48, bias.end(), 64);  // candidate bias 0.25
  const std::vector<std::int8_t> weights(24 * 72, 0);
  std::vector<std::int8_t> open_rec(24 * 72, 0);
  for (std::size_t i = 0; i < 24; ++i) {
    for (std::size_t o = 0; o < 24; ++o) open_rec[i * 72 + 48 + o] = 127;
  }
  std::vector<std::int8_t> closed_rec = open_rec;
  std::vector<std::int8_t> closed_bias = bias;
  std::fill(closed_bias.begin() + 24, closed_bias.begin() + 48, -128);
  for (std::size_t i = 0; i < 24; ++i) {
    for (std::size_t o = 0; o < 24; ++o) closed_rec[i * 72 + 24 + o] = -128;
  }
  GatedRecurrentLayer open(24, bias, weights, open_rec, SimdBackend::scalar);
  GatedRecurrentLayer closed(24, closed_bias, weights, closed_rec, SimdBackend::scalar);
  const std::vector<float> input(24, 0.0f);
  for (int step = 0; step < 4; ++step) {
    open.compute_output(input);
    closed.compute_output(input);
  }
  // The open layer feeds its growing state back; the closed one settles near 0.3.
  EXPECT_GT(open.output()[0], 1.0f);
  EXPECT_LT(closed.output()[0], 0.35f);
  EXPECT_GT(closed.output()[0], 0.25f);
}

}  // namespace
}  // namespace tambrel_agc2::rnn_vad
