// AlignmentMixer: reduces band 0 of a multichannel block to one signal for delay
// estimation (fixed channel, average, or the adaptively chosen strongest channel).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/config.h"

namespace tambrel_aec3::alignment_mixer {

enum class MixingVariant : std::uint8_t { Fixed, Average, Adaptive };

// A plain single-threaded value; nothing allocates after construction.
class AlignmentMixer {
 public:
  AlignmentMixer(std::size_t num_channels, const config::AlignmentMixing& settings);
  // Writes 64 samples into `out` from band 0 of the block.
  void produce_output(const Block& block, std::span<float, kBlockSize> out);
  [[nodiscard]] MixingVariant variant() const { return variant_; }
  [[nodiscard]] std::size_t selected_channel() const { return selected_; }

 private:
  std::size_t select_channel(const Block& block);

  std::size_t num_channels_;
  float channel_scale_;
  float strong_block_energy_;
  bool prefer_first_two_;
  MixingVariant variant_;
  std::vector<float> channel_energy_;
  std::array<std::uint64_t, 2> strong_blocks_{};
  std::size_t selected_ = 0;
  std::uint64_t blocks_seen_ = 0;
};

}  // namespace tambrel_aec3::alignment_mixer
