// The in-process audio device layer: named devices with scripted configurations and
// failures, capture that plays a sound from its own thread in chosen blocks (each input
// stream from the start, several open at once), playback rendered on demand and
// recorded, and devices that vanish mid-stream.
#pragma once

#include <chrono>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_devices.h"

namespace platform::fake {

// A decoded WAV file: interleaved samples on the unit scale.
struct WavData {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;
  [[nodiscard]] std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Reads a RIFF WAV file of 16-bit integer or 32-bit float PCM.
[[nodiscard]] base::Result<WavData> read_wav(const std::string& path);

// What a fake device is and how it fails. Errors are the texts the layer reports.
struct FakeDeviceSpec {
  std::string name;
  bool name_fails = false;  // name() fails
  bool input = true;
  bool output = false;
  platform::audio::StreamConfig input_config{1, 16000, platform::audio::SampleFormat::F32};
  platform::audio::StreamConfig output_config{2, 48000, platform::audio::SampleFormat::F32};
  std::optional<std::string> config_error;  // default_*_config fails
  std::optional<std::string> build_error;   // build_*_stream fails
  std::optional<std::string> play_error;    // play fails
  std::optional<std::string> pause_error;   // pause fails
  // Capture: interleaved samples in input_config's layout, delivered in blocks of
  // capture_block_frames frames from the stream's own thread while it plays.
  std::vector<float> capture;
  std::size_t capture_block_frames = 480;
  bool hold_capture = false;  // wait for release_capture() before the first block
  // After the capture, a silent block every such interval of real time while the stream
  // plays, until it closes, as a live microphone goes on (none: the capture just ends).
  std::optional<std::chrono::microseconds> silence_after_capture;
  // After this many blocks (capture or rendered) the device disappears: the stream is
  // paused and its error callback gets kVanishedText.
  std::optional<std::size_t> vanish_after_blocks;
};

inline constexpr const char* kVanishedText = "The requested device is no longer available";

class FakeAudioDevice final : public platform::audio::AudioDevice {
 public:
  explicit FakeAudioDevice(FakeDeviceSpec spec);
  ~FakeAudioDevice() override;
  FakeAudioDevice(const FakeAudioDevice&) = delete;
  FakeAudioDevice& operator=(const FakeAudioDevice&) = delete;

  base::Result<std::string> name() const override;
  bool supports_input() const override { return spec_.input; }
  bool supports_output() const override { return spec_.output; }
  base::Result<platform::audio::StreamConfig> default_input_config() const override;
  base::Result<platform::audio::StreamConfig> default_output_config() const override;
  base::Result<std::unique_ptr<platform::audio::AudioStream>> build_input_stream(
      const platform::audio::StreamRequest& request, platform::audio::InputDataCallback data,
      platform::audio::StreamErrorCallback error) override;
  base::Result<std::unique_ptr<platform::audio::AudioStream>> build_output_stream(
      const platform::audio::StreamRequest& request, platform::audio::OutputDataCallback data,
      platform::audio::StreamErrorCallback error) override;

  // Lets a held capture start.
  void release_capture();
  // Blocks until the capture has delivered every block (or vanished); false when no
  // input stream was ever built.
  bool wait_capture_finished();
  // Renders `blocks` output buffers of `frames` frames through the open output stream's
  // callback, on a thread of its own, and records them; returns how many were rendered
  // (0 when the stream is paused, closed or gone).
  std::size_t render_output(std::size_t blocks, std::size_t frames);
  // Everything rendered so far, interleaved.
  [[nodiscard]] std::vector<float> recorded() const;
  // Makes the device disappear now: open streams are paused and get kVanishedText.
  void vanish();

  [[nodiscard]] std::size_t streams_built() const;
  // Input streams built and not yet closed (what a sound server lists as recording).
  [[nodiscard]] std::size_t open_inputs() const;
  [[nodiscard]] std::size_t plays() const;
  [[nodiscard]] std::size_t pauses() const;
  [[nodiscard]] bool playing() const;
  [[nodiscard]] std::optional<platform::audio::StreamRequest> last_request() const;

  struct State;

 private:
  FakeDeviceSpec spec_;
  std::shared_ptr<State> state_;
};

// A host with the devices added to it, in order. The defaults are chosen by name.
class FakeAudioHost final : public platform::audio::AudioHost {
 public:
  std::shared_ptr<FakeAudioDevice> add_device(FakeDeviceSpec spec);
  void set_default_input(std::optional<std::string> name);
  void set_default_output(std::optional<std::string> name);
  void fail_listing(std::optional<std::string> error);

  base::Result<std::vector<std::shared_ptr<platform::audio::AudioDevice>>> devices() override;
  std::shared_ptr<platform::audio::AudioDevice> default_input_device() override;
  std::shared_ptr<platform::audio::AudioDevice> default_output_device() override;

 private:
  std::shared_ptr<FakeAudioDevice> find(const std::optional<std::string>& name);
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<FakeAudioDevice>>> devices_;
  std::optional<std::string> default_input_;
  std::optional<std::string> default_output_;
  std::optional<std::string> listing_error_;
};

}  // namespace platform::fake
