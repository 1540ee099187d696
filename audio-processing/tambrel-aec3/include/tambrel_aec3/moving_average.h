// MovingAverage: the mean of a vector over the current and the previous few blocks.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tambrel_aec3::moving_average {

// Slots never written count as zeros. Allocates only at construction.
class MovingAverage {
 public:
  // `mem_len` ≥ 1 blocks of `num_elem` values.
  MovingAverage(std::size_t num_elem, std::size_t mem_len);

  // output = mean of `input` and the previous mem_len − 1 inputs; both of num_elem values.
  void average(std::span<const float> input, std::span<float> output);

 private:
  std::size_t num_elem_;
  std::size_t mem_len_minus_one_;
  float scaling_;
  std::vector<float> memory_;
  std::size_t index_ = 0;
};

}  // namespace tambrel_aec3::moving_average
