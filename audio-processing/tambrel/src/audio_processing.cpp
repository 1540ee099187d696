// The module handle and its builder, the configuration check and the stream-format
// check that guards every frame.
#include "tambrel/audio_processing.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "tambrel/audio_processing_impl.h"
#include "tambrel/gain_controller2.h"

namespace tambrel::audio_processing {
namespace {

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 384000;

enum class FormatState { valid, invalid_channels, unsupported_rate };

FormatState format_state(StreamFormat f) {
  if (f.num_channels == 0) return FormatState::invalid_channels;
  if (f.sample_rate_hz < kMinRate || f.sample_rate_hz > kMaxRate) return FormatState::unsupported_rate;
  return FormatState::valid;
}

void fill_silence(std::span<const std::span<float>> dest, std::size_t n) {
  for (const auto& d : dest) std::fill_n(d.begin(), std::min(n, d.size()), 0.0f);
}

void copy_bounded(std::span<const float> from, std::span<float> to, std::size_t n) {
  std::copy_n(from.begin(), std::min({n, from.size(), to.size()}), to.begin());
}

}  // namespace

base::Status validate(const AudioProcessingConfig& config) {
  if (config.noise_suppression && config.noise_suppression->level > 3) {
    return base::fail("audio processing config", "noise suppression level must be 0 to 3");
  }
  if (config.gain_controller2) {
    const auto& section = *config.gain_controller2;
    const auto gc2 = gain_controller2::make_gain_controller2_config(
        section.adaptive_digital, section.fixed_gain_db, section.input_volume_controller_enabled);
    if (auto status = gain_controller2::validate(gc2); !status) {
      return base::fail("audio processing config", status.error());
    }
  }
  return {};
}

std::string debug_string(const Error& error) {
  struct Visitor {
    std::string operator()(const InvalidSampleRate& e) const {
      return "InvalidSampleRate { rate: " + std::to_string(e.rate) + " }";
    }
    std::string operator()(const InvalidChannelCount& e) const {
      return "InvalidChannelCount { count: " + std::to_string(e.count) + " }";
    }
    std::string operator()(const ChannelMismatch& e) const {
      return "ChannelMismatch { input: " + std::to_string(e.input) +
             ", output: " + std::to_string(e.output) + " }";
    }
    std::string operator()(const StreamParameterClamped&) const { return "StreamParameterClamped"; }
  };
  return std::visit(Visitor{}, error);
}

std::expected<void, Error> handle_unsupported_formats_f32(std::span<const std::span<const float>> src,
                                                          StreamFormat input, StreamFormat output,
                                                          std::span<const std::span<float>> dest) {
  const FormatState in = format_state(input);
  const FormatState out = format_state(output);
  if (in == FormatState::valid && out == FormatState::valid &&
      (output.num_channels == 1 || output.num_channels == input.num_channels)) {
    return {};
  }

  Error error;
  if (in == FormatState::unsupported_rate) {
    error = InvalidSampleRate{input.sample_rate_hz};
  } else if (in == FormatState::invalid_channels) {
    error = InvalidChannelCount{input.num_channels};
  } else if (out == FormatState::unsupported_rate) {
    error = InvalidSampleRate{output.sample_rate_hz};
  } else if (out == FormatState::invalid_channels) {
    error = InvalidChannelCount{output.num_channels};
  } else {
    error = ChannelMismatch{input.num_channels, output.num_channels};
  }

  // Best-effort output, every copy bounded by the slices involved.
  const std::size_t n = output.sample_rate_hz / 100;
  if (output.num_channels == 0) {
    // nothing written
  } else if (input.num_channels == 0 || input.sample_rate_hz != output.sample_rate_hz) {
    fill_silence(dest, n);
  } else if (input.num_channels != output.num_channels) {
    if (!src.empty()) {
      for (const auto& d : dest) copy_bounded(src[0], d, n);
    }
  } else {
    for (std::size_t i = 0; i < std::min(src.size(), dest.size()); ++i) copy_bounded(src[i], dest[i], n);
  }
  return std::unexpected(error);
}

AudioProcessing AudioProcessingBuilder::build() const {
  if (auto status = validate(config); !status) base::panic(status.error());
  auto impl = std::make_unique<audio_processing_impl::AudioProcessingImpl>(config);
  if (residual_echo_detector) impl->install_residual_echo_detector();
  impl->initialize_locked_with_config(capture_stream, capture_stream, render_stream, render_stream);
  return AudioProcessing(std::move(impl), capture_stream, render_stream);
}

AudioProcessing::AudioProcessing(std::unique_ptr<audio_processing_impl::AudioProcessingImpl> impl,
                                 StreamFormat capture_stream, StreamFormat render_stream)
    : impl_(std::move(impl)), capture_stream_(capture_stream), render_stream_(render_stream) {}

AudioProcessing::AudioProcessing(AudioProcessing&&) noexcept = default;
AudioProcessing& AudioProcessing::operator=(AudioProcessing&&) noexcept = default;
AudioProcessing::~AudioProcessing() = default;

AudioProcessingStats AudioProcessing::get_statistics() const { return impl_->statistics(); }

std::expected<void, Error> AudioProcessing::process_capture_f32(
    std::span<const std::span<const float>> src, std::span<const std::span<float>> dest) {
  if (auto checked = handle_unsupported_formats_f32(src, capture_stream_, capture_stream_, dest);
      !checked) {
    return checked;
  }
  const std::size_t n = capture_stream_.sample_rate_hz / 100;
  base::check(src.size() >= capture_stream_.num_channels && dest.size() >= capture_stream_.num_channels,
              "audio processing: fewer slices than channels");
  for (std::size_t c = 0; c < capture_stream_.num_channels; ++c) {
    base::check(src[c].size() >= n && dest[c].size() >= n, "audio processing: slice shorter than a frame");
  }
  impl_->process_stream(src, capture_stream_, capture_stream_, dest);
  return {};
}

std::expected<bool, Error> AudioProcessing::process_render_f32(std::span<const std::span<const float>> src) {
  switch (format_state(render_stream_)) {
    case FormatState::invalid_channels:
      return std::unexpected(Error{InvalidChannelCount{render_stream_.num_channels}});
    case FormatState::unsupported_rate:
      return std::unexpected(Error{InvalidSampleRate{render_stream_.sample_rate_hz}});
    case FormatState::valid:
      break;
  }
  const std::size_t n = render_stream_.sample_rate_hz / 100;
  base::check(src.size() >= render_stream_.num_channels, "audio processing: fewer render slices than channels");
  for (std::size_t c = 0; c < render_stream_.num_channels; ++c) {
    base::check(src[c].size() >= n, "audio processing: render slice shorter than a frame");
  }
  return impl_->process_render(src);
}

}  // namespace tambrel::audio_processing
