// The host microphone control: preparation (with the host-mode switch), start, stops
// with the microphone lease, bounded recovery stops, status probes and the firmware-
// state log.
#include "murmex_keyboard/qv71640/audio/host_control.h"

#include <fmt/core.h>

#include "base/log.h"
#include "base/text.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

using hid::protocol::MicrophoneControlMode;
using hid::protocol::MicrophoneRuntime;

constexpr base::log::Target kHostControlLog{"murmex_keyboard::qv71640::audio::host_control"};

std::string_view mode_word(MicrophoneControlMode mode) {
  switch (mode) {
    case MicrophoneControlMode::Disabled: return "disabled";
    case MicrophoneControlMode::Keyboard: return "keyboard";
    case MicrophoneControlMode::Host: return "host";
  }
  return "unknown";
}

std::string_view raw_mode_name(std::uint8_t mode) {
  if (mode <= 2) return mode_word(static_cast<MicrophoneControlMode>(mode));
  return "unknown";
}

std::string_view light_mode_name(std::uint8_t mode) {
  if (mode == 17) return "custom";
  if (mode == 18) return "off";
  return "other";
}

}  // namespace

std::string MicrophoneRuntimeProbe::diagnostic() const {
  switch (kind_) {
    case Kind::Idle: return "0x47 runtime=idle";
    case Kind::Working: return "0x47 runtime=working";
    case Kind::Unknown: break;
  }
  return text_;
}

std::string microphone_status_diagnostic(const hid::Qv71640MicrophoneStatus& status) {
  std::uint8_t raw = status.runtime_raw;
  std::string runtime;
  switch (status.runtime) {
    case MicrophoneRuntime::Idle: runtime = "idle", raw = 0; break;
    case MicrophoneRuntime::Working: runtime = "working", raw = 2; break;
    case MicrophoneRuntime::Other: runtime = fmt::format("other({})", status.runtime_raw); break;
  }
  return fmt::format("0x47 runtime={} last_error={} trigger_index={} control_mode={} raw_0x47_data={:02x} {:02x} {:02x} {:02x}",
                     runtime, status.last_error, status.trigger_index, mode_word(status.control_mode), raw,
                     status.last_error, status.trigger_index, static_cast<std::uint8_t>(status.control_mode));
}

std::expected<Qv71640HostControl, Qv71640Error> Qv71640HostControl::prepare_with_mode_policy(
    platform::HidHost& host, base::rt::Clock& clock, std::string_view path, bool host_mode) {
  const std::string trimmed(base::text::trim(path));
  if (trimmed.empty()) {
    return std::unexpected(Qv71640Error(Qv71640FailureKind::InvalidConfiguration, Qv71640RecoveryAction::None, false,
                                        "QV71640 host-control HID path must not be empty"));
  }
  auto client = hid::Qv71640HidClient::open_path(host, clock, trimmed);
  if (!client) {
    return std::unexpected(
        Qv71640Error::device_unavailable("open QV71640 host-control HID: " + client.error(), Qv71640RecoveryAction::None));
  }
  std::string_view mode = "preserved_for_interactive_selection";
  if (host_mode) {
    auto ensured = client->ensure_host_microphone_control();
    if (!ensured) {
      return std::unexpected(Qv71640Error::device_unavailable("configure QV71640 host-control mode: " + ensured.error(),
                                                              Qv71640RecoveryAction::None));
    }
    mode = ensured->changed ? "updated" : "unchanged";
  }
  kHostControlLog.debug("QV71640 host control prepared mode={} startup_lease=released", mode);
  Qv71640HostControl control(std::move(*client));
  control.log_function_state("connection_prepared");
  return control;
}

void Qv71640HostControl::log_function_state(std::string_view phase) {
  std::expected<hid::Qv71640FunctionInfo, std::string> block = base::fail("function-information gate unavailable");
  {
    auto lease = client_.path_locks()->acquire_function_info();
    if (lease) block = client_.read_function_info_unlocked();
  }
  if (!block) {
    kHostControlLog.debug("QV71640 firmware state unavailable phase={} diagnostic={}", phase, block.error());
    return;
  }
  const std::uint8_t light = block->effect();
  const std::uint8_t microphone = block->microphone_mode();
  kHostControlLog.debug(
      "QV71640 firmware state phase={} light_mode={}({}) light_enabled={} light_level={} ble_off_led_time_s={} "
      "microphone_mode={}({})",
      phase, light, light_mode_name(light), light != 18, block->byte(2), block->off_led_time_seconds()[1], microphone,
      raw_mode_name(microphone));
}

std::expected<ExchangeTiming, Qv71640Error> Qv71640HostControl::start() {
  log_function_state("before_0x45");
  microphone_lease_held_ = true;
  auto timing = client_.start_microphone_with_timing();
  if (!timing) {
    return std::unexpected(Qv71640Error::device_unavailable("start QV71640 microphone: send 0x45: " + timing.error(),
                                                            Qv71640RecoveryAction::ReleaseSubscription));
  }
  kHostControlLog.info(
      "QV71640 microphone control accepted command=0x45 transport=direct_ap wrapper=none control_accepted=true "
      "microphone_ready=false command_response_ms={}; waiting for first post-command valid FFF1 packet",
      std::chrono::duration_cast<std::chrono::milliseconds>(timing->elapsed).count());
  return *timing;
}

std::expected<void, Qv71640Error> Qv71640HostControl::stop() {
  if (!microphone_lease_held_) return {};
  std::expected<void, Qv71640Error> result;
  if (auto stopped = client_.stop_microphone(); !stopped) {
    result = std::unexpected(Qv71640Error::device_unavailable("stop QV71640 microphone: send 0x46: " + stopped.error(),
                                                              Qv71640RecoveryAction::ReleaseSubscription));
  }
  release_start_lease(result);
  if (result) kHostControlLog.debug("QV71640 host control sent direct command=0x46 wrapper=none");
  return result;
}

std::expected<void, Qv71640Error> Qv71640HostControl::force_stop(std::chrono::milliseconds timeout) {
  microphone_lease_held_ = true;
  std::expected<void, Qv71640Error> result;
  if (auto stopped = client_.stop_microphone_for_recovery(timeout); !stopped) {
    result = std::unexpected(Qv71640Error::device_unavailable(
        fmt::format("stop QV71640 microphone for lease reconciliation within {}ms: send recovery 0x46: {}",
                    timeout.count(), stopped.error()),
        Qv71640RecoveryAction::ReleaseSubscription));
  }
  release_start_lease(result);
  return result;
}

std::expected<void, Qv71640Error> Qv71640HostControl::stop_after_media_stall() {
  if (!microphone_lease_held_) return {};
  std::expected<void, Qv71640Error> result;
  if (auto stopped = client_.stop_microphone_for_recovery(kMediaStallStopTimeout); !stopped) {
    result = std::unexpected(Qv71640Error::device_unavailable(
        fmt::format("stop QV71640 microphone after media stall within {}ms: send recovery 0x46: {}",
                    kMediaStallStopTimeout.count(), stopped.error()),
        Qv71640RecoveryAction::ReleaseSubscription));
  }
  release_start_lease(result);
  if (result) {
    kHostControlLog.debug("QV71640 host control stopped microphone after media source teardown command=0x46 deadline_ms={}",
               kMediaStallStopTimeout.count());
  }
  return result;
}

void Qv71640HostControl::release_start_lease(const std::expected<void, Qv71640Error>& result) {
  if (result) {
    microphone_lease_held_ = false;
    return;
  }
  if (is_transient_connection_diagnostic(result.error().detail())) {
    microphone_lease_held_ = false;
    kHostControlLog.debug(
        "QV71640 host control released the microphone lease without a 0x46 acknowledgement; the device is "
        "disconnected");
    return;
  }
  kHostControlLog.warn(
      "QV71640 host control retains the microphone lease after an unacknowledged 0x46; a bounded stop retry is still "
      "owed: {}",
      result.error().detail());
}

MicrophoneRuntimeProbe Qv71640HostControl::microphone_runtime() {
  auto status = client_.read_microphone_status();
  if (!status) return MicrophoneRuntimeProbe::unknown("0x47 status unavailable: " + status.error());
  switch (status->runtime) {
    case MicrophoneRuntime::Idle: return MicrophoneRuntimeProbe::idle();
    case MicrophoneRuntime::Working: return MicrophoneRuntimeProbe::working();
    case MicrophoneRuntime::Other: break;
  }
  return MicrophoneRuntimeProbe::unknown(microphone_status_diagnostic(*status));
}

std::string Qv71640HostControl::media_timeout_disposition() {
  auto status = client_.read_microphone_status();
  if (!status) return "0x47 status unavailable: " + status.error();
  return microphone_status_diagnostic(*status);
}

}  // namespace murmex_keyboard::qv71640::audio
