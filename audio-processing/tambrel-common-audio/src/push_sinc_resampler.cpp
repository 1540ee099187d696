// Push resampling over SincResampler: one input block in, one output block out.
#include "tambrel_common_audio/push_sinc_resampler.h"

#include <algorithm>
#include <string>

#include "base/check.h"
#include "tambrel_common_audio/push_resampler.h"

namespace tambrel_common_audio {
namespace detail {

void push_resampler_panic(const char* message) { base::panic(message); }

void length_mismatch(std::size_t left, std::size_t right) {
  base::panic("assertion `left == right` failed\n  left: " + std::to_string(left) +
              "\n right: " + std::to_string(right));
}

}  // namespace detail

namespace {

// Hands the caller's block to the resampler; on the first pass a block of zeros.
class SliceCallback final : public SincResamplerCallback {
 public:
  SliceCallback(std::span<const float> source, bool first_pass)
      : source_(source), first_pass_(first_pass) {}

  void run(std::size_t frames, std::span<float> destination) override {
    if (first_pass_) {
      std::fill_n(destination.begin(), frames, 0.0f);
      first_pass_ = false;
      return;
    }
    if (frames != source_.size()) {
      base::panic("callback requested " + std::to_string(frames) + " frames but source has " +
                  std::to_string(source_.size()));
    }
    std::copy(source_.begin(), source_.end(), destination.begin());
  }

 private:
  std::span<const float> source_;
  bool first_pass_;
};

double checked_ratio(std::size_t source_frames, std::size_t destination_frames) {
  base::check(source_frames > 0, "assertion failed: source_frames > 0");
  base::check(destination_frames > 0, "assertion failed: destination_frames > 0");
  return static_cast<double>(source_frames) / static_cast<double>(destination_frames);
}

}  // namespace

PushSincResampler::PushSincResampler(std::size_t source_frames, std::size_t destination_frames)
    : resampler_(checked_ratio(source_frames, destination_frames), source_frames),
      destination_frames_(destination_frames) {}

std::size_t PushSincResampler::resample(std::span<const float> source,
                                        std::span<float> destination) {
  if (source.size() != resampler_.request_frames()) {
    detail::length_mismatch(source.size(), resampler_.request_frames());
  }
  base::check(destination.size() >= destination_frames_,
              "assertion failed: destination.len() >= self.destination_frames");
  SliceCallback callback(source, first_pass_);
  if (first_pass_) {
    // Prime with a block of zeros and run off the outputs it alone supports, so that
    // from here on every call pulls exactly one real block. These outputs are
    // overwritten just below.
    const auto chunk = static_cast<std::size_t>(static_cast<double>(resampler_.block_size()) /
                                                resampler_.io_sample_rate_ratio());
    resampler_.resample(chunk, destination, callback);
  }
  resampler_.resample(destination_frames_, destination, callback);
  first_pass_ = false;
  return destination_frames_;
}

}  // namespace tambrel_common_audio
