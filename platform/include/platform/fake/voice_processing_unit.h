// A scripted voice-processing unit: present or missing, a native rate (or a failing rate
// read), a failing status at any call, and threads of its own that drive the installed
// capture and render callbacks with given audio.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/voice_processing_unit.h"

namespace platform::fake {

enum class FakeUnitCall {
  InstanceNew,
  Initialize,    // the first initialize (when the instance is made)
  Uninitialize,
  EnableIo,
  GetSampleRate,
  SetFormatOutput1,  // stream format, output scope, element 1 (captured side)
  SetFormatInput0,   // stream format, input scope, element 0 (played side)
  ChannelMap,
  SetInputCallback,
  SetRenderCallback,
  Reinitialize,  // every later initialize
  Render,
  Start,
  Stop,
};

struct FakeUnitScript {
  bool present = true;
  double native_rate = 48000.0;
  std::map<FakeUnitCall, platform::vpio::OSStatus> failures{};
};

// What happened to the unit, for tests.
struct FakeUnitLog {
  std::vector<FakeUnitCall> calls;
  std::map<std::uint32_t, std::uint32_t> u32_properties;  // id -> value
  std::optional<platform::vpio::StreamFormat> output1_format;
  std::optional<platform::vpio::StreamFormat> input0_format;
  bool running = false;
  bool disposed = false;
};

class FakeVoiceUnit;

class FakeAudioComponents final : public platform::vpio::AudioComponents {
 public:
  explicit FakeAudioComponents(FakeUnitScript script = {});
  bool find_next(const platform::vpio::ComponentDescription& description) override;
  platform::vpio::OSStatus instance_new(const platform::vpio::ComponentDescription& description,
                                        std::unique_ptr<platform::vpio::AudioUnit>& unit) override;

  // A snapshot of the last instance's log (empty before the first one).
  [[nodiscard]] FakeUnitLog log() const;
  // Delivers `samples` (mono) to the installed capture callback in cycles of
  // `frames_per_cycle` frames from a thread of the unit; returns when done. The
  // callback's render copies each cycle's samples. Returns the cycles delivered.
  std::size_t drive_capture(std::span<const float> samples, std::uint32_t frames_per_cycle);
  // Runs the installed render callback `cycles` times for `frames` mono frames from a
  // thread of the unit and returns everything it wrote.
  std::vector<float> drive_render(std::size_t cycles, std::uint32_t frames);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::fake
