// The moving average over a fixed number of blocks.
#include "tambrel_aec3/moving_average.h"

#include <algorithm>

#include "base/check.h"

namespace tambrel_aec3::moving_average {
namespace {
std::size_t checked_length(std::size_t mem_len) {
  base::check(mem_len >= 1, "moving average needs at least one block");
  return mem_len;
}
}  // namespace

MovingAverage::MovingAverage(std::size_t num_elem, std::size_t mem_len)
    : num_elem_(num_elem),
      mem_len_minus_one_(checked_length(mem_len) - 1),
      scaling_(1.0f / static_cast<float>(mem_len)),
      memory_(num_elem * mem_len_minus_one_, 0.0f) {}

void MovingAverage::average(std::span<const float> input, std::span<float> output) {
  std::copy_n(input.begin(), num_elem_, output.begin());
  for (std::size_t slot = 0; slot < mem_len_minus_one_; ++slot) {
    const float* m = memory_.data() + slot * num_elem_;
    for (std::size_t i = 0; i < num_elem_; ++i) output[i] += m[i];
  }
  for (std::size_t i = 0; i < num_elem_; ++i) output[i] *= scaling_;
  if (mem_len_minus_one_ > 0) {
    std::copy_n(input.begin(), num_elem_, memory_.begin() + index_ * num_elem_);
    index_ = (index_ + 1) % mem_len_minus_one_;
  }
}

}  // namespace tambrel_aec3::moving_average
