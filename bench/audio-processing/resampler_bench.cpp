// The sinc resamplers in 10 ms chunks (16→48 kHz, 48→16 kHz, 44.1→32 kHz) timed side
// by side with libsamplerate (SINC_FASTEST), soxr and the speexdsp resampler. One
// thread; every resampler is built and warmed up before the timed loop.
#include <benchmark/benchmark.h>

#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "tambrel_common_audio/push_sinc_resampler.h"

namespace {

// The pairs of samples per 10 ms chunk; rates are 100 times these.
struct Pair {
  std::size_t src;
  std::size_t dst;
};
constexpr Pair kPairs[] = {{160, 480}, {480, 160}, {441, 320}};

constexpr int kWarmUpCalls = 8;

const Pair& pair_of(const benchmark::State& state) {
  return kPairs[static_cast<std::size_t>(state.range(0))];
}

std::vector<float> chunk(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(0.5 * std::sin(0.137 * static_cast<double>(i)) +
                              0.25 * std::sin(0.0113 * static_cast<double>(i)));
  }
  return v;
}

void label(benchmark::State& state, const Pair& p) {
  state.SetLabel(std::to_string(p.src * 100) + "->" + std::to_string(p.dst * 100) + " Hz");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.dst));
}

void BM_Resample_Tambrel(benchmark::State& state) {
  const Pair& p = pair_of(state);
  tambrel_common_audio::PushSincResampler resampler(p.src, p.dst);
  const auto in = chunk(p.src);
  std::vector<float> out(p.dst);
  for (int i = 0; i < kWarmUpCalls; ++i) resampler.resample(in, out);
  for (auto _ : state) {
    benchmark::DoNotOptimize(resampler.resample(in, out));
    benchmark::ClobberMemory();
  }
  label(state, p);
}

void BM_Resample_LibsamplerateSincFastest(benchmark::State& state) {
  const Pair& p = pair_of(state);
  int error = 0;
  std::unique_ptr<SRC_STATE, SRC_STATE* (*)(SRC_STATE*)> src(
      src_new(SRC_SINC_FASTEST, 1, &error), &src_delete);
  if (!src) {
    state.SkipWithError(src_strerror(error));
    return;
  }
  const auto in = chunk(p.src);
  std::vector<float> out(p.dst + 64);
  SRC_DATA data{};
  data.data_in = in.data();
  data.input_frames = static_cast<long>(in.size());
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.src_ratio = static_cast<double>(p.dst) / static_cast<double>(p.src);
  data.end_of_input = 0;
  for (int i = 0; i < kWarmUpCalls; ++i) (void)src_process(src.get(), &data);
  for (auto _ : state) {
    const int rc = src_process(src.get(), &data);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(data.output_frames_gen);
    benchmark::ClobberMemory();
  }
  label(state, p);
}

void soxr_run(benchmark::State& state, unsigned long recipe) {
  const Pair& p = pair_of(state);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  soxr_error_t error = nullptr;
  std::unique_ptr<soxr, void (*)(soxr_t)> resampler(
      soxr_create(static_cast<double>(p.src) * 100.0, static_cast<double>(p.dst) * 100.0, 1,
                  &error, &io, &quality, nullptr),
      &soxr_delete);
  if (error != nullptr || !resampler) {
    state.SkipWithError(error != nullptr ? error : "soxr_create failed");
    return;
  }
  const auto in = chunk(p.src);
  std::vector<float> out(p.dst + 64);
  std::size_t in_done = 0;
  std::size_t out_done = 0;
  for (int i = 0; i < kWarmUpCalls; ++i) {
    (void)soxr_process(resampler.get(), in.data(), in.size(), &in_done, out.data(), out.size(),
                       &out_done);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(soxr_process(resampler.get(), in.data(), in.size(), &in_done,
                                          out.data(), out.size(), &out_done));
    benchmark::DoNotOptimize(out_done);
    benchmark::ClobberMemory();
  }
  label(state, p);
}

void BM_Resample_SoxrLQ(benchmark::State& state) { soxr_run(state, SOXR_LQ); }
void BM_Resample_SoxrHQ(benchmark::State& state) { soxr_run(state, SOXR_HQ); }

void BM_Resample_SpeexDefault(benchmark::State& state) {
  const Pair& p = pair_of(state);
  int error = 0;
  std::unique_ptr<SpeexResamplerState, void (*)(SpeexResamplerState*)> resampler(
      speex_resampler_init(1, static_cast<spx_uint32_t>(p.src * 100),
                           static_cast<spx_uint32_t>(p.dst * 100),
                           SPEEX_RESAMPLER_QUALITY_DEFAULT, &error),
      &speex_resampler_destroy);
  if (!resampler) {
    state.SkipWithError(speex_resampler_strerror(error));
    return;
  }
  const auto in = chunk(p.src);
  std::vector<float> out(p.dst + 64);
  auto run = [&] {
    spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size());
    spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
    const int rc =
        speex_resampler_process_float(resampler.get(), 0, in.data(), &in_len, out.data(), &out_len);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out_len);
  };
  for (int i = 0; i < kWarmUpCalls; ++i) run();
  for (auto _ : state) {
    run();
    benchmark::ClobberMemory();
  }
  label(state, p);
}

void pairs(benchmark::internal::Benchmark* b) {
  b->ArgName("pair");
  for (std::size_t i = 0; i < std::size(kPairs); ++i) b->Arg(static_cast<std::int64_t>(i));
}

}  // namespace

BENCHMARK(BM_Resample_Tambrel)->Apply(pairs);
BENCHMARK(BM_Resample_LibsamplerateSincFastest)->Apply(pairs);
BENCHMARK(BM_Resample_SoxrLQ)->Apply(pairs);
BENCHMARK(BM_Resample_SoxrHQ)->Apply(pairs);
BENCHMARK(BM_Resample_SpeexDefault)->Apply(pairs);
