// Audio input sources for external hosts and conversion of frames between sample
// rates and channel counts.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>

#include "kivo_voice_pipeline/types.h"

namespace kivo_voice_pipeline::audio_io {

// An external audio source, owned and called by one worker thread (it may be moved
// to that thread). next_frame blocks: a frame, nothing (no audio at the moment), or
// an error (the source is broken).
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  [[nodiscard]] virtual PipelineResult<std::optional<AudioFrame>> next_frame() = 0;

  // Ends the capture at an instant (the steady clock): from then on next_frame gives
  // what was recorded before it, also what is still on its way, and then drained()
  // turns true; nothing recorded after it. Safe from any thread, beside a next_frame
  // in progress, for as long as it is held. Empty for a source that cannot tell when
  // it recorded: its host takes what it has handed out by then.
  using CaptureEnd = std::function<void(std::chrono::steady_clock::time_point)>;
  [[nodiscard]] virtual CaptureEnd capture_end() { return {}; }
  // After the capture's end: whether all it recorded before the instant was handed out.
  [[nodiscard]] virtual bool drained() const { return true; }
};

// Every target channel gets the mean of the source channels; rates are converted by
// linear interpolation without extrapolation. Pure. InvalidAudioFormat for a zero
// rate or channel count or a sample count not aligned to the channel count.
[[nodiscard]] PipelineResult<AudioFrame> convert_audio_frame(const AudioFrame& frame, std::uint32_t target_rate,
                                                             std::uint16_t target_channels);

}  // namespace kivo_voice_pipeline::audio_io
