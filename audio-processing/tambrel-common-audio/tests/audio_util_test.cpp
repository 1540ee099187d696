// The sample-scale conversions: clamping, exact scaling, NaN, and the four-sample
// groups agreeing with the single-sample rule.
#include "tambrel_common_audio/audio_util.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tambrel_common_audio {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

struct Case {
  float in;
  float out;
};

// Nine values: two groups of four and one single element in the vector loop.
void check_all_forms(const std::vector<Case>& cases, bool to_s16) {
  std::vector<float> in;
  for (const Case& c : cases) in.push_back(c.in);
  std::vector<float> out(in.size(), 123.0f);
  std::vector<float> in_place = in;
  if (to_s16) {
    float_to_float_s16_slice(in, out);
    float_to_float_s16_slice_inplace(in_place);
  } else {
    float_s16_to_float_slice(in, out);
    float_s16_to_float_slice_inplace(in_place);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "input " << cases[i].in << " at " << i);
    const float single = to_s16 ? float_to_float_s16(cases[i].in) : float_s16_to_float(cases[i].in);
    EXPECT_TRUE(same(cases[i].out, single)) << single;
    EXPECT_TRUE(same(cases[i].out, out[i])) << out[i];
    EXPECT_TRUE(same(cases[i].out, in_place[i])) << in_place[i];
  }
}

TEST(AudioUtil, UnitScaleToS16ClampsAtFullScale) {
  check_all_forms({{1.5f, 32768.0f},
                   {-1.5f, -32768.0f},
                   {0.5f, 16384.0f},
                   {-0.0f, -0.0f},
                   {kNaN, kNaN},
                   {1.0f, 32768.0f},
                   {-kInf, -32768.0f},
                   {0.123456f, 0.123456f * 32768.0f},
                   {1e-30f, 1e-30f * 32768.0f}},
                  true);
}

TEST(AudioUtil, S16ToUnitScaleClampsSymmetrically) {
  check_all_forms({{40000.0f, 1.0f},
                   {16384.0f, 0.5f},
                   {-40000.0f, -1.0f},
                   {32767.0f, 32767.0f / 32768.0f},
                   {kNaN, kNaN},
                   {-0.0f, -0.0f},
                   {kInf, 1.0f},
                   {-32768.0f, -1.0f},
                   {1.0f, 3.0517578e-5f}},
                  false);
}

TEST(AudioUtilDeathTest, SliceFormsNeedEqualLengths) {
  std::vector<float> four(4);
  std::vector<float> five(5);
  EXPECT_DEATH(float_to_float_s16_slice(four, five), "slice length mismatch");
  EXPECT_DEATH(float_s16_to_float_slice(five, four), "slice length mismatch");
}

}  // namespace
}  // namespace tambrel_common_audio
