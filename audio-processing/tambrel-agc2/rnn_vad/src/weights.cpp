// Splitting of the stored weight block into its tables.
#include "tambrel_agc2/rnn_vad/weights.h"

#include "base/check.h"

namespace tambrel_agc2::rnn_vad {

WeightBlock split_weight_block(std::span<const std::int8_t> block) {
  base::check(block.size() == kWeightBlockSize, "rnn vad weights: the block must hold 4536 values");
  WeightBlock w;
  std::size_t at = 0;
  w.input_weights = block.subspan(at, kInputWeightsSize);
  at += kInputWeightsSize;
  w.hidden_bias = block.subspan(at, kHiddenBiasSize);
  at += kHiddenBiasSize;
  w.hidden_weights = block.subspan(at, kHiddenWeightsSize);
  at += kHiddenWeightsSize;
  w.hidden_recurrent_weights = block.subspan(at, kHiddenRecurrentWeightsSize);
  return w;
}

}  // namespace tambrel_agc2::rnn_vad
