// The audio engine's hot paths: a 480-frame 48 kHz stereo capture block through the
// device recorder's resampler and the InputProcessor (libsamplerate's fastest sinc
// converter on the same block as the peer, and its linear one, which the recorder used
// before it low-passed), a 512-frame mixer render, one analysis frame, and one
// noise-suppressed 10 ms frame of the streaming input processor.
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "kivo_audio/analysis/feature_pool.h"
#include "kivo_audio/analysis/viseme.h"
#include "kivo_audio/audio/drivers/resampling.h"
#include "kivo_audio/engine/input_processing.h"
#include "kivo_audio/engine/input_processor.h"
#include "kivo_audio/engine/mixer.h"
#include "kivo_audio/engine/ring.h"

#ifdef KIVO_BENCH_HAS_SAMPLERATE
#include <samplerate.h>
#endif

namespace {

using namespace kivo_audio;

constexpr std::size_t kCaptureFrames = 480;

std::vector<float> stereo_tone(std::size_t frames, float rate) {
  std::vector<float> block(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = static_cast<float>(i) / rate;
    block[2 * i] = 0.4f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * t);
    block[2 * i + 1] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * t);
  }
  return block;
}

// Empties a ring so that pushes keep succeeding, outside the timed region.
void drain(engine::SampleConsumer& ring) {
  float sink[1024];
  while (ring.pop_slice(sink) > 0) {
  }
}

void BM_CaptureBlockDriverPath(benchmark::State& state) {
  const auto block = stereo_tone(kCaptureFrames, 48000.0f);
  auto [mp, mc] = engine::make_sample_ring(64000);
  auto [lp, lc] = engine::make_sample_ring(64000);
  audio::drivers::CaptureResampler resampler(48000, 16000, 2);
  engine::input::InputProcessor processor(std::move(mp), std::move(lp), 1);
  std::size_t blocks = 0;
  for (auto _ : state) {
    processor.process_input(resampler.process(block));
    if (++blocks % 256 == 0) {
      state.PauseTiming();
      drain(mc);
      drain(lc);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCaptureFrames));
  state.SetLabel("items = 48 kHz frames");
}
BENCHMARK(BM_CaptureBlockDriverPath);

#ifdef KIVO_BENCH_HAS_SAMPLERATE
// The same block mixed to mono, converted by libsamplerate and pushed into the same rings.
void capture_block_libsamplerate(benchmark::State& state, int converter_type) {
  const auto block = stereo_tone(kCaptureFrames, 48000.0f);
  auto [mp, mc] = engine::make_sample_ring(64000);
  auto [lp, lc] = engine::make_sample_ring(64000);
  int error = 0;
  SRC_STATE* converter = src_new(converter_type, 1, &error);
  if (converter == nullptr) {
    state.SkipWithError(src_strerror(error));
    return;
  }
  std::vector<float> mono(kCaptureFrames);
  std::vector<float> out(kCaptureFrames);
  SRC_DATA data{};
  data.src_ratio = 16000.0 / 48000.0;
  data.end_of_input = 0;
  std::size_t blocks = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCaptureFrames; ++i) {
      mono[i] = (block[2 * i] + block[2 * i + 1]) / 2.0f;
    }
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(kCaptureFrames);
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    if (src_process(converter, &data) != 0) {
      state.SkipWithError("src_process failed");
      break;
    }
    for (long i = 0; i < data.output_frames_gen; ++i) {
      const float x = out[static_cast<std::size_t>(i)];
      (void)mp.push(x);
      (void)lp.push(x);
    }
    if (++blocks % 256 == 0) {
      state.PauseTiming();
      drain(mc);
      drain(lc);
      state.ResumeTiming();
    }
  }
  src_delete(converter);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCaptureFrames));
  state.SetLabel("items = 48 kHz frames");
}
void BM_CaptureBlockLibsamplerateSincFastest(benchmark::State& state) {
  capture_block_libsamplerate(state, SRC_SINC_FASTEST);
}
BENCHMARK(BM_CaptureBlockLibsamplerateSincFastest);
void BM_CaptureBlockLibsamplerateLinear(benchmark::State& state) {
  capture_block_libsamplerate(state, SRC_LINEAR);
}
BENCHMARK(BM_CaptureBlockLibsamplerateLinear);
#endif

void BM_MixerRender512(benchmark::State& state) {
  constexpr std::size_t kFrames = 512;
  constexpr std::size_t kCapacity = 1 << 20;
  auto [tp, tc] = engine::make_sample_ring(kCapacity);
  auto [ap, ac] = engine::make_sample_ring(kCapacity);
  auto [mp, mc] = engine::make_sample_ring(kCapacity);
  auto [np, nc] = engine::make_sample_ring(kCapacity);
  engine::processor::AudioMixer mixer(std::move(tc), std::move(ac), std::move(mc), std::move(np),
                                      std::make_shared<std::atomic<std::uint64_t>>(0),
                                      std::make_shared<std::atomic<bool>>(false));
  const auto speech = stereo_tone(kCapacity / 2, 24000.0f);  // reused as mono material
  auto refill = [&] {
    tp.push_slice(speech);
    mp.push_slice(speech);
    drain(nc);
  };
  refill();
  std::vector<float> buffer(2 * kFrames, 0.0f);
  for (auto _ : state) {
    mixer.process_output(buffer);
    benchmark::DoNotOptimize(buffer.data());
    if (tp.free_slots() > kCapacity / 2) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
  state.SetLabel("items = stereo frames, speech over music");
}
BENCHMARK(BM_MixerRender512);

void BM_AnalysisFrame512(benchmark::State& state) {
  auto pool = feature_pool::FeaturePool::create(feature_pool::FeaturePoolConfig{});
  if (!pool) {
    state.SkipWithError(pool.error().c_str());
    return;
  }
  viseme::analyzer::RuleBasedVisemeAnalyzer visemes(0.6f);
  const auto stereo = stereo_tone(512, 24000.0f);
  std::vector<float> frame(512);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = stereo[2 * i];
  feature_pool::AudioFeatures features;
  for (auto _ : state) {
    if (!pool->extract_into(frame, features)) state.SkipWithError("extract failed");
    benchmark::DoNotOptimize(visemes.analyze(features));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel("items = 512-sample frames (features + visemes)");
}
BENCHMARK(BM_AnalysisFrame512);

void BM_StreamingNoiseSuppressionFrame(benchmark::State& state) {
  auto processor =
      engine::input_processing::StreamingAudioInputProcessor::create(16000, true, false);
  if (!processor) {
    state.SkipWithError(processor.error().c_str());
    return;
  }
  const auto stereo = stereo_tone(160, 16000.0f);
  std::vector<float> frame(160);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = stereo[2 * i];
  std::vector<float> out;
  out.reserve(160);
  for (auto _ : state) {
    out.clear();
    processor->process_into(frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel("items = 10 ms frames at 16 kHz");
}
BENCHMARK(BM_StreamingNoiseSuppressionFrame);

}  // namespace
