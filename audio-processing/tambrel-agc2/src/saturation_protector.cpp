// Headroom from delayed speech peaks, smoothed with separate attack and decay.
#include "tambrel_agc2/saturation_protector.h"

#include <algorithm>

namespace tambrel_agc2::saturation_protector {
namespace {
// Peaks are held for 400 ms before they enter the delay line.
constexpr int kPeakEnveloperSuperFrameLengthMs = 400;
constexpr float kMinMarginDb = 12.0f;
constexpr float kMaxMarginDb = 25.0f;
// One-pole smoothing of the headroom: faster when it must grow than when it shrinks.
constexpr float kAttack = 0.9988493919372559f;
constexpr float kAttackComplement = 0.0011506080627441406f;
constexpr float kDecay = 0.9997697472572327f;
constexpr float kDecayComplement = 0.00023025274276733398f;
}  // namespace

SaturationProtector::SaturationProtector(float initial_headroom_db,
                                         int adjacent_speech_frames_threshold)
    : initial_headroom_db_(initial_headroom_db),
      adjacent_speech_frames_threshold_(adjacent_speech_frames_threshold),
      headroom_db_(initial_headroom_db) {
  reset();
}

void SaturationProtector::reset() {
  num_adjacent_speech_frames_ = 0;
  headroom_db_ = initial_headroom_db_;
  preliminary_ = {{}, initial_headroom_db_, kMinLevelDbfs, 0};
  reliable_ = preliminary_;
}

void SaturationProtector::analyze(float speech_probability, float peak_dbfs,
                                  float speech_level_dbfs) {
  if (speech_probability < kVadConfidenceThreshold) {
    if (adjacent_speech_frames_threshold_ > 1) {
      if (num_adjacent_speech_frames_ >= adjacent_speech_frames_threshold_) {
        reliable_ = preliminary_;
      } else if (num_adjacent_speech_frames_ > 0) {
        preliminary_ = reliable_;
      }
    }
    num_adjacent_speech_frames_ = 0;
    return;
  }
  ++num_adjacent_speech_frames_;
  update_preliminary(peak_dbfs, speech_level_dbfs);
  if (num_adjacent_speech_frames_ >= adjacent_speech_frames_threshold_) {
    headroom_db_ = preliminary_.headroom_db;
  }
}

void SaturationProtector::update_preliminary(float peak_dbfs, float speech_level_dbfs) {
  auto& s = preliminary_;
  s.max_peaks_dbfs = std::max(s.max_peaks_dbfs, peak_dbfs);
  s.time_since_push_ms += kFrameDurationMs;
  if (s.time_since_push_ms > kPeakEnveloperSuperFrameLengthMs) {
    s.peak_delay_buffer.push_back(s.max_peaks_dbfs);
    s.max_peaks_dbfs = kMinLevelDbfs;
    s.time_since_push_ms = 0;
  }
  const float delayed_peak_dbfs = s.peak_delay_buffer.front().value_or(s.max_peaks_dbfs);
  const float difference_db = delayed_peak_dbfs - speech_level_dbfs;
  if (difference_db > s.headroom_db) {
    s.headroom_db = s.headroom_db * kAttack + difference_db * kAttackComplement;
  } else {
    s.headroom_db = s.headroom_db * kDecay + difference_db * kDecayComplement;
  }
  s.headroom_db = std::max(s.headroom_db, kMinMarginDb);
  s.headroom_db = std::min(s.headroom_db, kMaxMarginDb);
}

}  // namespace tambrel_agc2::saturation_protector
