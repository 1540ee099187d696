// Clipping reaction, target-range steps along the volume-to-gain map, and the
// aggregation of the per-channel volumes.
#include "tambrel/input_volume_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/check.h"

namespace tambrel::input_volume_controller {
namespace {
constexpr std::int32_t kMaxInputVolume = 255;
// A volume this far from our last recommendation was set by hand.
constexpr std::int32_t kLevelQuantizationSlack = 25;
// Largest level error acted on in one update.
constexpr int kMaxResidualGainChange = 15;
constexpr float kMinSpeechLevelDbfs = -90.0f;
constexpr float kMaxSpeechLevelDbfs = 30.0f;

// Full-scale samples of the channel's frame.
int count_clipped_samples(std::span<const float> samples) {
  int clipped = 0;
  for (const float v : samples) {
    if (v >= 32767.0f || v <= -32768.0f) ++clipped;
  }
  return clipped;
}

// The level error in dB against the target range, rounded half away from zero.
std::optional<int> level_error_db(std::optional<float> speech_level_dbfs, int target_max,
                                  int target_min) {
  if (!speech_level_dbfs) return std::nullopt;
  const float level = std::clamp(*speech_level_dbfs, kMinSpeechLevelDbfs, kMaxSpeechLevelDbfs);
  float error = 0.0f;
  if (level > static_cast<float>(target_max)) {
    error = static_cast<float>(target_max) - level;
  } else if (level < static_cast<float>(target_min)) {
    error = static_cast<float>(target_min) - level;
  }
  return static_cast<int>(std::round(error));
}
}  // namespace

MonoInputVolumeController::MonoInputVolumeController(std::int32_t min_input_volume,
                                                     std::int32_t min_input_volume_after_clipping,
                                                     std::int32_t update_input_volume_wait_frames,
                                                     float speech_probability_threshold,
                                                     float speech_ratio_threshold)
    : min_input_volume_(min_input_volume),
      min_input_volume_after_clipping_(min_input_volume_after_clipping),
      update_input_volume_wait_frames_(std::max<std::int32_t>(update_input_volume_wait_frames, 1)),
      speech_probability_threshold_(speech_probability_threshold),
      speech_ratio_threshold_(speech_ratio_threshold) {}

void MonoInputVolumeController::initialize() {
  max_input_volume_ = kMaxInputVolume;
  check_volume_on_next_process_ = true;
  frames_since_update_input_volume_ = 0;
  speech_frames_since_update_input_volume_ = 0;
  is_first_frame_ = true;
}

void MonoInputVolumeController::set_input_volume(std::int32_t new_volume) {
  const std::int32_t current = input_volume_;
  if (current < 1 || current > kMaxInputVolume) return;  // unusable volume: no updates
  if (std::abs(current - last_recommended_input_volume_) > kLevelQuantizationSlack) {
    // The volume was changed by hand: follow it and start counting afresh.
    last_recommended_input_volume_ = current;
    if (current > max_input_volume_) max_input_volume_ = current;
    frames_since_update_input_volume_ = 0;
    speech_frames_since_update_input_volume_ = 0;
    return;
  }
  new_volume = std::min(new_volume, max_input_volume_);
  if (new_volume == last_recommended_input_volume_) return;
  last_recommended_input_volume_ = new_volume;
  input_volume_ = new_volume;
}

void MonoInputVolumeController::handle_clipping(std::int32_t clipped_level_step) {
  max_input_volume_ =
      std::max(min_input_volume_after_clipping_, max_input_volume_ - clipped_level_step);
  if (last_recommended_input_volume_ > min_input_volume_after_clipping_) {
    set_input_volume(std::max(min_input_volume_after_clipping_,
                              last_recommended_input_volume_ - clipped_level_step));
    frames_since_update_input_volume_ = 0;
    speech_frames_since_update_input_volume_ = 0;
    is_first_frame_ = false;
  }
}

void MonoInputVolumeController::check_volume_and_reset() {
  std::int32_t volume = input_volume_;
  if (volume < 0 || volume > kMaxInputVolume) return;
  if (volume == 0 && !startup_) return;  // muted after start-up: leave it
  if (volume < min_input_volume_) {
    volume = min_input_volume_;
    input_volume_ = volume;
  }
  last_recommended_input_volume_ = volume;
  startup_ = false;
  frames_since_update_input_volume_ = 0;
  speech_frames_since_update_input_volume_ = 0;
  is_first_frame_ = true;
}

void MonoInputVolumeController::update_input_volume(int rms_error_db) {
  rms_error_db = std::clamp(rms_error_db, -kMaxResidualGainChange, kMaxResidualGainChange);
  const std::int32_t from = last_recommended_input_volume_;
  if (from < 0 || from > kMaxInputVolume) return;
  const int base_gain = kGainMapDb[static_cast<std::size_t>(from)];
  std::int32_t volume = from;
  if (rms_error_db > 0) {
    while (volume < kMaxInputVolume &&
           kGainMapDb[static_cast<std::size_t>(volume)] - base_gain < rms_error_db) {
      ++volume;
    }
  } else if (rms_error_db < 0) {
    while (volume > min_input_volume_ &&
           kGainMapDb[static_cast<std::size_t>(volume)] - base_gain > rms_error_db) {
      --volume;
    }
  }
  set_input_volume(volume);
}

void MonoInputVolumeController::process(float speech_probability, std::optional<int> rms_error_db) {
  if (check_volume_on_next_process_) {
    check_volume_on_next_process_ = false;
    check_volume_and_reset();
  }
  if (speech_probability >= speech_probability_threshold_) {
    ++speech_frames_since_update_input_volume_;
  }
  if (++frames_since_update_input_volume_ >= update_input_volume_wait_frames_) {
    const float speech_ratio = static_cast<float>(speech_frames_since_update_input_volume_) /
                               static_cast<float>(update_input_volume_wait_frames_);
    frames_since_update_input_volume_ = 0;
    speech_frames_since_update_input_volume_ = 0;
    if (!is_first_frame_ && speech_ratio >= speech_ratio_threshold_ && rms_error_db &&
        *rms_error_db != 0) {
      update_input_volume(*rms_error_db);
    }
  }
  is_first_frame_ = false;
}

InputVolumeController::InputVolumeController(std::size_t num_channels,
                                             const InputVolumeControllerConfig& config)
    : num_capture_channels_(num_channels),
      min_input_volume_(config.min_input_volume),
      clipped_level_step_(config.clipped_level_step),
      clipped_ratio_threshold_(config.clipped_ratio_threshold),
      clipped_wait_frames_(config.clipped_wait_frames),
      target_range_max_dbfs_(config.target_range_max_dbfs),
      target_range_min_dbfs_(config.target_range_min_dbfs),
      frames_since_clipped_(config.clipped_wait_frames) {
  base::check(num_channels > 0, "input volume controller: no channels");
  tambrel_agc2::clipping_predictor::ClippingPredictorConfig predictor_config;
  predictor_config.window_length = 5;
  predictor_config.reference_window_length = 5;
  predictor_config.reference_window_delay = 5;
  predictor_config.clipping_threshold = -1.0f;
  predictor_config.crest_factor_margin = 3.0f;
  predictor_config.mode =
      tambrel_agc2::clipping_predictor::ClippingPredictorMode::clipping_event_prediction;
  predictor_config.enabled = config.enable_clipping_predictor;
  clipping_predictor_ =
      tambrel_agc2::clipping_predictor::create_clipping_predictor(num_channels, predictor_config);
  use_clipping_predictor_step_ =
      config.enable_clipping_predictor && clipping_predictor_.has_value();
  channels_.reserve(num_channels);
  for (std::size_t c = 0; c < num_channels; ++c) {
    channels_.emplace_back(config.min_input_volume, config.clipped_level_min,
                           config.update_input_volume_wait_frames,
                           config.speech_probability_threshold, config.speech_ratio_threshold);
  }
  predictor_views_.resize(num_channels);
}

const MonoInputVolumeController& InputVolumeController::channel(std::size_t c) const {
  base::check(c < channels_.size(), "input volume controller: no such channel");
  return channels_[c];
}

void InputVolumeController::initialize() {
  for (auto& channel : channels_) channel.initialize();
  aggregate_channel_levels();
  applied_input_volume_.reset();
}

void InputVolumeController::aggregate_channel_levels() {
  std::int32_t volume = channels_[0].recommended_analog_level();
  channel_controlling_gain_ = 0;
  for (std::size_t c = 1; c < channels_.size(); ++c) {
    const std::int32_t v = channels_[c].recommended_analog_level();
    if (v < volume) {
      volume = v;
      channel_controlling_gain_ = c;
    }
  }
  if (applied_input_volume_ && *applied_input_volume_ > 0) {
    volume = std::max(volume, min_input_volume_);
  }
  recommended_input_volume_ = volume;
}

void InputVolumeController::analyze_input_audio(std::int32_t applied_input_volume,
                                                const audio_buffer::AudioBuffer& audio) {
  applied_input_volume_ = applied_input_volume;
  for (auto& channel : channels_) channel.set_stream_analog_level(applied_input_volume);
  aggregate_channel_levels();

  const std::size_t frames = audio.buffer_num_frames();
  if (clipping_predictor_) {
    const std::size_t n = std::min(num_capture_channels_, audio.num_channels());
    for (std::size_t c = 0; c < n; ++c) predictor_views_[c] = audio.channel(c).first(frames);
    clipping_predictor_->analyze(
        std::span<const std::span<const float>>(predictor_views_).first(n));
  }

  int max_clipped = 0;
  for (std::size_t c = 0; c < audio.num_channels(); ++c) {
    max_clipped = std::max(max_clipped, count_clipped_samples(audio.channel(c).first(frames)));
  }
  const float clipped_ratio = static_cast<float>(max_clipped) / static_cast<float>(frames);

  if (frames_since_clipped_ < clipped_wait_frames_) {
    ++frames_since_clipped_;
    return;
  }

  const bool clipping_detected = clipped_ratio > clipped_ratio_threshold_;
  bool clipping_predicted = false;
  std::int32_t predicted_step = 0;
  if (clipping_predictor_) {
    for (std::size_t c = 0; c < channels_.size(); ++c) {
      const auto step = clipping_predictor_->estimate_clipped_level_step(
          c, recommended_input_volume_, clipped_level_step_,
          channels_[c].min_input_volume_after_clipping(), 255);
      if (step) {
        clipping_predicted = true;
        predicted_step = std::max(predicted_step, *step);
      }
    }
  }
  std::int32_t step = clipped_level_step_;
  if (clipping_predicted && use_clipping_predictor_step_) {
    step = std::max(predicted_step, clipped_level_step_);
  }
  if (clipping_detected || (clipping_predicted && use_clipping_predictor_step_)) {
    for (auto& channel : channels_) channel.handle_clipping(step);
    frames_since_clipped_ = 0;
    if (clipping_predictor_) clipping_predictor_->reset();
  }
  aggregate_channel_levels();
}

std::optional<std::int32_t> InputVolumeController::recommend_input_volume(
    float speech_probability, std::optional<float> speech_level_dbfs) {
  if (!applied_input_volume_) return std::nullopt;
  aggregate_channel_levels();
  const auto error =
      level_error_db(speech_level_dbfs, target_range_max_dbfs_, target_range_min_dbfs_);
  for (auto& channel : channels_) channel.process(speech_probability, error);
  aggregate_channel_levels();
  applied_input_volume_.reset();
  return recommended_input_volume_;
}

}  // namespace tambrel::input_volume_controller
