// The rnn_vad_features program (run as a child process) prints exactly the features the
// detector computes on the same audio, so the weight trainer learns on them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tambrel_agc2/rnn_vad/features_extraction.h"
#include "tambrel_common_audio/push_resampler.h"

namespace tambrel_agc2::rnn_vad {
namespace {

void put_le(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void write_wav(const std::string& path, const std::vector<std::int16_t>& samples,
               std::uint32_t channels = 1) {
  std::ofstream out(path, std::ios::binary);
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put_le(out, 36 + data_size, 4);
  out.write("WAVEfmt ", 8);
  put_le(out, 16, 4);
  put_le(out, 1, 2);      // PCM
  put_le(out, channels, 2);
  put_le(out, 16000, 4);
  put_le(out, 32000, 4);  // bytes per second
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out.write("data", 4);
  put_le(out, data_size, 4);
  for (const std::int16_t s : samples) put_le(out, static_cast<std::uint16_t>(s), 2);
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

TEST(FeaturesTool, PrintsTheDetectorsOwnFeatures) {
  // 0.2 s of silence, then 0.5 s of a voiced tone.
  std::vector<std::int16_t> samples(11200, 0);
  for (std::size_t i = 3200; i < samples.size(); ++i) {
    double s = 0.0;
    for (int h = 1; h <= 5; ++h) s += std::sin(2.0 * std::numbers::pi * 150.0 * h * i / 16000.0) / h;
    samples[i] = static_cast<std::int16_t>(5000.0 * s);
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("rnn_vad_features_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string wav = (dir / "in.wav").string();
  write_wav(wav, samples);
  const std::string out = run(std::string(RNN_VAD_FEATURES_TOOL) + " " + wav);
  std::filesystem::remove_all(dir);

  tambrel_common_audio::PushResampler<float> resampler(16000, 24000, 1);
  FeaturesExtractor extractor(tambrel_simd::SimdBackend::vector4);
  std::array<float, kFeatureVectorSize> expected{};
  std::vector<float> frame(160);
  std::vector<float> resampled(240);
  std::istringstream lines(out);
  std::string line;
  std::size_t frames = 0;
  int silent_frames = 0;
  while (std::getline(lines, line)) {
    for (std::size_t i = 0; i < 160; ++i) frame[i] = static_cast<float>(samples[frames * 160 + i]);
    resampler.resample_mono(frame, resampled);
    const bool silent = extractor.check_silence_compute_features(resampled, expected);
    std::istringstream values(line);
    int flag = -1;
    values >> flag;
    EXPECT_EQ(flag, silent ? 1 : 0) << frames;
    silent_frames += flag;
    for (std::size_t k = 0; k < kFeatureVectorSize; ++k) {
      float v = 0.0f;
      values >> v;
      EXPECT_EQ(v, expected[k]) << "frame " << frames << " feature " << k;
    }
    ++frames;
  }
  EXPECT_EQ(frames, samples.size() / 160);
  EXPECT_EQ(silent_frames, 20);
}

TEST(FeaturesTool, RefusesWhatIsNotMonoPcm) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("rnn_vad_features_refuse_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string stereo = (dir / "stereo.wav").string();
  write_wav(stereo, std::vector<std::int16_t>(3200, 100), 2);
  const std::string tool = RNN_VAD_FEATURES_TOOL;
  EXPECT_NE(run(tool + " " + stereo + " 2>&1").find("only 16-bit PCM mono"), std::string::npos);
  EXPECT_NE(run(tool + " " + (dir / "missing.wav").string() + " 2>&1").find("cannot open"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tambrel_agc2::rnn_vad
