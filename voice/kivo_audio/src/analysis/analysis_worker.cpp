// AnalysisWorker: framing, features and visemes on the analysis thread.
#include "kivo_audio/analysis/analysis_worker.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "kivo_audio/analysis/feature_pool.h"
#include "kivo_audio/analysis/viseme.h"

namespace kivo_audio::engine::analyzer {
namespace {

constexpr base::log::Target kAnalysisWorkerLog{"kivo_audio::engine::analyzer"};

}  // namespace

void AnalysisWorker::run(AnalysisWorker worker) {
  kAnalysisWorkerLog.info("AnalysisWorker started (sample_rate={}, frame_size={})", worker.sample_rate,
            worker.frame_size);
  auto pool = feature_pool::FeaturePool::create(feature_pool::FeaturePoolConfig{
      worker.frame_size, 40, 13, static_cast<float>(worker.sample_rate)});
  if (!pool) {
    kAnalysisWorkerLog.error("AnalysisWorker cannot analyse: {}", pool.error());
    return;
  }
  viseme::analyzer::RuleBasedVisemeAnalyzer visemes(
      std::clamp(worker.viseme_smoothing, 0.0f, 1.0f));
  std::vector<float> frame(worker.frame_size, 0.0f);
  std::size_t filled = 0;
  feature_pool::AudioFeatures features;
  bool last_speaking = false;

  while (worker.running->load(std::memory_order_acquire)) {
    std::size_t available = worker.analysis.len();
    if (available == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    for (; available > 0; --available) {
      const auto sample = worker.analysis.pop();
      if (!sample) break;
      frame[filled++] = *sample;
      if (filled < frame.size()) continue;
      filled = 0;
      if (!pool->extract_into(frame, features)) continue;  // cannot happen: whole frames
      worker.events->output_level(std::min(std::max(5.0f * features.rms, 0.0f), 1.0f));
      worker.events->viseme(visemes.analyze(features));
    }
    const bool speaking = worker.speaking->load(std::memory_order_acquire);
    if (speaking != last_speaking) {
      worker.events->speaking_changed(speaking);
      last_speaking = speaking;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kAnalysisWorkerLog.info("AnalysisWorker stopped");
}

}  // namespace kivo_audio::engine::analyzer
