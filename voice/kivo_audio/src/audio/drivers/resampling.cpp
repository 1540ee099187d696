// The drivers' resamplers.
#include "kivo_audio/audio/drivers/resampling.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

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

namespace {

// The sinc resampler's input block must exceed three halves of its 32-tap kernel.
constexpr std::size_t kMinSourceBlock = 49;

// I0, the modified Bessel function of the first kind of order 0, by its series.
double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

// A linear-phase low-pass for `rate`: Kaiser window for 60 dB, flat to `pass` Hz, stop
// band from `stop` Hz; unit gain at 0 Hz.
std::vector<float> kaiser_low_pass(double rate, double pass, double stop) {
  constexpr double kAttenuationDb = 60.0;
  const double beta = 0.1102 * (kAttenuationDb - 8.7);
  const double width = 2.0 * std::numbers::pi * (stop - pass) / rate;
  auto n = static_cast<std::size_t>(std::ceil((kAttenuationDb - 8.0) / (2.285 * width))) + 1;
  if (n % 2 == 0) ++n;
  const double cutoff = (pass + stop) / rate;  // twice the mid-transition frequency over the rate
  const double middle = static_cast<double>(n - 1) / 2.0;
  std::vector<double> taps(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) - middle;
    const double sinc = t == 0.0 ? cutoff : std::sin(std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
    const double r = t / middle;
    taps[i] = sinc * bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(beta);
    sum += taps[i];
  }
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(taps[i] / sum);
  return out;
}

}  // namespace

CaptureResampler::CaptureResampler(std::uint32_t native_rate, std::uint32_t target_rate,
                                   std::uint16_t channels)
    : channels_(channels) {
  base::check(native_rate > 0 && target_rate > 0, "capture resampler: zero sample rate");
  if (native_rate == target_rate) return;
  std::uint32_t filtered_rate = native_rate;
  if (native_rate > target_rate) {
    // The sinc resampler's own 32 taps leave a 10 kHz tone only 16 to 40 dB down on its
    // way from 44.1 to 96 kHz to 16 kHz; this filter takes it out first.
    const double nyquist = static_cast<double>(target_rate) / 2.0;
    taps_ = kaiser_low_pass(native_rate, 0.875 * nyquist, 1.1875 * nyquist);
    history_.assign(taps_.size() - 1, 0.0F);
    // Down to no less than twice the target rate, by a factor that divides the rate.
    decimation_ = std::max<std::size_t>(1, native_rate / (2 * static_cast<std::size_t>(target_rate)));
    while (decimation_ > 1 && native_rate % decimation_ != 0) --decimation_;
    filtered_rate = static_cast<std::uint32_t>(native_rate / decimation_);
  }
  // The smallest blocks in the exact ratio of the rates, repeated until a block holds
  // 10 ms of audio: every block then gives a whole number of outputs and the output
  // count never drifts from the rate ratio. Rates with no common factor give one-second
  // blocks at worst.
  const std::uint32_t g = std::gcd(filtered_rate, target_rate);
  const std::size_t source = filtered_rate / g;
  const std::size_t target = target_rate / g;
  const std::size_t wanted = std::max<std::size_t>(kMinSourceBlock, filtered_rate / 100);
  const std::size_t repeat = (wanted + source - 1) / source;
  source_block_ = source * repeat;
  target_block_ = target * repeat;
  sinc_.emplace(source_block_, target_block_);
  pending_.reserve(2 * source_block_);
}

void CaptureResampler::reserve(std::size_t frames) {
  // What waits for a whole block (under one) and a block's filtered samples.
  const std::size_t most = source_block_ + frames / decimation_ + 1;
  pending_.reserve(most);
  if (!taps_.empty()) history_.reserve(taps_.size() + frames);
  // Equal rates swap the output with the pending samples.
  out_.reserve(sinc_ ? (most / source_block_ + 1) * target_block_ : most);
}

void CaptureResampler::push_mono(float x) {
  if (taps_.empty()) {
    pending_.push_back(x);
    return;
  }
  history_.push_back(x);
  if (++phase_ < decimation_) return;
  phase_ = 0;
  const float* window = history_.data() + (history_.size() - taps_.size());
  float y = 0.0F;
  for (std::size_t k = 0; k < taps_.size(); ++k) y += taps_[k] * window[k];
  pending_.push_back(y);
}

std::span<const float> CaptureResampler::process(std::span<const float> interleaved) {
  if (channels_ <= 1) {
    for (const float x : interleaved) push_mono(x);
  } else {
    const std::size_t c = channels_;
    for (std::size_t g = 0; g < interleaved.size(); g += c) {
      const std::size_t end = std::min(interleaved.size(), g + c);
      float sum = 0.0F;
      for (std::size_t k = g; k < end; ++k) sum += interleaved[k];
      push_mono(sum / static_cast<float>(c));
    }
  }
  if (!taps_.empty()) {
    // Keep the filter's last inputs for the next block.
    const std::size_t keep = taps_.size() - 1;
    history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(keep));
  }
  out_.clear();
  if (!sinc_) {
    out_.swap(pending_);
    pending_.clear();
    return out_;
  }
  const std::size_t blocks = pending_.size() / source_block_;
  if (blocks == 0) return out_;
  out_.resize(blocks * target_block_);
  const std::span<const float> in(pending_);
  for (std::size_t b = 0; b < blocks; ++b) {
    (void)sinc_->resample(in.subspan(b * source_block_, source_block_),
                          std::span<float>(out_).subspan(b * target_block_, target_block_));
  }
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<std::ptrdiff_t>(blocks * source_block_));
  return out_;
}

StereoOutputResampler::StereoOutputResampler(std::uint32_t source_rate,
                                             std::uint32_t destination_rate)
    : source_rate_(source_rate), destination_rate_(destination_rate) {
  base::check(source_rate > 0 && destination_rate > 0, "output resampler: zero sample rate");
}

void StereoOutputResampler::reserve(std::size_t frames) {
  if (source_rate_ == destination_rate_) return;
  // A buffer of m frames needs at most ratio * m + 2 source frames (see render).
  const double ratio = static_cast<double>(source_rate_) / static_cast<double>(destination_rate_);
  const auto most = static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(frames))) + 4;
  pending_.reserve(2 * most);
  pull_.reserve(2 * most);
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
