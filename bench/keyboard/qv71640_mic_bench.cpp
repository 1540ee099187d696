// The keyboard microphone's packet decoder (IMA ADPCM, resampling to 16 kHz, framing)
// on espeak-ng speech, against libsndfile's IMA ADPCM WAV decoder on the same speech
// encoded by sox in this run. Counters: time per 240-sample packet (compare the two for
// the ratio to libsndfile) and the real-time factor (decoding time over audio time, so
// "138us" reads 1.38e-4).
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "murmex_keyboard/qv71640/audio/decoder.h"
#include "murmex_keyboard/testing/qv71640_adpcm_encoder.h"

extern char** environ;

namespace {

using murmex_keyboard::qv71640::audio::Qv71640AudioDecoder;
namespace kt = murmex_keyboard::testing;

constexpr double kPacketSamples = 240.0;
constexpr double kSourceRate = 15625.0;

struct Speech {
  std::vector<std::vector<std::uint8_t>> packets;  // our keyboard packets
  std::vector<std::uint8_t> sox_ima_wav;           // sox's IMA ADPCM WAV file
  std::size_t samples = 0;
};

// Runs sox with an explicit argument list (no shell) and waits for it.
bool run_sox(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("sox"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const Speech& speech() {
  static const Speech s = [] {
    Speech out;
    const std::string source = std::string(MURMEX_KEYBOARD_FIXTURES) + "/speech_15625.wav";
    auto wav = kt::read_wav(source);
    if (!wav) {
      std::fprintf(stderr, "%s\n", wav.error().c_str());
      std::abort();
    }
    const auto pcm = wav->pcm16();
    out.samples = pcm.size();
    kt::Qv71640AdpcmEncoder encoder;
    out.packets = encoder.encode_all(pcm);
    const auto dir = std::filesystem::temp_directory_path() / ("murmex-mic-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string ima = (dir / "speech_ima.wav").string();
    if (!run_sox({source, "-e", "ima-adpcm", ima})) {
      std::fprintf(stderr, "sox could not encode %s\n", source.c_str());
      std::abort();
    }
    auto bytes = kt::read_file(ima);
    std::filesystem::remove_all(dir);
    if (!bytes) std::abort();
    out.sox_ima_wav = std::move(*bytes);
    return out;
  }();
  return s;
}

// libsndfile's virtual I/O over a byte buffer.
struct Memory {
  const std::vector<std::uint8_t>* bytes;
  sf_count_t at = 0;
};
sf_count_t mem_length(void* user) { return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes->size()); }
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<Memory*>(user);
  const auto size = static_cast<sf_count_t>(m->bytes->size());
  sf_count_t next = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->at + offset : size + offset;
  m->at = std::clamp<sf_count_t>(next, 0, size);
  return m->at;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<Memory*>(user);
  const auto size = static_cast<sf_count_t>(m->bytes->size());
  const sf_count_t n = std::min(count, size - m->at);
  std::memcpy(ptr, m->bytes->data() + m->at, static_cast<std::size_t>(n));
  m->at += n;
  return n;
}
sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t mem_tell(void* user) { return static_cast<Memory*>(user)->at; }

void report(benchmark::State& state, double packets_per_iteration, double samples_per_iteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples_per_iteration));
  state.counters["time_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations()) * packets_per_iteration,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Real-time factor: seconds of decoding per second of audio.
  state.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * samples_per_iteration / kSourceRate,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Decode, resample to 16 kHz and cut into 480-sample frames: the whole utterance.
void BM_Qv71640DecodeUtterance(benchmark::State& state) {
  const Speech& s = speech();
  for (auto _ : state) {
    auto decoder = Qv71640AudioDecoder::with_output_sample_rate(16000);
    std::size_t frames = 0;
    for (const auto& p : s.packets) {
      auto out = decoder.process_packet(p);
      frames += out->size();
      benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(frames);
  }
  report(state, static_cast<double>(s.packets.size()), static_cast<double>(s.packets.size()) * kPacketSamples);
}
BENCHMARK(BM_Qv71640DecodeUtterance)->Unit(benchmark::kMicrosecond);

// IMA ADPCM alone (no resampling or framing), for the comparison with libsndfile.
void BM_Qv71640AdpcmOnly(benchmark::State& state) {
  const Speech& s = speech();
  std::vector<std::int16_t> out(240);
  for (auto _ : state) {
    for (const auto& p : s.packets) {
      murmex_keyboard::qv71640::audio::ImaAdpcmDecoder d{
          static_cast<std::int16_t>(p[120] | (p[121] << 8)), p[122]};
      d.decode_high_nibble_first(std::span<const std::uint8_t>(p).first(120), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, static_cast<double>(s.packets.size()), static_cast<double>(s.packets.size()) * kPacketSamples);
}
BENCHMARK(BM_Qv71640AdpcmOnly)->Unit(benchmark::kMicrosecond);

// libsndfile reading sox's IMA ADPCM WAV of the same speech as floats.
void BM_LibsndfileImaAdpcmWav(benchmark::State& state) {
  const Speech& s = speech();
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  std::vector<float> out(s.samples + 1024);
  sf_count_t total = 0;
  for (auto _ : state) {
    Memory m{&s.sox_ima_wav};
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &m);
    if (f == nullptr) {
      state.SkipWithError("libsndfile could not open sox's file");
      return;
    }
    total = sf_readf_float(f, out.data(), static_cast<sf_count_t>(out.size()));
    benchmark::DoNotOptimize(out.data());
    sf_close(f);
  }
  const double samples = static_cast<double>(total);
  report(state, samples / kPacketSamples, samples);
}
BENCHMARK(BM_LibsndfileImaAdpcmWav)->Unit(benchmark::kMicrosecond);

}  // namespace
