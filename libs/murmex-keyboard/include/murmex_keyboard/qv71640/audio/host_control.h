// The host side of the QV71640 microphone switch: the HID channel one prepared
// keyboard-microphone subscription owns (0x45 start, 0x46 stop, 0x47 status), with the
// microphone lease that says whether a stop is owed to the keyboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/runtime/clock.h"
#include "murmex_keyboard/qv71640/audio/error.h"
#include "murmex_keyboard/qv71640/hid/client.h"
#include "platform/hid.h"

namespace murmex_keyboard::qv71640::audio {

using hid::ExchangeTiming;

// The keyboard's microphone state as a status probe saw it.
class MicrophoneRuntimeProbe {
 public:
  enum class Kind : std::uint8_t { Idle, Working, Unknown };

  [[nodiscard]] static MicrophoneRuntimeProbe idle() { return {Kind::Idle, {}}; }
  [[nodiscard]] static MicrophoneRuntimeProbe working() { return {Kind::Working, {}}; }
  [[nodiscard]] static MicrophoneRuntimeProbe unknown(std::string diagnostic) { return {Kind::Unknown, std::move(diagnostic)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // "0x47 runtime=idle", "0x47 runtime=working", or the carried text.
  [[nodiscard]] std::string diagnostic() const;

 private:
  MicrophoneRuntimeProbe(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// What the PCM source calls around every capture. Each operation is synchronous and
// bounded; one thread at a time.
class MicrophoneControl {
 public:
  virtual ~MicrophoneControl() = default;
  [[nodiscard]] virtual std::expected<ExchangeTiming, Qv71640Error> start() = 0;
  virtual void media_ready() = 0;
  [[nodiscard]] virtual MicrophoneRuntimeProbe microphone_runtime() = 0;
  [[nodiscard]] virtual std::expected<void, Qv71640Error> force_stop(std::chrono::milliseconds timeout) = 0;
  [[nodiscard]] virtual std::string media_timeout_disposition() = 0;
  [[nodiscard]] virtual std::expected<void, Qv71640Error> stop() = 0;
  [[nodiscard]] virtual std::expected<void, Qv71640Error> stop_after_media_stall() = 0;
};

// The one-line text of a 0x47 status.
[[nodiscard]] std::string microphone_status_diagnostic(const hid::Qv71640MicrophoneStatus& status);

class Qv71640HostControl final : public MicrophoneControl {
 public:
  static constexpr std::chrono::milliseconds kMediaStallStopTimeout{500};

  // Opens the HID channel on `path` (trimmed) and, with `host_mode`, makes sure the
  // keyboard's microphone is in host-control mode. The lease starts released.
  [[nodiscard]] static std::expected<Qv71640HostControl, Qv71640Error> prepare_with_mode_policy(
      platform::HidHost& host, base::rt::Clock& clock, std::string_view path, bool host_mode);

  Qv71640HostControl(Qv71640HostControl&&) noexcept = default;
  Qv71640HostControl& operator=(Qv71640HostControl&&) noexcept = default;

  [[nodiscard]] std::expected<ExchangeTiming, Qv71640Error> start() override;
  void media_ready() override {}
  [[nodiscard]] MicrophoneRuntimeProbe microphone_runtime() override;
  [[nodiscard]] std::expected<void, Qv71640Error> force_stop(std::chrono::milliseconds timeout) override;
  [[nodiscard]] std::string media_timeout_disposition() override;
  [[nodiscard]] std::expected<void, Qv71640Error> stop() override;
  [[nodiscard]] std::expected<void, Qv71640Error> stop_after_media_stall() override;

  // Reads the function-information block (whatever the log level) and logs its summary
  // at debug; a failed read is logged, never returned.
  void log_function_state(std::string_view phase);

  [[nodiscard]] bool microphone_lease_held() const noexcept { return microphone_lease_held_; }
  [[nodiscard]] hid::Qv71640HidClient& client() noexcept { return client_; }

 private:
  explicit Qv71640HostControl(hid::Qv71640HidClient client) noexcept : client_(std::move(client)) {}
  // Settles the lease from a stop's result.
  void release_start_lease(const std::expected<void, Qv71640Error>& result);

  hid::Qv71640HidClient client_;
  bool microphone_lease_held_ = false;
};

}  // namespace murmex_keyboard::qv71640::audio
