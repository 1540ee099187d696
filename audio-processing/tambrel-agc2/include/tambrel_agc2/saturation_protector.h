// The headroom needed between the speech level and the speech peaks.
#pragma once

#include "tambrel_agc2/agc2_common.h"
#include "tambrel_agc2/saturation_protector_buffer.h"

namespace tambrel_agc2::saturation_protector {

// A plain single-threaded value; no allocation. The published headroom always lies in
// [12, 25] dB.
class SaturationProtector {
 public:
  struct SaturationProtectorState {
    saturation_protector_buffer::SaturationProtectorBuffer peak_delay_buffer;
    float headroom_db;
    float max_peaks_dbfs;
    int time_since_push_ms;
    friend bool operator==(const SaturationProtectorState&,
                           const SaturationProtectorState&) = default;
  };

  SaturationProtector(float initial_headroom_db, int adjacent_speech_frames_threshold);

  // One frame: its speech probability, its peak level and the current speech level.
  void analyze(float speech_probability, float peak_dbfs, float speech_level_dbfs);
  void reset();

  [[nodiscard]] float headroom_db() const { return headroom_db_; }

 private:
  void update_preliminary(float peak_dbfs, float speech_level_dbfs);

  SaturationProtectorState preliminary_{};
  SaturationProtectorState reliable_{};
  float initial_headroom_db_;
  int adjacent_speech_frames_threshold_;
  int num_adjacent_speech_frames_ = 0;
  float headroom_db_;
};

}  // namespace tambrel_agc2::saturation_protector
