// PcmGain: decibel gain with the -3 dBFS soft limiter.
#include "kivo_audio/dsp/pcm_gain.h"

#include <cmath>

#include "dsp/pcm_gain_text.h"

namespace kivo_audio::dsp::gain {
namespace {

constexpr float kKneeStart = 0.5f;
// 10^(-3/20) - 0.5 rounded to f32: the knee's width, so the output tends to -3 dBFS.
constexpr float kKneeWidth = 0.20794576f;

}  // namespace

std::string PcmGainError::message() const {
  const std::string low = detail::shortest_f32(-PcmGain::kMaxDb);
  const std::string high = detail::shortest_f32(PcmGain::kMaxDb);
  if (kind == Kind::NotFinite) {
    return "input gain must be finite and between " + low + " and " + high + " dB";
  }
  return "input gain " + detail::shortest_f32(db) + " dB is outside " + low + "..=" + high +
         " dB";
}

std::expected<PcmGain, PcmGainError> PcmGain::from_db(float db) {
  if (!std::isfinite(db)) return std::unexpected(PcmGainError{PcmGainError::Kind::NotFinite, db});
  if (std::fabs(db) > kMaxDb) {
    return std::unexpected(PcmGainError{PcmGainError::Kind::OutOfRange, db});
  }
  return PcmGain(db, std::pow(10.0f, db / 20.0f));
}

void PcmGain::apply(std::span<float> samples, float linear) {
  if (linear == 1.0f || samples.empty()) return;
  for (float& x : samples) {
    float y = linear * x;
    const float magnitude = std::fabs(y);
    if (magnitude > kKneeStart) {
      const float bent = kKneeStart + kKneeWidth * std::tanh((magnitude - kKneeStart) / kKneeWidth);
      y = std::copysign(bent, y);
    }
    x = y;
  }
}

}  // namespace kivo_audio::dsp::gain
