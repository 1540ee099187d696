// Gain controller 2: the automatic gain control stage of the capture path (speech
// probability, level estimation, optional input volume recommendation, adaptive and
// fixed digital gain, limiter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "tambrel/audio_buffer.h"
#include "tambrel/input_volume_controller.h"
#include "tambrel_agc2/adaptive_digital_gain_controller.h"
#include "tambrel_agc2/agc2_common.h"
#include "tambrel_agc2/gain_applier.h"
#include "tambrel_agc2/limiter.h"
#include "tambrel_agc2/noise_level_estimator.h"
#include "tambrel_agc2/saturation_protector.h"
#include "tambrel_agc2/speech_level_estimator.h"
#include "tambrel_agc2/vad_wrapper.h"

namespace tambrel::gain_controller2 {

struct GainController2Config {
  float fixed_gain_db = 0.0f;
  float headroom_db = 5.0f;
  float max_gain_db = 50.0f;
  float initial_gain_db = 15.0f;
  // Must be a number of at least 0; 0 freezes the adaptive gain at initial_gain_db.
  float max_gain_change_db_per_second = 6.0f;
  float max_output_noise_level_dbfs = -50.0f;
  bool adaptive_digital_enabled = false;
  bool input_volume_controller_enabled = false;

  [[nodiscard]] tambrel_agc2::AdaptiveDigitalConfig adaptive_digital() const {
    return {headroom_db, max_gain_db, initial_gain_db, max_gain_change_db_per_second,
            max_output_noise_level_dbfs};
  }
};

// The controller's configuration from the processing module's gain-controller-2
// section: the adaptive gain is on exactly when its record is present (and then its
// five values are taken); otherwise the five values keep their defaults.
[[nodiscard]] GainController2Config make_gain_controller2_config(
    const std::optional<tambrel_agc2::AdaptiveDigitalConfig>& adaptive_digital, float fixed_gain_db,
    bool input_volume_controller_enabled);

// Refuses a configuration the controller cannot run: a max_gain_change_db_per_second
// that is negative or not a number.
[[nodiscard]] base::Status validate(const GainController2Config& config);

// The input volume controller configuration gain controller 2 always uses.
[[nodiscard]] input_volume_controller::InputVolumeControllerConfig
default_input_volume_controller_config();

// Owned by the processing module and run on its capture thread, one 10 ms frame at a
// time; not thread-safe. Everything is built at construction; process never
// allocates. A configuration that fails `validate` stops the program.
class GainController2 {
 public:
  // The speech detector is the RNN detector when use_internal_vad holds and either the
  // adaptive gain or the input volume controller is on; otherwise the probability is 0.
  GainController2(const GainController2Config& config,
                  const input_volume_controller::InputVolumeControllerConfig& ivc_config,
                  std::size_t sample_rate_hz, std::size_t num_channels, bool use_internal_vad);

  // The same with `vad` in place of the RNN detector (it still runs behind the
  // wrapper's resampling and periodic reset).
  GainController2(const GainController2Config& config,
                  const input_volume_controller::InputVolumeControllerConfig& ivc_config,
                  std::size_t sample_rate_hz, std::size_t num_channels,
                  std::unique_ptr<tambrel_agc2::vad_wrapper::MonoVad> vad);

  // Processes the first buffer_num_frames samples of every channel in use of the
  // full-band data in place. input_volume_changed resets the speech level estimate and
  // the saturation protector. The recommendation is left in recommended_input_volume().
  void process(bool input_volume_changed, audio_buffer::AudioBuffer& audio);

  // The input volume controller's recommendation of the last frame; absent when it is
  // off or gave none.
  [[nodiscard]] std::optional<std::int32_t> recommended_input_volume() const {
    return recommended_input_volume_;
  }
  // For the processing module's input volume analysis (before band splitting); null
  // when the controller is off.
  [[nodiscard]] input_volume_controller::InputVolumeController* input_volume_controller() {
    return input_volume_controller_ ? &*input_volume_controller_ : nullptr;
  }

  [[nodiscard]] bool has_voice_activity_detector() const { return vad_.has_value(); }
  [[nodiscard]] const tambrel_agc2::speech_level_estimator::SpeechLevelEstimator*
  speech_level_estimator() const {
    return speech_level_estimator_ ? &*speech_level_estimator_ : nullptr;
  }
  [[nodiscard]] const tambrel_agc2::saturation_protector::SaturationProtector*
  saturation_protector() const {
    return saturation_protector_ ? &*saturation_protector_ : nullptr;
  }
  [[nodiscard]] const tambrel_agc2::adaptive_digital_gain_controller::AdaptiveDigitalGainController*
  adaptive_digital_controller() const {
    return adaptive_digital_controller_ ? &*adaptive_digital_controller_ : nullptr;
  }
  // The speech probability of the last frame.
  [[nodiscard]] float last_speech_probability() const { return last_speech_probability_; }

 private:
  GainController2(const GainController2Config& config,
                  const input_volume_controller::InputVolumeControllerConfig& ivc_config,
                  std::size_t sample_rate_hz, std::size_t num_channels, bool use_internal_vad,
                  std::unique_ptr<tambrel_agc2::vad_wrapper::MonoVad> vad);

  std::optional<tambrel_agc2::saturation_protector::SaturationProtector> saturation_protector_;
  std::optional<input_volume_controller::InputVolumeController> input_volume_controller_;
  std::optional<tambrel_agc2::vad_wrapper::VoiceActivityDetectorWrapper> vad_;
  std::optional<std::int32_t> recommended_input_volume_;
  tambrel_agc2::limiter::Limiter limiter_;
  std::optional<tambrel_agc2::noise_level_estimator::NoiseLevelEstimator> noise_level_estimator_;
  std::optional<tambrel_agc2::adaptive_digital_gain_controller::AdaptiveDigitalGainController>
      adaptive_digital_controller_;
  tambrel_agc2::gain_applier::GainApplier fixed_gain_applier_;
  std::optional<tambrel_agc2::speech_level_estimator::SpeechLevelEstimator> speech_level_estimator_;
  std::vector<std::span<float>> channel_views_;
  float last_speech_probability_ = 0.0f;
};

}  // namespace tambrel::gain_controller2
