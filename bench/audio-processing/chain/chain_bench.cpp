// ns per 10 ms frame at 16 kHz of the noise suppressor (analyze + process, level 2),
// of the split-band high-pass filter, and of the speexdsp preprocessor denoising at
// the same −18 dB floor, on the listening fixtures. Each run also reports the
// segmental-SNR gain of the suppressor that ran (counter seg_snr_gain_db). One thread.
#include <benchmark/benchmark.h>

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tambrel/testing/listening.h"

namespace {

namespace tt = tambrel::testing;

const std::string kFixtures = TAMBREL_AUDIO_FIXTURES;
const char* const kNoises[] = {"white", "pink", "babble"};
const double kSnrs[] = {0.0, 5.0, 10.0};

struct Fixture {
  std::vector<float> clean;
  std::vector<float> reference;  // clean, high-passed
  std::vector<float> noisy;      // high-passed: the suppressors' input
  double input_seg_snr = 0.0;
};

const Fixture* fixture(std::size_t noise, std::size_t snr) {
  static std::map<std::size_t, Fixture> cache;
  const std::size_t key = noise * 3 + snr;
  if (auto it = cache.find(key); it != cache.end()) return &it->second;
  Fixture f;
  f.clean = tt::load_raw_s16(kFixtures + "/clean.raw");
  const auto noise_signal = tt::load_raw_s16(kFixtures + "/" + kNoises[noise] + ".raw");
  if (f.clean.empty() || noise_signal.empty()) return nullptr;
  f.reference = tt::run_chain(f.clean, -1);
  f.noisy = tt::run_chain(tt::mix_at_snr(f.clean, noise_signal, kSnrs[snr]), -1);
  f.input_seg_snr = tt::segmental_snr(f.clean, f.reference, f.noisy, 0);
  return &cache.emplace(key, std::move(f)).first->second;
}

// Segmental SNR at the output delay that suits the suppressor best, searched over 0
// to 320 samples on its first fixture and kept for the others.
double best_seg_snr(const Fixture& f, const std::vector<float>& out, std::size_t& delay) {
  if (delay == static_cast<std::size_t>(-1)) {
    double best = -100.0;
    for (std::size_t d = 0; d <= 320; ++d) {
      const double v = tt::segmental_snr(f.clean, f.reference, out, d);
      if (v > best) {
        best = v;
        delay = d;
      }
    }
  }
  return tt::segmental_snr(f.clean, f.reference, out, delay);
}

std::size_t g_ours_delay = static_cast<std::size_t>(-1);
std::size_t g_speex_delay = static_cast<std::size_t>(-1);

std::vector<float> run_ours(const std::vector<float>& in) {
  auto ns = tambrel_ns::noise_suppressor::NoiseSuppressor::new_with_bands(2, 1);
  std::vector<float> out = in;
  for (std::size_t s = 0; s + tt::kFrame <= out.size(); s += tt::kFrame) {
    std::span<float> frame(out.data() + s, tt::kFrame);
    ns.analyze(frame);
    ns.process(frame);
  }
  return out;
}

SpeexPreprocessState* make_speex() {
  SpeexPreprocessState* st = speex_preprocess_state_init(static_cast<int>(tt::kFrame), 16000);
  int on = 1;
  int off = 0;
  int floor_db = -18;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &floor_db);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  return st;
}

void to_s16(const float* in, spx_int16_t* out) {
  for (std::size_t i = 0; i < tt::kFrame; ++i) {
    out[i] = static_cast<spx_int16_t>(std::lrintf(std::clamp(in[i], -32768.0f, 32767.0f)));
  }
}

std::vector<float> run_speex(const std::vector<float>& in) {
  SpeexPreprocessState* st = make_speex();
  std::vector<float> out(in.size());
  spx_int16_t frame[tt::kFrame];
  for (std::size_t s = 0; s + tt::kFrame <= in.size(); s += tt::kFrame) {
    to_s16(in.data() + s, frame);
    speex_preprocess_run(st, frame);
    for (std::size_t i = 0; i < tt::kFrame; ++i) out[s + i] = frame[i];
  }
  speex_preprocess_state_destroy(st);
  return out;
}

void label(benchmark::State& state) {
  state.SetLabel(std::string(kNoises[state.range(0)]) + " " +
                 std::to_string(static_cast<int>(kSnrs[state.range(1)])) + " dB");
}

void BM_NoiseSuppressorLevel2(benchmark::State& state) {
  const Fixture* f = fixture(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  if (f == nullptr) {
    state.SkipWithError("no listening fixtures");
    return;
  }
  auto ns = tambrel_ns::noise_suppressor::NoiseSuppressor::new_with_bands(2, 1);
  std::vector<float> frame(tt::kFrame);
  std::size_t pos = 0;
  for (auto _ : state) {
    std::copy_n(f->noisy.begin() + static_cast<std::ptrdiff_t>(pos), tt::kFrame, frame.begin());
    ns.analyze(frame);
    ns.process(frame);
    benchmark::DoNotOptimize(frame.data());
    pos += tt::kFrame;
    if (pos + tt::kFrame > f->noisy.size()) pos = 0;
  }
  state.counters["seg_snr_gain_db"] = best_seg_snr(*f, run_ours(f->noisy), g_ours_delay) - f->input_seg_snr;
  state.counters["delay_samples"] = static_cast<double>(g_ours_delay);
  label(state);
}

void BM_SpeexPreprocess(benchmark::State& state) {
  const Fixture* f = fixture(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  if (f == nullptr) {
    state.SkipWithError("no listening fixtures");
    return;
  }
  SpeexPreprocessState* st = make_speex();
  spx_int16_t frame[tt::kFrame];
  std::size_t pos = 0;
  for (auto _ : state) {
    to_s16(f->noisy.data() + pos, frame);
    speex_preprocess_run(st, frame);
    benchmark::DoNotOptimize(frame);
    pos += tt::kFrame;
    if (pos + tt::kFrame > f->noisy.size()) pos = 0;
  }
  speex_preprocess_state_destroy(st);
  state.counters["seg_snr_gain_db"] = best_seg_snr(*f, run_speex(f->noisy), g_speex_delay) - f->input_seg_snr;
  state.counters["delay_samples"] = static_cast<double>(g_speex_delay);
  label(state);
}

void BM_HighPassFilterSplitBand(benchmark::State& state) {
  tambrel::audio_buffer::AudioBuffer buffer(16000, 1, 16000, 1, 16000);
  tambrel::high_pass_filter::HighPassFilter hpf(16000, 1);
  auto band = buffer.channel(0);
  for (std::size_t i = 0; i < band.size(); ++i) band[i] = static_cast<float>((i * 37) % 200) - 100.0f;
  for (auto _ : state) {
    hpf.process(buffer, true);
    benchmark::DoNotOptimize(band.data());
  }
}

void fixtures_args(benchmark::internal::Benchmark* b) {
  for (int n = 0; n < 3; ++n) {
    for (int s = 0; s < 3; ++s) b->Args({n, s});
  }
}

}  // namespace

BENCHMARK(BM_NoiseSuppressorLevel2)->Apply(fixtures_args);
BENCHMARK(BM_SpeexPreprocess)->Apply(fixtures_args);
BENCHMARK(BM_HighPassFilterSplitBand);
