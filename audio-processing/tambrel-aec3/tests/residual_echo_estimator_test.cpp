// Residual echo estimate before the linear filter is usable: the render noise floor
// tracker and the echo modelled from the render power around the direct path.
#include "tambrel_aec3/residual_echo_estimator.h"

#include <gtest/gtest.h>

#include <vector>

namespace tambrel_aec3::residual_echo_estimator {
namespace {

struct Fixture {
  Fixture()
      : state(EchoCanceller3Config{}, 1),
        estimator(EchoCanceller3Config{}, 1),
        blocks(4, 1, 1),
        spectra(4, 1),
        ffts(4, 1),
        view(blocks, spectra, ffts) {}
  // Render power per slot from the read slot on (older slots at higher offsets).
  void set_render(std::initializer_list<float> powers) {
    std::size_t slot = 0;
    for (const float p : powers) spectra.buffer[slot++][0].fill(p);
  }
  void estimate() { estimator.estimate(state, view, linear, capture, false, residual, unbounded); }
  aec_state::AecState state;
  ResidualEchoEstimator estimator;
  BlockBuffer blocks;
  SpectrumBuffer spectra;
  FftBuffer ffts;
  RenderBuffer view;
  std::vector<PowerSpectrum> linear{1}, capture{1}, residual{1}, unbounded{1};
};

TEST(ResidualEchoEstimatorTest, RenderNoiseFloorIsAMinimumWithAHeldLeakyRise) {
  struct Step {
    int blocks;
    float power;
    float floor;  // afterwards
  };
  const Step steps[] = {
      {1, 1e6f, 1e6f},        // undercut: taken at once, hold restarts
      {50, 5e6f, 1e6f},       // held for 50 blocks
      {1, 5e6f, 1638400.0f},  // then rises, never to less than the minimum
      {1, 5e6f, 1802240.0f},  // by 10 % a block
      {1, 1e5f, 1e5f},        // undercut again
  };
  Fixture f;
  for (const Step& s : steps) {
    f.set_render({s.power});
    for (int i = 0; i < s.blocks; ++i) f.estimate();
    EXPECT_FLOAT_EQ(f.estimator.render_noise_floor()[9], s.floor) << s.power;
  }
}

TEST(ResidualEchoEstimatorTest, NonlinearEchoIsTheRenderPeakAroundTheDirectPathPlusReverb) {
  ASSERT_FALSE(Fixture().state.usable_linear_estimate());
  Fixture f;
  // Direct path at 0 blocks: the window holds slots 0 and 1; slot 2 is outside.
  f.set_render({1e8f, 2e8f, 9e9f});
  f.estimate();
  // Floor after the first block: 1638400·1.1 (not undercut, the hold starts full).
  const float floor = 1638400.0f * 1.1f;
  const float direct = 2e8f - 10.0f * floor;
  const float reverb = 2e8f * 0.83f;  // slot 1 through the tail gain 1, decay 0.83
  EXPECT_FLOAT_EQ(f.estimator.reverb_power()[5], reverb);
  EXPECT_FLOAT_EQ(f.residual[0][5], direct + reverb);
  EXPECT_EQ(f.unbounded[0], f.residual[0]);

  // Weak render is gated: 20000 lies below the gate power, then the floor removes it;
  // only the decaying reverb remains.
  f.set_render({20000.0f, 20000.0f, 20000.0f});
  f.estimate();
  const float reverb2 = (reverb + 20000.0f) * 0.83f;
  EXPECT_FLOAT_EQ(f.residual[0][5], reverb2);
}

}  // namespace
}  // namespace tambrel_aec3::residual_echo_estimator
