// The Bluetooth LE layer of the keyboard microphone: one shared central with its state
// delegate, the peripheral delegate that turns GATT callbacks into events, the
// listener registries that route events to the stream waiting for them, the
// notification cadence window and the bounded waits every phase of the stream uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/clock.h"
#include "base/runtime/mpsc.h"
#include "platform/bluetooth_le.h"

namespace murmex_keyboard::qv71640::audio {

inline constexpr std::string_view kAudioServiceUuid = "FFF0";
inline constexpr std::string_view kAudioCharacteristicUuid = "FFF1";
inline constexpr std::size_t kNotificationQueueCapacity = 256;

// One callback as the stream sees it.
struct NativeEvent {
  // Wake carries nothing from the keyboard: it ends the stream's wait so a stop is seen.
  enum class Kind : std::uint8_t { ManagerState, Connected, NotificationState, Value, Disconnected, Failed, Wake };
  Kind kind = Kind::Connected;
  int state = 0;            // ManagerState: the raw CBManagerState
  bool notifying = false;   // NotificationState
  std::vector<std::uint8_t> value;  // Value
  std::string text;         // Disconnected, Failed
  // When the callback came (the steady clock, whatever clock the stream runs on).
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();

  [[nodiscard]] static NativeEvent manager_state(int s) { return {Kind::ManagerState, s, false, {}, {}}; }
  [[nodiscard]] static NativeEvent connected() { return {Kind::Connected, 0, false, {}, {}}; }
  [[nodiscard]] static NativeEvent notification_state(bool on) { return {Kind::NotificationState, 0, on, {}, {}}; }
  [[nodiscard]] static NativeEvent value_of(std::vector<std::uint8_t> v) {
    return {Kind::Value, 0, false, std::move(v), {}};
  }
  [[nodiscard]] static NativeEvent disconnected(std::string t) { return {Kind::Disconnected, 0, false, {}, std::move(t)}; }
  [[nodiscard]] static NativeEvent failed(std::string t) { return {Kind::Failed, 0, false, {}, std::move(t)}; }
  [[nodiscard]] static NativeEvent wake() { return {Kind::Wake, 0, false, {}, {}}; }
};

using EventReceiver = base::rt::Receiver<NativeEvent>;

// "CBManagerState(4)".
[[nodiscard]] std::string manager_state_text(int state);

// The current burst of notifications of one stream: a pause of 350 ms or more starts a
// new one. Thread-safe (the callback queue records, the worker reads).
class Qv71640NotificationCadence {
 public:
  static constexpr std::chrono::milliseconds kBurstGap{350};
  struct Snapshot {
    std::uint64_t burst_count = 0;
    base::rt::Clock::Duration span{};
  };
  explicit Qv71640NotificationCadence(base::rt::Clock& clock) noexcept : clock_(&clock) {}
  void record();
  void clear();
  [[nodiscard]] Snapshot snapshot() const;

 private:
  base::rt::Clock* clock_;
  mutable std::mutex mu_;
  std::uint64_t burst_count_ = 0;
  std::optional<base::rt::Clock::TimePoint> first_at_;
  std::optional<base::rt::Clock::TimePoint> last_at_;
};

// What a peripheral delegate holds: the stream's bounded notification queue, the
// counter of values that did not fit and the stream's cadence.
struct NativeEventSender {
  base::rt::Sender<NativeEvent> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_notifications;
  std::shared_ptr<Qv71640NotificationCadence> cadence;

  // Values never wait: a full queue drops and counts them. Every other event waits for
  // room. A gone receiver drops either silently.
  void send(NativeEvent event) const;
};

// The delegate of the keyboard's peripheral for the duration of one stream: discovers
// FFF1 under FFF0, enables its notifications and forwards what the peripheral reports.
class ConnectedPeripheralDelegate final : public platform::ble::PeripheralDelegate {
 public:
  [[nodiscard]] static std::shared_ptr<ConnectedPeripheralDelegate> new_with_sender(NativeEventSender sender);

  void did_discover_services(platform::ble::BluetoothLeCentral& central, const std::string& peripheral_id,
                             const std::optional<platform::ble::BleError>& error) override;
  void did_discover_characteristics(platform::ble::BluetoothLeCentral& central, const std::string& peripheral_id,
                                    const std::string& service_uuid,
                                    const std::optional<platform::ble::BleError>& error) override;
  void did_update_notification_state(platform::ble::BluetoothLeCentral& central, const std::string& peripheral_id,
                                     const platform::ble::GattCharacteristic& characteristic,
                                     const std::optional<platform::ble::BleError>& error) override;
  void did_update_value(platform::ble::BluetoothLeCentral& central, const std::string& peripheral_id,
                        const std::string& characteristic_uuid, std::span<const std::uint8_t> value,
                        const std::optional<platform::ble::BleError>& error) override;

 private:
  explicit ConnectedPeripheralDelegate(NativeEventSender sender) : sender_(std::move(sender)) {}
  NativeEventSender sender_;
};

// The callback queue label of the keyboard-microphone path's central.
inline constexpr std::string_view kCentralQueueLabel = "MurmexQv71640CentralManager";

// The one central of the keyboard-microphone path, with its state delegate and the two
// listener registries. The application creates it once and keeps it for the process.
// Thread-safe; the registries' locks are held only for an insertion, a lookup-and-send
// or a broadcast.
class SharedCentralManager : public std::enable_shared_from_this<SharedCentralManager> {
 public:
  [[nodiscard]] static std::shared_ptr<SharedCentralManager> create(
      std::shared_ptr<platform::ble::BluetoothLeCentral> central, base::rt::Clock& clock);

  [[nodiscard]] platform::ble::BluetoothLeCentral& central() const noexcept { return *central_; }
  [[nodiscard]] base::rt::Clock& clock() const noexcept { return *clock_; }

  [[nodiscard]] EventReceiver register_manager_state_listener();
  // A new registration for the same identifier replaces the old one.
  [[nodiscard]] EventReceiver register_peripheral_listener(const std::string& peripheral_id);
  // To the listener of `peripheral_id`; dropped without one.
  void route_peripheral_event(const std::string& peripheral_id, NativeEvent event);
  // To every state listener; gone listeners are removed in the same pass.
  void broadcast_manager_state(int state);
  [[nodiscard]] std::size_t manager_state_listeners() const;

 private:
  class StateDelegate;
  SharedCentralManager(std::shared_ptr<platform::ble::BluetoothLeCentral> central, base::rt::Clock& clock);

  std::shared_ptr<platform::ble::BluetoothLeCentral> central_;
  base::rt::Clock* clock_;
  std::shared_ptr<StateDelegate> delegate_;
  mutable std::mutex state_listeners_mu_;
  std::vector<base::rt::UnboundedSender<NativeEvent>> state_listeners_;
  std::mutex peripheral_listeners_mu_;
  std::map<std::string, base::rt::UnboundedSender<NativeEvent>> peripheral_listeners_;
};

// One event before `deadline`: the event, nothing on time-out (at once when the deadline
// has passed, without looking at the queue), or "CoreBluetooth callback channel ended
// before QV71640 operation completed". Blocks the calling thread; never on the callback queue.
[[nodiscard]] std::expected<std::optional<NativeEvent>, std::string> receive_before(EventReceiver& rx,
                                                                                   base::rt::Clock& clock,
                                                                                   base::rt::Clock::TimePoint deadline);
inline constexpr std::string_view kCallbackChannelEnded =
    "CoreBluetooth callback channel ended before QV71640 operation completed";

// Powered on within 8 s, or why not. Blocks.
[[nodiscard]] std::expected<void, std::string> wait_until_powered_on(SharedCentralManager& manager,
                                                                     EventReceiver& state_listener);
// The GATT client attached within 8 s, or why not. Blocks.
[[nodiscard]] std::expected<void, std::string> wait_until_client_connected(SharedCentralManager& manager,
                                                                           EventReceiver& peripheral_listener);

[[nodiscard]] bool is_audio_characteristic(const platform::ble::GattCharacteristic& characteristic);

// FFF1 and the service it was found under.
struct AudioCharacteristic {
  std::string service_uuid;
  platform::ble::GattCharacteristic characteristic;
};
// The first FFF1 over the peripheral's discovered services in order, or none.
[[nodiscard]] std::optional<AudioCharacteristic> find_audio_characteristic(
    const platform::ble::BluetoothLeCentral& central, const std::string& peripheral_id);

}  // namespace murmex_keyboard::qv71640::audio
