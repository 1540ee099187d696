// The keyboard microphone's session-facing types: media-source matching and start errors.
#include "murmex_keyboard/qv71640/audio/input.h"

#include "base/text.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  return base::text::to_ascii_lower(a) == base::text::to_ascii_lower(b);
}

}  // namespace

bool matches_media_source(const KeyboardAudioIdentity& target, std::string_view device_id,
                          std::string_view peripheral_uuid, std::string_view service_uuid) {
  return target.device_id == device_id && iequal(target.peripheral_uuid, peripheral_uuid) &&
         iequal(target.service_uuid, service_uuid);
}

std::string KeyboardAudioInputError::display() const {
  switch (kind_) {
    case Kind::NotReady: return "keyboard microphone is not ready";
    case Kind::Cancelled: return "keyboard microphone activation cancelled";
    case Kind::Failed: return "keyboard microphone activation failed";
    case Kind::Device: return device_ ? device_->display() : std::string(failure_kind_text(Qv71640FailureKind::Internal));
  }
  return {};
}

}  // namespace murmex_keyboard::qv71640::audio
