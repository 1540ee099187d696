// Weighted speech level with a preliminary state confirmed by long speech runs.
#include "tambrel_agc2/speech_level_estimator.h"

#include <algorithm>

namespace tambrel_agc2::speech_level_estimator {
namespace {
// Full leak until this much speech has been seen, then a slow forgetting factor.
constexpr int kLevelEstimatorTimeToConfidenceMs = 400;
constexpr float kLevelEstimatorLeakFactor = 0.9975f;
constexpr float kMinSpeechLevelDbfs = -90.0f;
constexpr float kMaxSpeechLevelDbfs = 30.0f;

float clamp_level(float level) {
  level = std::max(level, kMinSpeechLevelDbfs);
  return std::min(level, kMaxSpeechLevelDbfs);
}
}  // namespace

SpeechLevelEstimator::SpeechLevelEstimator(const AdaptiveDigitalConfig& config,
                                           int adjacent_speech_frames_threshold)
    : initial_speech_level_dbfs_(clamp_level(-20.0f - config.initial_gain_db - config.headroom_db)),
      adjacent_speech_frames_threshold_(adjacent_speech_frames_threshold) {
  reset();
}

void SpeechLevelEstimator::reset() {
  preliminary_ = {initial_speech_level_dbfs_, 1.0f, kLevelEstimatorTimeToConfidenceMs};
  reliable_ = preliminary_;
  level_dbfs_ = initial_speech_level_dbfs_;
  num_adjacent_speech_frames_ = 0;
  is_confident_ = false;
}

void SpeechLevelEstimator::update(float rms_dbfs, float speech_probability) {
  if (speech_probability < kVadConfidenceThreshold) {
    if (adjacent_speech_frames_threshold_ > 1) {
      if (num_adjacent_speech_frames_ >= adjacent_speech_frames_threshold_) {
        reliable_ = preliminary_;  // a long enough run: confirm it
      } else if (num_adjacent_speech_frames_ > 0) {
        preliminary_ = reliable_;  // too short: roll back
      }
    }
    num_adjacent_speech_frames_ = 0;
  } else {
    ++num_adjacent_speech_frames_;
    float leak = 1.0f;
    if (preliminary_.time_to_confidence_ms == 0) {
      leak = kLevelEstimatorLeakFactor;
    } else {
      preliminary_.time_to_confidence_ms -= kFrameDurationMs;
    }
    preliminary_.numerator = rms_dbfs * speech_probability + preliminary_.numerator * leak;
    preliminary_.denominator = speech_probability + preliminary_.denominator * leak;
    if (num_adjacent_speech_frames_ >= adjacent_speech_frames_threshold_) {
      level_dbfs_ = clamp_level(preliminary_.numerator / preliminary_.denominator);
    }
  }
  if (adjacent_speech_frames_threshold_ == 1) {
    is_confident_ = preliminary_.time_to_confidence_ms == 0;
  } else {
    is_confident_ = reliable_.time_to_confidence_ms == 0 ||
                    (num_adjacent_speech_frames_ >= adjacent_speech_frames_threshold_ &&
                     preliminary_.time_to_confidence_ms == 0);
  }
}

}  // namespace tambrel_agc2::speech_level_estimator
