// SincResampler: a pull resampler with a 32-tap windowed-sinc kernel interpolated
// between 33 sub-sample offsets; it pulls input in fixed blocks from a callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tambrel_simd/simd_backend.h"

namespace tambrel_common_audio {

// Taps per kernel row.
inline constexpr std::size_t KERNEL_SIZE = 32;
// Sub-sample offsets per input sample; the kernel has one row more (0/32 to 32/32).
inline constexpr std::size_t KERNEL_OFFSET_COUNT = 32;
inline constexpr std::size_t KERNEL_STORAGE_SIZE = KERNEL_SIZE * (KERNEL_OFFSET_COUNT + 1);

// The input side of a SincResampler.
class SincResamplerCallback {
 public:
  virtual ~SincResamplerCallback() = default;
  // Writes the next `frames` input samples to the start of `destination` (which holds
  // at least that many). The resampler always asks for exactly request_frames.
  virtual void run(std::size_t frames, std::span<float> destination) = 0;
};

// Produces any number of output samples per call, pulling request_frames input
// samples at a time. The convolution uses the 4-lane vector kernels. All tables and
// buffers are made at construction; resample allocates nothing. Keeps the carried-
// over input, the fractional read position and the priming state between calls; a
// plain single-threaded value. Bad arguments abort the program.
class SincResampler {
 public:
  // io_sample_rate_ratio is input rate / output rate. Aborts, in order: ratio not
  // positive and finite ("io_sample_rate_ratio must be positive and finite, got R"),
  // request_frames 0 ("request_frames must be > 0"), request_frames ≤ 48
  // ("assertion failed: resampler.block_size > KERNEL_SIZE").
  SincResampler(double io_sample_rate_ratio, std::size_t request_frames);

  // Writes exactly `frames` outputs to the start of destination; a shorter destination
  // aborts ("destination too short: L < F"). frames = 0 does nothing, not even prime.
  void resample(std::size_t frames, std::span<float> destination, SincResamplerCallback& callback);

  [[nodiscard]] double io_sample_rate_ratio() const { return io_sample_rate_ratio_; }
  [[nodiscard]] std::size_t request_frames() const { return request_frames_; }
  // Input samples consumed per pass over the buffer: request_frames − 16 until the
  // first wrap, request_frames afterwards.
  [[nodiscard]] std::size_t block_size() const { return block_size_; }
  // Row k (0..32) holds the 32 taps for a sub-sample offset of k/32.
  [[nodiscard]] std::span<const float> kernel() const { return kernel_; }

 private:
  void build_kernel();
  // The outputs of one pass over the buffer from the current read position, at most
  // `frames`; returns how many were written. Two forms of the same arithmetic.
  std::size_t convolve_pass(std::int64_t n, std::size_t frames, float* out);
  std::size_t convolve_pass_paired(std::int64_t n, std::size_t frames, float* out);
  // The paired table's first row, on a 64-byte boundary inside paired_kernel_ (loads of
  // eight floats then never cross a cache line).
  float* paired_rows();
  static constexpr std::size_t kPairedAlignment = 64;
  static constexpr std::size_t kPairedSlack = kPairedAlignment / sizeof(float) - 1;

  double io_sample_rate_ratio_;
  double virtual_source_index_ = 0.0;
  std::size_t request_frames_;
  std::size_t block_size_ = 0;
  std::size_t region0_ = 0;
  std::size_t region1_ = 0;
  std::size_t region2_ = 0;
  std::size_t region3_ = 0;
  std::size_t region4_ = 0;
  bool buffer_primed_ = false;
  std::vector<float> kernel_;
  // With eight-lane vectors: for each row k < 32, groups of four taps of row k and row
  // k + 1 side by side (8 floats per group, 8 groups a row), so one load and one
  // product serve both lane sums, from paired_rows(). Empty otherwise.
  std::vector<float> paired_kernel_;
  std::vector<float> input_buffer_;
};

}  // namespace tambrel_common_audio
