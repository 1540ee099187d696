// DelayEstimate: an echo path delay with its age and quality, and EchoPathChange, what
// changed in the echo path before a capture block.
#pragma once

#include <cstdint>

namespace tambrel_aec3 {

enum class DelayQuality : std::uint8_t { Coarse, Refined };

// `delay` is in samples at 16 kHz inside the delay estimator and in blocks from the
// render delay controller on.
struct DelayEstimate {
  std::uint64_t delay = 0;
  std::uint64_t blocks_since_change = 0;
  std::uint64_t blocks_since_update = 0;
  DelayQuality quality = DelayQuality::Coarse;
  bool operator==(const DelayEstimate&) const = default;
};

enum class DelayAdjustment : std::uint8_t { None, BufferFlush, NewDelay };

struct EchoPathChange {
  bool gain_change = false;
  bool clock_drift = false;
  DelayAdjustment delay_change = DelayAdjustment::None;
  bool operator==(const EchoPathChange&) const = default;
};

// The echo canceller's reported figures.
struct EchoCancellerMetrics {
  double echo_return_loss_db = 0.0;
  double echo_return_loss_enhancement_db = 0.0;
  std::int32_t delay_ms = 0;
};

}  // namespace tambrel_aec3
