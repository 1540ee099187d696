// The PortAudio backend of the audio device layer: the default host API's devices,
// default configurations (default rate, at most 2 channels, floats) and callback streams.
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "audio_devices_portaudio.h"
#include "base/log.h"
#include "platform/audio_devices.h"

namespace platform::audio {
namespace {

constexpr std::uint16_t kMaxChannels = 2;
constexpr base::log::Target kPortAudioLog{"platform::audio"};

// Every use of the library's device list, and its initialisation and termination, runs
// under this lock: a probe may replace the list (see current_library). Recursive: the
// last holder of a library may let go of it while the lock is held.
std::recursive_mutex& library_mutex() {
  static auto* mutex = new std::recursive_mutex();  // never destroyed
  return *mutex;
}
using LibraryLock = std::lock_guard<std::recursive_mutex>;

// What the library's probe of the devices depends on, in a form that changes when that
// does: the sound servers' sockets (PulseAudio's, or PipeWire's PulseAudio service, and
// PipeWire's own: a server that comes up or restarts makes them anew) and the sound
// cards' device nodes.
std::string sound_setup() {
  std::string out;
  const auto add_socket = [&out](const std::string& path) {
    struct stat st {};
    out += path;
    if (::stat(path.c_str(), &st) == 0) {
      out += ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
             std::to_string(st.st_ctim.tv_nsec);
    }
    out += ';';
  };
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtime_dir = runtime != nullptr ? runtime : "";
  if (const char* servers = std::getenv("PULSE_SERVER"); servers != nullptr && *servers != '\0') {
    std::istringstream words(servers);
    for (std::string server; words >> server;) {
      if (server.starts_with("unix:")) server.erase(0, 5);
      if (server.starts_with("/")) add_socket(server);
    }
  } else if (!runtime_dir.empty()) {
    add_socket(runtime_dir + "/pulse/native");
  }
  if (!runtime_dir.empty()) add_socket(runtime_dir + "/pipewire-0");
  std::vector<std::string> nodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/snd", ec), end; !ec && it != end; it.increment(ec)) {
    nodes.push_back(it->path().filename().string());
  }
  std::sort(nodes.begin(), nodes.end());
  for (const auto& node : nodes) out += node + ',';
  return out;
}

// One initialisation of the library: its probe of the devices and the device list it
// made. Held by the hosts, devices and streams made from it (and, once it found a default
// input, for as long as it is the current one: see current_library). A newer probe
// retires it (terminates it, with no stream open): its devices then answer that the list
// changed. State under library_mutex.
class PaLibrary {
 public:
  PaLibrary() : setup_(sound_setup()) {
    const auto began = std::chrono::steady_clock::now();
    status_ = Pa_Initialize();
    probed_ = std::chrono::steady_clock::now();
    found_input_ = ok() && Pa_GetDefaultInputDevice() != paNoDevice;
    kPortAudioLog.debug("audio devices probed in {} ms: {} devices, {}",
                        std::chrono::duration_cast<std::chrono::milliseconds>(probed_ - began).count(),
                        ok() ? Pa_GetDeviceCount() : 0, found_input_ ? "a default input" : "no default input");
  }
  ~PaLibrary() {
    const LibraryLock lock(library_mutex());
    retire();
  }
  PaLibrary(const PaLibrary&) = delete;
  PaLibrary& operator=(const PaLibrary&) = delete;
  [[nodiscard]] bool ok() const { return status_ == paNoError && !retired_; }
  [[nodiscard]] bool retired() const { return retired_; }
  [[nodiscard]] std::string error_text() const {
    return retired_ ? std::string("the audio devices changed; list them again") : Pa_GetErrorText(status_);
  }
  [[nodiscard]] bool found_input() const { return found_input_; }
  void retire() {
    if (status_ == paNoError && !retired_) Pa_Terminate();
    retired_ = true;
  }
  // Whether a probe now would see another device list: the sound set-up changed, or
  // (with `retry_without_input`, at most every 2 s) the last probe found no default
  // input. Never while a stream is open: terminating the library would close it.
  [[nodiscard]] bool stale(bool retry_without_input) const {
    if (retired_) return true;
    if (streams > 0) return false;
    if (retry_without_input && !found_input_ && std::chrono::steady_clock::now() - probed_ >= std::chrono::seconds(2)) {
      return true;
    }
    return sound_setup() != setup_;
  }
  std::size_t streams = 0;  // open streams

 private:
  PaError status_ = paNotInitialized;
  std::string setup_;
  std::chrono::steady_clock::time_point probed_;
  bool found_input_ = false;
  bool retired_ = false;
};

// The current library, probed again when it is stale (see PaLibrary::stale). Probing
// takes PortAudio's probe of every device of every host API; through ALSA's pulse plugin
// that is a connection to the sound server and a thread for each, 50 ms on an idle
// machine and seconds on a loaded one, where each of those threads waits for a CPU. So a
// library that found a default input stays initialised while it is the current one
// (nothing is open once its streams are closed) and every later host shares it; one
// that found none goes with its last user, and the next host probes again. Under
// library_mutex.
std::shared_ptr<PaLibrary> current_library(bool retry_without_input) {
  static auto* current = new std::weak_ptr<PaLibrary>();  // never destroyed
  static auto* kept = new std::shared_ptr<PaLibrary>();
  auto lib = current->lock();
  if (lib && lib->stale(retry_without_input)) {
    kPortAudioLog.info("the sound set-up changed since the audio devices were probed: probing them again");
    lib->retire();
    kept->reset();
    lib.reset();
  }
  if (!lib) {
    lib = std::make_shared<PaLibrary>();
    *current = lib;
    if (lib->ok() && lib->found_input()) *kept = lib;
  }
  return lib;
}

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
    {
      const LibraryLock lock(library_mutex());
      Pa_CloseStream(stream_);
      --lib_->streams;
    }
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
    const LibraryLock lock(library_mutex());
    const PaDeviceInfo* info = this->info();
    if (info == nullptr || info->name == nullptr) return std::unexpected(unavailable("device name unavailable"));
    return std::string(info->name);
  }
  bool supports_input() const override {
    const LibraryLock lock(library_mutex());
    const PaDeviceInfo* info = this->info();
    return info != nullptr && info->maxInputChannels > 0;
  }
  bool supports_output() const override {
    const LibraryLock lock(library_mutex());
    const PaDeviceInfo* info = this->info();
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
  // This device's entry while its library is the current one (under library_mutex).
  [[nodiscard]] const PaDeviceInfo* info() const { return lib_->ok() ? Pa_GetDeviceInfo(index_) : nullptr; }
  [[nodiscard]] std::string unavailable(std::string what) const {
    return lib_->retired() ? lib_->error_text() : std::move(what);
  }

  base::Result<StreamConfig> config(bool input) const {
    const LibraryLock lock(library_mutex());
    const PaDeviceInfo* info = this->info();
    if (info == nullptr) return std::unexpected(unavailable("device information unavailable"));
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
    const LibraryLock lock(library_mutex());
    const PaDeviceInfo* info = this->info();
    if (info == nullptr) return std::unexpected(unavailable("device information unavailable"));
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
    ++lib_->streams;
    shared->stream.store(stream, std::memory_order_release);
    Pa_SetStreamFinishedCallback(stream, stream_finished);
    return std::unique_ptr<AudioStream>(
        std::make_unique<PaStreamHandle>(lib_, stream, std::move(shared)));
  }

  std::shared_ptr<PaLibrary> lib_;
  PaDeviceIndex index_;
};

// Follows the current library: a host kept across a change of the sound set-up (the
// application keeps one while a voice key is bound) lists what a probe now finds.
class PaHost final : public AudioHost {
 public:
  explicit PaHost(std::shared_ptr<PaLibrary> lib) : lib_(std::move(lib)) {}

  base::Result<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
    const LibraryLock lock(library_mutex());
    const auto& lib = use(true);
    if (!lib->ok()) return std::unexpected("audio library unavailable: " + lib->error_text());
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) return std::unexpected(pa_text(count));
    std::vector<std::shared_ptr<AudioDevice>> out;
    for (PaDeviceIndex i = 0; i < count; ++i) out.push_back(std::make_shared<PaDevice>(lib, i));
    return out;
  }
  std::shared_ptr<AudioDevice> default_input_device() override {
    const LibraryLock lock(library_mutex());
    const auto& lib = use(true);
    return device_at(lib, lib->ok() ? Pa_GetDefaultInputDevice() : paNoDevice);
  }
  std::shared_ptr<AudioDevice> default_output_device() override {
    const LibraryLock lock(library_mutex());
    const auto& lib = use(true);
    return device_at(lib, lib->ok() ? Pa_GetDefaultOutputDevice() : paNoDevice);
  }
  bool refresh() override {
    const LibraryLock lock(library_mutex());
    const PaLibrary* before = lib_.get();
    return use(false).get() != before;
  }

 private:
  // The current library, probed again where it is stale (under library_mutex).
  const std::shared_ptr<PaLibrary>& use(bool retry_without_input) {
    lib_ = current_library(retry_without_input);
    return lib_;
  }
  static std::shared_ptr<AudioDevice> device_at(const std::shared_ptr<PaLibrary>& lib, PaDeviceIndex index) {
    if (index == paNoDevice || index < 0) return nullptr;
    return std::make_shared<PaDevice>(lib, index);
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

std::shared_ptr<AudioHost> default_audio_host() {
  const LibraryLock lock(library_mutex());
  return std::make_shared<PaHost>(current_library(true));
}

}  // namespace platform::audio
