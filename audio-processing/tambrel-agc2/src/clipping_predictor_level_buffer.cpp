// Ring buffer of frame levels with windowed metrics.
#include "tambrel_agc2/clipping_predictor_level_buffer.h"

#include <algorithm>

#include "base/log.h"

namespace tambrel_agc2::clipping_predictor_level_buffer {
namespace {
constexpr base::log::Target kLog{"tambrel_agc2::clipping_predictor_level_buffer"};
// Advisory: longer histories work but cost more per frame than the predictor needs.
constexpr std::int32_t kMaxCapacity = 100;
}  // namespace

ClippingPredictorLevelBuffer::ClippingPredictorLevelBuffer(std::int32_t capacity)
    : data_(static_cast<std::size_t>(std::max<std::int32_t>(capacity, 1))) {
  if (capacity > kMaxCapacity) {
    kLog.warn(
        "[agc]: ClippingPredictorLevelBuffer exceeds the maximum allowed capacity. "
        "Capacity: {}",
        capacity);
  }
}

void ClippingPredictorLevelBuffer::reset() {
  tail_ = -1;
  size_ = 0;
}

void ClippingPredictorLevelBuffer::push(Level level) {
  ++tail_;
  if (tail_ == capacity()) tail_ = 0;
  if (size_ < capacity()) ++size_;
  data_[static_cast<std::size_t>(tail_)] = level;
}

std::optional<Level> ClippingPredictorLevelBuffer::compute_partial_metrics(int delay,
                                                                           int num_items) const {
  if (delay + num_items > size_) return std::nullopt;
  float sum = 0.0f;
  float max = 0.0f;
  const int count = std::min(num_items, size_);
  for (int i = 0; i < count; ++i) {
    int idx = tail_ - delay - i;
    if (idx < 0) idx += capacity();
    const Level& entry = data_[static_cast<std::size_t>(idx)];
    sum += entry.average;
    if (entry.max > max) max = entry.max;  // NaN never wins
  }
  return Level{sum / static_cast<float>(num_items), max};
}

}  // namespace tambrel_agc2::clipping_predictor_level_buffer
