// The host side of one prepared keyboard-microphone subscription: the PCM source with
// its worker thread (the FFF1 stream), the channels the stream fills, the flags that arm
// and number captures, and the host microphone control; the preparation, the capture
// start with its bounded hand-off and first-packet wait, the capture handle, and the
// close sequence that runs when the last handle goes away. Everything here blocks
// (bounded) and runs on the blocking pool; every wait is on the injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/clock.h"
#include "murmex_keyboard/qv71640/audio/central.h"
#include "murmex_keyboard/qv71640/audio/error.h"
#include "murmex_keyboard/qv71640/audio/host_control.h"
#include "murmex_keyboard/qv71640/audio/input.h"
#include "murmex_keyboard/qv71640/audio/lease_ledger.h"
#include "murmex_keyboard/qv71640/audio/stream.h"
#include "platform/hid.h"

namespace murmex_keyboard::qv71640::audio {

struct Qv71640HostControlledPcmInputOptions {
  std::string hid_path;  // the keyboard's HID command interface
  Qv71640PcmInputOptions pcm;
};

// Where sources find the services they use; all outlive every source.
struct Qv71640AudioServices {
  platform::HidHost* hid = nullptr;
  std::shared_ptr<SharedCentralManager> central;
  base::rt::Clock* clock = nullptr;
  LeaseLedger* ledger = nullptr;
};

[[nodiscard]] std::expected<void, Qv71640Error> validate_pcm_input_options(const Qv71640PcmInputOptions& options);

class Qv71640PcmSource;
struct SourceCell;

// One prepared subscription: shared between the registry, a running capture start and
// every live capture handle; the source closes when the last handle goes. Thread-safe.
class Qv71640HostControlledPcmSubscription {
 public:
  static constexpr std::chrono::seconds kFirstPacketTimeout{3};
  static constexpr std::chrono::seconds kHandoffDeadline{2};

  Qv71640HostControlledPcmSubscription(std::string peripheral_uuid, std::string service_uuid,
                                       std::shared_ptr<SourceCell> source);

  [[nodiscard]] const std::string& peripheral_uuid() const noexcept { return peripheral_uuid_; }
  [[nodiscard]] const std::string& service_uuid() const noexcept { return service_uuid_; }
  // Not stop-requested, healthy, notifying, worker running. Takes the source's lock.
  [[nodiscard]] bool is_healthy() const;
  // A capture is attached (until its handle is dropped). Takes the source's lock.
  [[nodiscard]] bool has_active_input() const;

  // Starts one capture: the handle, nothing when cancelled, or the error. Blocks up to
  // the hand-off deadline plus the start (cool-down, 0x45, first-packet wait).
  [[nodiscard]] std::expected<std::unique_ptr<Qv71640PcmInput>, std::optional<Qv71640Error>> start_input_cancellable(
      const StartCancelFlag& cancel) const;
  [[nodiscard]] std::expected<std::unique_ptr<Qv71640PcmInput>, std::optional<Qv71640Error>> start_input_cancellable(
      const StartCancelFlag& cancel, base::rt::Clock::Duration first_packet_timeout,
      base::rt::Clock::Duration handoff_deadline) const;

 private:
  std::string peripheral_uuid_;
  std::string service_uuid_;
  std::shared_ptr<SourceCell> source_;
};

// Validates, opens the host control in host mode on the HID path, settles an owed stop
// and opens the source with the initial notification refresh.
[[nodiscard]] std::expected<std::shared_ptr<Qv71640HostControlledPcmSubscription>, Qv71640Error>
prepare_host_controlled_pcm_subscription(const Qv71640AudioServices& services,
                                         const Qv71640HostControlledPcmInputOptions& options);

// Opens a source over an existing host control (or none): starts the worker and waits up
// to 9 s for the subscription to be ready. A failed open has stopped and joined its worker.
[[nodiscard]] std::expected<std::shared_ptr<Qv71640HostControlledPcmSubscription>, Qv71640Error>
open_host_controlled_subscription(const Qv71640AudioServices& services, const Qv71640PcmInputOptions& options,
                                  std::unique_ptr<MicrophoneControl> host_control, bool refresh_notification);

}  // namespace murmex_keyboard::qv71640::audio
