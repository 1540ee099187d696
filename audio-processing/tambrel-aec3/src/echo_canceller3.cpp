// The echo canceller front end: render queue, framing, fixed capture delay and the
// re-initialisation on a change of render channel content.
#include "tambrel/echo_canceller3.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/check.h"
#include "base/log.h"

namespace tambrel::echo_canceller3 {
namespace {

constexpr base::log::Target kLog{"tambrel::echo_canceller3"};
constexpr std::size_t kFramesPerSecond = 100;
using tambrel_aec3::kBlockSize;
using tambrel_aec3::kFrameLength;
using tambrel_aec3::kSubFrameLength;

std::unique_ptr<tambrel_aec3::block_processor::BlockProcessor> default_processor(
    const EchoCanceller3Config& config, std::size_t sample_rate, std::size_t render_channels,
    std::size_t capture_channels) {
  return tambrel_aec3::block_processor::BlockProcessor::with_backend(
      tambrel_simd::SimdBackend::vector4, config, sample_rate, render_channels, capture_channels);
}

std::size_t bands_for(std::size_t sample_rate) {
  base::check(sample_rate == 16000 || sample_rate == 32000 || sample_rate == 48000,
              "echo canceller: sample rate must be 16000, 32000 or 48000 Hz");
  return sample_rate / 16000;
}

const EchoCanceller3Config& initially_active(
    const EchoCanceller3Config& config, const std::optional<EchoCanceller3Config>& multichannel,
    std::size_t render_channels) {
  const bool use_multichannel =
      multichannel.has_value() && render_channels >= 2 && !config.multi_channel.detect_stereo;
  return use_multichannel ? *multichannel : config;
}

tambrel_aec3::multi_channel_content_detector::MultiChannelContentDetector make_detector(
    const EchoCanceller3Config& active, std::size_t render_channels) {
  const auto& mc = active.multi_channel;
  std::optional<std::int64_t> timeout;
  if (mc.stereo_timeout_seconds > 0) {
    timeout = static_cast<std::int64_t>(mc.stereo_timeout_seconds) * kFramesPerSecond;
  }
  const auto hysteresis = static_cast<std::int64_t>(mc.stereo_hysteresis_seconds *
                                                    static_cast<float>(kFramesPerSecond));
  return {mc.detect_stereo, static_cast<std::int64_t>(render_channels), mc.stereo_threshold,
          timeout, hysteresis};
}

std::vector<std::vector<float>> sub_frames(std::size_t bands, std::size_t channels) {
  return std::vector<std::vector<float>>(bands * channels,
                                         std::vector<float>(kSubFrameLength, 0.0f));
}

void make_views(std::vector<std::vector<float>>& storage, std::vector<std::span<float>>& views) {
  views.clear();
  for (auto& v : storage) views.emplace_back(v);
}

}  // namespace

RenderQueue::RenderQueue(std::size_t num_bands, std::size_t num_channels)
    : frames_(kCapacity, RenderFrame(num_bands, num_channels)) {}

bool RenderQueue::insert(RenderFrame& frame) {
  if (count_.load(std::memory_order_acquire) == kCapacity) return false;
  frames_[write_].swap(frame);
  write_ = (write_ + 1) % kCapacity;
  count_.fetch_add(1, std::memory_order_release);
  return true;
}

bool RenderQueue::remove(RenderFrame& frame) {
  if (count_.load(std::memory_order_acquire) == 0) return false;
  frames_[read_].swap(frame);
  read_ = (read_ + 1) % kCapacity;
  count_.fetch_sub(1, std::memory_order_seq_cst);
  return true;
}

EchoCanceller3::EchoCanceller3(const EchoCanceller3Config& config,
                               const std::optional<EchoCanceller3Config>& multichannel_config,
                               std::size_t sample_rate, std::size_t num_render_channels,
                               std::size_t num_capture_channels)
    : EchoCanceller3(config, multichannel_config, sample_rate, num_render_channels,
                     num_capture_channels, default_processor) {}

EchoCanceller3::EchoCanceller3(const EchoCanceller3Config& config,
                               const std::optional<EchoCanceller3Config>& multichannel_config,
                               std::size_t sample_rate, std::size_t num_render_channels,
                               std::size_t num_capture_channels, ProcessorFactory make_processor)
    : config_(config),
      multichannel_config_(multichannel_config),
      make_processor_(std::move(make_processor)),
      sample_rate_(sample_rate),
      num_bands_(bands_for(sample_rate)),
      render_input_channels_(num_render_channels),
      num_capture_channels_(num_capture_channels),
      multichannel_active_(&initially_active(config, multichannel_config, num_render_channels) !=
                           &config),
      detector_(make_detector(initially_active(config, multichannel_config, num_render_channels),
                              num_render_channels)),
      render_in_(num_bands_, num_render_channels),
      queue_(num_bands_, num_render_channels),
      render_out_(num_bands_, num_render_channels),
      render_blocker_(num_bands_, 1),
      render_block_(num_bands_, 1),
      capture_blocker_(num_bands_, num_capture_channels),
      output_framer_(num_bands_, num_capture_channels),
      capture_block_(num_bands_, num_capture_channels),
      capture_sub_frame_(sub_frames(num_bands_, num_capture_channels)) {
  base::check(num_render_channels >= 1 && num_capture_channels >= 1,
              "echo canceller: channel counts must be at least 1");
  const EchoCanceller3Config& active = active_config();
  if (active.delay.fixed_capture_delay_samples > 0) {
    fixed_delay_ = active.delay.fixed_capture_delay_samples;
    delay_rings_.assign(num_capture_channels * num_bands_, std::vector<float>(fixed_delay_, 0.0f));
  }
  if (config_.filter.high_pass_render_reference) {
    render_high_pass_.emplace(16000, num_render_channels);
    render_high_pass_scratch_.emplace(16000, num_render_channels, 16000, num_render_channels,
                                      16000);
  }
  if (config_.filter.export_linear_output) {
    linear_framer_.emplace(1, num_capture_channels);
    linear_block_.emplace(1, num_capture_channels);
    linear_sub_frame_ = sub_frames(1, num_capture_channels);
    make_views(linear_sub_frame_, linear_sub_frame_view_);
  }
  render_sub_frame_ = sub_frames(num_bands_, render_channels_in_use_);
  make_views(render_sub_frame_, render_sub_frame_view_);
  make_views(capture_sub_frame_, capture_sub_frame_view_);
  render_out_view_.reserve(num_bands_ * num_render_channels);
  capture_view_.reserve(num_bands_ * num_capture_channels);
  linear_view_.reserve(num_capture_channels);
  block_processor_ =
      make_processor_(active, sample_rate_, render_channels_in_use_, num_capture_channels_);
}

bool EchoCanceller3::insert_render(const audio_buffer::AudioBuffer& render) {
  base::check(render.num_bands() == num_bands_ && render.num_channels() == render_input_channels_,
              "echo canceller: render frame layout does not match");
  for (std::size_t b = 0; b < num_bands_; ++b) {
    for (std::size_t c = 0; c < render_input_channels_; ++c) {
      const auto in = render.has_split_data() ? render.split_band(c, b) : render.channel(c);
      base::check(in.size() >= kFrameLength, "echo canceller: short render frame");
      std::copy_n(in.begin(), kFrameLength, render_in_.samples(b, c).begin());
    }
  }
  return queue_render_frame();
}

bool EchoCanceller3::insert_render(std::span<const std::span<const float>> render) {
  base::check(render.size() == num_bands_ * render_input_channels_,
              "echo canceller: render frame layout does not match");
  for (std::size_t b = 0; b < num_bands_; ++b) {
    for (std::size_t c = 0; c < render_input_channels_; ++c) {
      const auto in = render[b * render_input_channels_ + c];
      base::check(in.size() >= kFrameLength, "echo canceller: short render frame");
      std::copy_n(in.begin(), kFrameLength, render_in_.samples(b, c).begin());
    }
  }
  return queue_render_frame();
}

bool EchoCanceller3::queue_render_frame() {
  if (render_high_pass_) {
    auto& scratch = *render_high_pass_scratch_;
    scratch.set_num_channels(render_input_channels_);
    for (std::size_t c = 0; c < render_input_channels_; ++c) {
      const auto band0 = render_in_.samples(0, c);
      std::copy(band0.begin(), band0.end(), scratch.channel(c).begin());
    }
    render_high_pass_->process(scratch, false);
    for (std::size_t c = 0; c < render_input_channels_; ++c) {
      const auto filtered = scratch.channel(c);
      std::copy_n(filtered.begin(), kFrameLength, render_in_.samples(0, c).begin());
    }
  }
  if (!queue_.insert(render_in_)) {
    dropped_render_frames_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void EchoCanceller3::check_capture_saturation(const audio_buffer::AudioBuffer& capture) {
  capture_saturated_ = false;
  for (std::size_t c = 0; c < capture.num_channels() && !capture_saturated_; ++c) {
    for (const float v : capture.channel(c)) {
      if (std::fabs(v) >= 32700.0f) {
        capture_saturated_ = true;
        break;
      }
    }
  }
}

void EchoCanceller3::set_stream_delay(std::int32_t delay_ms) {
  const auto samples =
      delay_ms * 16 + static_cast<std::int32_t>(active_config().delay.fixed_capture_delay_samples);
  block_processor_->set_audio_buffer_delay(samples / static_cast<std::int32_t>(kBlockSize));
}

void EchoCanceller3::process_capture(audio_buffer::AudioBuffer& capture,
                                     audio_buffer::AudioBuffer* linear_output, bool level_change) {
  base::check(capture.num_bands() == num_bands_ && capture.num_channels() == num_capture_channels_,
              "echo canceller: capture frame layout does not match");
  capture_view_.clear();
  for (std::size_t b = 0; b < num_bands_; ++b) {
    for (std::size_t c = 0; c < num_capture_channels_; ++c) {
      capture_view_.push_back(capture.has_split_data() ? capture.split_band(c, b)
                                                       : capture.channel(c));
    }
  }
  linear_view_.clear();
  if (linear_output != nullptr) {
    if (!linear_framer_) {
      kLog.error("Trying to retrieve the linear AEC output without properly configuring AEC3.");
      return;
    }
    base::check(linear_output->num_channels() >= num_capture_channels_,
                "echo canceller: linear output has too few channels");
    for (std::size_t c = 0; c < num_capture_channels_; ++c) {
      linear_view_.push_back(linear_output->has_split_data() ? linear_output->split_band(c, 0)
                                                             : linear_output->channel(c));
    }
  }
  process_capture(capture_view_, linear_view_, level_change);
}

void EchoCanceller3::process_capture(std::span<const std::span<float>> capture,
                                     std::span<const std::span<float>> linear_output,
                                     bool level_change) {
  const bool wants_linear = !linear_output.empty();
  if (wants_linear && !linear_framer_) {
    kLog.error("Trying to retrieve the linear AEC output without properly configuring AEC3.");
    return;
  }
  base::check(capture.size() == num_bands_ * num_capture_channels_,
              "echo canceller: capture frame layout does not match");

  if (fixed_delay_ > 0) delay_capture(capture);
  drain_render_queue();

  for (std::size_t s = 0; s < 2; ++s) {
    const auto from = static_cast<std::ptrdiff_t>(kSubFrameLength * s);
    for (std::size_t i = 0; i < capture.size(); ++i) {
      std::copy_n(capture[i].begin() + from, kSubFrameLength, capture_sub_frame_[i].begin());
    }
    capture_blocker_.insert_sub_frame_and_extract_block(capture_sub_frame_view_, capture_block_);
    process_capture_block(level_change, wants_linear);
    output_framer_.insert_block_and_extract_sub_frame(capture_block_, capture_sub_frame_view_);
    for (std::size_t i = 0; i < capture.size(); ++i) {
      std::copy(capture_sub_frame_[i].begin(), capture_sub_frame_[i].end(),
                capture[i].begin() + from);
    }
    if (wants_linear) {
      linear_framer_->insert_block_and_extract_sub_frame(*linear_block_, linear_sub_frame_view_);
      for (std::size_t c = 0; c < linear_output.size() && c < linear_sub_frame_.size(); ++c) {
        std::copy(linear_sub_frame_[c].begin(), linear_sub_frame_[c].end(),
                  linear_output[c].begin() + from);
      }
    }
  }

  if (capture_blocker_.is_block_available()) {
    capture_blocker_.extract_block(capture_block_);
    process_capture_block(level_change, wants_linear);
    output_framer_.insert_block(capture_block_);
    if (wants_linear) linear_framer_->insert_block(*linear_block_);
  }
}

void EchoCanceller3::process_capture_block(bool level_change, bool with_linear) {
  tambrel_aec3::Block* linear = with_linear && linear_block_ ? &*linear_block_ : nullptr;
  block_processor_->process_capture(
      level_change || detector_.is_temporary_multichannel_content_detected(), capture_saturated_,
      linear, capture_block_);
}

void EchoCanceller3::delay_capture(std::span<const std::span<float>> capture) {
  std::size_t i = delay_position_;
  for (std::size_t c = 0; c < num_capture_channels_; ++c) {
    for (std::size_t b = 0; b < num_bands_; ++b) {
      auto& ring = delay_rings_[c * num_bands_ + b];
      const auto frame = capture[b * num_capture_channels_ + c];
      i = delay_position_;
      for (std::size_t k = 0; k < kFrameLength; ++k) {
        std::swap(frame[k], ring[i]);
        i = i + 1 < fixed_delay_ ? i + 1 : 0;
      }
    }
  }
  delay_position_ = i;
}

void EchoCanceller3::drain_render_queue() {
  while (queue_.remove(render_out_)) {
    render_out_view_.clear();
    for (std::size_t b = 0; b < num_bands_; ++b) {
      for (std::size_t c = 0; c < render_input_channels_; ++c) {
        render_out_view_.push_back(render_out_.samples(b, c));
      }
    }
    if (detector_.update_detection(render_out_view_, render_input_channels_)) {
      reinitialize_render_path();
    }
    for (std::size_t s = 0; s < 2; ++s) {
      fill_render_sub_frame(s);
      render_blocker_.insert_sub_frame_and_extract_block(render_sub_frame_view_, render_block_);
      block_processor_->buffer_render(render_block_);
    }
    if (render_blocker_.is_block_available()) {
      render_blocker_.extract_block(render_block_);
      block_processor_->buffer_render(render_block_);
    }
  }
}

void EchoCanceller3::fill_render_sub_frame(std::size_t s) {
  const std::size_t from = kSubFrameLength * s;
  const std::size_t frame_channels = render_input_channels_;
  if (frame_channels > render_channels_in_use_) {
    if (detector_.is_temporary_multichannel_content_detected()) {
      const float scale = 1.0f / static_cast<float>(frame_channels);
      for (std::size_t b = 0; b < num_bands_; ++b) {
        auto ch0 = render_out_.samples(b, 0);
        for (std::size_t c = 1; c < frame_channels; ++c) {
          const auto other = render_out_.samples(b, c);
          for (std::size_t k = from; k < from + kSubFrameLength; ++k) ch0[k] += other[k];
        }
        for (std::size_t k = from; k < from + kSubFrameLength; ++k) ch0[k] *= scale;
      }
    }
    for (std::size_t b = 0; b < num_bands_; ++b) {
      const auto ch0 = render_out_.samples(b, 0);
      std::copy_n(ch0.begin() + static_cast<std::ptrdiff_t>(from), kSubFrameLength,
                  render_sub_frame_[b * render_channels_in_use_].begin());
    }
    return;
  }
  for (std::size_t b = 0; b < num_bands_; ++b) {
    for (std::size_t c = 0; c < render_channels_in_use_; ++c) {
      const auto in = render_out_.samples(b, c);
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(from), kSubFrameLength,
                  render_sub_frame_[b * render_channels_in_use_ + c].begin());
    }
  }
}

void EchoCanceller3::reinitialize_render_path() {
  const bool proper = detector_.is_proper_multichannel_content_detected();
  render_channels_in_use_ = proper ? render_input_channels_ : 1;
  multichannel_active_ = proper && multichannel_config_.has_value();
  render_block_.set_num_channels(render_channels_in_use_);
  render_blocker_ = tambrel_aec3::frame_blocker::FrameBlocker(num_bands_, render_channels_in_use_);
  block_processor_ = make_processor_(active_config(), sample_rate_, render_channels_in_use_,
                                     num_capture_channels_);
  render_sub_frame_ = sub_frames(num_bands_, render_channels_in_use_);
  make_views(render_sub_frame_, render_sub_frame_view_);
}

}  // namespace tambrel::echo_canceller3
