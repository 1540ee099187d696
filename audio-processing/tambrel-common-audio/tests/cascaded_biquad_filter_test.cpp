// The biquad cascade against a model of its fused chain, bit for bit, in both stage and
// cascade builds, across call boundaries, and its pass-through and delay cases.
#include "tambrel_common_audio/cascaded_biquad_filter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "biquad_stage.h"

namespace tambrel_common_audio {
namespace {

// The high-pass sections used at 16 kHz: poles close to the unit circle, where the
// rounding of the chain shows.
const std::vector<BiQuadCoefficients> kHighPass16k = {
    {0.87735397f, -1.754684f, 0.87735397f, -1.8816873f, 0.8880585f},
    {1.0f, -1.9998101f, 1.0f, -1.9760355f, 0.97797084f},
    {1.0f, -1.9996692f, 1.0f, -1.9942658f, 0.99548614f},
};

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-32768.0f, 32768.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Direct-form I, evaluated as the filter promises (fused) or with every product
// rounded (unfused), stage after stage.
std::vector<float> model(const std::vector<BiQuadCoefficients>& stages, std::vector<float> x,
                         bool fused) {
  for (const BiQuadCoefficients& c : stages) {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float& v : x) {
      float acc = -c.a2 * y2;
      if (fused) {
        acc = std::fma(-c.a1, y1, acc);
        acc = std::fma(c.b2, x2, acc);
        acc = std::fma(c.b1, x1, acc);
        acc = std::fma(c.b0, v, acc);
      } else {
        acc = acc - c.a1 * y1;
        acc = acc + c.b2 * x2;
        acc = acc + c.b1 * x1;
        acc = acc + c.b0 * v;
      }
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = acc;
      v = acc;
    }
  }
  return x;
}

std::size_t count_differences(const std::vector<float>& a, const std::vector<float>& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) ++n;
  }
  return n;
}

TEST(CascadedBiQuadFilter, FollowsTheFusedChainBitForBit) {
  const auto input = noise(4000, 3);
  const auto fused = model(kHighPass16k, input, true);
  // The unfused evaluation drifts away: the test can tell the two apart.
  ASSERT_GT(count_differences(fused, model(kHighPass16k, input, false)), 100u);

  CascadedBiQuadFilter filter(kHighPass16k);
  std::vector<float> out(input.size());
  filter.process(input, out);
  EXPECT_EQ(count_differences(fused, out), 0u);

  // In place, in frames of 160 (state carried across calls).
  CascadedBiQuadFilter framed(kHighPass16k);
  std::vector<float> data = input;
  for (std::size_t i = 0; i < data.size(); i += 160) {
    framed.process_in_place(std::span<float>(data).subspan(i, std::min<std::size_t>(160, data.size() - i)));
  }
  EXPECT_EQ(count_differences(fused, data), 0u);
}

TEST(CascadedBiQuadFilter, BothStageBuildsGiveTheSameResults) {
  const auto input = noise(1000, 9);
  const auto fused = model({kHighPass16k[0]}, input, true);
  std::vector<detail::StageKernel> kernels = {&detail::biquad_stage_generic};
  if (detail::fma_supported()) {
    kernels.push_back(&detail::biquad_stage_fma);
    EXPECT_EQ(detail::biquad_stage_kernel(), &detail::biquad_stage_fma);
  }
  for (detail::StageKernel kernel : kernels) {
    CascadedBiQuadFilter::Stage stage{kHighPass16k[0]};
    std::vector<float> out(input.size());
    kernel(stage, input.data(), out.data(), 600);
    kernel(stage, input.data() + 600, out.data() + 600, 400);
    EXPECT_EQ(count_differences(fused, out), 0u);
  }
}

TEST(CascadedBiQuadFilter, BothCascadeBuildsFollowTheChainForEveryStageCount) {
  // Up to four stages run side by side; five and six take a second group.
  const auto input = noise(700, 21);
  std::vector<detail::CascadeKernel> kernels = {&detail::biquad_cascade_generic};
  if (detail::fma_supported()) kernels.push_back(&detail::biquad_cascade_fma);
  for (std::size_t count = 1; count <= 6; ++count) {
    std::vector<BiQuadCoefficients> sections;
    for (std::size_t s = 0; s < count; ++s) sections.push_back(kHighPass16k[s % 3]);
    const auto fused = model(sections, input, true);
    for (detail::CascadeKernel kernel : kernels) {
      std::vector<CascadedBiQuadFilter::Stage> stages;
      for (const BiQuadCoefficients& c : sections) stages.push_back(CascadedBiQuadFilter::Stage{c});
      std::vector<float> out = input;
      // Split calls carry the state; the first writes a separate output, the second
      // works in place.
      kernel(stages.data(), count, input.data(), out.data(), 450);
      kernel(stages.data(), count, out.data() + 450, out.data() + 450, 250);
      EXPECT_EQ(count_differences(fused, out), 0u) << count << " stages";
    }
  }
}

TEST(CascadedBiQuadFilter, PassesThroughAndDelays) {
  const std::vector<float> a = {1.0f, -2.0f, 3.5f, 4.0f};
  const std::vector<float> b = {5.0f, 6.0f, 7.0f, 8.0f};
  std::vector<float> out(4, 99.0f);

  CascadedBiQuadFilter empty({});
  EXPECT_EQ(empty.num_stages(), 0u);
  empty.process(a, out);
  EXPECT_EQ(out, a);
  std::vector<float> in_place = a;
  empty.process_in_place(in_place);
  EXPECT_EQ(in_place, a);

  const std::vector<BiQuadCoefficients> identity = {{1.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
  CascadedBiQuadFilter pass(identity);
  pass.process(a, out);
  EXPECT_EQ(out, a);

  const std::vector<BiQuadCoefficients> delay = {{0.0f, 1.0f, 0.0f, 0.0f, 0.0f}};
  CascadedBiQuadFilter delayed(delay);
  delayed.process(a, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 1.0f, -2.0f, 3.5f}));
  delayed.process(b, out);
  EXPECT_EQ(out, (std::vector<float>{4.0f, 5.0f, 6.0f, 7.0f}));
}

TEST(CascadedBiQuadFilter, LaterStagesFilterTheOutput) {
  // Two one-sample delays make a two-sample delay.
  const std::vector<BiQuadCoefficients> delays = {{0.0f, 1.0f, 0.0f, 0.0f, 0.0f},
                                                  {0.0f, 1.0f, 0.0f, 0.0f, 0.0f}};
  CascadedBiQuadFilter filter(delays);
  const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f};
  std::vector<float> y(4);
  filter.process(x, y);
  EXPECT_EQ(y, (std::vector<float>{0.0f, 0.0f, 1.0f, 2.0f}));
}

TEST(CascadedBiQuadFilterDeathTest, EmptyCascadeNeedsEqualLengths) {
  CascadedBiQuadFilter empty({});
  const std::vector<float> x(4);
  std::vector<float> y(3);
  EXPECT_DEATH(empty.process(x, y), "assertion failed: x.len\\(\\) == y.len\\(\\)");
}

}  // namespace
}  // namespace tambrel_common_audio
