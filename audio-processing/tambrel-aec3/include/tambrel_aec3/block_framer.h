// BlockFramer: regroups 64-sample blocks into 80-sample sub-frames; its initial 64 zeros
// are the 64-sample latency of the capture path.
#pragma once

#include <cstddef>
#include <vector>

#include "tambrel_aec3/block.h"

namespace tambrel_aec3::block_framer {

// Per band and channel a buffer of up to 80 samples, initially 64 zeros. A plain
// single-threaded value; nothing allocates after construction.
class BlockFramer {
 public:
  BlockFramer(std::size_t num_bands, std::size_t num_channels);

  // The sub-frame gets the buffered samples (16 to 80) followed by the start of the
  // block; the rest of the block stays buffered.
  void insert_block_and_extract_sub_frame(const Block& block, SubFrameView sub_frame);
  // Replaces the buffer (empty in the regular cadence) by the block's samples.
  void insert_block(const Block& block);
  [[nodiscard]] std::size_t buffered(std::size_t band, std::size_t channel) const {
    return buffers_[band][channel].size();
  }

 private:
  std::size_t num_bands_;
  std::size_t num_channels_;
  std::vector<std::vector<std::vector<float>>> buffers_;
};

}  // namespace tambrel_aec3::block_framer
