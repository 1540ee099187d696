// Recommends an analog microphone volume (0 to 255): down quickly when the capture
// clips, slowly towards a target speech-level range otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tambrel/audio_buffer.h"
#include "tambrel_agc2/clipping_predictor.h"

namespace tambrel::input_volume_controller {

// The volume-to-gain map (dB for each volume 0..255), shared with the clipping predictor.
using tambrel_agc2::clipping_predictor::kGainMapDb;

struct InputVolumeControllerConfig {
  std::int32_t min_input_volume = 20;
  std::int32_t clipped_level_min = 70;  // the minimum volume after clipping
  std::int32_t clipped_level_step = 15;
  float clipped_ratio_threshold = 0.1f;
  std::int32_t clipped_wait_frames = 300;
  std::int32_t target_range_max_dbfs = -18;
  std::int32_t target_range_min_dbfs = -30;
  std::int32_t update_input_volume_wait_frames = 0;  // raised to at least 1
  float speech_probability_threshold = 0.5f;
  float speech_ratio_threshold = 0.8f;
  bool enable_clipping_predictor = false;
};

// The volume logic of one capture channel. A plain value.
class MonoInputVolumeController {
 public:
  MonoInputVolumeController(std::int32_t min_input_volume,
                            std::int32_t min_input_volume_after_clipping,
                            std::int32_t update_input_volume_wait_frames,
                            float speech_probability_threshold, float speech_ratio_threshold);

  void initialize();
  // Lowers the maximum volume by `clipped_level_step` (not below the minimum after
  // clipping) and, when the volume is above that minimum, the volume too.
  void handle_clipping(std::int32_t clipped_level_step);
  // One frame's volume update from its speech probability and the level error (dB,
  // present when a confident speech level was given).
  void process(float speech_probability, std::optional<int> rms_error_db);

  void set_stream_analog_level(std::int32_t input_volume) { input_volume_ = input_volume; }
  [[nodiscard]] std::int32_t recommended_analog_level() const { return input_volume_; }
  [[nodiscard]] std::int32_t last_recommended_input_volume() const {
    return last_recommended_input_volume_;
  }
  [[nodiscard]] std::int32_t max_input_volume() const { return max_input_volume_; }
  [[nodiscard]] std::int32_t min_input_volume_after_clipping() const {
    return min_input_volume_after_clipping_;
  }

 private:
  void set_input_volume(std::int32_t new_volume);
  void check_volume_and_reset();
  void update_input_volume(int rms_error_db);

  std::int32_t min_input_volume_;
  std::int32_t min_input_volume_after_clipping_;
  std::int32_t max_input_volume_ = 255;
  std::int32_t last_recommended_input_volume_ = 0;
  std::int32_t input_volume_ = 0;
  std::int32_t update_input_volume_wait_frames_;
  std::int32_t frames_since_update_input_volume_ = 0;
  std::int32_t speech_frames_since_update_input_volume_ = 0;
  float speech_probability_threshold_;
  float speech_ratio_threshold_;
  bool check_volume_on_next_process_ = true;
  bool startup_ = true;
  bool is_first_frame_ = true;
};

// Owns one channel controller per capture channel and the optional clipping
// predictor. Single-threaded (the capture thread); after creation no call allocates.
// Out-of-range volumes disable the per-channel updates instead of failing.
class InputVolumeController {
 public:
  // num_channels 0 stops the program.
  InputVolumeController(std::size_t num_channels, const InputVolumeControllerConfig& config);

  // Back to the start-up state of every channel (gain controller 2 calls it once right
  // after creation).
  void initialize();

  // Records the applied volume and reacts to clipping in the capture buffer (called
  // before band splitting).
  void analyze_input_audio(std::int32_t applied_input_volume,
                           const audio_buffer::AudioBuffer& audio);

  // The volume recommended after this frame; absent when no applied volume was given
  // since the last recommendation.
  [[nodiscard]] std::optional<std::int32_t> recommend_input_volume(
      float speech_probability, std::optional<float> speech_level_dbfs);

  [[nodiscard]] std::int32_t recommended_input_volume() const { return recommended_input_volume_; }
  // Channel c's controller; an index past the channels stops the program.
  [[nodiscard]] const MonoInputVolumeController& channel(std::size_t c) const;
  [[nodiscard]] bool has_clipping_predictor() const { return clipping_predictor_.has_value(); }
  [[nodiscard]] std::int32_t frames_since_clipped() const { return frames_since_clipped_; }

 private:
  void aggregate_channel_levels();

  std::optional<tambrel_agc2::clipping_predictor::ClippingPredictor> clipping_predictor_;
  std::vector<MonoInputVolumeController> channels_;
  std::vector<std::span<const float>> predictor_views_;
  std::optional<std::int32_t> applied_input_volume_;
  std::size_t num_capture_channels_;
  std::size_t channel_controlling_gain_ = 0;
  std::int32_t min_input_volume_;
  std::int32_t clipped_level_step_;
  float clipped_ratio_threshold_;
  std::int32_t clipped_wait_frames_;
  std::int32_t target_range_max_dbfs_;
  std::int32_t target_range_min_dbfs_;
  std::int32_t frames_since_clipped_;
  std::int32_t recommended_input_volume_ = 0;
  bool use_clipping_predictor_step_;
};

}  // namespace tambrel::input_volume_controller
