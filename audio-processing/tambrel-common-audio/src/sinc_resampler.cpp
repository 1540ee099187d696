// Windowed-sinc pull resampler: kernel construction and the block loop over a buffer
// of request_frames + 32 samples that carries the last 32 inputs across blocks.
#include "tambrel_common_audio/sinc_resampler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

#include "base/check.h"

namespace tambrel_common_audio {
namespace {

constexpr std::size_t kHalfKernel = KERNEL_SIZE / 2;

// A double in plain decimal, the shortest digits that read back the same value
// ("0", "-1", "0.5", "inf", "NaN").
std::string decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char text[400];
  const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
  return std::string(text, r.ptr);
}

}  // namespace

SincResampler::SincResampler(double io_sample_rate_ratio, std::size_t request_frames)
    : io_sample_rate_ratio_(io_sample_rate_ratio), request_frames_(request_frames) {
  if (!(std::isfinite(io_sample_rate_ratio) && io_sample_rate_ratio > 0.0)) {
    base::panic("io_sample_rate_ratio must be positive and finite, got " +
                decimal(io_sample_rate_ratio));
  }
  base::check(request_frames > 0, "request_frames must be > 0");
  // Below 16 the first block size would wrap around; it is refused like the rest.
  base::check(request_frames > kHalfKernel && request_frames - kHalfKernel > KERNEL_SIZE,
              "assertion failed: resampler.block_size > KERNEL_SIZE");
  region0_ = kHalfKernel;
  region1_ = 0;
  region2_ = kHalfKernel;
  region3_ = request_frames - kHalfKernel;
  region4_ = request_frames;
  block_size_ = region4_ - region0_;
  kernel_.assign(KERNEL_STORAGE_SIZE, 0.0f);
  input_buffer_.assign(request_frames + KERNEL_SIZE, 0.0f);
  build_kernel();
}

void SincResampler::build_kernel() {
  // Cutoff as a fraction of the input's Nyquist frequency: 90 % of the lower of the
  // input and output Nyquist frequencies, leaving room for the transition band.
  const double cutoff =
      io_sample_rate_ratio_ > 1.0 ? 0.9 * (1.0 / io_sample_rate_ratio_) : 0.9;
  constexpr double kPi = std::numbers::pi;
  for (std::size_t k = 0; k <= KERNEL_OFFSET_COUNT; ++k) {
    const float s = static_cast<float>(k) / static_cast<float>(KERNEL_OFFSET_COUNT);
    for (std::size_t j = 0; j < KERNEL_SIZE; ++j) {
      const float centred =
          static_cast<float>(static_cast<int>(j) - static_cast<int>(kHalfKernel)) - s;
      const double pre_sinc = kPi * static_cast<double>(centred);
      const float x = (static_cast<float>(j) - s) * (1.0f / static_cast<float>(KERNEL_SIZE));
      const double xd = static_cast<double>(x);
      // Blackman window.
      const double window =
          (std::cos(2.0 * kPi * xd) * -0.5 + 0.42) + std::cos(4.0 * kPi * xd) * 0.08;
      const double sinc =
          pre_sinc == 0.0 ? cutoff : std::sin(cutoff * pre_sinc) / pre_sinc;
      kernel_[k * KERNEL_SIZE + j] = static_cast<float>(window * sinc);
    }
  }
}

void SincResampler::resample(std::size_t frames, std::span<float> destination,
                             SincResamplerCallback& callback) {
  if (destination.size() < frames) {
    base::panic("destination too short: " + std::to_string(destination.size()) + " < " +
                std::to_string(frames));
  }
  if (frames == 0) return;
  const std::span<float> buffer(input_buffer_);
  if (!buffer_primed_) {
    callback.run(request_frames_, buffer.subspan(region0_, request_frames_));
    buffer_primed_ = true;
  }
  const std::span<const float> kernel(kernel_);
  const double ratio = io_sample_rate_ratio_;
  std::size_t written = 0;
  for (;;) {
    auto n = static_cast<std::int64_t>(
        std::ceil((static_cast<double>(block_size_) - virtual_source_index_) / ratio));
    for (; n > 0; --n) {
      const auto i = static_cast<std::size_t>(virtual_source_index_);
      const double r = virtual_source_index_ - static_cast<double>(i);
      const double v = r * static_cast<double>(KERNEL_OFFSET_COUNT);
      const auto row = static_cast<std::size_t>(v);
      const double factor = v - static_cast<double>(row);
      destination[written] = tambrel_simd::convolve_sinc(
          backend_, buffer.subspan(region1_ + i, KERNEL_SIZE),
          kernel.subspan(row * KERNEL_SIZE, KERNEL_SIZE),
          kernel.subspan((row + 1) * KERNEL_SIZE, KERNEL_SIZE), factor);
      virtual_source_index_ += ratio;
      if (++written == frames) return;
    }
    virtual_source_index_ -= static_cast<double>(block_size_);
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(region3_), KERNEL_SIZE,
                buffer.begin() + static_cast<std::ptrdiff_t>(region1_));
    if (region0_ == region2_) {
      // After the first block the whole request lands behind the carried-over 32.
      region0_ = KERNEL_SIZE;
      region3_ = request_frames_;
      region4_ = request_frames_ + kHalfKernel;
      block_size_ = request_frames_;
    }
    callback.run(request_frames_, buffer.subspan(region0_, request_frames_));
  }
}

}  // namespace tambrel_common_audio
