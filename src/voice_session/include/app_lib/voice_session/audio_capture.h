// The debug input capture on the application side: the managed capture switch, the
// "configure_dev_transcription_audio_capture" command (it only ever disarms) and the
// recording path a session's audio host gets while capture is armed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "kivo_voice_pipeline/hosts/input_wav_capture.h"

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::voice_input::audio_capture {

using kivo_voice_pipeline::local_audio::VoiceInputAudioCaptureState;

// The managed switch; created disarmed at start-up. A missing one stops the program.
[[nodiscard]] VoiceInputAudioCaptureState& capture_state(const AppHandle& app);

// A directory is refused with "transcription audio capture is only available in debug
// builds" and changes nothing; none disarms, logs the disabled line and gives no path.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> configure_dev_transcription_audio_capture(
    const AppHandle& app, std::optional<std::string> output_directory);

// The recording path of a session comes from pipeline_host::next_input_wav_path
// (audio_route.h), which reads this switch.

// Registers "configure_dev_transcription_audio_capture" (argument "outputDirectory",
// optional text; answers null or the error text).
void register_audio_capture_commands(ipc::CommandTable& table);

// Manages the capture switch (disarmed) unless it is managed already, and registers the
// command.
void register_audio_capture_module(AppOptions& options);

}  // namespace app_lib::voice_input::audio_capture
