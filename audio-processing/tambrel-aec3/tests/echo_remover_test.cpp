// The whole echo canceller with the echo remover: echo of white-noise render through a
// known delayed linear path is removed, a quiet near end alone passes, double talk keeps
// the near end, and the two arithmetic variants agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "tambrel/echo_canceller3.h"
#include "tambrel_aec3/echo_remover_impl.h"

namespace tambrel_aec3::echo_remover {
namespace {

using tambrel::echo_canceller3::EchoCanceller3;
using tambrel_simd::SimdBackend;

// A linear echo path: a pure delay followed by a short exponentially decaying FIR.
struct EchoPath {
  std::size_t delay;
  float gain;
  std::vector<float> taps() const {
    std::vector<float> h(48);
    for (std::size_t n = 0; n < h.size(); ++n) {
      h[n] = gain * std::pow(0.85f, static_cast<float>(n)) * (n % 2 == 0 ? 1.0f : -0.5f);
    }
    return h;
  }
};

struct Signals {
  std::vector<float> render;
  std::vector<float> echo;
  std::vector<float> nearend;
  // For band 1 when there is one: its own white render and echo through the same path.
  std::vector<float> upper_render;
  std::vector<float> upper_echo;
};

// `seconds` of white render (standard deviation `render_level`) with its echo, and a
// near-end signal of `nearend_level` (a sum of slowly modulated tones) when above 0, plus
// white capture noise of `noise_level`.
Signals make_signals(double seconds, float render_level, const EchoPath& path, float nearend_level,
                     float noise_level = 0.0f, unsigned seed = 7) {
  const std::size_t n = static_cast<std::size_t>(seconds * 16000);
  Signals s{std::vector<float>(n), std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f),
            std::vector<float>(n), std::vector<float>(n, 0.0f)};
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, render_level);
  const auto h = path.taps();
  for (auto [render, echo] : {std::pair{&s.render, &s.echo}, {&s.upper_render, &s.upper_echo}}) {
    for (auto& v : *render) v = render_level > 0.0f ? noise(rng) : 0.0f;
    for (std::size_t i = path.delay; i < n; ++i) {
      float acc = 0.0f;
      for (std::size_t k = 0; k < h.size() && k + path.delay <= i; ++k) {
        acc += h[k] * (*render)[i - path.delay - k];
      }
      (*echo)[i] = acc;
    }
  }
  if (nearend_level > 0.0f) {
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      const double envelope = 0.6 + 0.4 * std::sin(2.0 * 3.14159265 * 3.0 * t);
      double v = 0.0;
      for (const double f : {210.0, 470.0, 930.0, 1750.0, 2900.0}) {
        v += std::sin(2.0 * 3.14159265 * f * t + f);
      }
      s.nearend[i] = static_cast<float>(nearend_level * envelope * v / 2.2);
    }
  }
  if (noise_level > 0.0f) {
    std::normal_distribution<float> capture_noise(0.0f, noise_level);
    for (auto& v : s.nearend) v += capture_noise(rng);
  }
  return s;
}

// Runs the canceller over the signals frame by frame and returns the output of channel
// 0, band 0. Every band and capture channel gets the same signals (upper bands are
// white render with their own echo); `linear` receives the linear output when given.
struct Output {
  std::vector<float> band0;
  std::vector<float> upper;  // band 1 when there is one
  std::vector<float> linear;
};

Output cancel(const Signals& s, EchoCanceller3& aec, std::size_t bands = 1,
              std::size_t channels = 1, bool linear = false) {
  const std::size_t total = s.render.size();
  Output out{std::vector<float>(total), std::vector<float>(bands > 1 ? total : 0),
             std::vector<float>(linear ? total : 0)};
  std::vector<std::vector<float>> render(bands, std::vector<float>(kFrameLength));
  std::vector<std::vector<float>> capture(bands * channels, std::vector<float>(kFrameLength));
  std::vector<std::vector<float>> lin(channels, std::vector<float>(kFrameLength));
  std::vector<std::span<const float>> render_view(render.begin(), render.end());
  std::vector<std::span<float>> capture_view(capture.begin(), capture.end());
  std::vector<std::span<float>> linear_view;
  if (linear) linear_view.assign(lin.begin(), lin.end());
  for (std::size_t f = 0; f + kFrameLength <= total; f += kFrameLength) {
    for (std::size_t b = 0; b < bands; ++b) {
      for (std::size_t k = 0; k < kFrameLength; ++k) {
        const std::size_t i = f + k;
        render[b][k] = b == 0 ? s.render[i] : b == 1 ? s.upper_render[i] : 0.0f;
        const float y = b == 0 ? s.echo[i] + s.nearend[i] : b == 1 ? s.upper_echo[i] : 0.0f;
        for (std::size_t c = 0; c < channels; ++c) capture[b * channels + c][k] = y;
      }
    }
    (void)aec.insert_render(render_view);
    aec.process_capture(capture_view, linear_view, false);
    const auto at = static_cast<std::ptrdiff_t>(f);
    std::copy(capture[0].begin(), capture[0].end(), out.band0.begin() + at);
    if (bands > 1)
      std::copy(capture[channels].begin(), capture[channels].end(), out.upper.begin() + at);
    if (linear) std::copy(lin[0].begin(), lin[0].end(), out.linear.begin() + at);
  }
  return out;
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  EXPECT_LE(to, x.size()) << "energy of samples past the signal's end";
  to = std::min(to, x.size());
  double e = 0.0;
  for (std::size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

// The canceller's output lags the capture by two blocks: the framing and the
// suppression filter's overlap-add. The linear output lags by the framing only.
constexpr std::size_t kLatency = 128;
constexpr std::size_t kLinearLatency = 64;

// ERLE in dB of one second of output against the echo.
double erle_db(const std::vector<float>& echo, const std::vector<float>& out, std::size_t second,
               std::size_t latency) {
  const std::size_t a = second * 16000 + latency;
  const std::size_t b = std::min(a + 16000, out.size());
  return db(energy(echo, a - latency, b - latency) / std::max(energy(out, a, b), 1e-9));
}

TEST(EchoRemoverTest, RemovesEchoOfALinearDelayedPath) {
  struct Case {
    const char* name;
    EchoPath path;
    std::size_t rate;
    std::size_t channels;
  };
  const Case cases[] = {{"80 ms, gain 0.5", {1280, 0.5f}, 16000, 1},
                        {"200 ms, gain 0.25", {3200, 0.25f}, 16000, 1},
                        {"120 ms, gain 0.5, 32 kHz, two capture channels", {1920, 0.5f}, 32000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kSeconds = 8;
    // Capture noise at about −80 dBFS, some 45 dB below the echo.
    const Signals s = make_signals(kSeconds, 1000.0f, c.path, 0.0f, 3.0f);
    EchoCanceller3Config config;
    config.filter.export_linear_output = true;
    EchoCanceller3 aec(config, std::nullopt, c.rate, 1, c.channels);
    const auto out = cancel(s, aec, c.rate / 16000, c.channels, /*linear=*/true);
    std::string output_figures;
    std::string linear_figures;
    for (std::size_t sec = 0; sec < kSeconds; ++sec) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " %.1f", erle_db(s.echo, out.band0, sec, kLatency));
      output_figures += buf;
      std::snprintf(buf, sizeof buf, " %.1f", erle_db(s.echo, out.linear, sec, kLinearLatency));
      linear_figures += buf;
    }
    std::printf("[ ERLE dB per second, %s ] output%s | linear stage%s | reported %.1f\n", c.name,
                output_figures.c_str(), linear_figures.c_str(),
                aec.get_metrics().echo_return_loss_enhancement_db);
    // After convergence (the last two seconds): the whole canceller and its linear stage.
    for (const std::size_t sec : {kSeconds - 2, kSeconds - 1}) {
      EXPECT_GT(erle_db(s.echo, out.band0, sec, kLatency), 30.0) << sec;
      EXPECT_GT(erle_db(s.echo, out.linear, sec, kLinearLatency), 20.0) << sec;
    }
    if (c.rate > 16000) {
      // The upper band's echo is removed by the upper-band gain alone.
      const double upper = erle_db(s.upper_echo, out.upper, kSeconds - 1, kLatency);
      std::printf("[ upper-band ERLE, last second ] %.1f dB\n", upper);
      EXPECT_GT(upper, 20.0);
    }
  }
}

TEST(EchoRemoverTest, ReacquiresAChangedDelay) {
  // 80 ms for 6 s, then 150 ms: the echo after the change comes from the second path.
  constexpr double kSeconds = 14.0;
  Signals s = make_signals(kSeconds, 1000.0f, {1280, 0.5f}, 0.0f, 3.0f);
  const Signals later = make_signals(kSeconds, 1000.0f, {2400, 0.5f}, 0.0f, 3.0f);
  const std::size_t change = 6 * 16000;
  for (std::size_t i = change; i < s.echo.size(); ++i) s.echo[i] = later.echo[i];
  EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, 16000, 1, 1);
  const auto out = cancel(s, aec).band0;
  // ERLE per quarter second after the change; re-acquired once it stays above 20 dB.
  constexpr std::size_t kWindow = 4000;
  std::optional<std::size_t> reacquired;
  std::string figures;
  for (std::size_t a = change; a + kWindow + kLatency <= out.size(); a += kWindow) {
    const double e = db(energy(s.echo, a, a + kWindow) /
                        std::max(energy(out, a + kLatency, a + kLatency + kWindow), 1e-9));
    char buf[16];
    std::snprintf(buf, sizeof buf, " %.0f", e);
    figures += buf;
    if (e < 20.0) {
      reacquired.reset();
    } else if (!reacquired) {
      reacquired = a - change;
    }
  }
  std::printf("[ ERLE dB per 0.25 s after the delay change ]%s\n", figures.c_str());
  ASSERT_TRUE(reacquired.has_value());
  std::printf("[ re-acquisition time ] %.2f s\n", static_cast<double>(*reacquired) / 16000.0);
  EXPECT_LT(*reacquired, 4u * 16000u);
}

TEST(EchoRemoverTest, QuietNearEndAlonePassesWithLittleChange) {
  // Render silent but running (so the remover runs), near end at about −40 dBFS.
  const Signals s = make_signals(4.0, 0.0f, {1280, 0.5f}, 300.0f, 3.0f);
  EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, 16000, 1, 1);
  const auto out = cancel(s, aec).band0;
  const std::size_t a = 16000;
  const std::size_t b = out.size();
  double error = 0.0;
  for (std::size_t i = a; i < b; ++i) {
    const double d = out[i] - s.nearend[i - kLatency];
    error += d * d;
  }
  const double in = energy(s.nearend, a - kLatency, b - kLatency);
  EXPECT_NEAR(db(energy(out, a, b) / in), 0.0, 0.5);
  EXPECT_GT(db(in / error), 30.0);  // sample by sample, one block late
}

TEST(EchoRemoverTest, RenderWithoutEchoTurnsTransparentAndPassesTheNearEnd) {
  // Render plays but never reaches the capture (a headset): at first the canceller
  // assumes an echo path and suppresses, after some seconds it turns transparent.
  Signals s = make_signals(12.0, 1000.0f, {1280, 0.5f}, 300.0f, 3.0f);
  std::fill(s.echo.begin(), s.echo.end(), 0.0f);
  EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, 16000, 1, 1);
  const auto out = cancel(s, aec).band0;
  // The last second is short by the latency: the output ends with the capture.
  const auto attenuation = [&](std::size_t second) {
    const std::size_t a = second * 16000 + kLatency;
    const std::size_t b = std::min(a + 16000, out.size());
    return db(energy(s.nearend, a - kLatency, b - kLatency) / energy(out, a, b));
  };
  std::string figures;
  for (std::size_t sec = 0; sec + 1 < 12; ++sec) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " %.1f", attenuation(sec));
    figures += buf;
  }
  std::printf("[ near-end attenuation without echo, dB per second ]%s\n", figures.c_str());
  EXPECT_GT(attenuation(0), 10.0);
  EXPECT_LT(attenuation(11), 3.0);
}

TEST(EchoRemoverTest, DoubleTalkKeepsMostOfTheNearEnd) {
  // Converge on echo alone, then near end and echo together.
  const EchoPath path{1280, 0.5f};
  Signals s = make_signals(10.0, 1000.0f, path, 0.0f, 3.0f);
  const Signals near = make_signals(10.0, 0.0f, path, 2000.0f, 3.0f);
  const std::size_t start = 5 * 16000;
  for (std::size_t i = start; i < s.nearend.size(); ++i) s.nearend[i] = near.nearend[i];
  EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, 16000, 1, 1);
  const auto out = cancel(s, aec).band0;
  const std::size_t a = start + 16000;
  const std::size_t b = out.size();
  // The near end's least-squares gain in the output.
  double cross = 0.0;
  for (std::size_t i = a; i < b; ++i)
    cross += static_cast<double>(out[i]) * s.nearend[i - kLatency];
  const double attenuation =
      -20.0 * std::log10(cross / energy(s.nearend, a - kLatency, b - kLatency));
  std::printf("[ near-end attenuation in double talk ] %.1f dB\n", attenuation);
  EXPECT_LT(attenuation, 6.0);
}

TEST(EchoRemoverTest, VectorAndScalarVariantsAgreeWithinRounding) {
  const Signals s = make_signals(3.0, 1000.0f, {1280, 0.5f}, 200.0f);
  const auto run = [&](SimdBackend backend) {
    EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, 16000, 1, 1,
                       [backend](const EchoCanceller3Config& config, std::size_t rate,
                                 std::size_t render, std::size_t capture) {
                         return block_processor::BlockProcessor::with_backend(backend, config, rate,
                                                                              render, capture);
                       });
    return cancel(s, aec).band0;
  };
  const auto v = run(SimdBackend::vector4);
  const auto sc = run(SimdBackend::scalar);
  double diff = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double d = v[i] - sc[i];
    diff += d * d;
  }
  EXPECT_GT(db(energy(v, 0, v.size()) / std::max(diff, 1e-12)), 60.0);
}

// The remover under the block processor, observed block by block.
struct RemoverFixture {
  explicit RemoverFixture(const EchoCanceller3Config& config) {
    auto owned = std::make_unique<EchoRemoverImpl>(SimdBackend::vector4, config, 16000, 1, 1);
    remover = owned.get();
    processor = std::make_unique<block_processor::BlockProcessor>(SimdBackend::vector4, config,
                                                                  16000, 1, 1, std::move(owned));
  }
  // One block of the echo scenario; returns the linear output of the block.
  const Block& step(const Signals& s, std::size_t index) {
    for (std::size_t n = 0; n < kBlockSize; ++n) {
      const std::size_t i = index * kBlockSize + n;
      render.view(0, 0)[n] = s.render[i];
      capture.view(0, 0)[n] = s.echo[i] + s.nearend[i];
    }
    processor->buffer_render(render);
    processor->process_capture(false, false, &linear, capture);
    return linear;
  }
  EchoRemoverImpl* remover = nullptr;
  std::unique_ptr<block_processor::BlockProcessor> processor;
  Block render{1, 1};
  Block capture{1, 1};
  Block linear{1, 1};
};

TEST(EchoRemoverTest, LinearOutputIsTheSelectedErrorWithCrossFades) {
  const Signals s = make_signals(6.0, 1000.0f, {1280, 0.5f}, 0.0f, 3.0f);
  for (const bool coarse_allowed : {true, false}) {
    SCOPED_TRACE(coarse_allowed);
    EchoCanceller3Config config;
    config.filter.use_coarse_output = coarse_allowed;
    RemoverFixture f(config);
    int switches = 0;
    bool refined_before = true;
    for (std::size_t i = 0; i < s.render.size() / kBlockSize; ++i) {
      const Block& linear = f.step(s, i);
      const bool refined = f.remover->refined_output_selected();
      const SubtractorOutput& o = f.remover->subtractor_outputs()[0];
      const auto& chosen = refined ? o.e_refined : o.e_coarse;
      const auto& other = refined ? o.e_coarse : o.e_refined;
      const bool fade = refined != refined_before;
      switches += fade ? 1 : 0;
      for (std::size_t n = 0; n < kBlockSize; ++n) {
        const float a = static_cast<float>(n + 1) / 31.0f;
        const float expected = fade && n < 30 ? chosen[n] * a + other[n] * (1.0f - a) : chosen[n];
        ASSERT_EQ(linear.view(0, 0)[n], expected) << "block " << i << " sample " << n;
      }
      refined_before = refined;
    }
    if (coarse_allowed) {
      EXPECT_GT(switches, 0);
    } else {
      EXPECT_EQ(switches, 0);
    }
  }
}

TEST(EchoRemoverTest, DelayChangesReturnTheSuppressorToItsInitialState) {
  const Signals s = make_signals(6.0, 1000.0f, {1280, 0.5f}, 0.0f, 3.0f);
  RemoverFixture f(EchoCanceller3Config{});
  std::size_t i = 0;
  // 2.5 s of active render end the initial state; the suppressor follows a block later.
  for (; i < 1000 && f.remover->suppression_gain().initial_state(); ++i) {
    const bool ended_before = !f.remover->aec_state().initial_state();
    f.step(s, i);
    if (f.remover->suppression_gain().initial_state()) continue;
    EXPECT_TRUE(ended_before) << i;
  }
  ASSERT_FALSE(f.remover->suppression_gain().initial_state());
  EXPECT_GE(i, 625u);

  // A delay change: the remover sees it with the same block.
  Block capture(1, 1);
  f.remover->process_capture({false, false, DelayAdjustment::NewDelay}, false, std::nullopt,
                             f.processor->render_delay_buffer().render_buffer(), nullptr, capture);
  EXPECT_TRUE(f.remover->suppression_gain().initial_state());
  EXPECT_TRUE(f.remover->aec_state().initial_state());
}

}  // namespace
}  // namespace tambrel_aec3::echo_remover
