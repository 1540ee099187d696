// Speech level: a speech-probability-weighted average of the frame RMS level, trusted
// only after enough adjacent speech frames.
#pragma once

#include "tambrel_agc2/agc2_common.h"

namespace tambrel_agc2::speech_level_estimator {

// A plain single-threaded value; no allocation.
class SpeechLevelEstimator {
 public:
  struct LevelEstimatorState {
    float numerator;
    float denominator;
    int time_to_confidence_ms;
    friend bool operator==(const LevelEstimatorState&, const LevelEstimatorState&) = default;
  };

  SpeechLevelEstimator(const AdaptiveDigitalConfig& config, int adjacent_speech_frames_threshold);

  // One frame: its RMS level in dBFS and its speech probability.
  void update(float rms_dbfs, float speech_probability);
  // Back to the initial level, not confident.
  void reset();

  [[nodiscard]] float level_dbfs() const { return level_dbfs_; }
  [[nodiscard]] bool is_confident() const { return is_confident_; }
  [[nodiscard]] float initial_speech_level_dbfs() const { return initial_speech_level_dbfs_; }
  [[nodiscard]] const LevelEstimatorState& preliminary_state() const { return preliminary_; }
  [[nodiscard]] const LevelEstimatorState& reliable_state() const { return reliable_; }

 private:
  float initial_speech_level_dbfs_;
  int adjacent_speech_frames_threshold_;
  LevelEstimatorState preliminary_{};
  LevelEstimatorState reliable_{};
  float level_dbfs_ = 0.0f;
  int num_adjacent_speech_frames_ = 0;
  bool is_confident_ = false;
};

}  // namespace tambrel_agc2::speech_level_estimator
