#include "tambrel_agc2/rnn_vad/activations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tambrel_agc2::rnn_vad {
namespace {

TEST(Activations, StatedPoints) {
  struct Case {
    const char* name;
    float (*f)(float);
    float x;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"tansig(8)", tansig_approximated, 8.0f, 1.0f},
      {"tansig(-8)", tansig_approximated, -8.0f, -1.0f},
      {"tansig(0)", tansig_approximated, 0.0f, 0.0f},
      {"tansig(NaN)", tansig_approximated, nan, 1.0f},
      {"tansig(1) is table entry 25", tansig_approximated, 1.0f, 0.761594f},
      {"tansig(-4) is minus table entry 100", tansig_approximated, -4.0f, -0.999329f},
      {"sigmoid(0)", sigmoid_approximated, 0.0f, 0.5f},
      {"sigmoid(16)", sigmoid_approximated, 16.0f, 1.0f},
      {"sigmoid(-16)", sigmoid_approximated, -16.0f, 0.0f},
      {"sigmoid(100)", sigmoid_approximated, 100.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.f(c.x), c.expected);
  }
}

TEST(Activations, FollowExactFunctionsClosely) {
  float worst_tanh = 0.0f;
  float worst_sigmoid = 0.0f;
  for (float x = -9.0f; x <= 9.0f; x += 0.0137f) {
    worst_tanh = std::max(worst_tanh, std::fabs(tansig_approximated(x) - std::tanh(x)));
    worst_sigmoid = std::max(
        worst_sigmoid, std::fabs(sigmoid_approximated(x) - 1.0f / (1.0f + std::exp(-x))));
    EXPECT_EQ(tansig_approximated(-x), -tansig_approximated(x)) << x;
  }
  EXPECT_LT(worst_tanh, 2e-5f);
  EXPECT_LT(worst_sigmoid, 1e-5f);
}

}  // namespace
}  // namespace tambrel_agc2::rnn_vad
