// Display texts of PipelineError and the frame conversion.
#include "kivo_voice_pipeline/types.h"

#include <cmath>

#include "kivo_voice_pipeline/audio_io.h"

namespace kivo_voice_pipeline {

namespace types {

std::string PipelineError::display() const {
  switch (kind_) {
    case Kind::ShutDown:
      return "pipeline is shut down";
    case Kind::UnsupportedCommand:
      return "unsupported command for pipeline: " + payload_;
    case Kind::InvalidState:
      return "invalid pipeline state: " + payload_;
    case Kind::CommandChannelClosed:
      return "pipeline command channel closed";
    case Kind::CommandChannelFull:
      return "pipeline command channel full";
    case Kind::InvalidAudioFormat:
      return "invalid audio format: " + payload_;
    case Kind::JoinFailed:
      return "pipeline runner join failed: " + payload_;
    case Kind::Message:
      return payload_;
  }
  return payload_;
}

}  // namespace types

namespace audio_io {

PipelineResult<AudioFrame> convert_audio_frame(const AudioFrame& frame, std::uint32_t target_rate,
                                               std::uint16_t target_channels) {
  const std::uint32_t source_rate = frame.sample_rate;
  const std::size_t k = frame.channels;
  if (source_rate == 0) return std::unexpected(PipelineError::invalid_audio_format("sample_rate must be greater than zero"));
  if (k == 0) return std::unexpected(PipelineError::invalid_audio_format("channels must be greater than zero"));
  if (frame.samples.size() % k != 0) {
    return std::unexpected(PipelineError::invalid_audio_format("sample count must be aligned to channel count"));
  }
  std::vector<float> mixed;
  if (k == target_channels) {
    mixed = frame.samples;
  } else {
    mixed.reserve(frame.samples.size() / k * target_channels);
    for (std::size_t i = 0; i < frame.samples.size(); i += k) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < k; ++c) sum += frame.samples[i + c];
      const float mean = sum / static_cast<float>(k);
      for (std::size_t c = 0; c < target_channels; ++c) mixed.push_back(mean);
    }
    if (target_channels == 0) {
      return std::unexpected(PipelineError::invalid_audio_format("channels must be greater than zero"));
    }
  }
  if (target_rate == 0) return std::unexpected(PipelineError::invalid_audio_format("sample_rate must be greater than zero"));

  std::vector<float> out;
  const std::size_t m = mixed.size();
  const std::size_t c_count = target_channels;
  if (target_rate == source_rate || m == 0 || m / c_count == 1) {
    out = std::move(mixed);
  } else {
    const std::size_t f = m / c_count;
    const double product = static_cast<double>(target_rate) * static_cast<double>(f);
    const double exact = product / static_cast<double>(source_rate);
    std::size_t o = static_cast<std::size_t>(std::round(exact));
    if (o < 1) o = 1;
    const double step = static_cast<double>(source_rate) / static_cast<double>(target_rate);
    out.reserve(o * c_count);
    for (std::size_t j = 0; j < o; ++j) {
      const double p = step * static_cast<double>(j);
      const double floor_p = std::floor(p);
      std::size_t i0 = static_cast<std::size_t>(floor_p);
      if (i0 > f - 1) i0 = f - 1;
      const std::size_t i1 = std::min(i0 + 1, f - 1);
      const float t = static_cast<float>(p - floor_p);
      for (std::size_t c = 0; c < c_count; ++c) {
        const float a = mixed[i0 * c_count + c];
        const float b = mixed[i1 * c_count + c];
        out.push_back(a + (b - a) * t);
      }
    }
  }
  return AudioFrame{frame.source, std::move(out), target_rate, target_channels};
}

}  // namespace audio_io

}  // namespace kivo_voice_pipeline
