// Status texts, and this machine's (empty) registry of voice-processing units.
#include "platform/voice_processing_unit.h"

#include <string>

namespace platform::vpio {

std::string status_text(OSStatus status) {
  if (status == kComponentNotFound) {
    return "OSStatus " + std::to_string(status) +
           " (no VoiceProcessingIO audio component on this system)";
  }
  return "OSStatus " + std::to_string(status);
}

namespace {

class NoAudioComponents final : public AudioComponents {
 public:
  bool find_next(const ComponentDescription&) override { return false; }
  OSStatus instance_new(const ComponentDescription&, std::unique_ptr<AudioUnit>&) override {
    return kComponentNotFound;
  }
};

}  // namespace

std::shared_ptr<AudioComponents> system_audio_components() {
  return std::make_shared<NoAudioComponents>();
}

}  // namespace platform::vpio
