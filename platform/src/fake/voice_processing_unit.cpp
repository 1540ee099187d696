// The scripted voice-processing unit.
#include "platform/fake/voice_processing_unit.h"

#include <algorithm>
#include <thread>

namespace platform::fake {

using platform::vpio::AudioBuffer;
using platform::vpio::OSStatus;
using platform::vpio::Scope;

struct FakeAudioComponents::Shared {
  std::mutex mutex;
  FakeUnitScript script;
  FakeUnitLog log;
  bool initialized_once = false;
  platform::vpio::InputProc input_proc;
  platform::vpio::RenderProc render_proc;
  std::span<const float> capture_chunk;  // what the current capture cycle renders

  OSStatus call(FakeUnitCall c) {
    const std::lock_guard lock(mutex);
    log.calls.push_back(c);
    auto it = script.failures.find(c);
    return it == script.failures.end() ? platform::vpio::kNoErr : it->second;
  }
};

namespace {

class FakeUnit final : public platform::vpio::AudioUnit {
 public:
  explicit FakeUnit(std::shared_ptr<FakeAudioComponents::Shared> shared)
      : shared_(std::move(shared)) {}
  ~FakeUnit() override {
    const std::lock_guard lock(shared_->mutex);
    shared_->log.disposed = true;
    shared_->log.running = false;
    shared_->input_proc = nullptr;
    shared_->render_proc = nullptr;
  }
  FakeUnit(const FakeUnit&) = delete;
  FakeUnit& operator=(const FakeUnit&) = delete;

  OSStatus initialize() override {
    bool again = false;
    {
      const std::lock_guard lock(shared_->mutex);
      again = shared_->initialized_once;
      shared_->initialized_once = true;
    }
    return shared_->call(again ? FakeUnitCall::Reinitialize : FakeUnitCall::Initialize);
  }
  OSStatus uninitialize() override { return shared_->call(FakeUnitCall::Uninitialize); }

  OSStatus set_property_u32(std::uint32_t id, Scope, std::uint32_t, std::uint32_t value) override {
    const FakeUnitCall c = id == platform::vpio::kOutputUnitPropertyEnableIo
                               ? FakeUnitCall::EnableIo
                               : FakeUnitCall::ChannelMap;
    const OSStatus st = shared_->call(c);
    if (st == platform::vpio::kNoErr) {
      const std::lock_guard lock(shared_->mutex);
      shared_->log.u32_properties[id] = value;
    }
    return st;
  }

  OSStatus get_property_f64(std::uint32_t, Scope, std::uint32_t, double& value) override {
    const OSStatus st = shared_->call(FakeUnitCall::GetSampleRate);
    if (st == platform::vpio::kNoErr) {
      const std::lock_guard lock(shared_->mutex);
      value = shared_->script.native_rate;
    }
    return st;
  }

  OSStatus set_stream_format(Scope scope, std::uint32_t element,
                             const platform::vpio::StreamFormat& format) override {
    const bool captured = scope == Scope::Output && element == 1;
    const OSStatus st =
        shared_->call(captured ? FakeUnitCall::SetFormatOutput1 : FakeUnitCall::SetFormatInput0);
    if (st == platform::vpio::kNoErr) {
      const std::lock_guard lock(shared_->mutex);
      (captured ? shared_->log.output1_format : shared_->log.input0_format) = format;
    }
    return st;
  }

  OSStatus get_stream_format(Scope scope, std::uint32_t element,
                             platform::vpio::StreamFormat& format) override {
    const std::lock_guard lock(shared_->mutex);
    const auto& f = (scope == Scope::Output && element == 1) ? shared_->log.output1_format
                                                             : shared_->log.input0_format;
    if (!f) return -10851;  // invalid property value: never set
    format = *f;
    return platform::vpio::kNoErr;
  }

  OSStatus set_input_callback(platform::vpio::InputProc proc) override {
    const OSStatus st = shared_->call(FakeUnitCall::SetInputCallback);
    if (st == platform::vpio::kNoErr) {
      const std::lock_guard lock(shared_->mutex);
      shared_->input_proc = std::move(proc);
    }
    return st;
  }

  OSStatus set_render_callback(Scope, std::uint32_t, platform::vpio::RenderProc proc) override {
    const OSStatus st = shared_->call(FakeUnitCall::SetRenderCallback);
    if (st == platform::vpio::kNoErr) {
      const std::lock_guard lock(shared_->mutex);
      shared_->render_proc = std::move(proc);
    }
    return st;
  }

  // Real-time path: no log entry, no allocation.
  OSStatus render(std::uint32_t, std::uint32_t frames, std::span<AudioBuffer> buffers) override {
    std::span<const float> chunk;
    {
      const std::lock_guard lock(shared_->mutex);
      auto it = shared_->script.failures.find(FakeUnitCall::Render);
      if (it != shared_->script.failures.end()) return it->second;
      chunk = shared_->capture_chunk;
    }
    if (buffers.empty()) return platform::vpio::kNoErr;
    auto out = buffers[0].data;
    const std::size_t n = std::min<std::size_t>({out.size(), chunk.size(), frames});
    std::copy_n(chunk.begin(), n, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0F);
    return platform::vpio::kNoErr;
  }

  OSStatus start() override {
    const OSStatus st = shared_->call(FakeUnitCall::Start);
    if (st == platform::vpio::kNoErr) {
      const std::lock_guard lock(shared_->mutex);
      shared_->log.running = true;
    }
    return st;
  }
  OSStatus stop() override {
    const OSStatus st = shared_->call(FakeUnitCall::Stop);
    const std::lock_guard lock(shared_->mutex);
    shared_->log.running = false;
    return st;
  }

 private:
  std::shared_ptr<FakeAudioComponents::Shared> shared_;
};

}  // namespace

FakeAudioComponents::FakeAudioComponents(FakeUnitScript script)
    : shared_(std::make_shared<Shared>()) {
  shared_->script = std::move(script);
}

bool FakeAudioComponents::find_next(const platform::vpio::ComponentDescription&) {
  const std::lock_guard lock(shared_->mutex);
  return shared_->script.present;
}

OSStatus FakeAudioComponents::instance_new(const platform::vpio::ComponentDescription&,
                                           std::unique_ptr<platform::vpio::AudioUnit>& unit) {
  {
    const std::lock_guard lock(shared_->mutex);
    if (!shared_->script.present) return platform::vpio::kComponentNotFound;
    shared_->log = {};
    shared_->initialized_once = false;
  }
  const OSStatus st = shared_->call(FakeUnitCall::InstanceNew);
  if (st != platform::vpio::kNoErr) return st;
  unit = std::make_unique<FakeUnit>(shared_);
  return platform::vpio::kNoErr;
}

FakeUnitLog FakeAudioComponents::log() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->log;
}

std::size_t FakeAudioComponents::drive_capture(std::span<const float> samples,
                                               std::uint32_t frames_per_cycle) {
  std::size_t cycles = 0;
  std::thread worker([&] {
    for (std::size_t pos = 0; pos < samples.size(); pos += frames_per_cycle) {
      const std::size_t n = std::min<std::size_t>(frames_per_cycle, samples.size() - pos);
      platform::vpio::InputProc proc;
      {
        const std::lock_guard lock(shared_->mutex);
        if (!shared_->input_proc || shared_->log.disposed) break;
        shared_->capture_chunk = samples.subspan(pos, n);
        proc = shared_->input_proc;
      }
      (void)proc(1, static_cast<std::uint32_t>(n));
      ++cycles;
    }
    const std::lock_guard lock(shared_->mutex);
    shared_->capture_chunk = {};
  });
  worker.join();
  return cycles;
}

std::vector<float> FakeAudioComponents::drive_render(std::size_t cycles, std::uint32_t frames) {
  std::vector<float> out;
  std::thread worker([&] {
    std::vector<float> buffer(frames);
    for (std::size_t c = 0; c < cycles; ++c) {
      platform::vpio::RenderProc proc;
      {
        const std::lock_guard lock(shared_->mutex);
        if (!shared_->render_proc || shared_->log.disposed) break;
        proc = shared_->render_proc;
      }
      std::fill(buffer.begin(), buffer.end(), 0.5F);  // stale data the callback must overwrite
      AudioBuffer b{1, buffer};
      (void)proc(0, frames, std::span<AudioBuffer>(&b, 1));
      out.insert(out.end(), buffer.begin(), buffer.end());
    }
  });
  worker.join();
  return out;
}

}  // namespace platform::fake
