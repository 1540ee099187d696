// PushSincResampler: a push wrapper over SincResampler for one channel, taking a
// fixed number of input samples per call and giving a fixed number of outputs.
#pragma once

#include <cstddef>
#include <span>

#include "tambrel_common_audio/sinc_resampler.h"

namespace tambrel_common_audio {

// Every call hands in exactly source_frames samples and receives exactly
// destination_frames. A priming pass on the first call makes every call consume
// exactly one input block; the output lags the input by 16 input samples (half a
// kernel) plus, when (source_frames − 16) / ratio is not whole, a remainder below the
// ratio. Allocates only at construction; a plain single-threaded value.
class PushSincResampler {
 public:
  // Aborts with "assertion failed: source_frames > 0", then "assertion failed:
  // destination_frames > 0", then the checks of SincResampler.
  PushSincResampler(std::size_t source_frames, std::size_t destination_frames);

  // Resamples one block; returns destination_frames. A source of another length than
  // source_frames, or a destination shorter than destination_frames, aborts before
  // anything is written.
  std::size_t resample(std::span<const float> source, std::span<float> destination);

  [[nodiscard]] std::size_t source_frames() const { return resampler_.request_frames(); }
  [[nodiscard]] std::size_t destination_frames() const { return destination_frames_; }
  [[nodiscard]] const SincResampler& sinc_resampler() const { return resampler_; }

 private:
  SincResampler resampler_;
  std::size_t destination_frames_;
  bool first_pass_ = true;
};

}  // namespace tambrel_common_audio
