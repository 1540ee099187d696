// Events per second through a dictation pipeline (runner, recognition node, adapter,
// engine) over a provider that answers at once, and the latency the pipeline adds from
// Commit to the turn's final event.
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "kivo_voice_engine/testing/scripted_provider.h"
#include "kivo_voice_pipeline/adapters/engine_asr.h"
#include "kivo_voice_pipeline/pipelines/dictation.h"

namespace {

namespace kp = kivo_voice_pipeline;
namespace pv = kivo_voice_provider;

// 20 ms of 16 kHz mono audio, as the audio hosts deliver it.
constexpr std::size_t kFrameSamples = 320;

std::shared_ptr<kivo_voice_engine::testing::ScriptedProvider> instant_provider() {
  kivo_voice_engine::testing::ProviderScript script;
  script.on_chunk = [](std::size_t n, const pv::AudioChunk&) {
    return std::vector<pv::AsrStreamEvent>{pv::types::Partial{"word " + std::to_string(n)}};
  };
  script.on_end = {pv::types::Final{"the final text"}};
  return std::make_shared<kivo_voice_engine::testing::ScriptedProvider>(std::move(script));
}

kp::PipelineHandle spawn(base::rt::Runtime& rt) {
  auto adapter = kp::adapters::EngineAsrAdapter::spawn_with_provider(rt, instant_provider(),
                                                                     kp::adapters::engine_asr::CommitMode::Answer);
  return kp::pipelines::DictationPipeline::spawn_with_node(rt, {}, kp::asr_node::spawn_asr_node(rt, std::move(adapter)));
}

kp::AudioFrame frame() { return kp::AudioFrame{"local", std::vector<float>(kFrameSamples, 0.1f), 16000, 1}; }

// Reads events up to and including the one `stop` accepts; returns how many.
template <class Stop>
std::size_t read_until(kp::PipelineHandle& p, Stop stop) {
  std::size_t n = 0;
  while (auto e = p.blocking_next_event()) {
    ++n;
    if (stop(*e)) break;
  }
  return n;
}

bool is_turn_end(const kp::PipelineEvent& e) { return std::holds_alternative<kp::event::StateChanged>(e) &&
                                                      std::get<kp::event::StateChanged>(e).state == kp::PipelineState::Finished; }

// One turn of 100 frames per iteration; every event the owner receives counts.
void BM_EventsThroughDictationPipeline(benchmark::State& state) {
  base::rt::RuntimeOptions options;
  options.worker_threads = 4;
  base::rt::Runtime rt(options);
  auto p = spawn(rt);
  std::size_t events = 0;
  for (auto _ : state) {
    (void)p.blocking_send(kp::command::StartTurn{});
    for (int i = 0; i < 100; ++i) (void)p.blocking_send(kp::command::Audio{frame()});
    (void)p.blocking_send(kp::command::Commit{});
    events += read_until(p, is_turn_end);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["events_per_turn"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
  (void)p.blocking_send(kp::command::Shutdown{});
  while (p.blocking_next_event()) {
  }
  (void)p.blocking_join();
}
BENCHMARK(BM_EventsThroughDictationPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

// From sending Commit to receiving AsrTurnFinal, with a provider that gives its final
// as soon as the audio ends.
void BM_CommitToFinalLatency(benchmark::State& state) {
  base::rt::RuntimeOptions options;
  options.worker_threads = 4;
  base::rt::Runtime rt(options);
  auto p = spawn(rt);
  for (auto _ : state) {
    (void)p.blocking_send(kp::command::StartTurn{});
    (void)p.blocking_send(kp::command::Audio{frame()});
    (void)read_until(p, [](const kp::PipelineEvent& e) { return std::holds_alternative<kp::event::TurnTiming>(e); });
    const auto start = std::chrono::steady_clock::now();
    (void)p.blocking_send(kp::command::Commit{});
    (void)read_until(p, [](const kp::PipelineEvent& e) { return std::holds_alternative<kp::event::AsrTurnFinal>(e); });
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    (void)read_until(p, is_turn_end);
  }
  (void)p.blocking_send(kp::command::Shutdown{});
  while (p.blocking_next_event()) {
  }
  (void)p.blocking_join();
}
BENCHMARK(BM_CommitToFinalLatency)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
