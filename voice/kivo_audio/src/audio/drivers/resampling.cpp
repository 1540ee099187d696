// The drivers' linear resamplers.
#include "kivo_audio/audio/drivers/resampling.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"

namespace kivo_audio::audio::drivers {

void linear_resample(std::vector<float>& pending, double& position, double step,
                     std::vector<float>& out) {
  const auto len = static_cast<double>(pending.size());
  while (position + step <= len) {
    const auto i = static_cast<std::size_t>(position);
    const auto f = static_cast<float>(position - static_cast<double>(i));
    out.push_back(i + 1 < pending.size() ? (1.0F - f) * pending[i] + f * pending[i + 1]
                                         : pending[i]);
    position += step;
  }
  const auto consumed = std::min(pending.size(), static_cast<std::size_t>(position));
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
  position -= static_cast<double>(consumed);
}

CaptureResampler::CaptureResampler(std::uint32_t native_rate, std::uint32_t target_rate,
                                   std::uint16_t channels)
    : step_(static_cast<double>(native_rate) / static_cast<double>(target_rate)),
      channels_(channels) {
  base::check(native_rate > 0 && target_rate > 0, "capture resampler: zero sample rate");
}

std::span<const float> CaptureResampler::process(std::span<const float> interleaved) {
  if (channels_ <= 1) {
    pending_.insert(pending_.end(), interleaved.begin(), interleaved.end());
  } else {
    const std::size_t c = channels_;
    for (std::size_t g = 0; g < interleaved.size(); g += c) {
      const std::size_t end = std::min(interleaved.size(), g + c);
      float sum = 0.0F;
      for (std::size_t k = g; k < end; ++k) sum += interleaved[k];
      pending_.push_back(sum / static_cast<float>(c));
    }
  }
  out_.clear();
  linear_resample(pending_, position_, step_, out_);
  return out_;
}

StereoOutputResampler::StereoOutputResampler(std::uint32_t source_rate,
                                             std::uint32_t destination_rate)
    : source_rate_(source_rate), destination_rate_(destination_rate) {
  base::check(source_rate > 0 && destination_rate > 0, "output resampler: zero sample rate");
}

void StereoOutputResampler::render(AudioCallback& callback, std::span<float> device_buffer) {
  const std::size_t n = device_buffer.size();
  if (n == 0 || source_rate_ == destination_rate_) {
    callback.process_output(device_buffer);
    return;
  }
  const std::size_t m = n / 2;
  if (m == 0) return;
  const double ratio = static_cast<double>(source_rate_) / static_cast<double>(destination_rate_);
  const auto needed =
      static_cast<std::size_t>(std::floor(ratio * static_cast<double>(m - 1) + position_)) + 2;
  std::size_t buffered = pending_.size() / 2;
  if (buffered < needed) {
    pull_.assign(2 * (needed - buffered), 0.0F);
    callback.process_output(pull_);
    pending_.insert(pending_.end(), pull_.begin(), pull_.end());
    buffered = pending_.size() / 2;
  }
  for (std::size_t j = 0; j < m; ++j) {
    const double p = position_ + ratio * static_cast<double>(j);
    const auto r = static_cast<std::size_t>(p);
    const auto f = static_cast<float>(p - static_cast<double>(r));
    const std::size_t r2 = std::min(r + 1, buffered - 1);
    const float l0 = pending_[2 * r];
    const float l1 = pending_[2 * r2];
    const float q0 = pending_[2 * r + 1];
    const float q1 = pending_[2 * r2 + 1];
    device_buffer[2 * j] = l0 + (l1 - l0) * f;
    device_buffer[2 * j + 1] = q0 + (q1 - q0) * f;
  }
  position_ += ratio * static_cast<double>(m);
  const auto k = static_cast<std::size_t>(position_);
  if (k > 0) {
    const std::size_t drop = std::min(pending_.size(), 2 * k);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
    position_ -= static_cast<double>(k);
  }
}

}  // namespace kivo_audio::audio::drivers
