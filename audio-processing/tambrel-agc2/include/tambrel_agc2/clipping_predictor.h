// Predicts clipping from the recent level history of each capture channel and
// suggests by how many volume steps the microphone volume should come down.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tambrel_agc2/agc2_common.h"
#include "tambrel_agc2/clipping_predictor_level_buffer.h"

namespace tambrel_agc2::clipping_predictor {

// The volume-to-gain map (dB per volume step 0..255): an initial slope of 2 dB per step
// falling to 0.25 dB per step.
extern const std::array<int, 256> kGainMapDb;

enum class ClippingPredictorMode : std::uint8_t {
  clipping_event_prediction = 0,
  adaptive_step_clipping_peak_prediction = 1,
  fixed_step_clipping_peak_prediction = 2,
};

struct ClippingPredictorConfig {
  std::int32_t window_length = 5;
  std::int32_t reference_window_length = 5;
  std::int32_t reference_window_delay = 5;
  float clipping_threshold = -1.0f;  // dBFS
  float crest_factor_margin = 3.0f;  // dB
  ClippingPredictorMode mode = ClippingPredictorMode::clipping_event_prediction;
  bool enabled = false;
};

// Shared history of the two variants: one level buffer per channel, each holding
// reference_window_length + reference_window_delay frames.
class LevelHistory {
 public:
  LevelHistory(std::size_t num_channels, std::int32_t capacity);
  void reset();
  void analyze(ConstChannelsView channels);
  [[nodiscard]] const clipping_predictor_level_buffer::ClippingPredictorLevelBuffer& channel(
      std::size_t c) const;

 private:
  std::vector<clipping_predictor_level_buffer::ClippingPredictorLevelBuffer> buffers_;
};

// Predicts an event when the recent peaks pass the threshold and the crest factor fell
// by more than the margin against the reference window; suggests the default step.
class ClippingEventPredictor {
 public:
  ClippingEventPredictor(std::size_t num_channels, std::int32_t window_length,
                         std::int32_t reference_window_length, std::int32_t reference_window_delay,
                         float clipping_threshold, float crest_factor_margin);
  void reset() { history_.reset(); }
  void analyze(ConstChannelsView channels) { history_.analyze(channels); }
  [[nodiscard]] std::optional<std::int32_t> estimate_clipped_level_step(
      std::size_t channel, std::int32_t level, std::int32_t default_step, std::int32_t min_level,
      std::int32_t max_level) const;

 private:
  LevelHistory history_;
  std::int32_t window_length_;
  std::int32_t reference_window_length_;
  std::int32_t reference_window_delay_;
  float clipping_threshold_;
  float crest_factor_margin_;
};

// Projects the peak from the reference crest factor and the recent RMS level; suggests
// the default step or, with adaptive steps, enough steps to take the projected peak
// back under 0 dBFS along the volume-to-gain map.
class ClippingPeakPredictor {
 public:
  ClippingPeakPredictor(std::size_t num_channels, std::int32_t window_length,
                        std::int32_t reference_window_length, std::int32_t reference_window_delay,
                        std::int32_t clipping_threshold, bool adaptive_step_estimation);
  void reset() { history_.reset(); }
  void analyze(ConstChannelsView channels) { history_.analyze(channels); }
  [[nodiscard]] std::optional<std::int32_t> estimate_clipped_level_step(
      std::size_t channel, std::int32_t level, std::int32_t default_step, std::int32_t min_level,
      std::int32_t max_level) const;

 private:
  LevelHistory history_;
  std::int32_t window_length_;
  std::int32_t reference_window_length_;
  std::int32_t reference_window_delay_;
  std::int32_t clipping_threshold_;
  bool adaptive_step_estimation_;
};

// One of the two variants. A plain single-threaded value; after creation nothing
// allocates. A channel index without a buffer, min_level above max_level, and (with
// adaptive steps) a level outside 0..255 stop the program.
class ClippingPredictor {
 public:
  explicit ClippingPredictor(ClippingEventPredictor predictor) : impl_(std::move(predictor)) {}
  explicit ClippingPredictor(ClippingPeakPredictor predictor) : impl_(std::move(predictor)) {}

  // Empties every level buffer.
  void reset();
  // Pushes one level per channel (the mean square and the peak of the frame).
  void analyze(ConstChannelsView channels);
  // The suggested step (positive) for `channel` at volume `level`, or absent.
  [[nodiscard]] std::optional<std::int32_t> estimate_clipped_level_step(
      std::size_t channel, std::int32_t level, std::int32_t default_step, std::int32_t min_level,
      std::int32_t max_level) const;

  [[nodiscard]] bool is_event_predictor() const {
    return std::holds_alternative<ClippingEventPredictor>(impl_);
  }

 private:
  std::variant<ClippingEventPredictor, ClippingPeakPredictor> impl_;
};

// Absent when the configuration is not enabled; mode 0 gives the event predictor,
// mode 1 the peak predictor with adaptive steps, any other the one with fixed steps.
[[nodiscard]] std::optional<ClippingPredictor> create_clipping_predictor(
    std::size_t num_channels, const ClippingPredictorConfig& config);

}  // namespace tambrel_agc2::clipping_predictor
