// The processing state: initialisation of buffers and stages from the configuration,
// and the capture frame that runs the stages in their fixed order.
#include "tambrel/audio_processing_impl.h"

#include <algorithm>
#include <limits>

#include "base/check.h"
#include "tambrel_aec3/config.h"
#include "tambrel_common_audio/audio_util.h"

namespace tambrel::audio_processing_impl {
namespace {

constexpr std::size_t kSwapQueueSlots = 100;
constexpr std::size_t kBandFrames = tambrel_ns::noise_suppressor::kFrameSize;

bool valid_format(StreamFormat f) {
  return f.num_channels > 0 && f.sample_rate_hz >= 8000 && f.sample_rate_hz <= 384000;
}

std::span<float> band(audio_buffer::AudioBuffer& buffer, std::size_t channel, std::size_t b) {
  return buffer.has_split_data() ? buffer.split_band(channel, b) : buffer.channel(channel);
}

void apply_downmix(audio_buffer::AudioBuffer& buffer, audio_processing::CaptureDownmix downmix) {
  if (downmix == audio_processing::CaptureDownmix::FirstChannel) {
    buffer.set_downmixing_to_specific_channel(0);
  } else {
    buffer.set_downmixing_by_averaging();
  }
}

}  // namespace

SwapQueue::SwapQueue(std::size_t slots, std::size_t frame_length)
    : slots_(slots, std::vector<float>(frame_length, 0.0f)), frame_length_(frame_length) {}

bool SwapQueue::insert(std::vector<float>& frame) {
  if (count_.load(std::memory_order_acquire) == slots_.size()) return false;
  slots_[write_].swap(frame);
  write_ = (write_ + 1) % slots_.size();
  count_.fetch_add(1, std::memory_order_release);
  return true;
}

bool SwapQueue::remove(std::vector<float>& frame) {
  if (count_.load(std::memory_order_acquire) == 0) return false;
  slots_[read_].swap(frame);
  read_ = (read_ + 1) % slots_.size();
  count_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

void SwapQueue::clear() {
  write_ = 0;
  read_ = 0;
  count_.store(0, std::memory_order_release);
}

AudioProcessingImpl::AudioProcessingImpl(const AudioProcessingConfig& config) : config_(config) {
  initialize_locked();
}

void AudioProcessingImpl::install_residual_echo_detector() { residual_echo_detector_.emplace(); }

StageFlags AudioProcessingImpl::compute_flags() const {
  return {
      .high_pass_configured = config_.high_pass_filter.has_value(),
      .noise_suppressors_present = !noise_suppressors_.empty(),
      .gain_controller2_configured = config_.gain_controller2.has_value(),
      .level_adjustment_configured =
          config_.pre_amplifier_gain.has_value() || config_.level_adjustment.has_value(),
      .echo_canceller_configured = config_.echo_canceller.has_value(),
  };
}

bool AudioProcessingImpl::band_splitting_needed() const {
  return flags_.high_pass_configured || flags_.noise_suppressors_present ||
         flags_.echo_canceller_configured;
}

std::size_t AudioProcessingImpl::processed_capture_channels() const {
  if (flags_.echo_canceller_configured && !config_.multichannel_capture) return 1;
  return capture_output_.num_channels;
}

void AudioProcessingImpl::initialize_locked_with_config(StreamFormat capture_input,
                                                        StreamFormat capture_output,
                                                        StreamFormat render_input,
                                                        StreamFormat render_output) {
  flags_ = compute_flags();
  capture_input_ = capture_input;
  capture_output_ = capture_output;
  render_input_ = render_input;
  render_output_ = render_output;
  // Every frame in an unsupported capture format is refused before it gets here, so
  // the stages of the last supported formats stay as they are.
  if (!valid_format(capture_input) || !valid_format(capture_output)) return;

  const std::uint32_t m = std::min(capture_input.sample_rate_hz, capture_output.sample_rate_hz);
  if (m <= 16000) {
    processing_rate_ = 16000;
  } else if (m <= 32000) {
    processing_rate_ = 32000;
  } else if (band_splitting_needed()) {
    processing_rate_ = config_.allow_48k_processing ? 48000 : 32000;
  } else {
    processing_rate_ = 48000;
  }

  if (flags_.echo_canceller_configured) {
    render_processing_ = {processing_rate_, config_.multichannel_render ? render_input.num_channels
                                                                        : std::uint16_t{1}};
  } else {
    render_processing_ = render_input;
  }
  initialize_locked();
}

void AudioProcessingImpl::initialize_locked() {
  flags_ = compute_flags();
  ++initializations_;

  // Render side. A render format the module cannot take leaves it without one.
  render_.render_buffer.reset();
  render_.render_converter.reset();
  if (valid_format(render_input_) && render_processing_.num_channels > 0) {
    const std::uint32_t out_rate =
        render_output_.sample_rate_hz < 100 ? render_processing_.sample_rate_hz : render_output_.sample_rate_hz;
    render_.render_buffer.emplace(render_input_.sample_rate_hz, render_input_.num_channels,
                                  render_processing_.sample_rate_hz, render_processing_.num_channels,
                                  out_rate);
    if (!(render_input_ == render_output_) && valid_format(render_output_)) {
      render_.render_converter.emplace(render_input_.num_channels, render_input_.sample_rate_hz / 100,
                                       render_output_.num_channels, render_output_.sample_rate_hz / 100);
    }
  }

  // Capture buffers.
  capture_.capture_buffer.reset();
  capture_.capture_buffer.emplace(capture_input_.sample_rate_hz, capture_input_.num_channels,
                                  processing_rate_, capture_output_.num_channels,
                                  capture_output_.sample_rate_hz);
  apply_downmix(*capture_.capture_buffer, config_.capture_downmix);
  capture_.full_band_buffer.reset();
  if (processing_rate_ < 48000 && capture_output_.sample_rate_hz == 48000) {
    capture_.full_band_buffer.emplace(capture_input_.sample_rate_hz, capture_input_.num_channels,
                                      48000, capture_output_.num_channels, 48000);
    apply_downmix(*capture_.full_band_buffer, config_.capture_downmix);
  }

  if (residual_echo_detector_) {
    const std::size_t length = std::max<std::size_t>(render_input_.sample_rate_hz / 100, 1);
    if (!residual_echo_queue_ || residual_echo_queue_->frame_length() < length) {
      residual_echo_queue_.reset();
      residual_echo_queue_.emplace(kSwapQueueSlots, length);
    } else {
      residual_echo_queue_->clear();
    }
    residual_echo_frame_.assign(residual_echo_queue_->frame_length(), 0.0f);
  }

  initialize_high_pass_filter();
  if (residual_echo_detector_) residual_echo_detector_->reset();
  initialize_echo_controller();
  initialize_gain_controller2();
  initialize_noise_suppressor();
  initialize_level_adjuster();
}

void AudioProcessingImpl::initialize_high_pass_filter() {
  const bool needed = flags_.high_pass_configured || flags_.noise_suppressors_present ||
                      (config_.echo_canceller && config_.echo_canceller->require_high_pass);
  high_pass_filter_.reset();
  if (!needed) return;
  if (config_.high_pass_filter && config_.high_pass_filter->full_band) {
    // The full-band filter works on the capture buffer, so it takes that buffer's
    // rate, also when a separate 48 kHz output buffer exists.
    high_pass_filter_.emplace(processing_rate_, capture_output_.num_channels);
  } else {
    high_pass_filter_.emplace(16000, processed_capture_channels());
  }
}

void AudioProcessingImpl::initialize_noise_suppressor() {
  noise_suppressors_.clear();
  if (!config_.noise_suppression) return;
  const std::size_t k = processed_capture_channels();
  noise_suppressors_.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    noise_suppressors_.push_back(tambrel_ns::noise_suppressor::NoiseSuppressor::new_with_bands(
        config_.noise_suppression->level, processing_rate_ / 16000));
  }
}

void AudioProcessingImpl::initialize_echo_controller() {
  echo_canceller_.reset();
  statistics_ = {};
  if (!config_.echo_canceller) return;
  echo_canceller3::EchoCanceller3Config aec_config;
  aec_config.use_probabilistic_transparency_detector =
      config_.echo_canceller->probabilistic_transparent_mode;
  // A module without render channels still gives the canceller one (silent) channel.
  const std::size_t render_channels = std::max<std::size_t>(render_processing_.num_channels, 1);
  echo_canceller_.emplace(aec_config, tambrel_aec3::config::create_default_multichannel_config(),
                          processing_rate_, render_channels, processed_capture_channels());
}

void AudioProcessingImpl::initialize_gain_controller2() {
  gain_controller2_.reset();
  if (!config_.gain_controller2) return;
  const auto& section = *config_.gain_controller2;
  const auto gc2_config = gain_controller2::make_gain_controller2_config(
      section.adaptive_digital, section.fixed_gain_db, section.input_volume_controller_enabled);
  const std::size_t rate = capture_.full_band_buffer
                               ? capture_.full_band_buffer->buffer_num_frames() * 100
                               : processing_rate_;
  gain_controller2_.emplace(gc2_config, gain_controller2::default_input_volume_controller_config(),
                            rate, capture_output_.num_channels, true);
}

void AudioProcessingImpl::initialize_level_adjuster() {
  level_adjuster_.reset();
  if (!flags_.level_adjustment_configured) return;
  const auto& la = config_.level_adjustment;
  LevelAdjuster adjuster;
  adjuster.pre_gain = config_.pre_amplifier_gain.value_or(1.0f) * (la ? la->pre_gain : 1.0f);
  const float post_gain = la ? la->post_gain : 1.0f;
  adjuster.emulation_enabled = la && la->emulate_input_volume;
  adjuster.emulated_input_volume = adjuster.emulation_enabled ? la->initial_emulated_volume : 255;
  adjuster.pre_adjustment_gain =
      adjuster.emulation_enabled
          ? adjuster.pre_gain * static_cast<float>(adjuster.emulated_input_volume) / 255.0f
          : adjuster.pre_gain;
  adjuster.pre_scaler = audio_samples_scaler::AudioSamplesScaler(adjuster.pre_adjustment_gain);
  adjuster.post_scaler = audio_samples_scaler::AudioSamplesScaler(post_gain);
  level_adjuster_ = adjuster;
}

void AudioProcessingImpl::maybe_initialize_capture(StreamFormat input, StreamFormat output) {
  if (input == capture_input_ && output == capture_output_ && compute_flags() == flags_) return;
  initialize_locked_with_config(input, output, render_input_, render_output_);
}

void AudioProcessingImpl::process_stream(std::span<const std::span<const float>> src,
                                         StreamFormat input, StreamFormat output,
                                         std::span<const std::span<float>> dest) {
  maybe_initialize_capture(input, output);
  capture_.capture_buffer->copy_from_float(src);
  if (capture_.full_band_buffer) capture_.full_band_buffer->copy_from_float(src);
  process_capture_stream_locked();
  auto& out = capture_.full_band_buffer ? *capture_.full_band_buffer : *capture_.capture_buffer;
  out.copy_to_float(output.num_channels, dest);
}

bool AudioProcessingImpl::process_render(std::span<const std::span<const float>> src) {
  if (residual_echo_queue_ && !src.empty()) {
    const auto in = src[0].first(std::min(src[0].size(), residual_echo_frame_.size()));
    tambrel_common_audio::float_to_float_s16_slice(in, std::span<float>(residual_echo_frame_).first(in.size()));
    // A full queue drops the frame: the detector then sees a gap in the far end.
    (void)residual_echo_queue_->insert(residual_echo_frame_);
  }
  if (!echo_canceller_ || !render_.render_buffer) return false;
  auto& render = *render_.render_buffer;
  render.copy_from_float(src);
  render.split_into_frequency_bands();
  return echo_canceller_->insert_render(render);
}

void AudioProcessingImpl::process_capture_stream_locked() {
  audio_buffer::AudioBuffer* buffer = &*capture_.capture_buffer;

  // 1. Render frames waiting for the residual echo detector.
  if (residual_echo_detector_ && residual_echo_queue_) {
    while (residual_echo_queue_->remove(residual_echo_frame_)) {
      residual_echo_detector_->analyze_render_audio(residual_echo_frame_);
    }
  }

  // 2. Full-band high-pass.
  const bool full_band_hpf = config_.high_pass_filter && config_.high_pass_filter->full_band;
  if (full_band_hpf && high_pass_filter_) high_pass_filter_->process(*buffer, false);

  // 3. Pre level adjustment.
  if (level_adjuster_) {
    if (config_.level_adjustment && config_.level_adjustment->emulate_input_volume) {
      capture_.applied_input_volume = level_adjuster_->emulated_input_volume;
    }
    level_adjuster_->pre_scaler.process(*buffer);
  }

  // 4. Echo path gain change and the canceller's saturation check.
  if (echo_canceller_) {
    capture_.echo_path_gain_changed = false;
    if (level_adjuster_) {
      const float current = level_adjuster_->pre_adjustment_gain;
      if (capture_.previous_pre_adjustment_gain >= 0.0f &&
          capture_.previous_pre_adjustment_gain != current) {
        capture_.echo_path_gain_changed = true;
      }
      capture_.previous_pre_adjustment_gain = current;
    }
    echo_canceller_->check_capture_saturation(*buffer);
  }

  // 5. Input volume analysis.
  if (gain_controller2_ && config_.gain_controller2->input_volume_controller_enabled &&
      capture_.applied_input_volume) {
    if (auto* ivc = gain_controller2_->input_volume_controller()) {
      ivc->analyze_input_audio(*capture_.applied_input_volume, *buffer);
    }
  }

  // 6. Band split.
  const bool split = processing_rate_ > 16000 && band_splitting_needed() && buffer->has_split_data();
  if (split) buffer->split_into_frequency_bands();

  // 7. Only channel 0 goes through the canceller and the stages after it.
  if (echo_canceller_ && !config_.multichannel_capture) buffer->set_num_channels(1);

  // 8. Split-band high-pass.
  if (!full_band_hpf && high_pass_filter_) high_pass_filter_->process(*buffer, true);

  const bool analyze_after =
      config_.noise_suppression && config_.noise_suppression->analyze_after_echo_canceller;
  const auto analyze = [&] {
    for (std::size_t i = 0; i < noise_suppressors_.size(); ++i) {
      const auto frame = band(*buffer, i, 0);
      if (frame.size() == kBandFrames) noise_suppressors_[i].analyze(frame);
    }
  };

  // 9. Noise analysis before the canceller.
  if (!analyze_after) analyze();
  // 10. Echo cancellation.
  if (echo_canceller_) {
    echo_canceller_->process_capture(*buffer, nullptr, capture_.echo_path_gain_changed);
    const auto metrics = echo_canceller_->get_metrics();
    statistics_.echo_return_loss_db = metrics.echo_return_loss_db;
    statistics_.echo_return_loss_enhancement_db = metrics.echo_return_loss_enhancement_db;
    statistics_.delay_ms = metrics.delay_ms;
  }
  // 11. Noise analysis after the canceller.
  if (analyze_after) analyze();

  // 12. Noise suppression of band 0.
  for (std::size_t i = 0; i < noise_suppressors_.size(); ++i) {
    const auto frame = band(*buffer, i, 0);
    if (frame.size() == kBandFrames) noise_suppressors_[i].process(frame);
  }

  // 13. Upper bands: one gain for all channels, the smallest any suppressor asks for.
  const std::size_t bands = buffer->num_bands();
  if (!noise_suppressors_.empty() && bands > 1) {
    float gain = std::numeric_limits<float>::max();
    for (const auto& ns : noise_suppressors_) gain = std::min(gain, ns.upper_band_gain());
    for (std::size_t i = 0; i < noise_suppressors_.size(); ++i) {
      for (std::size_t b = 1; b < bands; ++b) {
        const auto frame = buffer->split_band(i, b);
        if (frame.size() == kBandFrames) noise_suppressors_[i].process_upper_band(frame, b - 1, gain);
      }
      for (std::size_t b = 0; b < bands; ++b) {
        const auto frame = buffer->split_band(i, b);
        if (frame.size() == kBandFrames) tambrel_ns::noise_suppressor::NoiseSuppressor::clamp_frame(frame);
      }
    }
  }

  // 14. Band merge.
  if (split) buffer->merge_frequency_bands();

  // 15. The 48 kHz output buffer takes the processed signal when a stage changed it.
  if (capture_.full_band_buffer) {
    if (flags_.high_pass_configured || flags_.noise_suppressors_present ||
        (echo_canceller_ && flags_.echo_canceller_configured)) {
      buffer->copy_to_buffer(*capture_.full_band_buffer);
    }
    buffer = &*capture_.full_band_buffer;
  }

  // 16. Residual echo likelihood of the processed capture.
  if (residual_echo_detector_) {
    residual_echo_detector_->analyze_capture_audio(buffer->channel(0).first(buffer->buffer_num_frames()));
  }

  // 17. Gain controller 2.
  if (gain_controller2_) gain_controller2_->process(false, *buffer);

  // 18. Recommended input volume.
  if (!capture_.applied_input_volume) {
    capture_.recommended_input_volume.reset();
  } else if (gain_controller2_ && config_.gain_controller2->input_volume_controller_enabled) {
    capture_.recommended_input_volume = gain_controller2_->recommended_input_volume();
  } else {
    capture_.recommended_input_volume = capture_.applied_input_volume;
  }

  // 19. Post level adjustment and the emulated input volume for the next frame.
  if (level_adjuster_) {
    level_adjuster_->post_scaler.process(*buffer);
    if (config_.level_adjustment && config_.level_adjustment->emulate_input_volume &&
        capture_.recommended_input_volume) {
      auto& la = *level_adjuster_;
      la.emulated_input_volume = std::clamp(*capture_.recommended_input_volume, 0, 255);
      la.pre_adjustment_gain = la.emulation_enabled ? la.pre_gain * static_cast<float>(la.emulated_input_volume) / 255.0f
                                                    : la.pre_gain;
      la.pre_scaler.set_gain(la.pre_adjustment_gain);
    }
  }
}

}  // namespace tambrel::audio_processing_impl
