// ns per 10 ms frame of the RNN speech detector: features and network at its own
// 24 kHz rate, the feature extraction alone, and the whole wrapper (resampling included)
// at 16 and 48 kHz. Speech from the listening fixtures when they are there, a modulated
// harmonic tone otherwise. One thread; set-up outside the timed loop.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "tambrel_agc2/rnn_vad/features_extraction.h"
#include "tambrel_agc2/vad_wrapper.h"
#include "tambrel_common_audio/push_resampler.h"

namespace {

using tambrel_agc2::vad_wrapper::RnnMonoVad;
using tambrel_agc2::vad_wrapper::VoiceActivityDetectorWrapper;
using tambrel_simd::SimdBackend;

// 16 kHz speech on the 16-bit scale (at least 5 s).
std::vector<float> speech_16k() {
  std::vector<float> out;
  std::ifstream in(std::string(TAMBREL_AUDIO_FIXTURES) + "/clean.raw", std::ios::binary);
  std::int16_t v = 0;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(static_cast<float>(v));
  if (out.size() < 80000) {
    out.resize(80000);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      double s = 0.0;
      for (int h = 1; h <= 6; ++h) s += std::sin(2.0 * std::numbers::pi * 140.0 * h * t) / h;
      out[i] = static_cast<float>(6000.0 * s * (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 4.0 * t)));
    }
  }
  return out;
}

// The speech at `rate`, whole 10 ms frames only.
std::vector<float> speech_at(int rate) {
  const std::vector<float> in = speech_16k();
  tambrel_common_audio::PushResampler<float> resampler(16000, rate, 1);
  const std::size_t frames = in.size() / 160;
  const auto out_frame = static_cast<std::size_t>(rate / 100);
  std::vector<float> out(frames * out_frame);
  for (std::size_t f = 0; f < frames; ++f) {
    resampler.resample_mono(std::span<const float>(in).subspan(f * 160, 160),
                            std::span<float>(out).subspan(f * out_frame, out_frame));
  }
  return out;
}

void BM_RnnVadFeaturesAndNetwork24kHz(benchmark::State& state) {
  const std::vector<float> x = speech_at(24000);
  RnnMonoVad vad(static_cast<SimdBackend>(state.range(0)));
  const std::size_t frames = x.size() / 240;
  std::size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vad.analyze(std::span<const float>(x).subspan(f * 240, 240)));
    if (++f == frames) f = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "scalar" : "vector4");
}
BENCHMARK(BM_RnnVadFeaturesAndNetwork24kHz)->Arg(0)->Arg(1);

void BM_RnnVadFeaturesOnly24kHz(benchmark::State& state) {
  const std::vector<float> x = speech_at(24000);
  tambrel_agc2::rnn_vad::FeaturesExtractor extractor(SimdBackend::vector4);
  std::array<float, tambrel_agc2::rnn_vad::kFeatureVectorSize> features{};
  const std::size_t frames = x.size() / 240;
  std::size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(extractor.check_silence_compute_features(
        std::span<const float>(x).subspan(f * 240, 240), features));
    benchmark::ClobberMemory();
    if (++f == frames) f = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RnnVadFeaturesOnly24kHz);

void BM_RnnVadWrapper(benchmark::State& state) {
  const auto rate = static_cast<int>(state.range(0));
  const std::vector<float> x = speech_at(rate);
  auto wrapper = VoiceActivityDetectorWrapper::with_reset_period(1500, SimdBackend::vector4, rate);
  const std::size_t n = wrapper.frame_size();
  const std::size_t frames = x.size() / n;
  std::size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wrapper.analyze(std::span<const float>(x).subspan(f * n, n)));
    if (++f == frames) f = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RnnVadWrapper)->Arg(16000)->Arg(48000);

}  // namespace
