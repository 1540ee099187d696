// The per-message work of the JSON recognition protocols: reading one server event
// (xAI, DashScope task, Qwen realtime) and building one Qwen append event from a 200 ms
// chunk (3200 samples at 16 kHz: PCM conversion, Base64, JSON).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kivo_voice_provider/alibaba/asr_stream.h"
#include "kivo_voice_provider/alibaba/qwen_asr_realtime.h"
#include "kivo_voice_provider/cloud_common.h"
#include "kivo_voice_provider/xai/protocol.h"

namespace {

namespace pv = kivo_voice_provider;

std::vector<float> chunk() {
  std::vector<float> out(3200);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.3f * std::sin(static_cast<float>(i) * 0.0864f);
  return out;
}

void BM_XaiParseEvent(benchmark::State& state) {
  const std::string event = R"({"type":"transcript.partial","text":"the quick brown fox jumps over","is_final":false,"duration":1.25})";
  for (auto _ : state) benchmark::DoNotOptimize(pv::xai::protocol::parse_transcript_event(event));
}
BENCHMARK(BM_XaiParseEvent);

void BM_DashScopeParseEvent(benchmark::State& state) {
  const std::string event =
      R"({"header":{"task_id":"2bf83b9a-baeb-4fda-8d9a-xxxxxxxxxxxx","event":"result-generated","attributes":{}},)"
      R"("payload":{"output":{"sentence":{"begin_time":170,"end_time":920,"text":"the quick brown fox",)"
      R"("sentence_end":false,"words":[{"begin_time":170,"end_time":295,"text":"the"}]}},"usage":null}})";
  for (auto _ : state) benchmark::DoNotOptimize(pv::alibaba::asr_stream::parse_asr_event(event));
}
BENCHMARK(BM_DashScopeParseEvent);

void BM_QwenParseEvent(benchmark::State& state) {
  const std::string event =
      R"({"event_id":"event_1","type":"conversation.item.input_audio_transcription.text","item_id":"item_1",)"
      R"("content_index":0,"text":"the quick brown","stash":" fox jumps"})";
  for (auto _ : state) benchmark::DoNotOptimize(pv::alibaba::qwen_asr_realtime::parse_qwen_asr_event(event));
}
BENCHMARK(BM_QwenParseEvent);

void BM_QwenAppendEvent(benchmark::State& state) {
  const std::vector<float> samples = chunk();
  for (auto _ : state) {
    const auto pcm = pv::cloud_common::f32_to_pcm_bytes(samples);
    benchmark::DoNotOptimize(pv::alibaba::qwen_asr_realtime::qwen_append_audio_payload(pcm));
  }
  state.SetBytesProcessed(state.iterations() * 6400);
}
BENCHMARK(BM_QwenAppendEvent);

}  // namespace
