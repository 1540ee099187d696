// Delay estimation: the estimator, its drift detector and the delay controller.
#include <cstdlib>

#include "tambrel_aec3/echo_path_delay_estimator.h"
#include "tambrel_aec3/render_delay_controller.h"

namespace tambrel_aec3 {

namespace echo_path_delay_estimator {

void DriftDetector::update(std::int32_t delay) {
  if (delay == history_[0]) {
    if (++steady_count_ > 7500) level_ = DriftLevel::None;
    return;
  }
  steady_count_ = 0;
  const std::int32_t d1 = history_[0] - delay;
  const std::int32_t d2 = history_[1] - delay;
  const std::int32_t d3 = history_[2] - delay;
  const bool probable_up = (d1 == -1 && d2 == -2) || (d1 == -2 && d2 == -1);
  const bool probable_down = (d1 == 1 && d2 == 2) || (d1 == 2 && d2 == 1);
  const bool verified = (probable_up && d3 == -3) || (probable_down && d3 == 3);
  if (verified) {
    level_ = DriftLevel::Verified;
  } else if ((probable_up || probable_down) && level_ == DriftLevel::None) {
    level_ = DriftLevel::Probable;
  }
  history_[2] = history_[1];
  history_[1] = history_[0];
  history_[0] = delay;
}

namespace {
std::size_t max_lag_of(const EchoCanceller3Config& config) {
  const std::size_t sub = kBlockSize / config.delay.decimation_factor;
  return 32 * sub + config.delay.num_matched_filters * 24 * sub;
}
}  // namespace

EchoPathDelayEstimator::EchoPathDelayEstimator(tambrel_simd::SimdBackend backend,
                                               const EchoCanceller3Config& config,
                                               std::size_t num_capture_channels)
    : decimation_factor_(config.delay.decimation_factor),
      subblock_size_(kBlockSize / config.delay.decimation_factor),
      filter_(backend, config),
      capture_mixer_(num_capture_channels, config.delay.capture_mixing),
      capture_decimator_(config.delay.decimation_factor),
      aggregator_(config, max_lag_of(config)),
      decimated_(subblock_size_, 0.0f) {}

void EchoPathDelayEstimator::reset(bool hard) {
  filter_.reset(true);
  aggregator_.reset(hard);
  previous_estimate_.reset();
  repeat_count_ = 0;
}

std::optional<DelayEstimate> EchoPathDelayEstimator::estimate_delay(
    const DownsampledRenderBuffer& render, const Block& capture) {
  capture_mixer_.produce_output(capture, mixed_);
  capture_decimator_.decimate(mixed_, decimated_);
  filter_.update(render, decimated_, aggregator_.converged_once());
  std::optional<DelayEstimate> aggregate = aggregator_.aggregate(filter_.lag_estimate());
  if (aggregate && aggregate->quality == DelayQuality::Refined) {
    drift_.update(aggregator_.peak_bin());
  }
  if (aggregate) aggregate->delay *= decimation_factor_;
  if (previous_estimate_ && aggregate && previous_estimate_->delay == aggregate->delay) {
    ++repeat_count_;
  } else {
    repeat_count_ = 0;
  }
  previous_estimate_ = aggregate;
  if (repeat_count_ > 125) {
    filter_.reset(false);
    previous_estimate_.reset();
    repeat_count_ = 0;
  }
  return aggregate;
}

}  // namespace echo_path_delay_estimator

namespace render_delay_controller {

std::uint64_t apply_hysteresis(std::optional<std::uint64_t> current, std::uint64_t fresh,
                               std::int64_t limit) {
  if (!current) return fresh;
  const auto c = static_cast<std::int64_t>(*current);
  const auto f = static_cast<std::int64_t>(fresh);
  return (c < f && f <= c + limit) ? *current : fresh;
}

RenderDelayController::RenderDelayController(tambrel_simd::SimdBackend backend,
                                             const EchoCanceller3Config& config,
                                             std::size_t num_capture_channels)
    : estimator_(backend, config, num_capture_channels),
      hysteresis_blocks_(static_cast<std::int32_t>(config.delay.hysteresis_blocks)) {}

void RenderDelayController::soft_reset() {
  delay_.reset();
  estimate_.reset();
  estimator_.reset(false);
}

void RenderDelayController::hard_reset() {
  delay_.reset();
  estimate_.reset();
  estimator_.reset(true);
  last_quality_ = DelayQuality::Coarse;
}

std::optional<DelayEstimate> RenderDelayController::get_delay(const DownsampledRenderBuffer& render,
                                                              const Block& capture) {
  const std::optional<DelayEstimate> e = estimator_.estimate_delay(render, capture);
  if (e) {
    if (estimate_) {
      estimate_->blocks_since_change =
          estimate_->delay == e->delay ? estimate_->blocks_since_change + 1 : 0;
      estimate_->blocks_since_update = 0;
      estimate_->delay = e->delay;
      estimate_->quality = e->quality;
    } else {
      estimate_ = e;
    }
  } else if (estimate_) {
    ++estimate_->blocks_since_change;
    ++estimate_->blocks_since_update;
  }
  if (estimate_) {
    const std::int64_t limit =
        (last_quality_ == DelayQuality::Refined && estimate_->quality == DelayQuality::Refined)
            ? hysteresis_blocks_
            : 0;
    std::optional<std::uint64_t> current;
    if (delay_) current = delay_->delay;
    const std::uint64_t fresh = apply_hysteresis(current, estimate_->delay / kBlockSize, limit);
    delay_ = *estimate_;
    delay_->delay = fresh;
    last_quality_ = estimate_->quality;
  }
  return delay_;
}

}  // namespace render_delay_controller

}  // namespace tambrel_aec3
