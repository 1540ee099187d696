// ns per 10 ms frame of gain controller 2 at 16 and 48 kHz: the whole stage (RNN
// speech detector, level estimators, input volume controller, adaptive and fixed
// gain, limiter) and, for comparison, the limiter alone. Speech from the listening
// fixtures at -30 dBFS when they are there, a modulated tone otherwise. One thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "tambrel/audio_buffer.h"
#include "tambrel/gain_controller2.h"

namespace {

using tambrel::audio_buffer::AudioBuffer;
using tambrel::gain_controller2::GainController2;
using tambrel::gain_controller2::GainController2Config;

// 16 kHz unit-scale input: the clean speech fixture, or 10 s of a syllable-rate
// modulated 200 Hz tone.
std::vector<float> input_16k() {
  std::vector<float> out;
  std::ifstream in(std::string(TAMBREL_AUDIO_FIXTURES) + "/clean.raw", std::ios::binary);
  char bytes[2];
  while (in.read(bytes, 2)) {
    const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]));
    const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[1]));
    out.push_back(
        static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)))) /
        32768.0f);
  }
  if (out.empty()) {
    out.resize(160000);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      out[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 4.0 * t) *
                                  std::sin(2.0 * std::numbers::pi * 200.0 * t));
    }
  }
  out.resize(out.size() / 160 * 160);
  // Speech at about -30 dBFS: the fixture peaks at -6 dBFS.
  for (float& v : out) v *= 0.1f;
  return out;
}

// The input as frames on the 16-bit scale at `rate`, made once through an AudioBuffer.
const std::vector<float>& frames_at(std::size_t rate) {
  static std::vector<float> cache[2];
  auto& frames = cache[rate == 16000 ? 0 : 1];
  if (!frames.empty()) return frames;
  const auto input = input_16k();
  AudioBuffer converter(16000, 1, rate, 1, rate);
  for (std::size_t s = 0; s < input.size(); s += 160) {
    const std::span<const float> src[] = {std::span(input).subspan(s, 160)};
    converter.copy_from_float(src);
    const auto data = converter.channel(0);
    frames.insert(frames.end(), data.begin(), data.end());
  }
  return frames;
}

void run(benchmark::State& state, const GainController2Config& config) {
  const auto rate = static_cast<std::size_t>(state.range(0));
  const std::size_t n = rate / 100;
  const auto& frames = frames_at(rate);
  GainController2 gc2(config, tambrel::gain_controller2::default_input_volume_controller_config(),
                      rate, 1,
                      /*use_internal_vad=*/true);
  AudioBuffer buffer(rate, 1, rate, 1, rate);
  std::size_t offset = 0;
  for (auto _ : state) {
    const auto src = std::span(frames).subspan(offset, n);
    std::copy(src.begin(), src.end(), buffer.channel(0).begin());
    if (auto* ivc = gc2.input_volume_controller()) ivc->analyze_input_audio(128, buffer);
    gc2.process(false, buffer);
    benchmark::DoNotOptimize(buffer.channel(0).data());
    offset = offset + 2 * n > frames.size() ? 0 : offset + n;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ns per 10 ms frame");
}

void BM_GainController2Whole(benchmark::State& state) {
  GainController2Config config;
  config.adaptive_digital_enabled = true;
  config.input_volume_controller_enabled = true;
  run(state, config);
}

void BM_GainController2LimiterOnly(benchmark::State& state) {
  GainController2Config config;
  config.fixed_gain_db = 6.0f;
  run(state, config);
}

BENCHMARK(BM_GainController2Whole)->Arg(16000)->Arg(48000);
BENCHMARK(BM_GainController2LimiterOnly)->Arg(16000)->Arg(48000);

}  // namespace
