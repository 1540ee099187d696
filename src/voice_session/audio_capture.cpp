// The debug input capture commands and paths over the managed capture switch.
#include "app_lib/voice_session/audio_capture.h"

#include <memory>
#include <utility>

#include "app_lib/ipc/command_table.h"
#include "app_lib/run.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/json/codec.h"

namespace app_lib::voice_input::audio_capture {
namespace {

struct ConfigureCaptureArgs {
  std::optional<std::string> output_directory;
};
constexpr auto json_record(base::json::Tag<ConfigureCaptureArgs>) {
  using namespace base::json;
  return record<ConfigureCaptureArgs>("ConfigureCaptureArgs",
                                      field("outputDirectory", &ConfigureCaptureArgs::output_directory));
}

// The page gets the path as text (always null: arming is refused).
base::Result<std::optional<std::string>> configure_command(const ipc::CommandContext& context,
                                                           ConfigureCaptureArgs args) {
  auto configured = configure_dev_transcription_audio_capture(context.app, std::move(args.output_directory));
  if (!configured) return std::unexpected(std::move(configured.error()));
  if (!*configured) return std::optional<std::string>{};
  return std::optional<std::string>((*configured)->string());
}

}  // namespace

VoiceInputAudioCaptureState& capture_state(const AppHandle& app) { return app.state<VoiceInputAudioCaptureState>(); }

base::Result<std::optional<std::filesystem::path>> configure_dev_transcription_audio_capture(
    const AppHandle& app, std::optional<std::string> output_directory) {
  return kivo_voice_pipeline::local_audio::configure_dev_transcription_audio_capture(capture_state(app),
                                                                                     std::move(output_directory));
}

void register_audio_capture_commands(ipc::CommandTable& table) {
  table.add_sync<ConfigureCaptureArgs>("configure_dev_transcription_audio_capture", configure_command);
}

void register_audio_capture_module(AppOptions& options) {
  options.modules.push_back([](const AppHandle& app) {
    (void)app.manage(std::make_shared<VoiceInputAudioCaptureState>());
    if (auto table = app.try_state<ipc::CommandTable>()) register_audio_capture_commands(*table);
  });
}

}  // namespace app_lib::voice_input::audio_capture
