// Frame-to-block and block-to-frame regrouping.
#include <algorithm>

#include "base/check.h"
#include "tambrel_aec3/block_framer.h"
#include "tambrel_aec3/frame_blocker.h"

namespace tambrel_aec3 {

namespace frame_blocker {

FrameBlocker::FrameBlocker(std::size_t num_bands, std::size_t num_channels)
    : num_bands_(num_bands),
      num_channels_(num_channels),
      buffers_(num_bands, std::vector<std::vector<float>>(num_channels)) {
  for (auto& band : buffers_) {
    for (auto& b : band) b.reserve(kSubFrameLength);
  }
}

void FrameBlocker::insert_sub_frame_and_extract_block(SubFrameView sub_frame, Block& block) {
  const std::size_t bands = std::min(
      {num_bands_, sub_frame.size() / std::max<std::size_t>(num_channels_, 1), block.num_bands()});
  const std::size_t channels = std::min(num_channels_, block.num_channels());
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t c = 0; c < channels; ++c) {
      auto& buf = buffers_[b][c];
      const auto in = sub_frame[b * num_channels_ + c];
      base::check(buf.size() <= kBlockSize && in.size() == kSubFrameLength,
                  "frame blocker: bad sub-frame");
      auto out = block.view(b, c);
      const std::size_t n = buf.size();
      std::copy(buf.begin(), buf.end(), out.begin());
      std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(kBlockSize - n),
                out.begin() + static_cast<std::ptrdiff_t>(n));
      buf.assign(in.begin() + static_cast<std::ptrdiff_t>(kBlockSize - n), in.end());
    }
  }
}

bool FrameBlocker::is_block_available() const {
  return !buffers_.empty() && !buffers_[0].empty() && buffers_[0][0].size() == kBlockSize;
}

void FrameBlocker::extract_block(Block& block) {
  const std::size_t bands = std::min(num_bands_, block.num_bands());
  const std::size_t channels = std::min(num_channels_, block.num_channels());
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t c = 0; c < channels; ++c) {
      auto& buf = buffers_[b][c];
      base::check(buf.size() == kBlockSize, "frame blocker: no full block buffered");
      std::copy(buf.begin(), buf.end(), block.view(b, c).begin());
      buf.clear();
    }
  }
}

}  // namespace frame_blocker

namespace block_framer {

BlockFramer::BlockFramer(std::size_t num_bands, std::size_t num_channels)
    : num_bands_(num_bands),
      num_channels_(num_channels),
      buffers_(num_bands, std::vector<std::vector<float>>(num_channels)) {
  for (auto& band : buffers_) {
    for (auto& b : band) {
      b.reserve(kSubFrameLength);
      b.assign(kBlockSize, 0.0f);
    }
  }
}

void BlockFramer::insert_block_and_extract_sub_frame(const Block& block, SubFrameView sub_frame) {
  const std::size_t bands = std::min(
      {num_bands_, sub_frame.size() / std::max<std::size_t>(num_channels_, 1), block.num_bands()});
  const std::size_t channels = std::min(num_channels_, block.num_channels());
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t c = 0; c < channels; ++c) {
      auto& buf = buffers_[b][c];
      const std::size_t n = buf.size();
      base::check(n >= kSubFrameLength - kBlockSize && n <= kSubFrameLength,
                  "block framer: bad buffer level");
      auto out = sub_frame[b * num_channels_ + c];
      base::check(out.size() == kSubFrameLength, "block framer: bad sub-frame");
      const auto in = block.view(b, c);
      std::copy(buf.begin(), buf.end(), out.begin());
      std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(kSubFrameLength - n),
                out.begin() + static_cast<std::ptrdiff_t>(n));
      buf.assign(in.begin() + static_cast<std::ptrdiff_t>(kSubFrameLength - n), in.end());
    }
  }
}

void BlockFramer::insert_block(const Block& block) {
  const std::size_t bands = std::min(num_bands_, block.num_bands());
  const std::size_t channels = std::min(num_channels_, block.num_channels());
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t c = 0; c < channels; ++c) {
      const auto in = block.view(b, c);
      buffers_[b][c].assign(in.begin(), in.end());
    }
  }
}

}  // namespace block_framer

}  // namespace tambrel_aec3
