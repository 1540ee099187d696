// ns per 10 ms frame at 16 kHz mono of the echo canceller (render frame queued, capture
// frame processed), of the whole processing module in the audio engine's configuration
// (split-band high-pass and noise suppression level 2) and with the echo canceller,
// and of the speexdsp echo canceller with a 250 ms filter, on the echo fixtures (the
// far end through room A into a quiet near end). The cancellers also report the ERLE
// each reaches after 4 s (counter erle_db) and a hash of their
// whole output's bits (out_hash). One thread.
#include <benchmark/benchmark.h>

#include <speex/speex_echo.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tambrel/audio_buffer.h"
#include "tambrel/audio_processing.h"
#include "tambrel/echo_canceller3.h"
#include "tambrel/testing/listening.h"
#include "tambrel_aec3/config.h"

namespace {

namespace ap = tambrel::audio_processing;
namespace tt = tambrel::testing;

const std::string kFixtures = TAMBREL_ECHO_FIXTURES;
constexpr std::size_t kFrame = 160;
constexpr std::size_t kConvergedFrom = 400;  // frames: ERLE counted from 4 s on

// Far end and capture (echo of room A plus noise at about -70 dBFS), 16-bit scale.
struct Fixture {
  std::vector<float> far;
  std::vector<float> capture;
  [[nodiscard]] std::size_t frames() const { return capture.size() / kFrame; }
};

const Fixture* fixture() {
  static const Fixture f = [] {
    Fixture x;
    x.far = tt::load_raw_s16(kFixtures + "/far.raw");
    const auto echo = tt::load_raw_s16(kFixtures + "/echo_a.raw");
    if (x.far.empty() || echo.size() != x.far.size()) return Fixture{};
    std::uint32_t seed = 11;
    x.capture.resize(echo.size());
    for (std::size_t i = 0; i < echo.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      const float noise = (static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f) * 10.0f;
      x.capture[i] = echo[i] + noise;
    }
    return x;
  }();
  return f.far.empty() ? nullptr : &f;
}

// FNV-1a over the bits of the output, to tell at a glance whether a change kept every bit.
double output_hash(const std::vector<float>& out) {
  std::uint32_t h = 2166136261u;
  for (const float v : out) {
    h = (h ^ std::bit_cast<std::uint32_t>(v)) * 16777619u;
  }
  return static_cast<double>(h);
}

double erle_db(const std::vector<float>& capture, const std::vector<float>& out) {
  double in_energy = 0.0;
  double out_energy = 0.0;
  for (std::size_t i = kConvergedFrom * kFrame; i < out.size(); ++i) {
    in_energy += double{capture[i]} * capture[i];
    out_energy += double{out[i]} * out[i];
  }
  return 10.0 * std::log10(in_energy / (out_energy + 1e-9));
}

// The canceller alone, on 16-bit-scale frames.
class Canceller {
 public:
  Canceller()
      : aec_(tambrel_aec3::EchoCanceller3Config{}, tambrel_aec3::config::create_default_multichannel_config(),
             16000, 1, 1),
        capture_(16000, 1, 16000, 1, 16000) {}

  void frame(const float* far, const float* capture, float* out) {
    const std::span<const float> render[] = {std::span<const float>(far, kFrame)};
    benchmark::DoNotOptimize(aec_.insert_render(render));
    auto c = capture_.channel(0);
    std::copy_n(capture, kFrame, c.begin());
    aec_.check_capture_saturation(capture_);
    aec_.process_capture(capture_, nullptr, false);
    std::copy_n(c.begin(), kFrame, out);
  }

 private:
  tambrel::echo_canceller3::EchoCanceller3 aec_;
  tambrel::audio_buffer::AudioBuffer capture_;
};

// The module on unit-scale frames.
class Module {
 public:
  explicit Module(const ap::AudioProcessingConfig& config)
      : apm_(ap::AudioProcessingBuilder{.config = config, .capture_stream = {16000, 1}, .render_stream = {16000, 1}}
                 .build()),
        far_(kFrame),
        in_(kFrame),
        out_(kFrame) {}

  void frame(const float* far, const float* capture, float* out) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      far_[i] = far[i] / 32768.0f;
      in_[i] = capture[i] / 32768.0f;
    }
    const std::span<const float> render[] = {far_};
    const std::span<const float> src[] = {in_};
    const std::span<float> dest[] = {out_};
    benchmark::DoNotOptimize(apm_.process_render_f32(render));
    benchmark::DoNotOptimize(apm_.process_capture_f32(src, dest));
    for (std::size_t i = 0; i < kFrame; ++i) out[i] = out_[i] * 32768.0f;
  }

 private:
  ap::AudioProcessing apm_;
  std::vector<float> far_;
  std::vector<float> in_;
  std::vector<float> out_;
};

// speexdsp's echo canceller, 250 ms filter (4000 taps at 16 kHz).
class Speex {
 public:
  Speex() : st_(speex_echo_state_init(static_cast<int>(kFrame), 4000)), far_(kFrame), in_(kFrame), out_(kFrame) {
    int rate = 16000;
    speex_echo_ctl(st_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }
  ~Speex() { speex_echo_state_destroy(st_); }
  Speex(const Speex&) = delete;
  Speex& operator=(const Speex&) = delete;

  void frame(const float* far, const float* capture, float* out) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      far_[i] = static_cast<spx_int16_t>(far[i]);
      in_[i] = static_cast<spx_int16_t>(capture[i]);
    }
    speex_echo_cancellation(st_, in_.data(), far_.data(), out_.data());
    for (std::size_t i = 0; i < kFrame; ++i) out[i] = out_[i];
  }

 private:
  SpeexEchoState* st_;
  std::vector<spx_int16_t> far_;
  std::vector<spx_int16_t> in_;
  std::vector<spx_int16_t> out_;
};

ap::AudioProcessingConfig engine_config() {
  ap::AudioProcessingConfig config;
  config.noise_suppression = ap::NoiseSuppressionConfig{.analyze_after_echo_canceller = false, .level = 2};
  return config;
}

ap::AudioProcessingConfig echo_config() {
  ap::AudioProcessingConfig config;
  config.echo_canceller = ap::EchoCancellerConfig{.require_high_pass = true};
  return config;
}

// One whole pass over the fixture for the figure, then timed frames from a fresh
// instance, cycling through the fixture.
template <class Make>
void run(benchmark::State& state, Make make, bool report_erle) {
  const Fixture* f = fixture();
  if (f == nullptr) {
    state.SkipWithError("echo fixtures missing");
    return;
  }
  if (report_erle) {
    auto peer = make();
    std::vector<float> out(f->capture.size());
    for (std::size_t k = 0; k < f->frames(); ++k) {
      peer->frame(&f->far[k * kFrame], &f->capture[k * kFrame], &out[k * kFrame]);
    }
    state.counters["erle_db"] = erle_db(f->capture, out);
    state.counters["out_hash"] = output_hash(out);
  }
  auto peer = make();
  std::vector<float> out(kFrame);
  std::size_t k = 0;
  for (auto _ : state) {
    peer->frame(&f->far[k * kFrame], &f->capture[k * kFrame], out.data());
    benchmark::DoNotOptimize(out.data());
    k = (k + 1) % f->frames();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EchoCanceller3_16kMono(benchmark::State& state) {
  run(state, [] { return std::make_unique<Canceller>(); }, true);
}
BENCHMARK(BM_EchoCanceller3_16kMono);

void BM_ModuleEngineConfig_16kMono(benchmark::State& state) {
  run(state, [] { return std::make_unique<Module>(engine_config()); }, false);
}
BENCHMARK(BM_ModuleEngineConfig_16kMono);

void BM_ModuleWithEchoCanceller_16kMono(benchmark::State& state) {
  run(state, [] { return std::make_unique<Module>(echo_config()); }, true);
}
BENCHMARK(BM_ModuleWithEchoCanceller_16kMono);

void BM_SpeexEcho250ms_16kMono(benchmark::State& state) {
  run(state, [] { return std::make_unique<Speex>(); }, true);
}
BENCHMARK(BM_SpeexEcho250ms_16kMono);

}  // namespace
