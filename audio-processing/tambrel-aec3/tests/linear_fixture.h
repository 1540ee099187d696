// Test fixtures of the linear stage: a render history whose read position sits at the
// newest block, a synthetic echo path, and a driver that runs the subtractor and the
// echo path state the way the echo remover does (refined output only).
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <vector>

#include "tambrel_aec3/aec3_fft.h"
#include "tambrel_aec3/aec_state.h"
#include "tambrel_aec3/block.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_aec3/render_signal_analyzer.h"
#include "tambrel_aec3/subtractor.h"
#include "tambrel_aec3/subtractor_output.h"

namespace tambrel_aec3::testing {

// Rings of render blocks, spectra and complex spectra with no extra delay: the read
// position is the newest block, partition p reads the block p blocks older.
class RenderHistory {
 public:
  explicit RenderHistory(tambrel_simd::SimdBackend backend, std::size_t num_channels = 1,
                         std::size_t size = 32)
      : fft_(backend),
        backend_(backend),
        blocks_(size, 1, num_channels),
        spectra_(size, num_channels),
        ffts_(size, num_channels) {}

  void push(const Block& block) {
    const std::size_t previous = blocks_.write;
    blocks_.write = blocks_.inc(blocks_.write);
    spectra_.write = spectra_.dec(spectra_.write);
    ffts_.write = ffts_.dec(ffts_.write);
    Block& slot = blocks_.buffer[blocks_.write];
    for (std::size_t ch = 0; ch < block.num_channels(); ++ch) {
      const auto in = block.view(0, ch);
      auto out = slot.view(0, ch);
      std::copy(in.begin(), in.end(), out.begin());
      FftData& X = ffts_.buffer[ffts_.write][ch];
      fft_.padded_fft(out, blocks_.buffer[previous].view(0, ch), aec3_fft::Window::Rectangular,
                      X);
      X.spectrum(backend_, spectra_.buffer[spectra_.write][ch]);
    }
    blocks_.read = blocks_.write;
    spectra_.read = spectra_.write;
    ffts_.read = ffts_.write;
  }

  [[nodiscard]] RenderBuffer view() const { return RenderBuffer(blocks_, spectra_, ffts_); }

 private:
  aec3_fft::Aec3Fft fft_;
  tambrel_simd::SimdBackend backend_;
  BlockBuffer blocks_;
  SpectrumBuffer spectra_;
  FftBuffer ffts_;
};

// White-noise render through an FIR path into the capture, with a quiet near end.
struct EchoScene {
  std::vector<float> render;
  std::vector<float> capture;
};

// Direct path at `delay` samples and an exponentially decaying tail of random sign.
inline std::vector<float> room_response(std::size_t delay, float gain, float tail_time_constant,
                                        std::size_t tail_length, unsigned seed = 7) {
  std::vector<float> h(delay + tail_length, 0.0f);
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  h[delay] = gain;
  for (std::size_t j = 1; j < tail_length; ++j) {
    h[delay + j] = 0.3f * gain * std::exp(-static_cast<float>(j) / tail_time_constant) * n(rng);
  }
  return h;
}

inline EchoScene make_scene(std::size_t num_blocks, const std::vector<float>& h,
                            float render_std = 2000.0f, float nearend_std = 1.0f,
                            unsigned seed = 1) {
  EchoScene s;
  const std::size_t n = num_blocks * kBlockSize;
  s.render.resize(n);
  s.capture.assign(n, 0.0f);
  std::mt19937 rng(seed);
  std::normal_distribution<float> x(0.0f, render_std);
  std::normal_distribution<float> v(0.0f, nearend_std);
  for (auto& r : s.render) r = x(rng);
  for (std::size_t i = 0; i < n; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < h.size() && j <= i; ++j) acc += h[j] * s.render[i - j];
    s.capture[i] = static_cast<float>(acc) + v(rng);
  }
  return s;
}

// The subtractor, the render signal analyzer and the echo path state, driven in the
// echo remover's order with the refined filter's output as the linear output.
class LinearStage {
 public:
  LinearStage(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config,
              std::size_t num_capture_channels = 1)
      : history(backend),
        analyzer(config),
        state(config, num_capture_channels),
        subtractor(backend, config, 1, num_capture_channels),
        outputs(num_capture_channels),
        e2(num_capture_channels),
        y2(num_capture_channels),
        render_block_(1, 1),
        capture_block_(1, num_capture_channels),
        previous_capture_(num_capture_channels),
        previous_output_(num_capture_channels),
        fft_(backend),
        backend_(backend) {}

  // One block: render samples and the same capture for every capture channel.
  void process(std::span<const float> render, std::span<const float> capture,
               const std::optional<DelayEstimate>& delay = std::nullopt,
               bool saturated = false) {
    std::copy(render.begin(), render.end(), render_block_.view(0, 0).begin());
    history.push(render_block_);
    for (std::size_t ch = 0; ch < outputs.size(); ++ch) {
      std::copy(capture.begin(), capture.end(), capture_block_.view(0, ch).begin());
    }
    run(delay, saturated);
  }

  void run(const std::optional<DelayEstimate>& delay, bool saturated) {
    const RenderBuffer rb = history.view();
    state.set_capture_saturation(saturated);
    analyzer.update(rb, static_cast<std::size_t>(state.min_direct_path_filter_delay()));
    if (state.transition_triggered()) subtractor.exit_initial_state();
    subtractor.process(rb, capture_block_, analyzer, state, outputs);
    for (std::size_t ch = 0; ch < outputs.size(); ++ch) {
      const auto y = capture_block_.view(0, ch);
      fft_.padded_fft(y, previous_capture_[ch], aec3_fft::Window::SqrtHanning, Y_);
      fft_.padded_fft(outputs[ch].e_refined, previous_output_[ch],
                      aec3_fft::Window::SqrtHanning, E_);
      std::copy(y.begin(), y.end(), previous_capture_[ch].begin());
      previous_output_[ch] = outputs[ch].e_refined;
      Y_.spectrum(backend_, y2[ch]);
      E_.spectrum(backend_, e2[ch]);
    }
    state.update(delay, subtractor.filter_frequency_responses(),
                 subtractor.filter_impulse_responses(), rb, e2, y2, outputs);
  }

  RenderHistory history;
  render_signal_analyzer::RenderSignalAnalyzer analyzer;
  aec_state::AecState state;
  subtractor::Subtractor subtractor;
  std::vector<SubtractorOutput> outputs;
  std::vector<PowerSpectrum> e2;
  std::vector<PowerSpectrum> y2;

 private:
  Block render_block_;
  Block capture_block_;
  std::vector<std::array<float, kBlockSize>> previous_capture_;
  std::vector<std::array<float, kBlockSize>> previous_output_;
  aec3_fft::Aec3Fft fft_;
  tambrel_simd::SimdBackend backend_;
  FftData Y_;
  FftData E_;
};

inline double energy_db_ratio(double num, double den) { return 10.0 * std::log10(num / den); }

}  // namespace tambrel_aec3::testing
