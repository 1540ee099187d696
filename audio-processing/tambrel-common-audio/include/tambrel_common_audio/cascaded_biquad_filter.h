// CascadedBiQuadFilter: a cascade of second-order recursive sections (direct form I)
// with persistent state, evaluated as one fixed chain of fused multiply-adds.
#pragma once

#include <span>
#include <vector>

namespace tambrel_common_audio {

// One section's coefficients; a0 is 1 and not stored. Difference equation:
// y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2.
struct BiQuadCoefficients {
  float b0 = 0.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
};

// Filters one continuous signal (one channel) across consecutive calls: every stage
// keeps its last two inputs and outputs. Each sample of each stage is computed as
//   acc = −a2·y2; acc = fma(−a1, y1, acc); acc = fma(b2, x2, acc);
//   acc = fma(b1, x1, acc); y = fma(b0, x, acc)
// in exactly this order, so results are reproducible bit for bit; on x86-64 the
// chain runs on the processor's FMA instruction when it has one (checked once at run
// time) and on the correctly rounded library fma otherwise, with the same results.
// A plain single-threaded value; nothing allocates after construction.
class CascadedBiQuadFilter {
 public:
  // One stage per coefficient set, in the order given, all state 0. No sets give a
  // cascade that copies its input.
  explicit CascadedBiQuadFilter(std::span<const BiQuadCoefficients> coefficients);

  // With no stages y receives a copy of x (unequal lengths abort). Otherwise the first
  // stage reads x and writes y over the shorter of the two lengths, and every later
  // stage filters y in place over its whole length. Callers pass equal lengths.
  void process(std::span<const float> x, std::span<float> y);

  // Every stage in turn filters `y` in place over its whole length.
  void process_in_place(std::span<float> y);

  [[nodiscard]] std::size_t num_stages() const { return stages_.size(); }

  struct Stage {
    BiQuadCoefficients c;
    float x1 = 0.0f;
    float x2 = 0.0f;
    float y1 = 0.0f;
    float y2 = 0.0f;
  };

 private:
  std::vector<Stage> stages_;
};

}  // namespace tambrel_common_audio
