// The device-layer recorder and player: device choice, stream set-up and callbacks.
#include "kivo_audio/audio/drivers/device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "base/log.h"
#include "kivo_audio/audio/drivers/resampling.h"

namespace kivo_audio::audio::drivers {
namespace {

constexpr base::log::Target kDeviceLog{"kivo_audio::audio::drivers"};

using platform::audio::AudioDevice;
using platform::audio::AudioHost;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

struct Chosen {
  std::shared_ptr<AudioDevice> device;
  std::string name;
  StreamConfig config;
};

// Device choice shared by both drivers; `input` picks the direction.
base::Result<Chosen> choose_device(AudioHost& host, const std::optional<std::string>& wanted,
                                   bool input) {
  std::shared_ptr<AudioDevice> device;
  if (wanted) {
    auto devices = host.devices();
    if (!devices) return std::unexpected(devices.error());
    for (const auto& d : *devices) {
      if (!(input ? d->supports_input() : d->supports_output())) continue;
      auto name = d->name();
      if (name && *name == *wanted) {
        device = d;
        break;
      }
    }
    if (!device) {
      kDeviceLog.warn("{} device '{}' not found, falling back to default", input ? "Input" : "Output",
                *wanted);
    }
  }
  if (!device) {
    device = input ? host.default_input_device() : host.default_output_device();
    if (!device) {
      return std::unexpected(std::string(input ? "No default audio input device found"
                                               : "No default audio output device found"));
    }
  }
  Chosen chosen;
  chosen.device = device;
  auto name = device->name();
  chosen.name = name ? *name : "Unknown Device";
  auto config = input ? device->default_input_config() : device->default_output_config();
  if (!config) return std::unexpected(config.error());
  if (config->sample_format != SampleFormat::F32) {
    return std::unexpected(std::string("Unsupported sample format (only F32 supported)"));
  }
  if (config->sample_rate == 0 || config->channels == 0) {
    return std::unexpected(std::string("Unsupported stream configuration (zero rate or channels)"));
  }
  chosen.config = *config;
  return chosen;
}

}  // namespace

// The most frames the callbacks hand the resamplers at once: their storage is sized for
// it when the driver is made, and a longer device block goes through in pieces, so the
// audio thread never allocates (PortAudio's blocks are a few thousand frames at most).
constexpr std::size_t kMaxPieceFrames = 8192;

// Each block's output is stamped with the capture time of the input it ends on: the
// block's end less what the resampler still holds back (the filtered samples waiting
// for a whole block, half the low-pass and about 16 inputs of the sinc resampler).
struct DeviceRecorderDriver::Capture {
  Capture(AudioInputCallbackBox cb, std::uint32_t native, std::uint32_t target,
          std::uint16_t device_channels)
      : callback(std::move(cb)),
        resampler(native, target, device_channels),
        native_rate(native),
        channels(std::max<std::size_t>(1, device_channels)),
        resampling(native != target) {
    resampler.reserve(kMaxPieceFrames);
  }
  AudioInputCallbackBox callback;
  CaptureResampler resampler;
  double native_rate;
  std::size_t channels;
  bool resampling;
  void on_block(std::span<const float> block, platform::audio::CaptureTime time) {
    const std::size_t piece = kMaxPieceFrames * channels;
    std::size_t at = 0;
    do {
      const auto part = block.subspan(at, std::min(piece, block.size() - at));
      const std::chrono::duration<double> offset(static_cast<double>(at / channels) / native_rate);
      on_piece(part, time.first + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset),
               time.after_loss && at == 0);
      at += piece;
    } while (at < block.size());
  }
  void on_piece(std::span<const float> block, std::chrono::steady_clock::time_point first, bool after_loss) {
    const auto out = resampler.process(block);
    const double frames = static_cast<double>(block.size() / channels);
    double held = 0.0;
    if (resampling) {
      held = static_cast<double>(resampler.low_pass().size() / 2 + (resampler.pending() + 16) * resampler.decimation());
    }
    const std::chrono::duration<double> covered((frames - held) / native_rate);
    callback->process_input_until(
        out, first + std::chrono::duration_cast<std::chrono::steady_clock::duration>(covered), after_loss);
  }
};

// One stream error handed from the thread that reports it to the driver's owner without
// a lock or an allocation: the reporter claims the empty slot, copies the text (cut at
// the slot's size) and publishes it; the owner reads it once published. Reports that
// find the slot taken are counted and dropped.
struct ErrorSlot {
  static constexpr std::size_t kCapacity = 255;
  enum : int { kEmpty, kWriting, kReady };
  std::atomic<int> state{kEmpty};
  std::atomic<std::uint32_t> dropped{0};
  std::size_t size = 0;
  char text[kCapacity]{};

  void put(const std::string& error) {
    int expected = kEmpty;
    if (!state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    size = std::min(error.size(), kCapacity);
    std::copy_n(error.data(), size, text);
    state.store(kReady, std::memory_order_release);
  }
  [[nodiscard]] bool ready() const { return state.load(std::memory_order_acquire) == kReady; }
  [[nodiscard]] std::string read() const { return {text, size}; }
  void release() { state.store(kEmpty, std::memory_order_release); }
  // Empties a published slot and returns its text; one caller gets it.
  std::optional<std::string> take() {
    int expected = kReady;
    if (!state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) return std::nullopt;
    std::string out = read();
    release();
    return out;
  }
};

// A stream's errors. The error callback may run on the layer's audio thread, so it
// only fills slots: `failure` keeps the first error between a successful start and the
// next stop for failure(), `unlogged` holds an error until the owner's thread logs it
// (from failure(), start(), stop() and the destructor) as "<what> stream error: ...".
struct StreamFault {
  explicit StreamFault(const char* stream_kind) : kind(stream_kind) {}
  const char* kind;                // "Audio input", "Audio output"
  std::atomic<bool> armed{false};  // between a successful start and the next stop
  ErrorSlot failure;
  ErrorSlot unlogged;

  void report(const std::string& error) {
    unlogged.put(error);
    if (armed.load(std::memory_order_acquire)) failure.put(error);
  }
  // On the owner's thread.
  void log_pending() {
    if (auto text = unlogged.take()) kDeviceLog.error("{} stream error: {}", kind, *text);
    if (const auto n = unlogged.dropped.exchange(0, std::memory_order_relaxed); n > 0) {
      kDeviceLog.error("{} stream error: {} further errors not shown", kind, n);
    }
  }
  void clear() {
    (void)failure.take();
    failure.dropped.store(0, std::memory_order_relaxed);
  }

  // A driver's start, stop and failure over its stream. Armed before play: a stream that
  // fails at once still reports to this start.
  base::Status start(platform::audio::AudioStream& stream) {
    log_pending();
    clear();
    armed.store(true, std::memory_order_release);
    auto played = stream.play();
    if (!played) armed.store(false, std::memory_order_release);
    return played;
  }
  void stop(platform::audio::AudioStream& stream) {
    armed.store(false, std::memory_order_release);
    (void)stream.pause();
    log_pending();
  }
  std::optional<std::string> current_failure() {
    log_pending();
    if (!failure.ready()) return std::nullopt;
    return failure.read();
  }
};

base::Result<std::unique_ptr<DeviceRecorderDriver>> DeviceRecorderDriver::create(
    AudioInputCallbackBox callback, std::optional<std::string> device_name,
    std::uint32_t target_rate) {
  auto host = platform::audio::default_audio_host();
  return create(*host, std::move(callback), std::move(device_name), target_rate);
}

base::Result<std::unique_ptr<DeviceRecorderDriver>> DeviceRecorderDriver::create(
    platform::audio::AudioHost& host, AudioInputCallbackBox callback,
    std::optional<std::string> device_name, std::uint32_t target_rate) {
  if (target_rate == 0) return std::unexpected(std::string("target sample rate must be greater than zero"));
  auto chosen = choose_device(host, device_name, true);
  if (!chosen) return std::unexpected(chosen.error());
  std::unique_ptr<DeviceRecorderDriver> driver(new DeviceRecorderDriver());
  driver->name_ = chosen->name;
  driver->target_rate_ = target_rate;
  driver->capture_ = std::make_unique<Capture>(std::move(callback), chosen->config.sample_rate,
                                               target_rate, chosen->config.channels);
  driver->fault_ = std::make_unique<StreamFault>("Audio input");
  Capture* capture = driver->capture_.get();
  StreamFault* fault = driver->fault_.get();
  auto stream = chosen->device->build_timed_input_stream(
      {chosen->config.channels, chosen->config.sample_rate},
      [capture](std::span<const float> block, platform::audio::CaptureTime time) { capture->on_block(block, time); },
      [fault](const std::string& error) { fault->report(error); });
  if (!stream) return std::unexpected(stream.error());
  driver->stream_ = std::move(*stream);
  kDeviceLog.info("DeviceRecorderDriver initialized: {} | NativeRate: {} | TargetRate: {} | Channels: {}",
            driver->name_, chosen->config.sample_rate, target_rate, chosen->config.channels);
  return driver;
}

DeviceRecorderDriver::~DeviceRecorderDriver() {
  stream_.reset();
  if (fault_) fault_->log_pending();
}

base::Status DeviceRecorderDriver::start() { return fault_->start(*stream_); }
void DeviceRecorderDriver::stop() { fault_->stop(*stream_); }
void DeviceRecorderDriver::interrupt() { stop(); }
std::optional<std::string> DeviceRecorderDriver::failure() const { return fault_->current_failure(); }

// Stereo devices get the mixer's frames directly; other channel counts get them mapped
// from a stereo scratch buffer (mono: the average; more: left, right, then silence),
// made with the driver. Buffers longer than the resampler was sized for go through in
// pieces.
struct DevicePlaybackDriver::Render {
  Render(AudioCallbackBox cb, std::uint32_t source, std::uint32_t destination,
         std::uint16_t device_channels)
      : callback(std::move(cb)),
        resampler(source, destination),
        channels(std::max<std::uint16_t>(1, device_channels)),
        stereo(channels == 2 ? 0 : 2 * kMaxPieceFrames) {
    resampler.reserve(kMaxPieceFrames);
  }
  AudioCallbackBox callback;
  StereoOutputResampler resampler;
  std::uint16_t channels;
  std::vector<float> stereo;

  void on_buffer(std::span<float> buffer) {
    const std::size_t piece = kMaxPieceFrames * channels;
    if (channels == 2 && buffer.size() <= piece) {
      resampler.render(*callback, buffer);
      return;
    }
    for (std::size_t at = 0; at < buffer.size(); at += piece) {
      on_piece(buffer.subspan(at, std::min(piece, buffer.size() - at)));
    }
  }
  void on_piece(std::span<float> buffer) {
    if (channels == 2) {
      resampler.render(*callback, buffer);
      return;
    }
    const std::size_t frames = buffer.size() / channels;
    const std::span<float> scratch(stereo.data(), 2 * frames);
    std::fill(scratch.begin(), scratch.end(), 0.0F);
    resampler.render(*callback, scratch);
    for (std::size_t f = 0; f < frames; ++f) {
      float* out = buffer.data() + f * channels;
      if (channels == 1) {
        out[0] = (scratch[2 * f] + scratch[2 * f + 1]) * 0.5F;
      } else {
        out[0] = scratch[2 * f];
        out[1] = scratch[2 * f + 1];
        for (std::size_t c = 2; c < channels; ++c) out[c] = 0.0F;
      }
    }
  }
};

base::Result<std::unique_ptr<DevicePlaybackDriver>> DevicePlaybackDriver::create(
    AudioCallbackBox callback, std::optional<std::string> device_name,
    std::uint32_t target_rate) {
  auto host = platform::audio::default_audio_host();
  return create(*host, std::move(callback), std::move(device_name), target_rate);
}

base::Result<std::unique_ptr<DevicePlaybackDriver>> DevicePlaybackDriver::create(
    platform::audio::AudioHost& host, AudioCallbackBox callback,
    std::optional<std::string> device_name, std::uint32_t target_rate) {
  if (target_rate == 0) return std::unexpected(std::string("target sample rate must be greater than zero"));
  auto chosen = choose_device(host, device_name, false);
  if (!chosen) return std::unexpected(chosen.error());
  std::unique_ptr<DevicePlaybackDriver> driver(new DevicePlaybackDriver());
  driver->name_ = chosen->name;
  driver->native_rate_ = chosen->config.sample_rate;
  driver->channels_ = chosen->config.channels;
  driver->render_ = std::make_unique<Render>(std::move(callback), target_rate,
                                             chosen->config.sample_rate, chosen->config.channels);
  driver->fault_ = std::make_unique<StreamFault>("Audio output");
  Render* render = driver->render_.get();
  StreamFault* fault = driver->fault_.get();
  auto stream = chosen->device->build_output_stream(
      {chosen->config.channels, chosen->config.sample_rate},
      [render](std::span<float> buffer) { render->on_buffer(buffer); },
      [fault](const std::string& error) { fault->report(error); });
  if (!stream) return std::unexpected(stream.error());
  driver->stream_ = std::move(*stream);
  kDeviceLog.info("DevicePlaybackDriver initialized: {} | NativeRate: {} | TargetRate: {} | Channels: {}",
            driver->name_, chosen->config.sample_rate, target_rate, chosen->config.channels);
  return driver;
}

DevicePlaybackDriver::~DevicePlaybackDriver() {
  stream_.reset();
  if (fault_) fault_->log_pending();
}

base::Status DevicePlaybackDriver::start() { return fault_->start(*stream_); }
void DevicePlaybackDriver::stop() { fault_->stop(*stream_); }
void DevicePlaybackDriver::interrupt() { stop(); }
std::optional<std::string> DevicePlaybackDriver::failure() const { return fault_->current_failure(); }

}  // namespace kivo_audio::audio::drivers
