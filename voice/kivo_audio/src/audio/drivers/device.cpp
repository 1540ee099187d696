// The device-layer recorder and player: device choice, stream set-up and callbacks.
#include "kivo_audio/audio/drivers/device.h"

#include <atomic>
#include <mutex>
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

struct DeviceRecorderDriver::Capture {
  Capture(AudioInputCallbackBox cb, std::uint32_t native, std::uint32_t target,
          std::uint16_t channels)
      : callback(std::move(cb)), resampler(native, target, channels) {}
  AudioInputCallbackBox callback;
  CaptureResampler resampler;
  void on_block(std::span<const float> block) { callback->process_input(resampler.process(block)); }
};

// The first stream error while the driver runs, for failure(). The error callback may run
// on any thread; it is rare, so a lock guards the text and a flag lets failure() skip it.
struct DeviceRecorderDriver::Fault {
  std::atomic<bool> armed{false};  // between a successful start and the next stop
  std::atomic<bool> failed{false};
  mutable std::mutex mutex;
  std::string text;

  void report(const std::string& error) {
    if (!armed.load(std::memory_order_acquire)) return;
    const std::lock_guard lock(mutex);
    if (failed.load(std::memory_order_relaxed)) return;
    text = error;
    failed.store(true, std::memory_order_release);
  }
  void clear() {
    const std::lock_guard lock(mutex);
    text.clear();
    failed.store(false, std::memory_order_release);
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
  driver->fault_ = std::make_unique<Fault>();
  Capture* capture = driver->capture_.get();
  Fault* fault = driver->fault_.get();
  auto stream = chosen->device->build_input_stream(
      {chosen->config.channels, chosen->config.sample_rate},
      [capture](std::span<const float> block) { capture->on_block(block); },
      [fault](const std::string& error) {
        kDeviceLog.error("Audio input stream error: {}", error);
        fault->report(error);
      });
  if (!stream) return std::unexpected(stream.error());
  driver->stream_ = std::move(*stream);
  kDeviceLog.info("DeviceRecorderDriver initialized: {} | NativeRate: {} | TargetRate: {} | Channels: {}",
            driver->name_, chosen->config.sample_rate, target_rate, chosen->config.channels);
  return driver;
}

DeviceRecorderDriver::~DeviceRecorderDriver() { stream_.reset(); }

// Armed before play: a stream that fails at once still reports to this start.
base::Status DeviceRecorderDriver::start() {
  fault_->clear();
  fault_->armed.store(true, std::memory_order_release);
  auto played = stream_->play();
  if (!played) fault_->armed.store(false, std::memory_order_release);
  return played;
}
void DeviceRecorderDriver::stop() {
  fault_->armed.store(false, std::memory_order_release);
  (void)stream_->pause();
}
void DeviceRecorderDriver::interrupt() { stop(); }

std::optional<std::string> DeviceRecorderDriver::failure() const {
  if (!fault_->failed.load(std::memory_order_acquire)) return std::nullopt;
  const std::lock_guard lock(fault_->mutex);
  return fault_->text;
}

// Stereo devices get the mixer's frames directly; other channel counts get them mapped
// from a stereo scratch buffer (mono: the average; more: left, right, then silence).
struct DevicePlaybackDriver::Render {
  Render(AudioCallbackBox cb, std::uint32_t source, std::uint32_t destination,
         std::uint16_t device_channels)
      : callback(std::move(cb)), resampler(source, destination), channels(device_channels) {}
  AudioCallbackBox callback;
  StereoOutputResampler resampler;
  std::uint16_t channels;
  std::vector<float> stereo;

  void on_buffer(std::span<float> buffer) {
    if (channels == 2) {
      resampler.render(*callback, buffer);
      return;
    }
    const std::size_t frames = buffer.size() / channels;
    stereo.assign(2 * frames, 0.0F);
    resampler.render(*callback, stereo);
    for (std::size_t f = 0; f < frames; ++f) {
      float* out = buffer.data() + f * channels;
      if (channels == 1) {
        out[0] = (stereo[2 * f] + stereo[2 * f + 1]) * 0.5F;
      } else {
        out[0] = stereo[2 * f];
        out[1] = stereo[2 * f + 1];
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
  Render* render = driver->render_.get();
  auto stream = chosen->device->build_output_stream(
      {chosen->config.channels, chosen->config.sample_rate},
      [render](std::span<float> buffer) { render->on_buffer(buffer); },
      [](const std::string& error) { kDeviceLog.error("Audio output stream error: {}", error); });
  if (!stream) return std::unexpected(stream.error());
  driver->stream_ = std::move(*stream);
  kDeviceLog.info("DevicePlaybackDriver initialized: {} | NativeRate: {} | TargetRate: {} | Channels: {}",
            driver->name_, chosen->config.sample_rate, target_rate, chosen->config.channels);
  return driver;
}

DevicePlaybackDriver::~DevicePlaybackDriver() { stream_.reset(); }

base::Status DevicePlaybackDriver::start() { return stream_->play(); }
void DevicePlaybackDriver::stop() { (void)stream_->pause(); }
void DevicePlaybackDriver::interrupt() { (void)stream_->pause(); }

}  // namespace kivo_audio::audio::drivers
