// The RNN detector (features, dense, gated recurrent and output layers) and the wrapper
// that resamples capture frames for it and resets it periodically.
#include "tambrel_agc2/vad_wrapper.h"

#include <array>

#include "base/check.h"
#include "tambrel_agc2/rnn_vad/features_extraction.h"
#include "tambrel_agc2/rnn_vad/fc_layer.h"
#include "tambrel_agc2/rnn_vad/gru_layer.h"
#include "tambrel_agc2/rnn_vad/weights.h"

namespace tambrel_agc2::vad_wrapper {

using namespace tambrel_agc2::rnn_vad;

struct RnnMonoVad::Impl {
  explicit Impl(tambrel_simd::SimdBackend backend, WeightBlock w)
      : features_extractor(backend),
        input_layer(kInputSize, kInputLayerUnits, kInputLayerBias, w.input_weights,
                    Activation::tansig, backend),
        hidden_layer(kInputLayerUnits, w.hidden_bias, w.hidden_weights,
                     w.hidden_recurrent_weights, backend),
        output_layer(kHiddenUnits, 1, kOutputLayerBias, kOutputLayerWeights, Activation::sigmoid,
                     tambrel_simd::SimdBackend::scalar) {}

  FeaturesExtractor features_extractor;
  std::array<float, kFeatureVectorSize> features{};
  FullyConnectedLayer input_layer;
  GatedRecurrentLayer hidden_layer;
  FullyConnectedLayer output_layer;
};

RnnMonoVad::RnnMonoVad(tambrel_simd::SimdBackend backend)
    : impl_(std::make_unique<Impl>(backend, split_weight_block(builtin_weight_block()))) {}
RnnMonoVad::~RnnMonoVad() = default;
RnnMonoVad::RnnMonoVad(RnnMonoVad&&) noexcept = default;
RnnMonoVad& RnnMonoVad::operator=(RnnMonoVad&&) noexcept = default;

void RnnMonoVad::reset() { impl_->hidden_layer.reset(); }

float RnnMonoVad::analyze(std::span<const float> frame) {
  base::check(frame.size() == kFrameSize10ms24kHz, "rnn vad: frame must hold 240 samples");
  Impl& m = *impl_;
  if (m.features_extractor.check_silence_compute_features(frame, m.features)) {
    m.hidden_layer.reset();
    return 0.0f;
  }
  m.input_layer.compute_output(m.features);
  m.hidden_layer.compute_output(m.input_layer.output());
  m.output_layer.compute_output(m.hidden_layer.output());
  return m.output_layer.output()[0];
}

VoiceActivityDetectorWrapper VoiceActivityDetectorWrapper::with_reset_period(
    std::int32_t vad_reset_period_ms, tambrel_simd::SimdBackend backend,
    std::int32_t sample_rate_hz) {
  return VoiceActivityDetectorWrapper(vad_reset_period_ms, std::make_unique<RnnMonoVad>(backend),
                                      sample_rate_hz);
}

VoiceActivityDetectorWrapper VoiceActivityDetectorWrapper::with_vad(
    std::int32_t vad_reset_period_ms, std::unique_ptr<MonoVad> vad, std::int32_t sample_rate_hz) {
  return VoiceActivityDetectorWrapper(vad_reset_period_ms, std::move(vad), sample_rate_hz);
}

namespace {
std::int32_t checked_vad_rate(const std::unique_ptr<MonoVad>& vad) {
  base::check(vad != nullptr, "vad wrapper: no detector");
  return vad->sample_rate_hz();
}
}  // namespace

VoiceActivityDetectorWrapper::VoiceActivityDetectorWrapper(std::int32_t vad_reset_period_ms,
                                                           std::unique_ptr<MonoVad> vad,
                                                           std::int32_t sample_rate_hz)
    : resampled_buffer_(static_cast<std::size_t>(std::max(checked_vad_rate(vad) / 100, 0))),
      resampler_(sample_rate_hz, vad->sample_rate_hz(), 1),
      vad_(std::move(vad)),
      frame_size_(resampler_.src_samples_per_channel()),
      vad_reset_period_frames_(vad_reset_period_ms / 10),
      time_to_vad_reset_(vad_reset_period_frames_) {
  vad_->reset();
}

float VoiceActivityDetectorWrapper::analyze(std::span<const float> channel) {
  base::check(channel.size() >= frame_size_, "vad wrapper: frame shorter than 10 ms");
  --time_to_vad_reset_;
  if (time_to_vad_reset_ <= 0) {
    vad_->reset();
    time_to_vad_reset_ = vad_reset_period_frames_;
  }
  resampler_.resample_mono(channel.first(frame_size_), resampled_buffer_);
  return vad_->analyze(resampled_buffer_);
}

}  // namespace tambrel_agc2::vad_wrapper
