// Keyboard-audio errors: words, texts, the transient-connection test and the traced
// constructors.
#include "murmex_keyboard/qv71640/audio/error.h"

#include <array>

#include "base/log.h"
#include "base/text.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

constexpr base::log::Target kErrorLog{"murmex_keyboard::qv71640::audio::error"};

struct KindRow {
  std::string_view log_word;
  std::string_view name;
  std::string_view text;
};

constexpr std::array<KindRow, 8> kKinds{{
    {"invalid_configuration", "InvalidConfiguration", "keyboard microphone configuration is invalid"},
    {"device_unavailable", "DeviceUnavailable", "keyboard microphone is unavailable"},
    {"microphone_busy", "MicrophoneBusy", "keyboard microphone is still held by the previous recording"},
    {"busy", "Busy", "keyboard microphone is already in use"},
    {"media_unavailable", "MediaUnavailable", "keyboard microphone produced no usable audio"},
    {"incompatible_media", "IncompatibleMedia", "keyboard microphone audio is incompatible"},
    {"stream_interrupted", "StreamInterrupted", "keyboard microphone input was interrupted"},
    {"internal", "Internal", "keyboard microphone failed"},
}};

constexpr std::array<std::array<std::string_view, 2>, 3> kActions{{
    {"none", "None"},
    {"reprepare_same_device", "ReprepareSameDevice"},
    {"release_subscription", "ReleaseSubscription"},
}};

const KindRow& row(Qv71640FailureKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view failure_kind_log_word(Qv71640FailureKind kind) noexcept { return row(kind).log_word; }
std::string_view failure_kind_name(Qv71640FailureKind kind) noexcept { return row(kind).name; }
std::string_view failure_kind_text(Qv71640FailureKind kind) noexcept { return row(kind).text; }
std::string_view recovery_action_log_word(Qv71640RecoveryAction action) noexcept {
  return kActions[static_cast<std::size_t>(action)][0];
}
std::string_view recovery_action_name(Qv71640RecoveryAction action) noexcept {
  return kActions[static_cast<std::size_t>(action)][1];
}

bool is_transient_connection_diagnostic(std::string_view text) {
  const std::string lower = base::text::to_ascii_lower(text);
  const auto has = [&](std::string_view pattern) { return lower.find(pattern) != std::string::npos; };
  return (has("hid_open_path") && has("not found")) || has("device disconnected") ||
         has("bluetooth peripheral disconnected") || has("device not found") || has("no such device") ||
         has("is not connected") || has("not connected to the qv71640") || has("connection lost") ||
         has("iohiddevicesetreport failed") || has("iohiddevicegetreport failed") ||
         // Linux: a hidraw node removed with its device (ENOENT on open; EIO on I/O).
         (has("failed to open a device with path") && has("no such file or directory")) ||
         has("input/output error");
}

Qv71640Error::Qv71640Error(Qv71640FailureKind kind, Qv71640RecoveryAction recovery, bool media_source_stalled,
                           std::string detail)
    : kind_(kind), recovery_(recovery), media_source_stalled_(media_source_stalled), detail_(std::move(detail)) {
  kErrorLog.debug("QV71640 failure kind={} recovery={} diagnostic={}", failure_kind_log_word(kind_),
             recovery_action_log_word(recovery_), detail_);
}

Qv71640Error Qv71640Error::device_unavailable(std::string detail, Qv71640RecoveryAction recovery) {
  if (is_transient_connection_diagnostic(detail)) recovery = Qv71640RecoveryAction::ReprepareSameDevice;
  return Qv71640Error(Qv71640FailureKind::DeviceUnavailable, recovery, false, std::move(detail));
}

Qv71640Error Qv71640Error::stream_interrupted(std::string detail) {
  const auto recovery = is_transient_connection_diagnostic(detail) ? Qv71640RecoveryAction::ReprepareSameDevice
                                                                   : Qv71640RecoveryAction::ReleaseSubscription;
  return Qv71640Error(Qv71640FailureKind::StreamInterrupted, recovery, false, std::move(detail));
}

Qv71640Error Qv71640Error::media_source_reprepare(std::string detail) {
  return Qv71640Error(Qv71640FailureKind::MediaUnavailable, Qv71640RecoveryAction::ReprepareSameDevice, true,
                      std::move(detail));
}

}  // namespace murmex_keyboard::qv71640::audio
