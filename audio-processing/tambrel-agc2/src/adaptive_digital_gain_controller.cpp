// Target gain from the speech level and headroom, capped by the noise and, while the
// level is not yet trusted, by the limiter's envelope; then a rate-limited step.
#include "tambrel_agc2/adaptive_digital_gain_controller.h"

#include <algorithm>

#include "base/check.h"

namespace tambrel_agc2::adaptive_digital_gain_controller {

AdaptiveDigitalGainController::AdaptiveDigitalGainController(const AdaptiveDigitalConfig& config,
                                                             int adjacent_speech_frames_threshold)
    : config_(config),
      adjacent_speech_frames_threshold_(adjacent_speech_frames_threshold),
      max_gain_change_db_per_10ms_(config.max_gain_change_db_per_second *
                                   static_cast<float>(kFrameDurationMs) / 1000.0f),
      frames_to_gain_increase_allowed_(adjacent_speech_frames_threshold),
      last_gain_db_(config.initial_gain_db),
      gain_applier_(/*hard_clip_samples=*/false, db_to_ratio(config.initial_gain_db)) {
  base::check(config.max_gain_change_db_per_second >= 0.0f,
              "adaptive digital gain: max_gain_change_db_per_second must be a number of at "
              "least 0");
}

float AdaptiveDigitalGainController::compute_gain_db(float input_level_dbfs) const {
  if (input_level_dbfs < -(config_.headroom_db + config_.max_gain_db)) return config_.max_gain_db;
  if (input_level_dbfs < -config_.headroom_db) return -config_.headroom_db - input_level_dbfs;
  return 0.0f;
}

void AdaptiveDigitalGainController::process(const GainFrameInfo& info, ChannelsView channels) {
  const float input_level_dbfs = info.speech_level_dbfs + info.headroom_db;
  float gain_db = compute_gain_db(input_level_dbfs);

  // Do not lift the noise above the allowed output noise level.
  gain_db =
      std::min(gain_db, std::max(config_.max_output_noise_level_dbfs - info.noise_rms_dbfs, 0.0f));

  // While the speech level is not trusted, keep the limiter out of its knee.
  if (!info.speech_level_reliable && info.limiter_envelope_dbfs > -1.0f) {
    gain_db =
        std::min(std::max((last_gain_db_ - info.limiter_envelope_dbfs) - 1.0f, 0.0f), gain_db);
  }

  bool first_confident_speech_frame = false;
  if (info.speech_probability < kVadConfidenceThreshold) {
    frames_to_gain_increase_allowed_ = adjacent_speech_frames_threshold_;
  } else if (frames_to_gain_increase_allowed_ > 0) {
    --frames_to_gain_increase_allowed_;
    first_confident_speech_frame = frames_to_gain_increase_allowed_ == 0;
  }
  const bool gain_increase_allowed = frames_to_gain_increase_allowed_ == 0;

  const float max_gain_decrease_db = max_gain_change_db_per_10ms_;
  float max_gain_increase_db = max_gain_change_db_per_10ms_;
  if (first_confident_speech_frame) {
    // Catch up at once with what the wait for enough speech held back.
    max_gain_increase_db *= static_cast<float>(adjacent_speech_frames_threshold_);
  }

  float gain_change_db = gain_db - last_gain_db_;
  if (!gain_increase_allowed) gain_change_db = std::min(gain_change_db, 0.0f);
  gain_change_db = std::clamp(gain_change_db, -max_gain_decrease_db, max_gain_increase_db);

  if (gain_change_db != 0.0f) {
    gain_applier_.set_gain_factor(db_to_ratio(last_gain_db_ + gain_change_db));
  }
  gain_applier_.apply_gain(channels);
  last_gain_db_ += gain_change_db;
}

}  // namespace tambrel_agc2::adaptive_digital_gain_controller
