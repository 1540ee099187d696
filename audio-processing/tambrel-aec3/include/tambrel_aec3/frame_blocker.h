// FrameBlocker: regroups 80-sample sub-frames into 64-sample blocks.
#pragma once

#include <cstddef>
#include <vector>

#include "tambrel_aec3/block.h"

namespace tambrel_aec3::frame_blocker {

// Per band and channel a buffer of up to 80 samples, initially empty. A plain
// single-threaded value; nothing allocates after construction.
class FrameBlocker {
 public:
  FrameBlocker(std::size_t num_bands, std::size_t num_channels);

  // The block gets the buffered samples followed by the start of the sub-frame; the
  // rest of the sub-frame stays buffered (16 more samples each call).
  void insert_sub_frame_and_extract_block(SubFrameView sub_frame, Block& block);
  // Whether 64 samples are buffered, so that extract_block may be called.
  [[nodiscard]] bool is_block_available() const;
  // Moves the 64 buffered samples into the block; exactly 64 must be buffered.
  void extract_block(Block& block);
  [[nodiscard]] std::size_t buffered(std::size_t band, std::size_t channel) const {
    return buffers_[band][channel].size();
  }

 private:
  std::size_t num_bands_;
  std::size_t num_channels_;
  std::vector<std::vector<std::vector<float>>> buffers_;
};

}  // namespace tambrel_aec3::frame_blocker
