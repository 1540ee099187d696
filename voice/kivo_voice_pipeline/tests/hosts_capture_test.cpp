// The debug input recording: file naming, the disarm-only switch, the WAV layout and
// the one-warning-then-disabled failure rule.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/testing/capture_sink.h"
#include "hosts_support.h"
#include "kivo_voice_pipeline/hosts/input_wav_capture.h"

namespace kivo_voice_pipeline::local_audio {
namespace {

using hosts_test::read_file;
using hosts_test::TempDir;

std::size_t count_containing(const base::log::testing::CaptureSink& sink, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : sink.lines()) n += line.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
std::uint16_t u16_at(const std::string& s, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

TEST(SafeFileComponent, ReplacesAllButLettersDigitsAndHyphen) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a.b/c d", "a_b_c_d"},
      {"", "unknown"},
      {"0f8e1c2a-5b6d-4e7f-8a9b-0c1d2e3f4a5b", "0f8e1c2a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"},
      {std::string(100, 'x'), std::string(96, 'x')},
      {"ké_y", "k__y"},  // one non-ASCII character is one "_"
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_component(c.in), c.out) << c.in;
}

TEST(AudioCaptureSwitch, RefusesArmingAndNamesFilesWhenArmed) {
  VoiceInputAudioCaptureState state;
  auto refused = configure_dev_transcription_audio_capture(state, "/tmp/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "transcription audio capture is only available in debug builds");
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1768383012026));
  EXPECT_EQ(next_input_wav_path(state, "system", "s", now), std::nullopt);

  state.set_directory("/rec");
  EXPECT_EQ(capture_timestamp(now), "20260114T093012026Z");
  EXPECT_EQ(next_input_wav_path(state, "keyboard", "a/b", now),
            std::filesystem::path("/rec/20260114T093012026Z_keyboard_a_b.wav"));
  base::log::testing::CaptureSink sink;
  for (int i = 0; i < 2; ++i) {
    auto ok = configure_dev_transcription_audio_capture(state, std::nullopt);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, std::nullopt);
  }
  EXPECT_EQ(state.directory(), std::nullopt);
  EXPECT_EQ(count_containing(sink, "[VoiceInput] Transcription audio capture disabled"), 2U);
}

TEST(InputWavCapture, WritesHeadersBy16BitLayout) {
  struct Case {
    std::uint16_t channels;
    std::size_t fmt_size;
    std::uint16_t format_tag;
  };
  const std::vector<Case> cases = {{1, 16, 1}, {2, 16, 1}, {6, 40, 0xFFFE}};
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.path / "sub" / ("c" + std::to_string(c.channels) + ".wav");
    {
      InputWavCapture capture(path);
      std::vector<float> samples(static_cast<std::size_t>(c.channels) * 3, 0.0F);
      samples[0] = 1.5F;
      samples[1] = -1.5F;
      samples[2] = -1.0F;
      capture.write_frame(AudioFrame{"t", samples, 48000, c.channels});
      capture.finalize();
      EXPECT_EQ(capture.samples_written(), samples.size());
    }
    const std::string f = read_file(path);
    const std::size_t data_at = 12 + 8 + c.fmt_size + 8;
    ASSERT_EQ(f.size(), data_at + c.channels * 3U * 2U) << c.channels;
    EXPECT_EQ(f.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(f, 4), f.size() - 8);
    EXPECT_EQ(u32_at(f, 16), c.fmt_size);
    EXPECT_EQ(u16_at(f, 20), c.format_tag);
    EXPECT_EQ(u16_at(f, 22), c.channels);
    EXPECT_EQ(u32_at(f, 24), 48000U);
    EXPECT_EQ(u16_at(f, 34), 16);
    if (c.format_tag == 0xFFFE) {
      EXPECT_EQ(u16_at(f, 38), 16);  // valid bits
      EXPECT_EQ(u32_at(f, 44), 1U);  // PCM subformat
    }
    EXPECT_EQ(u32_at(f, data_at - 4), c.channels * 3U * 2U);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(f, data_at)), 32767);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(f, data_at + 2)), -32768);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(f, data_at + 4)), -32767);
  }
}

TEST(InputWavCapture, FirstFailureWarnsOnceAndDisables) {
  struct Case {
    const char* name;
    std::vector<AudioFrame> frames;
    const char* warning;
    std::size_t samples_in_file;
  };
  const std::vector<Case> cases = {
      {"format change", {{"t", {0.1F, 0.2F}, 16000, 1}, {"t", {0.1F, 0.2F}, 16000, 2}, {"t", {0.3F}, 16000, 1}},
       "audio frame format changed from 16000 Hz/1 channels to 16000 Hz/2 channels", 2},
      {"misaligned", {{"t", {0.1F, 0.2F, 0.3F}, 16000, 2}, {"t", {0.1F, 0.2F}, 16000, 2}},
       "audio frame sample count 3 is not divisible by 2 channels", 0},
      {"zero rate", {{"t", {0.1F}, 0, 1}, {"t", {0.1F}, 16000, 1}}, "audio frame sample rate and channels must be non-zero",
       0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path / "x.wav";
    base::log::testing::CaptureSink sink;
    InputWavCapture capture(path);
    for (const auto& f : c.frames) capture.write_frame(f);
    capture.finalize();
    EXPECT_TRUE(capture.disabled()) << c.name;
    EXPECT_EQ(count_containing(sink, "input WAV capture disabled"), 1U) << c.name;
    EXPECT_EQ(count_containing(sink, c.warning), 1U) << c.name;
    EXPECT_EQ(count_containing(sink, "input WAV capture saved"), 0U) << c.name;
    if (c.samples_in_file == 0) {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    } else {
      const std::string f = read_file(path);  // completed at finalize
      EXPECT_EQ(u32_at(f, 40), c.samples_in_file * 2) << c.name;
    }
  }
}

TEST(InputWavCapture, NoAudioNoFileAndReleaseCompletesTheFile) {
  TempDir dir;
  {
    InputWavCapture capture(dir.path / "empty.wav");
    capture.write_frame(AudioFrame{"t", {}, 16000, 1});
    capture.finalize();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "empty.wav"));
  {
    InputWavCapture capture(dir.path / "dropped.wav");
    capture.write_frame(AudioFrame{"t", {0.5F, std::nanf("")}, 16000, 1});
  }
  const std::string f = read_file(dir.path / "dropped.wav");
  ASSERT_EQ(f.size(), 48U);
  EXPECT_EQ(u32_at(f, 40), 4U);
  EXPECT_EQ(static_cast<std::int16_t>(u16_at(f, 44)), 16383);
  EXPECT_EQ(static_cast<std::int16_t>(u16_at(f, 46)), 0);
}

}  // namespace
}  // namespace kivo_voice_pipeline::local_audio
