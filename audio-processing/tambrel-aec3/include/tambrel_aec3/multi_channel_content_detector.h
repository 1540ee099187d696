// MultiChannelContentDetector: decides from raw render frames whether the first two
// render channels carry different content.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tambrel_aec3::multi_channel_content_detector {

// A plain single-threaded value; no allocation.
class MultiChannelContentDetector {
 public:
  // Timeout and hysteresis in frames of 10 ms; no timeout when absent.
  MultiChannelContentDetector(bool detect_stereo, std::int64_t num_render_input_channels,
                              float threshold, std::optional<std::int64_t> timeout_frames,
                              std::int64_t hysteresis_frames);

  // `frame`: per band, per render channel, the frame's samples (band-major, index
  // band × channels + channel). Returns whether the confirmed state changed.
  [[nodiscard]] bool update_detection(std::span<const std::span<const float>> frame,
                                      std::size_t num_channels);
  [[nodiscard]] bool is_proper_multichannel_content_detected() const {
    return multichannel_confirmed_;
  }
  [[nodiscard]] bool is_temporary_multichannel_content_detected() const {
    return multichannel_transient_;
  }

 private:
  std::optional<std::int64_t> timeout_frames_;
  std::int64_t hysteresis_frames_;
  std::int64_t frames_since_stereo_ = 0;
  std::int64_t consecutive_stereo_frames_ = 0;
  float threshold_;
  bool detect_stereo_;
  bool multichannel_confirmed_;
  bool multichannel_transient_ = false;
};

}  // namespace tambrel_aec3::multi_channel_content_detector
