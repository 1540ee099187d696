// Volcano frame encode and decode (gzip level 6) of one 200 ms audio packet:
// 3200 samples at 16 kHz mono, 6400 bytes of PCM.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kivo_voice_provider/volcengine/asr_protocol.h"
#include "kivo_voice_provider/volcengine/ws_asr.h"

namespace {

namespace proto = kivo_voice_provider::volcengine::asr_protocol;
namespace ws_asr = kivo_voice_provider::volcengine::ws_asr;

// Speech-like content: a 220 Hz tone with harmonics under noise, so gzip sees the
// entropy of real microphone audio rather than silence.
std::vector<float> packet_samples() {
  std::vector<float> out(ws_asr::kPacketSamples);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double tone = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 660 * t);
    out[i] = static_cast<float>(tone) + noise(rng);
  }
  return out;
}

// The packet's frame with the server's full-response header, so that the decoder
// inflates its payload as it does for every server frame.
proto::Bytes as_server_frame(proto::Bytes frame) {
  frame[1] = 0x91;
  frame[2] = 0x11;
  return frame;
}

void BM_EncodePacket(benchmark::State& state) {
  const auto samples = packet_samples();
  std::int32_t sequence = 2;
  for (auto _ : state) {
    auto frame = proto::build_audio_only_request(ws_asr::samples_to_pcm16le(samples), sequence++, false);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 6400);
}
BENCHMARK(BM_EncodePacket);

void BM_DecodePacket(benchmark::State& state) {
  const auto frame = as_server_frame(proto::build_audio_only_request(ws_asr::samples_to_pcm16le(packet_samples()), 2, false));
  state.counters["compressed_bytes"] = static_cast<double>(frame.size() - 12);
  for (auto _ : state) {
    auto decoded = proto::parse_server_response(frame);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 6400);
}
BENCHMARK(BM_DecodePacket);

void BM_EncodeDecodePacket(benchmark::State& state) {
  const auto samples = packet_samples();
  for (auto _ : state) {
    auto frame = as_server_frame(proto::build_audio_only_request(ws_asr::samples_to_pcm16le(samples), 2, false));
    auto decoded = proto::parse_server_response(frame);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 6400);
}
BENCHMARK(BM_EncodeDecodePacket);

}  // namespace
