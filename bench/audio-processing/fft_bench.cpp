// Radix-4 and packed mixed-radix FFTs timed against FFTW (single-precision plans) and
// KissFFT doing the same real forward transforms. Set-up stays outside the timed loop;
// every run is single-threaded. The in-place transforms copy their input into the work
// buffer on each call (the peers transform out of place from the same input).
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kiss_fftr.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "tambrel_fft/fft128.h"
#include "tambrel_fft/fft4g.h"
#include "tambrel_fft/packed_fft.h"

namespace {

std::vector<float> signal(std::size_t n) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

void BM_Fft4g(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const tambrel_fft::fft4g::Fft4g fft(n);
  const std::vector<float> input = signal(n);
  std::vector<float> work(n);
  for (auto _ : state) {
    std::memcpy(work.data(), input.data(), n * sizeof(float));
    fft.rdft(work);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fft4g)->Arg(128)->Arg(256);

void BM_Fft128(benchmark::State& state) {
  const std::vector<float> input = signal(128);
  std::array<float, 128> work{};
  for (auto _ : state) {
    std::memcpy(work.data(), input.data(), sizeof(work));
    tambrel_fft::fft128::forward(work);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fft128);

void BM_PackedFftReal(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool ordered = state.range(1) != 0;
  tambrel_fft::packed_fft::PackedFft fft(n, tambrel_fft::packed_fft::FftType::Real);
  const std::vector<float> input = signal(n);
  std::vector<float> out = fft.create_buffer();
  for (auto _ : state) {
    fft.forward(input, out, ordered);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackedFftReal)->ArgNames({"n", "ordered"})->Args({480, 1})->Args({512, 0});

void BM_FftwReal(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  float* in = fftwf_alloc_real(static_cast<std::size_t>(n));
  fftwf_complex* out = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  const std::vector<float> input = signal(static_cast<std::size_t>(n));
  std::memcpy(in, input.data(), input.size() * sizeof(float));
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  fftwf_destroy_plan(plan);
  fftwf_free(out);
  fftwf_free(in);
}
BENCHMARK(BM_FftwReal)->Arg(128)->Arg(256)->Arg(480)->Arg(512);

void BM_KissFftReal(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  const std::vector<float> input = signal(static_cast<std::size_t>(n));
  std::vector<kiss_fft_cpx> out(static_cast<std::size_t>(n / 2 + 1));
  for (auto _ : state) {
    kiss_fftr(cfg, input.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  kiss_fftr_free(cfg);
}
BENCHMARK(BM_KissFftReal)->Arg(128)->Arg(256)->Arg(480)->Arg(512);

}  // namespace
