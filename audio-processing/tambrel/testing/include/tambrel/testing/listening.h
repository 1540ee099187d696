// Listening-grade measurements of the capture chain: fixture loading, mixing at a
// chosen SNR, segmental SNR, and the high-pass filter + noise suppressor chain.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tambrel/audio_buffer.h"
#include "tambrel/high_pass_filter.h"
#include "tambrel_ns/noise_suppressor.h"

namespace tambrel::testing {

inline constexpr std::size_t kFrame = 160;
// The suppressor's output lags its input by this many samples.
inline constexpr std::size_t kSuppressorDelay = 96;

// Signed 16-bit little-endian mono samples as floats on the 16-bit scale; empty when
// the file cannot be read. Trimmed to whole 10 ms frames.
inline std::vector<float> load_raw_s16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> out;
  char bytes[2];
  while (in.read(bytes, 2)) {
    const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]));
    const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[1]));
    out.push_back(static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)))));
  }
  out.resize(out.size() / kFrame * kFrame);
  return out;
}

inline double frame_energy(const std::vector<float>& x, std::size_t start) {
  double e = 0.0;
  for (std::size_t i = start; i < start + kFrame && i < x.size(); ++i) e += double{x[i]} * x[i];
  return e;
}

// Frames whose clean energy lies within 40 dB of the loudest frame: the speech.
inline std::vector<bool> active_frames(const std::vector<float>& clean) {
  double peak = 0.0;
  for (std::size_t s = 0; s < clean.size(); s += kFrame) peak = std::max(peak, frame_energy(clean, s));
  std::vector<bool> active;
  for (std::size_t s = 0; s < clean.size(); s += kFrame) active.push_back(frame_energy(clean, s) > peak * 1e-4);
  return active;
}

// Mean power of the speech frames.
inline double speech_power(const std::vector<float>& clean, const std::vector<float>& x) {
  const auto active = active_frames(clean);
  double e = 0.0;
  std::size_t n = 0;
  for (std::size_t f = 0; f < active.size(); ++f) {
    if (!active[f]) continue;
    e += frame_energy(x, f * kFrame);
    n += kFrame;
  }
  return n == 0 ? 0.0 : e / static_cast<double>(n);
}

// clean + noise scaled so that speech power over noise power is snr_db, clipped to
// the 16-bit range.
inline std::vector<float> mix_at_snr(const std::vector<float>& clean, const std::vector<float>& noise,
                                     double snr_db) {
  double noise_power = 0.0;
  for (std::size_t i = 0; i < clean.size(); ++i) noise_power += double{noise[i % noise.size()]} * noise[i % noise.size()];
  noise_power /= static_cast<double>(clean.size());
  const double gain = std::sqrt(speech_power(clean, clean) / (noise_power * std::pow(10.0, snr_db / 10.0)));
  std::vector<float> out(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const double v = clean[i] + gain * noise[i % noise.size()];
    out[i] = static_cast<float>(std::clamp(v, -32768.0, 32767.0));
  }
  return out;
}

// Mean over the speech frames of 10·log10(Σ ref² / Σ (test − ref)²), each frame
// limited to −10..35 dB; `test` lags `reference` by `delay` samples.
inline double segmental_snr(const std::vector<float>& clean, const std::vector<float>& reference,
                            const std::vector<float>& test, std::size_t delay) {
  const auto active = active_frames(clean);
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t f = 0; f < active.size(); ++f) {
    const std::size_t start = f * kFrame;
    if (!active[f] || start + kFrame + delay > test.size()) continue;
    double signal = 0.0;
    double error = 0.0;
    for (std::size_t i = start; i < start + kFrame; ++i) {
      const double r = reference[i];
      const double e = double{test[i + delay]} - r;
      signal += r * r;
      error += e * e;
    }
    const double db = 10.0 * std::log10((signal + 1e-9) / (error + 1e-9));
    sum += std::clamp(db, -10.0, 35.0);
    ++count;
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

// The capture chain in its live form: one 16 kHz mono band, the high-pass filter on
// the split band, then the suppressor (analyze + process) when `level` is given.
inline std::vector<float> run_chain(const std::vector<float>& input, int level) {
  audio_buffer::AudioBuffer buffer(16000, 1, 16000, 1, 16000);
  high_pass_filter::HighPassFilter hpf(16000, 1);
  auto ns = tambrel_ns::noise_suppressor::NoiseSuppressor::new_with_bands(
      static_cast<std::uint8_t>(level < 0 ? 0 : level), 1);
  std::vector<float> out(input.size());
  for (std::size_t s = 0; s + kFrame <= input.size(); s += kFrame) {
    auto band = buffer.channel(0);
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(s), kFrame, band.begin());
    hpf.process(buffer, true);
    if (level >= 0) {
      ns.analyze(band);
      ns.process(band);
    }
    std::copy(band.begin(), band.end(), out.begin() + static_cast<std::ptrdiff_t>(s));
  }
  return out;
}

}  // namespace tambrel::testing
