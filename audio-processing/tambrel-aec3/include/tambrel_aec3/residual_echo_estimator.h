// ResidualEchoEstimator: the power of the echo left after the linear stage (or, when the
// linear estimate is not usable, of the echo modelled from the delayed render), with
// the reverberant tail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tambrel_aec3/aec_state.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/render_buffer.h"

namespace tambrel_aec3::residual_echo_estimator {

// Single-threaded, inside the echo remover; no allocation after construction.
class ResidualEchoEstimator {
 public:
  ResidualEchoEstimator(const EchoCanceller3Config& config, std::size_t num_render_channels);

  // Overwrites both outputs (one spectrum per capture channel). `linear_echo_power` and
  // `capture_power` are one spectrum per capture channel.
  void estimate(const aec_state::AecState& aec_state, const RenderBuffer& render_buffer,
                std::span<const PowerSpectrum> linear_echo_power,
                std::span<const PowerSpectrum> capture_power, bool dominant_nearend,
                std::span<PowerSpectrum> residual_echo_power,
                std::span<PowerSpectrum> unbounded_residual_echo_power);

  [[nodiscard]] const PowerSpectrum& reverb_power() const { return reverb_power_; }
  [[nodiscard]] const PowerSpectrum& render_noise_floor() const { return render_noise_floor_; }

 private:
  enum class ReverbModel : std::uint8_t { Linear, Nonlinear };
  void update_reverb(ReverbModel model, const aec_state::AecState& aec_state,
                     const RenderBuffer& render_buffer, bool dominant_nearend);
  // Channel 0, or the bin-wise sum over the render channels.
  void render_power(const std::vector<PowerSpectrum>& slot, PowerSpectrum& out) const;
  void update_render_noise_floor(const PowerSpectrum& x2);

  std::size_t num_render_channels_;
  config::EchoModel echo_model_;
  bool conservative_initial_phase_;
  float transparent_direct_echo_gain_ = 0.01f;
  float transparent_reverb_tail_gain_ = 0.01f;
  float direct_echo_gain_;
  float reverb_tail_gain_;
  PowerSpectrum render_noise_floor_{};
  std::array<std::uint64_t, kFftLengthBy2Plus1> render_noise_floor_hold_{};
  PowerSpectrum reverb_power_{};
  bool onset_compensation_in_dominant_nearend_;

  PowerSpectrum x2_{};
  PowerSpectrum slot_power_{};
  PowerSpectrum scaling_{};
};

}  // namespace tambrel_aec3::residual_echo_estimator
