// rnn_vad_features: prints the detector's feature vector of every 10 ms frame of a
// 16-bit mono PCM WAV file, computed exactly as the detector computes it (resampled to
// 24 kHz like the wrapper does). The weight trainer reads this output.
// Usage: rnn_vad_features <file.wav>
// Output: one line per frame: the silence flag (0 or 1), then the 42 features.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tambrel_agc2/rnn_vad/common.h"
#include "tambrel_agc2/rnn_vad/features_extraction.h"
#include "tambrel_common_audio/push_resampler.h"

namespace {

using namespace tambrel_agc2::rnn_vad;

struct Wav {
  std::int32_t sample_rate = 0;
  std::vector<float> samples;  // 16-bit sample scale
};

std::uint32_t read_le(const std::vector<unsigned char>& b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

// Reads a RIFF/WAVE file holding 16-bit PCM mono; returns an error text or "".
std::string read_wav(const char* path, Wav& wav) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open file";
  const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
      std::string(b.begin() + 8, b.begin() + 12) != "WAVE") {
    return "not a RIFF/WAVE file";
  }
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string id(b.begin() + static_cast<std::ptrdiff_t>(at),
                         b.begin() + static_cast<std::ptrdiff_t>(at + 4));
    std::size_t size = read_le(b, at + 4, 4);
    at += 8;
    if (size > b.size() - at) size = b.size() - at;  // a truncated last chunk
    if (id == "fmt ") {
      if (size < 16) return "short fmt chunk";
      const auto format = read_le(b, at, 2);
      const auto channels = read_le(b, at + 2, 2);
      const auto bits = read_le(b, at + 14, 2);
      if ((format != 1 && format != 0xFFFE) || channels != 1 || bits != 16) {
        return "only 16-bit PCM mono is read";
      }
      wav.sample_rate = static_cast<std::int32_t>(read_le(b, at + 4, 4));
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return "data before fmt";
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto v = static_cast<std::int16_t>(read_le(b, at + i, 2));
        wav.samples.push_back(static_cast<float>(v));
      }
      return "";
    }
    at += size + (size & 1);
  }
  return "no data chunk";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rnn_vad_features <file.wav>\n");
    return 2;
  }
  Wav wav;
  if (const std::string error = read_wav(argv[1], wav); !error.empty()) {
    std::fprintf(stderr, "rnn_vad_features: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  if (wav.sample_rate < 100 || wav.sample_rate > 384000) {
    std::fprintf(stderr, "rnn_vad_features: %s: unsupported sample rate %d\n", argv[1],
                 wav.sample_rate);
    return 1;
  }
  tambrel_common_audio::PushResampler<float> resampler(wav.sample_rate, kSampleRate24kHz, 1);
  FeaturesExtractor extractor(tambrel_simd::SimdBackend::vector4);
  const std::size_t frame = static_cast<std::size_t>(wav.sample_rate / 100);
  std::vector<float> resampled(kFrameSize10ms24kHz);
  std::array<float, kFeatureVectorSize> features{};
  const std::span<const float> all(wav.samples);
  for (std::size_t at = 0; at + frame <= all.size(); at += frame) {
    resampler.resample_mono(all.subspan(at, frame), resampled);
    const bool silent = extractor.check_silence_compute_features(resampled, features);
    std::printf("%d", silent ? 1 : 0);
    for (const float f : features) std::printf(" %.9g", static_cast<double>(f));
    std::printf("\n");
  }
  return 0;
}
