// EchoRemover: the capture-side stage that the block processor runs on every aligned
// capture block, and the factory of the echo remover (echo_remover_impl.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/delay_estimate.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::echo_remover {

// Runs on the capture thread inside the block processor; implementations allocate
// nothing per block.
class EchoRemover {
 public:
  virtual ~EchoRemover() = default;

  // Removes the echo from `capture` in place; `linear_output`, when given (1 band ×
  // capture channels), receives the linear filter output.
  virtual void process_capture(const EchoPathChange& echo_path_change, bool capture_saturated,
                               const std::optional<DelayEstimate>& delay_estimate,
                               const RenderBuffer& render_buffer, Block* linear_output,
                               Block& capture) = 0;
  // The echo path state's time-domain echo return loss (linear power ratio).
  [[nodiscard]] virtual float erl_time_domain() const = 0;
  // The smallest full-band enhancement over the capture channels, log2 scale.
  [[nodiscard]] virtual float fullband_erle_log2() const = 0;
};

// Builds the echo remover for the configuration.
[[nodiscard]] std::unique_ptr<EchoRemover> create_echo_remover(tambrel_simd::SimdBackend backend,
                                                               const EchoCanceller3Config& config,
                                                               std::size_t sample_rate,
                                                               std::size_t num_render_channels,
                                                               std::size_t num_capture_channels);

}  // namespace tambrel_aec3::echo_remover
