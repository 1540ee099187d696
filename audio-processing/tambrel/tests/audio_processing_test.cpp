#include "tambrel/audio_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/testing/allocation_counter.h"
#include "signals.h"
#include "tambrel/audio_buffer.h"
#include "tambrel/audio_processing_impl.h"
#include "tambrel/audio_samples_scaler.h"
#include "tambrel/gain_controller2.h"
#include "tambrel/high_pass_filter.h"
#include "tambrel_ns/noise_suppressor.h"

namespace tambrel::audio_processing {
namespace {

// A multichannel signal in unit scale, frame after frame.
struct Signal {
  std::uint32_t rate;
  std::vector<std::vector<float>> channels;

  [[nodiscard]] std::size_t frame_length() const { return rate / 100; }
  [[nodiscard]] std::size_t frames() const { return channels[0].size() / frame_length(); }
  [[nodiscard]] std::vector<std::span<const float>> frame(std::size_t f) const {
    std::vector<std::span<const float>> out;
    for (const auto& c : channels) out.emplace_back(c.data() + f * frame_length(), frame_length());
    return out;
  }
};

// Speech-like test input: two tones, a low hum and noise, different in each channel.
Signal test_signal(std::uint32_t rate, std::size_t num_channels, double seconds) {
  const auto n = static_cast<std::size_t>(seconds * rate);
  Signal s{rate, {}};
  for (std::size_t c = 0; c < num_channels; ++c) {
    auto a = testing::tone(440.0 + 110.0 * static_cast<double>(c), rate, 0.2f, n);
    const auto b = testing::tone(2300.0, rate, 0.05f, n);
    const auto hum = testing::tone(50.0, rate, 0.1f, n);
    const auto noise = testing::white_noise(0.03f, n, static_cast<unsigned>(7 + c));
    for (std::size_t i = 0; i < n; ++i) {
      // Bursts of 0.3 s every 0.6 s, so the suppressor sees speech and pauses.
      const bool on = (i / (rate * 3 / 10)) % 2 == 0;
      a[i] = (on ? a[i] + b[i] : 0.0f) + hum[i] + noise[i];
    }
    s.channels.push_back(std::move(a));
  }
  return s;
}

struct Output {
  std::vector<std::vector<float>> channels;
  explicit Output(std::size_t num_channels, std::size_t length)
      : channels(num_channels, std::vector<float>(length, 0.0f)) {}
  [[nodiscard]] std::vector<std::span<float>> frame(std::size_t f, std::size_t frame_length) {
    std::vector<std::span<float>> out;
    for (auto& c : channels) out.emplace_back(c.data() + f * frame_length, frame_length);
    return out;
  }
};

Output run_module(AudioProcessing& apm, const Signal& in) {
  const std::size_t n = in.frame_length();
  Output out(in.channels.size(), in.channels[0].size());
  for (std::size_t f = 0; f < in.frames(); ++f) {
    const auto src = in.frame(f);
    const auto dest = out.frame(f, n);
    EXPECT_TRUE(apm.process_capture_f32(src, dest).has_value());
  }
  return out;
}

AudioProcessingConfig engine_config() {
  AudioProcessingConfig config;
  config.noise_suppression = NoiseSuppressionConfig{.analyze_after_echo_canceller = false, .level = 2};
  return config;
}

AudioProcessing build(const AudioProcessingConfig& config, std::uint32_t rate, std::uint16_t channels,
                      bool residual_echo_detector = false) {
  return AudioProcessingBuilder{.config = config,
                                .capture_stream = {rate, channels},
                                .render_stream = {rate, channels},
                                .residual_echo_detector = residual_echo_detector}
      .build();
}

TEST(AudioProcessingFormats, UnsupportedCaptureStreamsReturnTheirErrorWithBestEffortOutput) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::optional<Error> error;
    bool copies_input;  // on error: input copied (true) or nothing written (false)
  };
  const Case cases[] = {
      {"7999 Hz is below the range", 7999, 1, InvalidSampleRate{7999}, true},
      {"384001 Hz is above the range", 384001, 1, InvalidSampleRate{384001}, true},
      {"no channels", 16000, 0, InvalidChannelCount{0}, false},
      {"8000 Hz is accepted", 8000, 1, std::nullopt, false},
      {"384000 Hz is accepted", 384000, 1, std::nullopt, false},
      {"stereo 44.1 kHz is accepted", 44100, 2, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto apm = build(engine_config(), c.rate, c.channels);
    const std::size_t n = c.rate / 100;
    std::vector<std::vector<float>> in(std::max<std::size_t>(c.channels, 1), std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) in[0][i] = 0.001f * static_cast<float>(i % 100);
    std::vector<std::vector<float>> out(in.size(), std::vector<float>(n, 7.0f));
    std::vector<std::span<const float>> src(in.begin(), in.end());
    std::vector<std::span<float>> dest(out.begin(), out.end());
    const auto result = apm.process_capture_f32(std::span(src).first(c.channels), std::span(dest).first(c.channels));
    if (!c.error) {
      EXPECT_TRUE(result.has_value());
      for (const float v : out[0]) EXPECT_TRUE(std::isfinite(v));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.error);
    EXPECT_EQ(out[0], c.copies_input ? in[0] : std::vector<float>(n, 7.0f));
  }
}

TEST(AudioProcessingFormats, FormatCheckPicksTheFirstErrorAndItsBestEffortOutput) {
  enum class Expect { untouched, silence, copy_of_first, copy_each };
  struct Case {
    const char* name;
    StreamFormat input;
    StreamFormat output;
    std::optional<Error> error;
    Expect dest;
  };
  const Case cases[] = {
      {"mono output of stereo input is fine", {16000, 2}, {16000, 1}, std::nullopt, Expect::untouched},
      {"equal channel counts are fine", {48000, 3}, {16000, 3}, std::nullopt, Expect::untouched},
      {"input rate before input channels", {7000, 2}, {16000, 0}, InvalidSampleRate{7000}, Expect::untouched},
      {"input channels before output rate", {16000, 0}, {400000, 1}, InvalidChannelCount{0}, Expect::silence},
      {"output rate", {16000, 2}, {400000, 2}, InvalidSampleRate{400000}, Expect::silence},
      {"output channels", {16000, 2}, {16000, 0}, InvalidChannelCount{0}, Expect::untouched},
      {"mismatch, same rate: copies of source 0", {16000, 2}, {16000, 3}, ChannelMismatch{2, 3},
       Expect::copy_of_first},
      {"mismatch, other rate: silence", {32000, 2}, {16000, 3}, ChannelMismatch{2, 3}, Expect::silence},
      {"unsupported rate, same format: copies", {7999, 2}, {7999, 2}, InvalidSampleRate{7999},
       Expect::copy_each},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> in(3, std::vector<float>(480));
    for (std::size_t ch = 0; ch < 3; ++ch) {
      for (std::size_t i = 0; i < 480; ++i) in[ch][i] = static_cast<float>(ch + 1) * 0.01f;
    }
    std::vector<std::vector<float>> out(3, std::vector<float>(480, 5.0f));
    std::vector<std::span<const float>> src(in.begin(), in.begin() + c.input.num_channels);
    std::vector<std::span<float>> dest(out.begin(), out.begin() + c.output.num_channels);
    const auto result = handle_unsupported_formats_f32(src, c.input, c.output, dest);
    if (!c.error) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
    const std::size_t n = c.output.sample_rate_hz / 100;
    for (std::size_t ch = 0; ch < c.output.num_channels; ++ch) {
      for (std::size_t i = 0; i < 480; ++i) {
        float want = 5.0f;
        if (i < n) {
          switch (c.dest) {
            case Expect::untouched: break;
            case Expect::silence: want = 0.0f; break;
            case Expect::copy_of_first: want = in[0][i]; break;
            case Expect::copy_each: want = in[ch][i]; break;
          }
        }
        ASSERT_EQ(out[ch][i], want) << "channel " << ch << " sample " << i;
      }
    }
  }
  EXPECT_EQ(debug_string(InvalidSampleRate{7999}), "InvalidSampleRate { rate: 7999 }");
  EXPECT_EQ(debug_string(InvalidChannelCount{0}), "InvalidChannelCount { count: 0 }");
  EXPECT_EQ(debug_string(ChannelMismatch{2, 3}), "ChannelMismatch { input: 2, output: 3 }");
  EXPECT_EQ(debug_string(StreamParameterClamped{}), "StreamParameterClamped");
}

TEST(AudioProcessingConfigCheck, RefusesWhatTheStagesCannotRun) {
  EXPECT_TRUE(validate(engine_config()).has_value());
  auto loud = engine_config();
  loud.noise_suppression->level = 4;
  EXPECT_FALSE(validate(loud).has_value());
  AudioProcessingConfig frozen;
  frozen.gain_controller2 = GainController2Section{.adaptive_digital = AdaptiveDigitalConfig{}};
  frozen.gain_controller2->adaptive_digital->max_gain_change_db_per_second = 0.0f;
  EXPECT_TRUE(validate(frozen).has_value());
  auto falling = frozen;
  falling.gain_controller2->adaptive_digital->max_gain_change_db_per_second = -1.0f;
  EXPECT_FALSE(validate(falling).has_value());
  falling.gain_controller2->adaptive_digital->max_gain_change_db_per_second = std::nanf("");
  EXPECT_FALSE(validate(falling).has_value());
}

TEST(AudioProcessingRates, ProcessingRateBandsAndStagesFollowTheConfiguration) {
  const auto ns = engine_config();
  AudioProcessingConfig ns_48k = ns;
  ns_48k.allow_48k_processing = true;
  AudioProcessingConfig gc2_only;
  gc2_only.gain_controller2 = GainController2Section{.fixed_gain_db = 3.0f};
  AudioProcessingConfig full_band = ns;
  full_band.high_pass_filter = HighPassFilterConfig{.full_band = true};
  AudioProcessingConfig mono_aec = ns;
  mono_aec.echo_canceller = EchoCancellerConfig{.require_high_pass = true};
  AudioProcessingConfig aec_without_hpf;
  aec_without_hpf.echo_canceller = EchoCancellerConfig{.require_high_pass = false};

  struct Case {
    const char* name;
    AudioProcessingConfig config;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t processing_rate;
    std::size_t bands;
    bool full_band_buffer;
    std::optional<std::uint32_t> high_pass_rate;
    std::size_t suppressors;
    bool echo_canceller;
  };
  const Case cases[] = {
      {"the engine's configuration", ns, 16000, 1, 16000, 1, false, 16000, 1, false},
      {"8 kHz runs at 16 kHz", ns, 8000, 1, 16000, 1, false, 16000, 1, false},
      {"44.1 kHz held at 32 kHz", ns, 44100, 1, 32000, 2, false, 16000, 1, false},
      {"44.1 kHz at 48 kHz when allowed", ns_48k, 44100, 1, 48000, 3, false, 16000, 1, false},
      {"48 kHz output over 32 kHz processing", ns, 48000, 2, 32000, 2, true, 16000, 2, false},
      {"48 kHz gain control alone needs no split", gc2_only, 48000, 1, 48000, 3, false, std::nullopt, 0,
       false},
      {"16 kHz gain control alone: no filter", gc2_only, 16000, 1, 16000, 1, false, std::nullopt, 0, false},
      {"full-band filter at the buffer's rate", full_band, 48000, 1, 32000, 2, true, 32000, 1, false},
      {"mono canceller on stereo capture", mono_aec, 32000, 2, 32000, 2, false, 16000, 1, true},
      {"canceller without a required filter", aec_without_hpf, 16000, 1, 16000, 1, false, std::nullopt, 0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto apm = build(c.config, c.rate, c.channels);
    const auto& impl = apm.impl();
    EXPECT_EQ(impl.processing_rate(), c.processing_rate);
    EXPECT_EQ(impl.capture().capture_buffer->num_bands(), c.bands);
    EXPECT_EQ(impl.capture().full_band_buffer.has_value(), c.full_band_buffer);
    ASSERT_EQ(impl.high_pass_filter().has_value(), c.high_pass_rate.has_value());
    if (c.high_pass_rate) {
      EXPECT_EQ(impl.high_pass_filter()->sample_rate_hz(), *c.high_pass_rate);
    }
    EXPECT_EQ(impl.noise_suppressors().size(), c.suppressors);
    for (const auto& s : impl.noise_suppressors()) EXPECT_EQ(s.num_bands(), c.processing_rate / 16000);
    EXPECT_EQ(impl.echo_canceller() != nullptr, c.echo_canceller);
    EXPECT_EQ(impl.gain_controller2() != nullptr, c.config.gain_controller2.has_value());

    // Frames at the builder's format never re-initialise the stages.
    const auto out = run_module(apm, test_signal(c.rate, c.channels, 0.2));
    EXPECT_EQ(impl.initializations(), 2u);
    for (const auto& ch : out.channels) {
      for (const float v : ch) ASSERT_TRUE(std::isfinite(v));
    }
    if (c.echo_canceller && c.channels == 2) {
      // Only channel 0 is processed; the output repeats it on channel 1.
      EXPECT_EQ(out.channels[1], out.channels[0]);
    }
  }
}

// The stages run by hand, in the module's order, on the same building blocks.
struct HandChain {
  std::optional<float> pre_gain{};
  std::optional<float> post_gain{};
  bool full_band_hpf = false;
  std::uint8_t level = 2;
  std::optional<float> fixed_gain_db{};
};

Output run_by_hand(const HandChain& chain, const Signal& in, std::uint32_t processing_rate) {
  const auto channels = in.channels.size();
  audio_buffer::AudioBuffer buffer(in.rate, channels, processing_rate, channels, in.rate);
  high_pass_filter::HighPassFilter hpf(chain.full_band_hpf ? processing_rate : 16000, channels);
  std::vector<tambrel_ns::noise_suppressor::NoiseSuppressor> ns;
  for (std::size_t c = 0; c < channels; ++c) {
    ns.push_back(tambrel_ns::noise_suppressor::NoiseSuppressor::new_with_bands(chain.level, processing_rate / 16000));
  }
  std::optional<gain_controller2::GainController2> gc2;
  if (chain.fixed_gain_db) {
    gc2.emplace(gain_controller2::make_gain_controller2_config(std::nullopt, *chain.fixed_gain_db, false),
                gain_controller2::default_input_volume_controller_config(), processing_rate, channels, true);
  }
  std::optional<audio_samples_scaler::AudioSamplesScaler> pre;
  std::optional<audio_samples_scaler::AudioSamplesScaler> post;
  if (chain.pre_gain || chain.post_gain) {
    pre.emplace(chain.pre_gain.value_or(1.0f));
    post.emplace(chain.post_gain.value_or(1.0f));
  }

  const std::size_t n = in.frame_length();
  Output out(channels, in.channels[0].size());
  for (std::size_t f = 0; f < in.frames(); ++f) {
    buffer.copy_from_float(in.frame(f));
    if (chain.full_band_hpf) hpf.process(buffer, false);
    if (pre) pre->process(buffer);
    buffer.split_into_frequency_bands();
    if (!chain.full_band_hpf) hpf.process(buffer, true);
    const auto band = [&](std::size_t c, std::size_t b) {
      return buffer.has_split_data() ? buffer.split_band(c, b) : buffer.channel(c);
    };
    for (std::size_t c = 0; c < channels; ++c) ns[c].analyze(band(c, 0));
    for (std::size_t c = 0; c < channels; ++c) ns[c].process(band(c, 0));
    if (buffer.num_bands() > 1) {
      float gain = 3.4e38f;
      for (const auto& s : ns) gain = std::min(gain, s.upper_band_gain());
      for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t b = 1; b < buffer.num_bands(); ++b) ns[c].process_upper_band(band(c, b), b - 1, gain);
        for (std::size_t b = 0; b < buffer.num_bands(); ++b) {
          tambrel_ns::noise_suppressor::NoiseSuppressor::clamp_frame(band(c, b));
        }
      }
    }
    buffer.merge_frequency_bands();
    if (gc2) gc2->process(false, buffer);
    if (post) post->process(buffer);
    buffer.copy_to_float(channels, out.frame(f, n));
  }
  return out;
}

TEST(AudioProcessingStageOrder, OutputEqualsTheStagesRunByHand) {
  auto engine_with_filter = engine_config();
  engine_with_filter.high_pass_filter = HighPassFilterConfig{.full_band = false};
  AudioProcessingConfig scaled;
  scaled.noise_suppression = NoiseSuppressionConfig{.level = 1};
  scaled.high_pass_filter = HighPassFilterConfig{.full_band = false};
  scaled.pre_amplifier_gain = 0.5f;
  scaled.level_adjustment = LevelAdjustmentConfig{.pre_gain = 1.5f, .post_gain = 2.0f};
  scaled.gain_controller2 = GainController2Section{.fixed_gain_db = 6.0f};
  AudioProcessingConfig wide;
  wide.allow_48k_processing = true;
  wide.noise_suppression = NoiseSuppressionConfig{.level = 3};
  wide.high_pass_filter = HighPassFilterConfig{.full_band = true};

  struct Case {
    const char* name;
    AudioProcessingConfig config;
    std::uint32_t rate;
    std::uint16_t channels;
    HandChain chain;
    std::uint32_t processing_rate;
  };
  const Case cases[] = {
      // The audio engine's configuration: split-band high-pass, then the suppressor.
      {"engine: mono 16 kHz, level 2", engine_config(), 16000, 1, {}, 16000},
      {"engine with the filter section", engine_with_filter, 16000, 1, {}, 16000},
      {"scalers, filter, suppressor, fixed gain at 32 kHz", scaled, 32000, 1,
       {.pre_gain = 0.75f, .post_gain = 2.0f, .level = 1, .fixed_gain_db = 6.0f}, 32000},
      {"full-band filter, three bands, stereo", wide, 48000, 2, {.full_band_hpf = true, .level = 3}, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = test_signal(c.rate, c.channels, 2.0);
    auto apm = build(c.config, c.rate, c.channels);
    const auto got = run_module(apm, in);
    const auto want = run_by_hand(c.chain, in, c.processing_rate);
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      ASSERT_EQ(got.channels[ch], want.channels[ch]) << "channel " << ch;
    }
  }
}

TEST(AudioProcessingEchoCanceller, SaturatedCaptureFlagFollowsTheFullBandCapture) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    bool multichannel_capture;
    std::optional<float> pre_gain;
    float peak;  // 16-bit scale
    std::size_t channel;
    bool saturated;
  };
  const Case cases[] = {
      {"just below the limit", 1, false, std::nullopt, 32699.0f, 0, false},
      {"at the limit", 1, false, std::nullopt, 32700.0f, 0, true},
      {"negative peak", 1, false, std::nullopt, -32700.0f, 0, true},
      {"second channel of a multichannel capture", 2, true, std::nullopt, 32700.0f, 1, true},
      {"second channel before the mono reduction", 2, false, std::nullopt, -32768.0f, 1, true},
      {"after the pre-amplifier", 1, false, 2.0f, 16350.0f, 0, true},
      {"pre-amplifier scales below", 1, false, 0.5f, 32767.0f, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioProcessingConfig config;
    config.echo_canceller = EchoCancellerConfig{.require_high_pass = true};
    config.multichannel_capture = c.multichannel_capture;
    config.pre_amplifier_gain = c.pre_gain;
    auto apm = build(config, 32000, c.channels);
    std::vector<std::vector<float>> in(c.channels, std::vector<float>(320, 0.01f));
    std::vector<std::vector<float>> out(c.channels, std::vector<float>(320));
    std::vector<std::span<const float>> src(in.begin(), in.end());
    std::vector<std::span<float>> dest(out.begin(), out.end());

    in[c.channel][123] = c.peak / 32768.0f;
    ASSERT_TRUE(apm.process_capture_f32(src, dest).has_value());
    EXPECT_EQ(apm.impl().echo_canceller()->capture_saturated(), c.saturated);
    // The next frame starts from a cleared flag.
    in[c.channel][123] = 0.01f;
    ASSERT_TRUE(apm.process_capture_f32(src, dest).has_value());
    EXPECT_FALSE(apm.impl().echo_canceller()->capture_saturated());
  }
}

TEST(AudioProcessingEchoCanceller, RenderFramesQueueUpToAHundredBetweenCaptureFrames) {
  AudioProcessingConfig config;
  config.echo_canceller = EchoCancellerConfig{.require_high_pass = true};
  auto apm = build(config, 16000, 1, /*residual_echo_detector=*/true);
  const auto far = test_signal(16000, 1, 1.1);
  for (std::size_t f = 0; f < 100; ++f) {
    const auto queued = apm.process_render_f32(far.frame(f));
    ASSERT_TRUE(queued.has_value());
    ASSERT_TRUE(*queued) << "frame " << f;
  }
  const auto full = apm.process_render_f32(far.frame(100));
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(*full);
  EXPECT_EQ(apm.impl().echo_canceller()->dropped_render_frames(), 1u);
  EXPECT_EQ(apm.impl().echo_canceller()->queued_render_frames(), 100u);
  EXPECT_EQ(apm.impl().residual_echo_queue()->size(), 100u);

  Output out(1, 160);
  ASSERT_TRUE(apm.process_capture_f32(far.frame(0), out.frame(0, 160)).has_value());
  EXPECT_EQ(apm.impl().echo_canceller()->queued_render_frames(), 0u);
  EXPECT_EQ(apm.impl().residual_echo_queue()->size(), 0u);
  const auto again = apm.process_render_f32(far.frame(101));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);

  // Without a canceller nothing queues; an unsupported render format is refused.
  auto plain = build(engine_config(), 16000, 1);
  EXPECT_EQ(plain.process_render_f32(far.frame(0)), (std::expected<bool, Error>(false)));
  auto bad = AudioProcessingBuilder{.config = config, .capture_stream = {16000, 1}, .render_stream = {4000, 1}}
                 .build();
  EXPECT_EQ(bad.process_render_f32(far.frame(0)).error(), Error{InvalidSampleRate{4000}});
}

TEST(AudioProcessingLevelAdjustment, EmulatedInputVolumeFollowsTheRecommendation) {
  struct Case {
    const char* name;
    bool input_volume_controller;
    bool volume_drops;
  };
  const Case cases[] = {
      {"without gain control the applied volume is kept", false, false},
      {"the input volume controller lowers it on clipping", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioProcessingConfig config;
    config.level_adjustment = LevelAdjustmentConfig{
        .pre_gain = 1.5f, .post_gain = 1.0f, .emulate_input_volume = true, .initial_emulated_volume = 200};
    config.echo_canceller = EchoCancellerConfig{.require_high_pass = true};
    if (c.input_volume_controller) {
      config.gain_controller2 = GainController2Section{.input_volume_controller_enabled = true};
    }
    auto apm = build(config, 16000, 1);
    const auto& la = *apm.impl().level_adjuster();
    EXPECT_FLOAT_EQ(la.pre_adjustment_gain, 1.5f * 200.0f / 255.0f);

    // A full-scale square wave: clipped after the pre-adjustment gain above 1.
    std::vector<float> in(160);
    for (std::size_t i = 0; i < 160; ++i) in[i] = (i / 8) % 2 == 0 ? 1.0f : -1.0f;
    std::vector<float> out(160);
    const std::span<const float> src[] = {in};
    const std::span<float> dest[] = {out};
    bool gain_change_seen = false;
    for (int f = 0; f < 600; ++f) {
      ASSERT_TRUE(apm.process_capture_f32(src, dest).has_value());
      gain_change_seen = gain_change_seen || apm.impl().capture().echo_path_gain_changed;
      ASSERT_EQ(apm.impl().capture().recommended_input_volume.has_value(), true);
    }
    EXPECT_EQ(la.emulated_input_volume < 200, c.volume_drops) << la.emulated_input_volume;
    EXPECT_FLOAT_EQ(la.pre_adjustment_gain, 1.5f * static_cast<float>(la.emulated_input_volume) / 255.0f);
    EXPECT_EQ(la.pre_scaler.target_gain(), la.pre_adjustment_gain);
    // A new pre-adjustment gain tells the canceller that the echo path gain changed.
    EXPECT_EQ(gain_change_seen, c.volume_drops);
  }
}

TEST(AudioProcessingAllocation, FramesAllocateNothingAfterBuild) {
  AudioProcessingConfig everything;
  everything.allow_48k_processing = true;
  everything.multichannel_capture = true;
  everything.noise_suppression = NoiseSuppressionConfig{.level = 2};
  everything.high_pass_filter = HighPassFilterConfig{.full_band = false};
  everything.echo_canceller = EchoCancellerConfig{.require_high_pass = true};
  everything.gain_controller2 = GainController2Section{
      .adaptive_digital = AdaptiveDigitalConfig{}, .fixed_gain_db = 2.0f, .input_volume_controller_enabled = true};
  everything.level_adjustment = LevelAdjustmentConfig{
      .pre_gain = 1.0f, .post_gain = 1.0f, .emulate_input_volume = true, .initial_emulated_volume = 200};

  struct Case {
    const char* name;
    AudioProcessingConfig config;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  const Case cases[] = {
      {"the engine's configuration", engine_config(), 16000, 1},
      {"every stage, stereo 48 kHz", everything, 48000, 2},
      {"resampling 44.1 kHz stereo", engine_config(), 44100, 2},
      {"48 kHz output buffer over 32 kHz processing", engine_config(), 48000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto apm = build(c.config, c.rate, c.channels, /*residual_echo_detector=*/true);
    const auto in = test_signal(c.rate, c.channels, 1.0);
    Output out(c.channels, in.channels[0].size());
    std::vector<std::vector<std::span<const float>>> srcs;
    std::vector<std::vector<std::span<float>>> dests;
    for (std::size_t f = 0; f < in.frames(); ++f) {
      srcs.push_back(in.frame(f));
      dests.push_back(out.frame(f, in.frame_length()));
    }
    const auto before = base::testing::allocation_count();
    for (std::size_t f = 0; f < in.frames(); ++f) {
      (void)apm.process_render_f32(srcs[f]);
      EXPECT_TRUE(apm.process_capture_f32(srcs[f], dests[f]).has_value());
    }
    EXPECT_EQ(base::testing::allocation_count(), before);
  }
}

}  // namespace
}  // namespace tambrel::audio_processing
