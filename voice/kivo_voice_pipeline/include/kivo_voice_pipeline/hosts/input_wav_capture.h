// InputWavCapture: records the audio an audio host feeds its pipeline to a 16-bit PCM
// WAV file, and the switch that says where (if anywhere) a session records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/runtime/clock.h"
#include "kivo_voice_pipeline/types.h"

namespace kivo_voice_pipeline::local_audio {

// One recording, owned and used by one host task. Nothing touches the disk until the
// first non-empty frame. Failures are logged once (warning) and disable the capture;
// they never reach the caller. Destruction completes an unfinished file silently.
class InputWavCapture {
 public:
  explicit InputWavCapture(std::filesystem::path path);
  ~InputWavCapture();
  InputWavCapture(InputWavCapture&&) noexcept;
  InputWavCapture& operator=(InputWavCapture&&) noexcept;
  InputWavCapture(const InputWavCapture&) = delete;
  InputWavCapture& operator=(const InputWavCapture&) = delete;

  // Appends the frame's samples (16-bit, clamped); the first frame fixes the format:
  // plain PCM for one or two channels, the extensible format above.
  void write_frame(const AudioFrame& frame);
  // Writes the chunk sizes and flushes; nothing when no frame was ever written.
  void finalize();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] bool disabled() const noexcept { return disabled_; }
  [[nodiscard]] bool opened() const noexcept { return opened_; }
  [[nodiscard]] std::uint64_t samples_written() const noexcept { return samples_written_; }

 private:
  struct Writer;
  void fail(const std::string& error);

  std::filesystem::path path_;
  std::unique_ptr<Writer> writer_;
  bool opened_ = false;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::uint64_t samples_written_ = 0;
  bool disabled_ = false;
};

// The 16-bit value written for one sample: x * 32767 clamped to -32768..32767,
// truncated toward zero; NaN gives 0.
[[nodiscard]] std::int16_t wav_sample_from_float(float x) noexcept;

// Where session recordings go while capture is armed; empty = disarmed. Thread-safe
// (a reader-writer lock around the directory).
class VoiceInputAudioCaptureState {
 public:
  [[nodiscard]] std::optional<std::filesystem::path> directory() const;
  // For a development configuration that arms capture; the product never calls it.
  void set_directory(std::optional<std::filesystem::path> directory);

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::filesystem::path> directory_;
};

// Only disarming is accepted: a directory fails with "transcription audio capture is
// only available in debug builds" and changes nothing; none clears the state, logs
// "[VoiceInput] Transcription audio capture disabled" and gives no path.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> configure_dev_transcription_audio_capture(
    VoiceInputAudioCaptureState& state, std::optional<std::string> output_directory);

// The recording path for one session's host ("<stamp>_<label>_<session>.wav" in the
// armed directory), or nothing while disarmed. `now` gives the UTC stamp.
[[nodiscard]] std::optional<std::filesystem::path> next_input_wav_path(const VoiceInputAudioCaptureState& state,
                                                                       std::string_view source_label,
                                                                       std::string_view session_id,
                                                                       base::rt::Clock::SystemTimePoint now);

// The first 96 characters with everything but ASCII letters, digits and "-" replaced
// by "_"; "unknown" for an empty text.
[[nodiscard]] std::string safe_file_component(std::string_view text);

// "%Y%m%dT%H%M%S" + three digits of milliseconds + "Z", in UTC.
[[nodiscard]] std::string capture_timestamp(base::rt::Clock::SystemTimePoint now);

}  // namespace kivo_voice_pipeline::local_audio
