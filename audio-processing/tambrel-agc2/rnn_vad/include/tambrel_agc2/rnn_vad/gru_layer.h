// GatedRecurrentLayer: the detector's gated recurrent layer (update and reset gates,
// rectified candidate), and the reordering of its stored tensors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tambrel_simd/simd_backend.h"

namespace tambrel_agc2::rnn_vad {

inline constexpr std::size_t kGruUnits = 24;
inline constexpr std::size_t kGruGates = 3;  // update, reset, output

// Turns a stored tensor laid out input-major with the three gates interleaved
// (stored[i * 72 + g * 24 + o]) into per-gate unit-major floats
// (out[(g * 24 + o) * n + i]), n = stored.size() / 72, scaled by 1/256.
[[nodiscard]] std::vector<float> preprocess_gru_tensor(std::span<const std::int8_t> stored);

// h' = z·h + (1 − z)·max(b_h + x·W_h + (h·r)·R_h, 0) with sigmoid update z and reset r
// gates. Allocates only at construction; single-threaded value.
class GatedRecurrentLayer {
 public:
  // bias: 72 values (gate-major); weights: input_size × 72; recurrent: 24 × 72, both
  // in the stored layout above. Wrong sizes stop the program.
  GatedRecurrentLayer(std::size_t input_size, std::span<const std::int8_t> bias,
                      std::span<const std::int8_t> weights,
                      std::span<const std::int8_t> recurrent_weights,
                      tambrel_simd::SimdBackend backend);

  // Sets the recurrent state to zero.
  void reset();
  // One step on `input` (exactly input_size values); the new state is output().
  void compute_output(std::span<const float> input);
  // Gate `gate` (0 update, 1 reset) of `input` against the current state, into `out`.
  void compute_update_reset_gate(std::span<const float> input, std::size_t gate,
                                 std::span<float, kGruUnits> out) const;

  [[nodiscard]] std::span<const float> output() const { return state_; }
  [[nodiscard]] std::size_t input_size() const { return input_size_; }

 private:
  [[nodiscard]] std::span<const float> weights_row(std::size_t gate, std::size_t unit) const;
  [[nodiscard]] std::span<const float> recurrent_row(std::size_t gate, std::size_t unit) const;

  std::size_t input_size_;
  std::vector<float> bias_;
  std::vector<float> weights_;
  std::vector<float> recurrent_weights_;
  std::array<float, kGruUnits> state_{};
  std::array<float, kGruUnits> update_{};
  std::array<float, kGruUnits> reset_{};
  std::array<float, kGruUnits> gated_state_{};
  tambrel_simd::SimdBackend backend_;
};

}  // namespace tambrel_agc2::rnn_vad
