// What a voice session sees of a keyboard-microphone capture: the keyboard microphone
// it asks for, the error of a capture start, and the handle of one started capture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmex_keyboard/qv71640/audio/error.h"

namespace murmex_keyboard::qv71640::audio {

// Set by the voice session when it is stopped or cancelled while starting; read with acquire.
using StartCancelFlag = std::shared_ptr<std::atomic<bool>>;

// The keyboard microphone a session wants (a selected media source).
struct KeyboardAudioIdentity {
  std::string device_id;
  std::string peripheral_uuid;
  std::string service_uuid;
  friend bool operator==(const KeyboardAudioIdentity&, const KeyboardAudioIdentity&) = default;
};

// Device id exactly, both UUIDs without regard to ASCII case.
[[nodiscard]] bool matches_media_source(const KeyboardAudioIdentity& target, std::string_view device_id,
                                        std::string_view peripheral_uuid, std::string_view service_uuid);

// The error of starting a keyboard capture; a device error carries the keyboard's error whole.
class KeyboardAudioInputError {
 public:
  enum class Kind : std::uint8_t { NotReady, Cancelled, Failed, Device };
  [[nodiscard]] static KeyboardAudioInputError not_ready() { return {Kind::NotReady, std::nullopt}; }
  [[nodiscard]] static KeyboardAudioInputError cancelled() { return {Kind::Cancelled, std::nullopt}; }
  [[nodiscard]] static KeyboardAudioInputError failed() { return {Kind::Failed, std::nullopt}; }
  [[nodiscard]] static KeyboardAudioInputError device(Qv71640Error error) { return {Kind::Device, std::move(error)}; }
  [[nodiscard]] static KeyboardAudioInputError device(Qv71640FailureKind kind, Qv71640RecoveryAction action,
                                                      std::string message = {}) {
    return {Kind::Device, Qv71640Error(kind, action, false, std::move(message))};
  }
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_device() const noexcept { return kind_ == Kind::Device; }
  [[nodiscard]] Qv71640FailureKind failure_kind() const noexcept {
    return device_ ? device_->kind() : Qv71640FailureKind::Internal;
  }
  [[nodiscard]] Qv71640RecoveryAction action() const noexcept {
    return device_ ? device_->recovery() : Qv71640RecoveryAction::None;
  }
  // The device error, for a device failure.
  [[nodiscard]] const std::optional<Qv71640Error>& device_error() const noexcept { return device_; }
  // "keyboard microphone is not ready", "... activation cancelled", "... activation failed",
  // or the fixed text of the device failure's kind.
  [[nodiscard]] std::string display() const;

 private:
  KeyboardAudioInputError(Kind kind, std::optional<Qv71640Error> device) : kind_(kind), device_(std::move(device)) {}
  Kind kind_;
  std::optional<Qv71640Error> device_;
};

// The capture handle of one keyboard-microphone capture. Destroying it releases the
// capture (and stops the microphone). Used by one thread at a time (callers serialise).
class Qv71640PcmInput {
 public:
  virtual ~Qv71640PcmInput() = default;
  // Blocking up to the source's poll time-out: one 30 ms mono frame, nothing on time-out
  // (always nothing after finish_capture), or the capture's error.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<float>>, Qv71640Error> next_frame() = 0;
  // Stops capture of this generation; the prepared source stays owned. Idempotent.
  virtual void finish_capture() = 0;
  // Ends this capture at an instant, from any thread (see StreamFlags::end_at): frames
  // recorded before it keep coming, then an empty frame marks the end. Empty when the
  // capture cannot end so.
  [[nodiscard]] virtual std::function<void(std::chrono::steady_clock::time_point)> capture_end() { return {}; }
};

}  // namespace murmex_keyboard::qv71640::audio
