// PcmGain: a fixed gain in decibels with a soft limiter for unit-scale float samples,
// and the error that refuses a gain outside -60..=60 dB.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace kivo_audio::dsp::gain {

// Why a gain was refused. `message()` is the text the user sees.
struct PcmGainError {
  enum class Kind { NotFinite, OutOfRange };
  Kind kind = Kind::NotFinite;
  float db = 0.0f;  // the refused gain; meaningful for OutOfRange only

  // "input gain must be finite and between -60 and 60 dB" or
  // "input gain 60.5 dB is outside -60..=60 dB" (numbers in their shortest f32 form).
  [[nodiscard]] std::string message() const;
  friend bool operator==(const PcmGainError&, const PcmGainError&) = default;
};

// An immutable gain value; `apply` keeps no state and allocates nothing. Products above
// 0.5 in magnitude are bent by a tanh knee so that the output stays below 0.70794576
// (-3 dBFS); NaN stays NaN.
class PcmGain {
 public:
  static constexpr float kMaxDb = 60.0f;

  // Not finite -> NotFinite; |db| > 60 -> OutOfRange(db); else linear = 10^(db / 20).
  [[nodiscard]] static std::expected<PcmGain, PcmGainError> from_db(float db);

  // Multiplies `samples` in place by `linear` and limits softly; a factor of exactly
  // 1.0 leaves them untouched.
  static void apply(std::span<float> samples, float linear);
  void apply(std::span<float> samples) const { apply(samples, linear_); }

  [[nodiscard]] float db() const { return db_; }
  [[nodiscard]] float linear() const { return linear_; }

 private:
  PcmGain(float db, float linear) : db_(db), linear_(linear) {}
  float db_;
  float linear_;
};

}  // namespace kivo_audio::dsp::gain
