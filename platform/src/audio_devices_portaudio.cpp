// The PortAudio backend of the audio device layer: the default host API's devices,
// default configurations (default rate, at most 2 channels, floats) and callback streams.
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include "audio_devices_portaudio.h"
#include "base/log.h"
#include "platform/audio_devices.h"

namespace platform::audio {
namespace {

constexpr std::uint16_t kMaxChannels = 2;
constexpr base::log::Target kPortAudioLog{"platform::audio"};

// Holds the library open for as long as any host, device or stream lives (and, once it
// found a default input, for the rest of the process: see default_audio_host).
class PaLibrary {
 public:
  PaLibrary() : status_(Pa_Initialize()) {}
  ~PaLibrary() {
    if (status_ == paNoError) Pa_Terminate();
  }
  PaLibrary(const PaLibrary&) = delete;
  PaLibrary& operator=(const PaLibrary&) = delete;
  [[nodiscard]] bool ok() const { return status_ == paNoError; }
  [[nodiscard]] std::string error_text() const { return Pa_GetErrorText(status_); }

 private:
  PaError status_;
};

std::string pa_text(PaError err) { return Pa_GetErrorText(err); }

// Shared by the stream object and PortAudio's callbacks; lives until the stream is closed.
struct StreamShared {
  InputDataCallback input;
  TimedInputDataCallback timed_input;
  OutputDataCallback output;
  StreamErrorCallback error;
  int channels = 1;
  double sample_rate = 48000;
  std::atomic<PaStream*> stream{nullptr};
  std::atomic<bool> pause_requested{true};
  // Blocks PortAudio delivered after the device had dropped input (its buffer overran).
  std::atomic<std::uint64_t> overflows{0};

  // Reports the overflows since the last report through the error callback.
  void report_overflows() {
    const std::uint64_t n = overflows.exchange(0, std::memory_order_relaxed);
    if (n > 0 && error) error("the input overran " + std::to_string(n) + " times: captured samples were lost");
  }
};

// The text a stream that ends on its own reports: made once, so that PortAudio's
// thread, which calls the finished callback, allocates nothing for it.
const std::string kStreamEnded = "the audio stream ended unexpectedly (device unavailable)";

int stream_callback(const void* in, void* out, unsigned long frames,
                    const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* user) {
  auto* shared = static_cast<StreamShared*>(user);
  if ((flags & paInputOverflow) != 0) shared->overflows.fetch_add(1, std::memory_order_relaxed);
  const std::size_t n = frames * static_cast<std::size_t>(shared->channels);
  if (shared->timed_input) {
    if (in != nullptr) {
      PaStream* stream = shared->stream.load(std::memory_order_acquire);
      const auto now = std::chrono::steady_clock::now();
      shared->timed_input(std::span<const float>(static_cast<const float*>(in), n),
                          detail::capture_time(now, stream != nullptr ? Pa_GetStreamTime(stream) : 0.0, time, flags,
                                               frames, shared->sample_rate));
    }
  } else if (shared->input) {
    if (in != nullptr) shared->input(std::span<const float>(static_cast<const float*>(in), n));
  } else if (shared->output && out != nullptr) {
    auto buffer = std::span<float>(static_cast<float*>(out), n);
    std::fill(buffer.begin(), buffer.end(), 0.0F);
    shared->output(buffer);
  }
  return paContinue;
}

// A stream that finishes without our asking reaches the error callback.
void stream_finished(void* user) {
  auto* shared = static_cast<StreamShared*>(user);
  if (!shared->pause_requested.load(std::memory_order_acquire) && shared->error) {
    shared->error(kStreamEnded);
  }
}

class PaStreamHandle final : public AudioStream {
 public:
  PaStreamHandle(std::shared_ptr<PaLibrary> lib, PaStream* stream,
                 std::unique_ptr<StreamShared> shared)
      : lib_(std::move(lib)), stream_(stream), shared_(std::move(shared)) {}
  ~PaStreamHandle() override {
    shared_->pause_requested.store(true, std::memory_order_release);
    Pa_CloseStream(stream_);
    shared_->report_overflows();
  }
  PaStreamHandle(const PaStreamHandle&) = delete;
  PaStreamHandle& operator=(const PaStreamHandle&) = delete;

  base::Status play() override {
    if (Pa_IsStreamActive(stream_) == 1) return {};
    if (Pa_IsStreamStopped(stream_) == 0) Pa_StopStream(stream_);  // finished on its own
    shared_->pause_requested.store(false, std::memory_order_release);
    PaError err = Pa_StartStream(stream_);
    // The start waits a second for PortAudio's own audio thread to come up, which on a
    // loaded machine may not have been given a CPU by then. The stream is left stopped
    // and starts as before when asked again: once more, then the error is the caller's.
    if (err == paTimedOut) {
      kPortAudioLog.warn("starting the audio stream timed out ({}); trying once more", pa_text(err));
      err = Pa_IsStreamActive(stream_) == 1 ? paNoError : Pa_StartStream(stream_);
    }
    if (err != paNoError) {
      shared_->pause_requested.store(true, std::memory_order_release);
      return std::unexpected(pa_text(err));
    }
    return {};
  }

  base::Status pause() override {
    shared_->pause_requested.store(true, std::memory_order_release);
    if (Pa_IsStreamStopped(stream_) == 1) return {};
    const PaError err = Pa_StopStream(stream_);
    shared_->report_overflows();
    if (err != paNoError) return std::unexpected(pa_text(err));
    return {};
  }

 private:
  std::shared_ptr<PaLibrary> lib_;
  PaStream* stream_;
  std::unique_ptr<StreamShared> shared_;
};

class PaDevice final : public AudioDevice {
 public:
  PaDevice(std::shared_ptr<PaLibrary> lib, PaDeviceIndex index)
      : lib_(std::move(lib)), index_(index) {}

  base::Result<std::string> name() const override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr || info->name == nullptr) return std::unexpected("device name unavailable");
    return std::string(info->name);
  }
  bool supports_input() const override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    return info != nullptr && info->maxInputChannels > 0;
  }
  bool supports_output() const override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    return info != nullptr && info->maxOutputChannels > 0;
  }
  base::Result<StreamConfig> default_input_config() const override { return config(true); }
  base::Result<StreamConfig> default_output_config() const override { return config(false); }

  base::Result<std::unique_ptr<AudioStream>> build_input_stream(
      const StreamRequest& request, InputDataCallback data, StreamErrorCallback error) override {
    auto shared = std::make_unique<StreamShared>();
    shared->input = std::move(data);
    shared->error = std::move(error);
    return open(request, true, std::move(shared));
  }
  base::Result<std::unique_ptr<AudioStream>> build_timed_input_stream(
      const StreamRequest& request, TimedInputDataCallback data, StreamErrorCallback error) override {
    auto shared = std::make_unique<StreamShared>();
    shared->timed_input = std::move(data);
    shared->error = std::move(error);
    return open(request, true, std::move(shared));
  }
  base::Result<std::unique_ptr<AudioStream>> build_output_stream(
      const StreamRequest& request, OutputDataCallback data, StreamErrorCallback error) override {
    auto shared = std::make_unique<StreamShared>();
    shared->output = std::move(data);
    shared->error = std::move(error);
    return open(request, false, std::move(shared));
  }

 private:
  base::Result<StreamConfig> config(bool input) const {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr) return std::unexpected("device information unavailable");
    const int max = input ? info->maxInputChannels : info->maxOutputChannels;
    if (max <= 0) {
      return std::unexpected(input ? "device has no input channels" : "device has no output channels");
    }
    StreamConfig c;
    c.channels = static_cast<std::uint16_t>(std::min<int>(max, kMaxChannels));
    c.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
    c.sample_format = SampleFormat::F32;
    return c;
  }

  base::Result<std::unique_ptr<AudioStream>> open(const StreamRequest& request, bool input,
                                                  std::unique_ptr<StreamShared> shared) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr) return std::unexpected("device information unavailable");
    PaStreamParameters params{};
    params.device = index_;
    params.channelCount = request.channels;
    params.sampleFormat = paFloat32;
    // Capture takes PortAudio's latency for robust input (ALSA: about 35 ms rather than
    // 9 ms): recognition sends audio in 200 ms packets, so the smaller buffer gains
    // nothing, wakes the audio thread four times as often and loses input as soon as
    // that thread is held up for 9 ms.
    params.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultLowOutputLatency;
    params.hostApiSpecificStreamInfo = nullptr;
    shared->channels = request.channels;
    shared->sample_rate = request.sample_rate > 0 ? static_cast<double>(request.sample_rate) : 48000.0;
    PaStream* stream = nullptr;
    const PaError err = Pa_OpenStream(&stream, input ? &params : nullptr, input ? nullptr : &params,
                                      request.sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                                      stream_callback, shared.get());
    if (err != paNoError) return std::unexpected(pa_text(err));
    shared->stream.store(stream, std::memory_order_release);
    Pa_SetStreamFinishedCallback(stream, stream_finished);
    return std::unique_ptr<AudioStream>(
        std::make_unique<PaStreamHandle>(lib_, stream, std::move(shared)));
  }

  std::shared_ptr<PaLibrary> lib_;
  PaDeviceIndex index_;
};

class PaHost final : public AudioHost {
 public:
  explicit PaHost(std::shared_ptr<PaLibrary> lib) : lib_(std::move(lib)) {}

  base::Result<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
    if (!lib_->ok()) return std::unexpected("audio library unavailable: " + lib_->error_text());
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) return std::unexpected(pa_text(count));
    std::vector<std::shared_ptr<AudioDevice>> out;
    for (PaDeviceIndex i = 0; i < count; ++i) out.push_back(std::make_shared<PaDevice>(lib_, i));
    return out;
  }
  std::shared_ptr<AudioDevice> default_input_device() override {
    return device_at(lib_->ok() ? Pa_GetDefaultInputDevice() : paNoDevice);
  }
  std::shared_ptr<AudioDevice> default_output_device() override {
    return device_at(lib_->ok() ? Pa_GetDefaultOutputDevice() : paNoDevice);
  }

 private:
  std::shared_ptr<AudioDevice> device_at(PaDeviceIndex index) {
    if (index == paNoDevice || index < 0) return nullptr;
    return std::make_shared<PaDevice>(lib_, index);
  }
  std::shared_ptr<PaLibrary> lib_;
};

}  // namespace

namespace detail {

CaptureTime capture_time(std::chrono::steady_clock::time_point now, PaTime stream_now,
                         const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, unsigned long frames,
                         double rate) {
  double ago = static_cast<double>(frames) / rate;
  if (time != nullptr && time->inputBufferAdcTime > 0.0 && stream_now > 0.0) {
    const double reported = stream_now - time->inputBufferAdcTime;
    if (reported >= 0.0 && reported < 1.0) ago = reported;
  }
  return {now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(ago)),
          (flags & paInputOverflow) != 0};
}

}  // namespace detail

// Devices without capture times of their own: the block's arrival, less its length,
// is when its first sample was captured.
base::Result<std::unique_ptr<AudioStream>> AudioDevice::build_timed_input_stream(const StreamRequest& request,
                                                                              TimedInputDataCallback data,
                                                                              StreamErrorCallback error) {
  const std::size_t channels = std::max<std::size_t>(1, request.channels);
  const double rate = request.sample_rate > 0 ? static_cast<double>(request.sample_rate) : 48000.0;
  return build_input_stream(
      request,
      [data = std::move(data), channels, rate](std::span<const float> block) {
        const std::chrono::duration<double> length(static_cast<double>(block.size() / channels) / rate);
        data(block, CaptureTime{std::chrono::steady_clock::now() -
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(length)});
      },
      std::move(error));
}

// PortAudio's initialisation probes every device of every host API; through ALSA's pulse
// plugin that is a connection to the sound server and a thread for each, 50 ms on an idle
// machine and seconds on a loaded one, where each of those threads waits for a CPU. So a
// library that found a default input stays initialised for the rest of the process (it
// is never terminated: nothing is open once its streams are closed) and every later host
// shares it. One that found none goes with its last user, and the next host probes again:
// the sound server may have come up since.
std::shared_ptr<AudioHost> default_audio_host() {
  static std::mutex mutex;
  static std::weak_ptr<PaLibrary> shared_lib;
  static auto* kept = new std::shared_ptr<PaLibrary>();  // never destroyed
  const std::lock_guard lock(mutex);
  auto lib = *kept ? *kept : shared_lib.lock();
  if (!lib) {
    lib = std::make_shared<PaLibrary>();
    shared_lib = lib;
    if (lib->ok() && Pa_GetDefaultInputDevice() != paNoDevice) *kept = lib;
  }
  return std::make_shared<PaHost>(std::move(lib));
}

}  // namespace platform::audio
