// Picks the gain that brings speech towards its target level for each frame and moves
// towards it at a bounded rate.
#pragma once

#include "tambrel_agc2/agc2_common.h"
#include "tambrel_agc2/gain_applier.h"

namespace tambrel_agc2::adaptive_digital_gain_controller {

// The per-frame input of the controller.
struct GainFrameInfo {
  float speech_probability = 0.0f;
  float speech_level_dbfs = 0.0f;
  float noise_rms_dbfs = 0.0f;
  float headroom_db = 0.0f;
  float limiter_envelope_dbfs = 0.0f;
  bool speech_level_reliable = false;
};

// A plain single-threaded value; process works in place and never allocates. The
// configuration's max_gain_change_db_per_second must be a number of at least 0.
class AdaptiveDigitalGainController {
 public:
  AdaptiveDigitalGainController(const AdaptiveDigitalConfig& config,
                                int adjacent_speech_frames_threshold);

  // Computes this frame's gain from `info` and applies it in place (ramped from the
  // previous frame's gain).
  void process(const GainFrameInfo& info, ChannelsView channels);

  // The gain reached at the end of the last frame.
  [[nodiscard]] float last_gain_db() const { return last_gain_db_; }

 private:
  [[nodiscard]] float compute_gain_db(float input_level_dbfs) const;

  AdaptiveDigitalConfig config_;
  int adjacent_speech_frames_threshold_;
  float max_gain_change_db_per_10ms_;
  int frames_to_gain_increase_allowed_;
  float last_gain_db_;
  gain_applier::GainApplier gain_applier_;
};

}  // namespace tambrel_agc2::adaptive_digital_gain_controller
