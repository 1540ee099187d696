// Residual echo likelihood from frame-power covariances.
#include "tambrel/residual_echo_detector.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"

namespace tambrel::residual_echo_detector {
namespace {

constexpr base::log::Target kLog{"tambrel::residual_echo_detector"};
constexpr float kAlpha = 0.001f;
constexpr std::uint32_t kRecentMaxWindow = 1000;
constexpr float kRecentMaxDecay = 0.99f;

float power(std::span<const float> x) {
  if (x.empty()) return 0.0f;
  float sum = 0.0f;
  for (float v : x) sum += v * v;
  return sum / static_cast<float>(x.size());
}

}  // namespace

void MeanVariance::update(float v) {
  mean = (1.0f - kAlpha) * mean + kAlpha * v;
  variance = (1.0f - kAlpha) * variance + (v - mean) * ((v - mean) * kAlpha);
}

float MeanVariance::std_dev() const { return std::sqrt(variance); }

ResidualEchoDetector::ResidualEchoDetector()
    : render_power_(kLookbackFrames, 0.0f),
      render_power_mean_(kLookbackFrames, 0.0f),
      render_power_std_dev_(kLookbackFrames, 0.0f),
      covariances_(kLookbackFrames) {}

void ResidualEchoDetector::clear_render_buffer() {
  render_buffer_.fill(0.0f);
  render_next_ = 0;
  render_size_ = 0;
}

void ResidualEchoDetector::analyze_render_audio(std::span<const float> render) {
  if (render_size_ == 0) {
    frames_since_empty_ = 0;
  } else if (frames_since_empty_ >= kRenderBufferSize) {
    --render_size_;  // the oldest power is dropped
    frames_since_empty_ = 0;
  }
  ++frames_since_empty_;
  render_buffer_[render_next_] = power(render);
  render_next_ = (render_next_ + 1) % kRenderBufferSize;
  render_size_ = std::min(render_size_ + 1, kRenderBufferSize);
}

void ResidualEchoDetector::analyze_capture_audio(std::span<const float> capture) {
  if (first_process_call_) {
    clear_render_buffer();
    first_process_call_ = false;
    return;
  }
  if (render_size_ == 0) return;

  const std::size_t oldest = (kRenderBufferSize + render_next_ - render_size_) % kRenderBufferSize;
  const float r = render_buffer_[oldest];
  --render_size_;
  render_statistics_.update(r);
  render_power_[next_insertion_index_] = r;
  render_power_mean_[next_insertion_index_] = render_statistics_.mean;
  render_power_std_dev_[next_insertion_index_] = render_statistics_.std_dev();

  const float c = power(capture);
  capture_statistics_.update(c);
  const float mc = capture_statistics_.mean;
  const float sc = capture_statistics_.std_dev();

  float best = 0.0f;
  std::size_t j = next_insertion_index_;
  for (std::size_t d = 0; d < kLookbackFrames; ++d) {
    auto& cov = covariances_[d];
    cov.covariance = (1.0f - kAlpha) * cov.covariance +
                     (c - mc) * kAlpha * (render_power_[j] - render_power_mean_[j]);
    cov.normalized = cov.covariance / (sc * render_power_std_dev_[j] + 0.0001f);
    best = std::max(best, cov.normalized);
    j = j == 0 ? kLookbackFrames - 1 : j - 1;
  }

  if (best > 1.1f && log_counter_ < 5) {
    kLog.error("echo detector internal state: echo likelihood > 1.1 (likelihood {}, reliability {})",
               best, reliability_);
    ++log_counter_;
  }
  reliability_ = (1.0f - kAlpha) * reliability_ + kAlpha;
  echo_likelihood_ = std::min(best * reliability_, 1.0f);

  if (recent_max_counter_ >= kRecentMaxWindow - 1) {
    recent_max_ *= kRecentMaxDecay;
  } else {
    ++recent_max_counter_;
  }
  if (echo_likelihood_ > recent_max_) {
    recent_max_ = echo_likelihood_;
    recent_max_counter_ = 0;
  }
  next_insertion_index_ = (next_insertion_index_ + 1) % kLookbackFrames;
}

void ResidualEchoDetector::reset() {
  clear_render_buffer();
  std::fill(render_power_.begin(), render_power_.end(), 0.0f);
  std::fill(render_power_mean_.begin(), render_power_mean_.end(), 0.0f);
  std::fill(render_power_std_dev_.begin(), render_power_std_dev_.end(), 0.0f);
  std::fill(covariances_.begin(), covariances_.end(), Covariance{});
  render_statistics_ = {};
  capture_statistics_ = {};
  next_insertion_index_ = 0;
  echo_likelihood_ = 0.0f;
  reliability_ = 0.0f;
  recent_max_ = 0.0f;
  recent_max_counter_ = 0;
}

}  // namespace tambrel::residual_echo_detector
