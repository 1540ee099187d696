// One frame of gain controller 2: speech probability, levels, estimators, adaptive and
// fixed gain, limiter, in that order.
#include "tambrel/gain_controller2.h"

#include <cmath>

#include "base/check.h"

namespace tambrel::gain_controller2 {
namespace {
using tambrel_agc2::float_s16_to_dbfs;

// Speech frames in a row before a level or headroom estimate is trusted (120 ms).
constexpr int kAdjacentSpeechFramesThreshold = 12;
constexpr float kSaturationProtectorInitialHeadroomDb = 20.0f;
// The detector starts again from a zero recurrent state every 1.5 s.
constexpr std::int32_t kVadResetPeriodMs = 1500;
}  // namespace

GainController2Config make_gain_controller2_config(
    const std::optional<tambrel_agc2::AdaptiveDigitalConfig>& adaptive_digital, float fixed_gain_db,
    bool input_volume_controller_enabled) {
  GainController2Config config;
  config.fixed_gain_db = fixed_gain_db;
  config.input_volume_controller_enabled = input_volume_controller_enabled;
  config.adaptive_digital_enabled = adaptive_digital.has_value();
  const tambrel_agc2::AdaptiveDigitalConfig values =
      adaptive_digital.value_or(tambrel_agc2::AdaptiveDigitalConfig{});
  config.headroom_db = values.headroom_db;
  config.max_gain_db = values.max_gain_db;
  config.initial_gain_db = values.initial_gain_db;
  config.max_gain_change_db_per_second = values.max_gain_change_db_per_second;
  config.max_output_noise_level_dbfs = values.max_output_noise_level_dbfs;
  return config;
}

base::Status validate(const GainController2Config& config) {
  if (!(config.max_gain_change_db_per_second >= 0.0f)) {
    return base::fail("gain controller 2",
                      "max_gain_change_db_per_second must be a number of at least 0");
  }
  return {};
}

input_volume_controller::InputVolumeControllerConfig default_input_volume_controller_config() {
  return {};  // the field defaults are the values gain controller 2 uses
}

GainController2::GainController2(
    const GainController2Config& config,
    const input_volume_controller::InputVolumeControllerConfig& ivc_config,
    std::size_t sample_rate_hz, std::size_t num_channels, bool use_internal_vad)
    : GainController2(config, ivc_config, sample_rate_hz, num_channels, use_internal_vad, nullptr) {
}

GainController2::GainController2(
    const GainController2Config& config,
    const input_volume_controller::InputVolumeControllerConfig& ivc_config,
    std::size_t sample_rate_hz, std::size_t num_channels,
    std::unique_ptr<tambrel_agc2::vad_wrapper::MonoVad> vad)
    : GainController2(config, ivc_config, sample_rate_hz, num_channels, true, std::move(vad)) {}

GainController2::GainController2(
    const GainController2Config& config,
    const input_volume_controller::InputVolumeControllerConfig& ivc_config,
    std::size_t sample_rate_hz, std::size_t num_channels, bool use_internal_vad,
    std::unique_ptr<tambrel_agc2::vad_wrapper::MonoVad> vad)
    : limiter_(static_cast<int>(sample_rate_hz)),
      fixed_gain_applier_(/*hard_clip_samples=*/false,
                          tambrel_agc2::db_to_ratio(config.fixed_gain_db)),
      channel_views_(num_channels) {
  if (const auto status = validate(config); !status) base::panic(status.error());
  base::check(num_channels > 0, "gain controller 2: no channels");
  const auto rate = static_cast<std::int32_t>(sample_rate_hz);
  const auto adaptive = config.adaptive_digital();

  if (config.adaptive_digital_enabled || config.input_volume_controller_enabled) {
    speech_level_estimator_.emplace(adaptive, kAdjacentSpeechFramesThreshold);
    if (use_internal_vad) {
      if (vad) {
        vad_.emplace(tambrel_agc2::vad_wrapper::VoiceActivityDetectorWrapper::with_vad(
            kVadResetPeriodMs, std::move(vad), rate));
      } else {
        vad_.emplace(tambrel_agc2::vad_wrapper::VoiceActivityDetectorWrapper::with_reset_period(
            kVadResetPeriodMs, tambrel_simd::SimdBackend::vector4, rate));
      }
    }
  }
  if (config.input_volume_controller_enabled) {
    input_volume_controller_.emplace(num_channels, ivc_config);
    input_volume_controller_->initialize();
  }
  if (config.adaptive_digital_enabled) {
    noise_level_estimator_.emplace();
    saturation_protector_.emplace(kSaturationProtectorInitialHeadroomDb,
                                  kAdjacentSpeechFramesThreshold);
    adaptive_digital_controller_.emplace(adaptive, kAdjacentSpeechFramesThreshold);
  }
}

void GainController2::process(bool input_volume_changed, audio_buffer::AudioBuffer& audio) {
  recommended_input_volume_.reset();
  if (input_volume_changed) {
    if (speech_level_estimator_) speech_level_estimator_->reset();
    if (saturation_protector_) saturation_protector_->reset();
  }

  const std::size_t frames = audio.buffer_num_frames();
  const std::size_t num_channels = audio.num_channels();
  base::check(num_channels <= channel_views_.size(),
              "gain controller 2: more channels than it was built for");
  for (std::size_t c = 0; c < num_channels; ++c) {
    channel_views_[c] = audio.channel(c).first(frames);
  }
  const std::span<const std::span<float>> channels =
      std::span<const std::span<float>>(channel_views_).first(num_channels);

  const float speech_probability = vad_ ? vad_->analyze(channels[0]) : 0.0f;
  last_speech_probability_ = speech_probability;

  // Peak and RMS of channel 0 in one pass.
  float peak = 0.0f;
  float energy = 0.0f;
  for (const float v : channels[0]) {
    const float a = std::fabs(v);
    if (a > peak) peak = a;  // NaN never wins
    energy += v * v;
  }
  const float peak_dbfs = float_s16_to_dbfs(peak);
  const float rms_dbfs = float_s16_to_dbfs(std::sqrt(energy / static_cast<float>(frames)));

  float noise_rms_dbfs = tambrel_agc2::kMinLevelDbfs;
  if (noise_level_estimator_) noise_rms_dbfs = noise_level_estimator_->analyze(channels);

  bool speech_level_reliable = false;
  float speech_level_dbfs = 0.0f;
  if (speech_level_estimator_) {
    speech_level_estimator_->update(rms_dbfs, speech_probability);
    speech_level_reliable = speech_level_estimator_->is_confident();
    speech_level_dbfs = speech_level_estimator_->level_dbfs();
    if (input_volume_controller_) {
      recommended_input_volume_ = input_volume_controller_->recommend_input_volume(
          speech_probability,
          speech_level_reliable ? std::optional<float>(speech_level_dbfs) : std::nullopt);
    }
  }

  if (adaptive_digital_controller_) {
    base::check(saturation_protector_.has_value(),
                "saturation protector must exist when adaptive digital controller exists");
    base::check(speech_level_estimator_.has_value(),
                "speech level must exist when adaptive digital controller exists");
    base::check(noise_level_estimator_.has_value(),
                "noise level must exist when adaptive digital controller exists");
    saturation_protector_->analyze(speech_probability, peak_dbfs, speech_level_dbfs);
    const tambrel_agc2::adaptive_digital_gain_controller::GainFrameInfo info{
        .speech_probability = speech_probability,
        .speech_level_dbfs = speech_level_dbfs,
        .noise_rms_dbfs = noise_rms_dbfs,
        .headroom_db = saturation_protector_->headroom_db(),
        .limiter_envelope_dbfs = float_s16_to_dbfs(limiter_.last_level()),
        .speech_level_reliable = speech_level_reliable,
    };
    adaptive_digital_controller_->process(info, channels);
  }

  fixed_gain_applier_.apply_gain(channels);
  limiter_.process(channels);
}

}  // namespace tambrel::gain_controller2
