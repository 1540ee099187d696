// Where a voice session's audio comes from: the system microphone or the selected
// keyboard microphone, as the managed shortcut and the preferred input say. A selected
// keyboard that cannot be opened fails the start; the system microphone never stands in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "app_lib/voice_session/pipeline_host.h"
#include "base/error.h"

namespace app_lib::voice_input::pipeline_host {

// What the managed shortcut that started the session asked for.
namespace managed_source {
struct Unmanaged {};
struct SystemKeyboard {};
struct KeyboardProfile {
  std::optional<std::string> lighting_device_id;  // plays no part in audio routing
};
}  // namespace managed_source
using ManagedShortcutSource =
    std::variant<managed_source::Unmanaged, managed_source::SystemKeyboard, managed_source::KeyboardProfile>;

// The debug recording path of a session's host; nothing while capture is disarmed (or
// no capture state is managed).
[[nodiscard]] std::optional<std::filesystem::path> next_input_wav_path(const AppHandle& app,
                                                                       std::string_view source_label,
                                                                       std::string_view session_id);

// The external host's settings for the keyboard microphone.
[[nodiscard]] kivo_voice_pipeline::local_audio::ExternalAudioPipelineHostConfig keyboard_host_config(
    const AppHandle& app, std::string_view session_id);

// Chooses the route and starts its host with `pipeline`. Runs in the session start task;
// cancellation is the start-cancel flag, read at entry, after routing initialisation,
// throughout the keyboard open and once before the external host is spawned. Whatever it
// opened is released before an error returns.
[[nodiscard]] boost::asio::awaitable<base::Result<ActiveAudioPipelineHost>> create_audio_host(
    ManagedShortcutSource source, AppHandle app, PipelineHandle pipeline, std::string session_id,
    keyboard_audio::StartCancelFlag cancel);

}  // namespace app_lib::voice_input::pipeline_host
