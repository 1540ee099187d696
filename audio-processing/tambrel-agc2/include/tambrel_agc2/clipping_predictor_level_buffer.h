// A ring of per-frame levels (mean square and peak) of one channel.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tambrel_agc2::clipping_predictor_level_buffer {

// One frame's level: the mean of its squared samples and its largest |sample|.
struct Level {
  float average = 0.0f;
  float max = 0.0f;
  friend bool operator==(const Level&, const Level&) = default;
};

// Fixed capacity chosen at creation (at least 1); the oldest entry is overwritten when
// full. A plain single-threaded value; push never allocates.
class ClippingPredictorLevelBuffer {
 public:
  // Capacities above 100 are allowed but logged as a warning; below 1 gives 1.
  explicit ClippingPredictorLevelBuffer(std::int32_t capacity);

  // Forgets every entry (the storage is kept).
  void reset();
  void push(Level level);

  // Over the `num_items` entries ending `delay` frames before the latest: the mean of
  // their averages and the largest max (from 0, NaN ignored). Absent when fewer than
  // delay + num_items entries are held.
  [[nodiscard]] std::optional<Level> compute_partial_metrics(int delay, int num_items) const;

  [[nodiscard]] int capacity() const { return static_cast<int>(data_.size()); }
  [[nodiscard]] int size() const { return size_; }

 private:
  std::vector<Level> data_;
  int tail_ = -1;
  int size_ = 0;
};

}  // namespace tambrel_agc2::clipping_predictor_level_buffer
