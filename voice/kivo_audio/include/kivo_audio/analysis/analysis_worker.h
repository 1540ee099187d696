// AnalysisWorker: the body of the engine's analysis thread, which cuts the played
// samples of the analysis ring into frames and sends an output level and viseme weights
// per frame, and a change of the shared speaking flag.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kivo_audio/engine/ring.h"

namespace kivo_audio::engine::analyzer {

// Where the worker's results go: the engine forwards them as `OutputLevel`, `Viseme`
// and `SpeakingChanged` events on its channel. Called on the analysis thread only; a
// receiver that is gone is the sink's business (the worker ignores it).
class AnalysisEventSink {
 public:
  virtual ~AnalysisEventSink() = default;
  virtual void output_level(float level) = 0;
  virtual void viseme(const std::array<float, 4>& weights) = 0;
  virtual void speaking_changed(bool speaking) = 0;
};

// Moved into the thread that runs it. The only consumer of the analysis ring; reads
// `running` and `speaking` once per pass; sleeps 1 ms after a pass with data and 5 ms
// after one without. Frames, features and the FFT plan are made when `run` starts;
// passes allocate nothing.
struct AnalysisWorker {
  std::unique_ptr<AnalysisEventSink> events;
  SampleConsumer analysis;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> speaking;
  std::size_t frame_size = 512;
  std::uint32_t sample_rate = 24000;
  float viseme_smoothing = 0.6f;  // clamped to 0..1 when the analyzer is made

  // Loops while `running` is set: per frame of frame_size samples, OutputLevel(min(5 rms,
  // 1)) then Viseme; SpeakingChanged when the flag differs from the last value seen
  // (false at the start). A frame size the FFT cannot take logs an error and returns.
  static void run(AnalysisWorker worker);
};

}  // namespace kivo_audio::engine::analyzer
