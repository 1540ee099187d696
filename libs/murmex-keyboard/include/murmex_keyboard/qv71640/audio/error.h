// The one error of the keyboard-microphone path: a failure kind shown as a fixed
// sentence, a recovery action for the subscription's owners, whether the failed input
// must be closed source-first, and a diagnostic text for logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murmex_keyboard::qv71640::audio {

enum class Qv71640FailureKind : std::uint8_t {
  InvalidConfiguration,
  DeviceUnavailable,
  MicrophoneBusy,
  Busy,
  MediaUnavailable,
  IncompatibleMedia,
  StreamInterrupted,
  Internal,
};

enum class Qv71640RecoveryAction : std::uint8_t { None, ReprepareSameDevice, ReleaseSubscription };

// The log word ("media_unavailable", "reprepare_same_device").
[[nodiscard]] std::string_view failure_kind_log_word(Qv71640FailureKind kind) noexcept;
[[nodiscard]] std::string_view recovery_action_log_word(Qv71640RecoveryAction action) noexcept;
// The debug form: the variant name ("MediaUnavailable", "ReprepareSameDevice").
[[nodiscard]] std::string_view failure_kind_name(Qv71640FailureKind kind) noexcept;
[[nodiscard]] std::string_view recovery_action_name(Qv71640RecoveryAction action) noexcept;
// The fixed user-facing sentence of a kind.
[[nodiscard]] std::string_view failure_kind_text(Qv71640FailureKind kind) noexcept;

// The keyboard is gone or disconnected, judged from a diagnostic text (ASCII case ignored).
[[nodiscard]] bool is_transient_connection_diagnostic(std::string_view text);

// Every constructor logs the new error once at debug level. Copyable; owns its text.
class Qv71640Error {
 public:
  Qv71640Error(Qv71640FailureKind kind, Qv71640RecoveryAction recovery, bool media_source_stalled, std::string detail);

  // DeviceUnavailable; a transient connection diagnostic turns `recovery` into ReprepareSameDevice.
  [[nodiscard]] static Qv71640Error device_unavailable(std::string detail, Qv71640RecoveryAction recovery);
  // StreamInterrupted: ReprepareSameDevice for a transient connection diagnostic, else ReleaseSubscription.
  [[nodiscard]] static Qv71640Error stream_interrupted(std::string detail);
  // MediaUnavailable, ReprepareSameDevice, source stalled.
  [[nodiscard]] static Qv71640Error media_source_reprepare(std::string detail);

  [[nodiscard]] Qv71640FailureKind kind() const noexcept { return kind_; }
  [[nodiscard]] Qv71640RecoveryAction recovery() const noexcept { return recovery_; }
  [[nodiscard]] bool media_source_stalled() const noexcept { return media_source_stalled_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  // The fixed text of the kind; never the detail.
  [[nodiscard]] std::string display() const { return std::string(failure_kind_text(kind_)); }

  friend bool operator==(const Qv71640Error&, const Qv71640Error&) = default;

 private:
  Qv71640FailureKind kind_;
  Qv71640RecoveryAction recovery_;
  bool media_source_stalled_;
  std::string detail_;
};

}  // namespace murmex_keyboard::qv71640::audio
