// Echo measurements on speech: the far end played through a generated room into the
// capture, through the module with its echo canceller. Prints ERLE per 0.5 s, the
// near-end attenuation in double talk and the re-acquisition after a delay change,
// and holds each to its bound.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "signals.h"
#include "base/testing/fixtures.h"
#include "tambrel/audio_processing.h"
#include "tambrel/audio_buffer.h"
#include "tambrel/audio_processing_impl.h"
#include "tambrel/echo_canceller3.h"
#include "tambrel/high_pass_filter.h"
#include "tambrel/testing/listening.h"

namespace tambrel::audio_processing {
namespace {

const std::string kFixtures = TAMBREL_ECHO_FIXTURES;
constexpr std::size_t kFrame = 160;
constexpr std::size_t kWindowFrames = 50;  // 0.5 s
// Timeline in frames: far end alone through room A, double talk, then the far end
// alone through room B (a longer delay).
constexpr std::size_t kDoubleTalkStart = 900;
constexpr std::size_t kDelayChange = 1500;
constexpr std::size_t kEnd = 2150;
constexpr std::size_t kConvergedFrom = 400;  // ERLE after convergence: 4 s to 9 s

std::optional<int> room_delay_ms(const std::string& room) {
  std::ifstream in(kFixtures + "/rooms.txt");
  std::string name;
  int ms = 0;
  while (in >> name >> ms) {
    if (name == room) return ms;
  }
  return std::nullopt;
}

double power(const std::vector<float>& x, std::size_t from_frame, std::size_t frames) {
  return testing::energy(x.data() + from_frame * kFrame, frames * kFrame) /
         static_cast<double>(frames * kFrame);
}

double dot(const std::vector<float>& a, const std::vector<float>& b, std::size_t from_frame,
           std::size_t frames) {
  double s = 0.0;
  for (std::size_t i = from_frame * kFrame; i < (from_frame + frames) * kFrame; ++i) s += double{a[i]} * b[i];
  return s;
}

struct CancellerRun {
  std::vector<float> output;
  std::vector<std::int32_t> delay_ms;  // the canceller's estimate after each frame
  std::vector<double> reported_erle_db;
  std::size_t statistics_mismatches = 0;  // frames whose statistics differ from the canceller's figures
};

// Runs the module with the echo canceller (16 kHz mono) over capture and render,
// unit scale; render may be empty (no far end).
CancellerRun run_canceller(const std::vector<float>& capture, const std::vector<float>& render) {
  AudioProcessingConfig config;
  config.echo_canceller = EchoCancellerConfig{.require_high_pass = true};
  auto apm = AudioProcessingBuilder{.config = config, .capture_stream = {16000, 1}, .render_stream = {16000, 1}}
                 .build();
  CancellerRun run{std::vector<float>(capture.size()), {}, {}, 0};
  for (std::size_t f = 0; f * kFrame + kFrame <= capture.size(); ++f) {
    if (!render.empty()) {
      const std::span<const float> r(render.data() + f * kFrame, kFrame);
      const std::span<const float> rs[] = {r};
      EXPECT_TRUE(apm.process_render_f32(rs).has_value());
    }
    const std::span<const float> c(capture.data() + f * kFrame, kFrame);
    const std::span<const float> cs[] = {c};
    const std::span<float> o(run.output.data() + f * kFrame, kFrame);
    const std::span<float> os[] = {o};
    EXPECT_TRUE(apm.process_capture_f32(cs, os).has_value());
    const auto metrics = apm.impl().echo_canceller()->get_metrics();
    run.delay_ms.push_back(metrics.delay_ms);
    run.reported_erle_db.push_back(metrics.echo_return_loss_enhancement_db);
    const AudioProcessingStats expected{metrics.echo_return_loss_db, metrics.echo_return_loss_enhancement_db,
                                        metrics.delay_ms};
    if (apm.get_statistics() != expected) ++run.statistics_mismatches;
  }
  return run;
}

// The canceller's linear stage alone (its adaptive filter's output), on the same
// high-passed 16 kHz capture the module hands it; unit scale in and out.
std::vector<float> run_linear_stage(const std::vector<float>& capture, const std::vector<float>& render) {
  echo_canceller3::EchoCanceller3Config aec_config;
  aec_config.filter.export_linear_output = true;
  echo_canceller3::EchoCanceller3 aec(aec_config, std::nullopt, 16000, 1, 1);
  high_pass_filter::HighPassFilter hpf(16000, 1);
  audio_buffer::AudioBuffer buffer(16000, 1, 16000, 1, 16000);
  audio_buffer::AudioBuffer linear(16000, 1, 16000, 1, 16000);
  std::vector<float> out(capture.size());
  std::vector<float> far(kFrame);
  for (std::size_t f = 0; f * kFrame + kFrame <= capture.size(); ++f) {
    for (std::size_t i = 0; i < kFrame; ++i) far[i] = render[f * kFrame + i] * 32768.0f;
    const std::span<const float> r[] = {far};
    EXPECT_TRUE(aec.insert_render(r));
    const std::span<const float> c(capture.data() + f * kFrame, kFrame);
    const std::span<const float> cs[] = {c};
    buffer.copy_from_float(cs);
    aec.check_capture_saturation(buffer);
    hpf.process(buffer, true);
    aec.process_capture(buffer, &linear, false);
    for (std::size_t i = 0; i < kFrame; ++i) out[f * kFrame + i] = linear.channel(0)[i] / 32768.0f;
  }
  return out;
}

TEST(AudioProcessingEcho, ErleDoubleTalkAndDelayChangeOnSpeech) {
  const auto far = testing::load_raw_s16(kFixtures + "/far.raw");
  const auto near = testing::load_raw_s16(kFixtures + "/near.raw");
  const auto echo_a = testing::load_raw_s16(kFixtures + "/echo_a.raw");
  const auto echo_b = testing::load_raw_s16(kFixtures + "/echo_b.raw");
  const auto delay_a = room_delay_ms("a");
  const auto delay_b = room_delay_ms("b");
  if (far.size() < kEnd * kFrame || near.size() < (kDelayChange - kDoubleTalkStart) * kFrame ||
      !delay_a || !delay_b) {
    MURMEX_MISSING_FIXTURES("echo fixtures missing in " << kFixtures);
  }

  // Signals in unit scale. The near end is quiet (noise at about -70 dBFS) except in
  // double talk, where the near talker speaks.
  const std::size_t n = kEnd * kFrame;
  const auto noise = testing::white_noise(10.0f, n, 11);
  std::vector<float> render(n);
  std::vector<float> echo(n);
  std::vector<float> near_end(n);
  for (std::size_t i = 0; i < n; ++i) {
    render[i] = far[i] / 32768.0f;
    echo[i] = (i < kDelayChange * kFrame ? echo_a[i] : echo_b[i]) / 32768.0f;
    const bool talking = i >= kDoubleTalkStart * kFrame && i < kDelayChange * kFrame;
    near_end[i] = (noise[i] + (talking ? near[i - kDoubleTalkStart * kFrame] : 0.0f)) / 32768.0f;
  }
  std::vector<float> capture(n);
  for (std::size_t i = 0; i < n; ++i) capture[i] = echo[i] + near_end[i];

  const CancellerRun run = run_canceller(capture, render);
  const auto linear = run_linear_stage(capture, render);
  // What the module makes of the near end alone (with a silent far end): the
  // reference for double talk. The two runs may differ in latency; the lag that best
  // aligns them over the double talk is searched within ±256 samples.
  const CancellerRun near_only = run_canceller(near_end, std::vector<float>(n, 0.0f));
  const std::size_t talk_from = kDoubleTalkStart * kFrame + 256;
  const std::size_t talk_to = kDelayChange * kFrame - 256;
  long lag = 0;
  double best = 0.0;
  for (long l = -256; l <= 256; ++l) {
    double acc = 0.0;
    for (std::size_t i = talk_from; i < talk_to; ++i) {
      acc += double{run.output[i]} * near_only.output[static_cast<std::size_t>(static_cast<long>(i) + l)];
    }
    if (acc > best) {
      best = acc;
      lag = l;
    }
  }
  // The reference moved by the lag, so that sample i of both belongs together.
  std::vector<float> reference(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const long j = static_cast<long>(i) + lag;
    if (j >= 0 && j < static_cast<long>(n)) reference[i] = near_only.output[static_cast<std::size_t>(j)];
  }

  std::printf("echo canceller, 16 kHz mono, room A %d ms, room B %d ms from %.1f s\n", *delay_a, *delay_b,
              static_cast<double>(kDelayChange) / 100.0);
  std::printf("%8s %10s %10s %12s %10s %s\n", "time_s", "erle_db", "linear_db", "reported_db", "delay_ms",
              "segment");
  std::vector<std::optional<double>> erle;
  std::vector<std::optional<double>> erle_linear;
  for (std::size_t w = 0; w * kWindowFrames < kEnd; ++w) {
    const std::size_t from = w * kWindowFrames;
    const bool double_talk = from >= kDoubleTalkStart && from < kDelayChange;
    std::optional<double> e;
    std::optional<double> e_linear;
    // Windows where the echo stands well above the near-end noise.
    if (!double_talk && power(echo, from, kWindowFrames) > 100.0 * power(near_end, from, kWindowFrames)) {
      e = 10.0 * std::log10(power(capture, from, kWindowFrames) / (power(run.output, from, kWindowFrames) + 1e-20));
      e_linear = 10.0 * std::log10(power(capture, from, kWindowFrames) / (power(linear, from, kWindowFrames) + 1e-20));
    }
    erle.push_back(e);
    erle_linear.push_back(e_linear);
    const std::size_t last = from + kWindowFrames - 1;
    const auto show = [](const std::optional<double>& v) {
      char text[16] = "-";
      if (v) std::snprintf(text, sizeof text, "%.1f", *v);
      return std::string(text);
    };
    std::printf("%8.1f %10s %10s %12.1f %10d %s\n", static_cast<double>(from + kWindowFrames) / 100.0,
                show(e).c_str(), show(e_linear).c_str(), run.reported_erle_db[last], run.delay_ms[last],
                double_talk ? "double talk" : (from < kDelayChange ? "far end, room A" : "far end, room B"));
  }

  // ERLE after convergence on the linear echo path (mean of the window values in dB).
  std::size_t counted = 0;
  const auto converged_mean = [&](const std::vector<std::optional<double>>& values) {
    double sum = 0.0;
    counted = 0;
    for (std::size_t w = kConvergedFrom / kWindowFrames; w < kDoubleTalkStart / kWindowFrames; ++w) {
      if (values[w]) {
        sum += *values[w];
        ++counted;
      }
    }
    return counted > 0 ? sum / static_cast<double>(counted) : 0.0;
  };
  const double converged_linear = converged_mean(erle_linear);
  const double converged = converged_mean(erle);

  // Near-end attenuation in double talk: how much of the near end, as the module
  // passes it on alone, survives in the output (projection per window, in dB).
  double attenuation = 0.0;
  std::size_t talk_windows = 0;
  for (std::size_t from = kDoubleTalkStart; from + kWindowFrames <= kDelayChange; from += kWindowFrames) {
    const double ref = power(reference, from, kWindowFrames);
    if (ref < 1e-6) continue;  // a pause of the near talker (below about -60 dBFS)
    const double g = dot(run.output, reference, from, kWindowFrames) / dot(reference, reference, from, kWindowFrames);
    attenuation += -20.0 * std::log10(std::max(g, 1e-6));
    ++talk_windows;
  }
  attenuation = talk_windows > 0 ? attenuation / static_cast<double>(talk_windows) : 0.0;

  // Re-acquisition after the delay change: the delay estimate moves by the rooms'
  // difference (within two blocks), and the ERLE returns to within 6 dB of its level
  // before the change.
  const std::int32_t before = run.delay_ms[kDelayChange - 1];
  std::optional<double> delay_reacquired;
  for (std::size_t f = kDelayChange; f < kEnd; ++f) {
    if (std::abs(run.delay_ms[f] - before - (*delay_b - *delay_a)) <= 8) {
      delay_reacquired = static_cast<double>(f - kDelayChange) / 100.0;
      break;
    }
  }
  std::optional<double> erle_reacquired;
  for (std::size_t w = kDelayChange / kWindowFrames; w < erle.size(); ++w) {
    if (erle[w] && *erle[w] >= converged - 6.0 && *erle[w] >= 10.0) {
      erle_reacquired = static_cast<double>((w + 1) * kWindowFrames - kDelayChange) / 100.0;
      break;
    }
  }

  std::printf("ERLE after convergence (4-9 s): %.1f dB (linear stage alone: %.1f dB)\n", converged,
              converged_linear);
  std::printf("near-end attenuation in double talk: %.1f dB over %zu windows (reference lag %ld samples)\n",
              attenuation, talk_windows, lag);
  std::printf("delay estimate before the change: %d ms; re-acquired after: %s\n", before,
              delay_reacquired ? (std::to_string(*delay_reacquired).substr(0, 4) + " s").c_str() : "never");
  std::printf("ERLE re-acquired after: %s\n",
              erle_reacquired ? (std::to_string(*erle_reacquired).substr(0, 4) + " s").c_str() : "never");

  for (const float v : run.output) ASSERT_TRUE(std::isfinite(v));
  ASSERT_GT(counted, 5u);
  ASSERT_GT(talk_windows, 3u);
  EXPECT_GE(converged, 20.0);
  EXPECT_LE(attenuation, 6.0);
  EXPECT_TRUE(delay_reacquired.has_value());
  EXPECT_TRUE(erle_reacquired.has_value());
  // The module keeps the canceller's figures of every frame in its statistics.
  EXPECT_EQ(run.statistics_mismatches, 0u);
  EXPECT_EQ(near_only.statistics_mismatches, 0u);
}

// FNV-1a over the bits of a signal.
std::uint32_t bits_hash(const std::vector<float>& x) {
  std::uint32_t h = 2166136261u;
  for (const float v : x) h = (h ^ std::bit_cast<std::uint32_t>(v)) * 16777619u;
  return h;
}

// The module with its echo canceller gives the same output bits on x86-64 and aarch64:
// every lane form performs the same IEEE operations in the same order, and the libm
// functions the canceller calls round alike on both. The hashes below are those of the
// fixtures Debian 12's espeak-ng and sox make (the fixture script is repeatable); other
// versions of those tools speak other samples, and the test then says so and skips.
TEST(AudioProcessingEcho, TheSameFixtureGivesTheSameOutputBitsOnEveryArchitecture) {
  constexpr std::uint32_t kFixtureHash = 0x01c0ba69u;
  constexpr std::uint32_t kOutputHash = 0xe1822bf6u;
  const auto far = testing::load_raw_s16(kFixtures + "/far.raw");
  const auto echo = testing::load_raw_s16(kFixtures + "/echo_a.raw");
  if (far.size() < kEnd * kFrame || echo.size() != far.size()) {
    MURMEX_MISSING_FIXTURES("echo fixtures missing in " << kFixtures);
  }
  std::vector<float> render(kEnd * kFrame);
  std::vector<float> capture(kEnd * kFrame);
  std::uint32_t seed = 11;
  for (std::size_t i = 0; i < capture.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float noise = (static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f) * 10.0f;
    render[i] = far[i] / 32768.0f;
    capture[i] = (echo[i] + noise) / 32768.0f;
  }
  const std::uint32_t fixture = bits_hash(render) ^ (bits_hash(capture) * 31u);
  const std::uint32_t output = bits_hash(run_canceller(capture, render).output);
  std::printf("fixture hash %08x, output hash %08x\n", fixture, output);
  if (fixture != kFixtureHash) GTEST_SKIP() << "these echo fixtures are not the ones the output hash was taken on";
  EXPECT_EQ(output, kOutputHash);
}

// Without an echo canceller nothing measures the echo: the statistics stay empty.
TEST(AudioProcessingEcho, StatisticsAreEmptyWithoutACanceller) {
  AudioProcessingConfig config;
  config.noise_suppression = NoiseSuppressionConfig{false, 2};
  auto apm = AudioProcessingBuilder{.config = config, .capture_stream = {16000, 1}, .render_stream = {16000, 1}}
                 .build();
  std::vector<float> frame(kFrame, 0.01f);
  std::vector<float> out(kFrame);
  const std::span<const float> cs[] = {frame};
  const std::span<float> os[] = {out};
  ASSERT_TRUE(apm.process_capture_f32(cs, os).has_value());
  EXPECT_EQ(apm.get_statistics(), AudioProcessingStats{});
}

}  // namespace
}  // namespace tambrel::audio_processing
