#include "kivo_voice_pipeline/audio_io.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_voice_pipeline::audio_io {
namespace {

TEST(ConvertAudioFrame, ChannelsAndRates) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t to_rate;
    std::uint16_t to_channels;
    std::vector<float> out;
  };
  const Case cases[] = {
      {"stereo to mono", {0.2f, 0.4f, -1.0f, 1.0f}, 16000, 2, 16000, 1, {0.3f, 0.0f}},
      {"mono to stereo", {0.5f}, 16000, 1, 16000, 2, {0.5f, 0.5f}},
      {"down by two", {0, 1, 2, 3}, 16000, 1, 8000, 1, {0, 2}},
      {"up by two clamps the end", {0, 1, 2, 3}, 16000, 1, 32000, 1, {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}},
      {"single frame kept", {0.7f}, 16000, 1, 48000, 1, {0.7f}},
      {"empty", {}, 48000, 2, 16000, 1, {}},
      {"stereo down and to mono", {0, 0, 1, 1, 2, 2, 3, 3}, 16000, 2, 8000, 1, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioFrame frame{"local", c.in, c.rate, c.channels};
    auto out = convert_audio_frame(frame, c.to_rate, c.to_channels);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->samples, c.out);
    EXPECT_EQ(out->sample_rate, c.to_rate);
    EXPECT_EQ(out->channels, c.to_channels);
    EXPECT_EQ(out->source, "local");
    EXPECT_EQ(frame.samples, c.in);
  }
}

TEST(ConvertAudioFrame, RefusesMalformedFormats) {
  struct Case {
    AudioFrame frame;
    std::uint32_t rate;
    std::uint16_t channels;
    std::string error;
  };
  const Case cases[] = {
      {{"k", {0, 0, 0}, 16000, 2}, 16000, 1, "invalid audio format: sample count must be aligned to channel count"},
      {{"k", {0}, 0, 1}, 16000, 1, "invalid audio format: sample_rate must be greater than zero"},
      {{"k", {0}, 16000, 0}, 16000, 1, "invalid audio format: channels must be greater than zero"},
      {{"k", {0}, 16000, 1}, 16000, 0, "invalid audio format: channels must be greater than zero"},
      {{"k", {0}, 16000, 1}, 0, 1, "invalid audio format: sample_rate must be greater than zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto out = convert_audio_frame(c.frame, c.rate, c.channels);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), c.error);
  }
}

TEST(PipelineError, DisplayTexts) {
  EXPECT_EQ(PipelineError::shut_down().display(), "pipeline is shut down");
  EXPECT_EQ(PipelineError::command_channel_full().display(), "pipeline command channel full");
  EXPECT_EQ(PipelineError::join_failed("boom").display(), "pipeline runner join failed: boom");
  EXPECT_EQ(PipelineError::message("as is").display(), "as is");
}

}  // namespace
}  // namespace kivo_voice_pipeline::audio_io
