// The echo remover stand-in.
#include "tambrel_aec3/echo_remover.h"

#include <algorithm>

#include "tambrel_aec3/fast_log2.h"

namespace tambrel_aec3::echo_remover {

namespace {

class PassThroughEchoRemover final : public EchoRemover {
 public:
  explicit PassThroughEchoRemover(const EchoCanceller3Config& config)
      : min_erle_log2_(fast_log2(config.erle.min + 0.001f)) {}

  void process_capture(const EchoPathChange& /*echo_path_change*/, bool /*capture_saturated*/,
                       const std::optional<DelayEstimate>& /*delay_estimate*/,
                       const RenderBuffer& /*render_buffer*/, Block* linear_output,
                       Block& /*capture*/) override {
    if (linear_output == nullptr) return;
    for (std::size_t c = 0; c < linear_output->num_channels(); ++c) {
      auto v = linear_output->view(0, c);
      std::fill(v.begin(), v.end(), 0.0f);
    }
  }
  [[nodiscard]] float erl_time_domain() const override { return 1000.0f; }
  [[nodiscard]] float fullband_erle_log2() const override { return min_erle_log2_; }

 private:
  float min_erle_log2_;
};

}  // namespace

std::unique_ptr<EchoRemover> create_echo_remover(tambrel_simd::SimdBackend /*backend*/,
                                                 const EchoCanceller3Config& config,
                                                 std::size_t /*sample_rate*/,
                                                 std::size_t /*num_render_channels*/,
                                                 std::size_t /*num_capture_channels*/) {
  return std::make_unique<PassThroughEchoRemover>(config);
}

}  // namespace tambrel_aec3::echo_remover
