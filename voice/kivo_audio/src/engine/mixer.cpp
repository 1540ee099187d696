// AudioMixer: voice pair, ducked music, soft clip; one-pole smoothers per frame.
#include "kivo_audio/engine/mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"

namespace kivo_audio::engine::processor {
namespace {

constexpr base::log::Target kMixerLog{"kivo_audio::engine::processor"};

constexpr float kVoicePairGain = 0.7f;
constexpr float kMusicHoldDecay = 0.99f;
constexpr float kPresenceRise = 0.0015f;
constexpr float kPresenceFall = 0.02f;
constexpr float kEnvelopeRise = 0.01f;
constexpr float kEnvelopeFall = 0.0005f;
constexpr float kSpeechThreshold = 0.012f;
constexpr std::uint32_t kHoldFrames = 8000;
constexpr float kDuckUnderSpeech = 0.24f;
constexpr float kDuckFree = 1.0f;
constexpr float kDuckDown = 0.0012f;
constexpr float kDuckUp = 0.00004f;
constexpr float kClipKnee = 0.8f;
// 1.0 - 0.8 in f32 (0.19999999), just under 0.2, so the clipped output stays below 1.0.
constexpr float kClipWidth = 1.0f - kClipKnee;
// Underruns are reported again after this many more (one second of music at 48 kHz).
constexpr std::uint64_t kUnderrunReportStep = 48000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

float soft_clip(float out) {
  const float magnitude = std::fabs(out);
  if (std::isnan(out) || !(magnitude > kClipKnee)) return out;
  return std::copysign(kClipKnee + kClipWidth * std::tanh((magnitude - kClipKnee) / kClipWidth),
                       out);
}

}  // namespace

AudioMixer::AudioMixer(SampleConsumer tts, SampleConsumer aux, SampleConsumer music,
                       SampleProducer analysis,
                       std::shared_ptr<std::atomic<std::uint64_t>> played_frames,
                       std::shared_ptr<std::atomic<bool>> interrupt_requested,
                       std::optional<SampleProducer> reference)
    : tts_(std::move(tts)),
      aux_(std::move(aux)),
      music_(std::move(music)),
      analysis_(std::move(analysis)),
      played_frames_(std::move(played_frames)),
      interrupt_requested_(std::move(interrupt_requested)),
      reference_(std::move(reference)) {}

void AudioMixer::process_output(std::span<float> buffer) {
  played_frames_->fetch_add(buffer.size() / 2, std::memory_order_relaxed);
  if (interrupt_requested_->exchange(false, std::memory_order_acq_rel)) {
    clear_on_interrupt();
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    return;
  }
  for (std::size_t i = 0; i < buffer.size(); i += 2) {
    const float out = mix_frame();
    if (i + 1 == buffer.size()) break;  // a lone trailing float stays as it is
    buffer[i] = out;
    buffer[i + 1] = out;
  }
  report_underruns();
}

float AudioMixer::mix_frame() {
  const float v = tts_.pop().value_or(0.0f);
  const float a = aux_.pop().value_or(0.0f);
  const bool both = v != 0.0f && a != 0.0f && !std::isnan(v) && !std::isnan(a);
  const float voice = both ? kVoicePairGain * v + kVoicePairGain * a : v + a;

  float m = 0.0f;
  float target = 0.0f;
  if (auto sample = music_.pop()) {
    m = *sample;
    target = 1.0f;
  } else {
    music_underruns_ = saturating_add(music_underruns_, 1);
    m = last_music_ * kMusicHoldDecay;
  }
  music_presence_ +=
      (target - music_presence_) * (target > music_presence_ ? kPresenceRise : kPresenceFall);
  last_music_ = m;

  const float level = std::fabs(voice);
  voice_envelope_ += (level - voice_envelope_) * (level > voice_envelope_ ? kEnvelopeRise : kEnvelopeFall);

  float duck_target = kDuckFree;
  if (voice_envelope_ > kSpeechThreshold) {
    hold_ = kHoldFrames;
    duck_target = kDuckUnderSpeech;
  } else {
    duck_target = hold_ < 2 ? kDuckFree : kDuckUnderSpeech;
    if (hold_ != 0) --hold_;
  }
  duck_ += (duck_target - duck_) * (duck_target < duck_ ? kDuckDown : kDuckUp);

  const float out = soft_clip(voice + m * music_presence_ * duck_);
  (void)analysis_.push(out);
  if (reference_) (void)reference_->push(out);
  return out;
}

void AudioMixer::clear_on_interrupt() {
  for (SampleConsumer* ring : {&tts_, &aux_, &music_}) {
    while (ring->pop()) {
    }
  }
  voice_envelope_ = 0.0f;
  hold_ = 0;
  music_presence_ = 0.0f;
  last_music_ = 0.0f;
}

void AudioMixer::report_underruns() {
  if (music_underruns_ == underruns_logged_) return;
  const bool due = underruns_logged_ == 0 ||
                   music_underruns_ - underruns_logged_ >= kUnderrunReportStep ||
                   music_underruns_ >= saturating_add(underruns_logged_, underruns_logged_);
  if (!due) return;
  reports_->publish(music_underruns_);
  underruns_logged_ = music_underruns_;
}

void UnderrunReports::log_due() {
  const std::uint64_t due = due_.load(std::memory_order_acquire);
  if (due == logged_) return;
  kMixerLog.debug("Music ring buffer underrun samples: {} (+{})", due, due - logged_);
  logged_ = due;
}

}  // namespace kivo_audio::engine::processor
