// Keyboard-audio routing: the one verified keyboard microphone of a discovery, the forced
// input it makes, the registry kept in step with it, the checks and repairs of the voice
// path, and the module's managed state.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <fmt/format.h>

#include "app_lib/murmex_devices/devices.h"
#include "app_lib/murmex_devices/lighting.h"
#include "app_lib/murmex_devices/model.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "base/check.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "murmex_keyboard/qv71640/audio/central.h"
#include "murmex_keyboard/qv71640/audio/lease_ledger.h"
#include "platform/bluetooth_le.h"
#include "platform/hid.h"

namespace app_lib::murmex_devices {
namespace {

constexpr base::log::Target kAudioSubscriptionLog{"app_lib::murmex_devices::audio_subscription"};
namespace ka = voice_input::keyboard_audio;

bool is_qv71640_bluetooth(const MurmexDeviceCandidate& c) {
  return c.protocol == MurmexKeyboardProtocolId::Qv71640 && c.transport == MurmexTransport::Bluetooth &&
         c.vendor_id == 0x28E9 && c.product_id == 0x3000;
}

std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(base::text::trim(*s)) : std::string(); }

ka::KeyboardAudioSubscriptionState& keyboard_state(const AppHandle& app) {
  return app.state<ka::KeyboardAudioSubscriptionState>();
}

// The voice path's device management over the registry and discovery.
class RegistryDeviceManagement final : public ka::KeyboardDeviceManagement {
 public:
  RegistryDeviceManagement(AppHandle app, std::shared_ptr<Qv71640SubscriptionRegistry> registry)
      : app_(std::move(app)), registry_(std::move(registry)) {}

  boost::asio::awaitable<ka::StartedCapture> start_prepared_input(ka::KeyboardAudioIdentity identity,
                                                                  ka::StartCancelFlag cancel) override {
    co_return co_await registry_->start_prepared(std::move(identity), std::move(cancel));
  }
  boost::asio::awaitable<bool> keyboard_audio_subscription_ready(ka::KeyboardAudioIdentity identity) override {
    co_return co_await registry_->is_ready(std::move(identity));
  }
  boost::asio::awaitable<base::Result<bool>> release_unhealthy_input(ka::KeyboardAudioIdentity identity) override {
    co_return co_await registry_->release_unhealthy(std::move(identity));
  }
  boost::asio::awaitable<base::Status> resynchronize_keyboard_audio_routing_for_voice() override {
    co_return co_await murmex_devices::resynchronize_keyboard_audio_routing_for_voice(app_);
  }
  boost::asio::awaitable<base::Status> initialize_keyboard_audio_routing_for_voice() override {
    co_return co_await murmex_devices::initialize_keyboard_audio_routing_for_voice(app_);
  }

 private:
  AppHandle app_;
  std::shared_ptr<Qv71640SubscriptionRegistry> registry_;
};

// The product's microphone services that the module owns.
struct AudioKeepalive {
  explicit AudioKeepalive(base::rt::Clock& clock) : ledger(clock) {}
  murmex_keyboard::qv71640::audio::LeaseLedger ledger;
  std::shared_ptr<murmex_keyboard::qv71640::audio::SharedCentralManager> central;
};

}  // namespace

bool is_verified_keyboard_microphone(const MurmexDeviceCandidate& c) {
  return c.protocol == MurmexKeyboardProtocolId::Qv71640 && c.transport == MurmexTransport::Bluetooth &&
         c.microphone.support;
}

std::optional<ForcedKeyboardAudioInput> forced_keyboard_audio_input(const std::vector<MurmexDeviceCandidate>& devices) {
  const MurmexDeviceCandidate* found = nullptr;
  for (const auto& c : devices) {
    if (!is_verified_keyboard_microphone(c)) continue;
    const std::string uuid = trimmed(c.microphone.uuid);
    if (uuid.empty() || !c.microphone.service_uuid) continue;
    const std::string service = trimmed(c.microphone.service_uuid);
    if (!base::text::equals_ignore_ascii_case(service, "fff0") &&
        !base::text::equals_ignore_ascii_case(service, "0000fff0-0000-1000-8000-00805f9b34fb")) {
      continue;
    }
    const std::string physical = trimmed(c.physical_device_id);
    if (physical.empty() || !base::text::equals_ignore_ascii_case(physical, uuid)) continue;
    if (found != nullptr) return std::nullopt;  // two qualify: none is forced
    found = &c;
  }
  if (found == nullptr) return std::nullopt;
  return ForcedKeyboardAudioInput{found->device_id, found->display_name, trimmed(found->microphone.uuid),
                                  trimmed(found->microphone.service_uuid)};
}

base::Result<std::string> keyboard_audio_hid_path_for_device(const MurmexDeviceCandidate& c,
                                                             std::string_view requested_uuid) {
  if (!is_qv71640_bluetooth(c)) {
    return base::fail(fmt::format(
        "resolved keyboard audio target is not the QV71640 Bluetooth device: device_id={} protocol={} transport={} "
        "vid={:04x} pid={:04x}",
        c.device_id, declaration_name(c.protocol), declaration_name(c.transport), c.vendor_id, c.product_id));
  }
  if (!c.physical_device_id) {
    return base::fail(fmt::format(
        "resolved keyboard audio target has no stable physical device identity: device_id={}", c.device_id));
  }
  const std::string physical = trimmed(c.physical_device_id);
  const std::string_view requested = base::text::trim(requested_uuid);
  if (physical.empty() || !base::text::equals_ignore_ascii_case(physical, requested)) {
    return base::fail(fmt::format(
        "resolved keyboard audio target does not match verified BLE identity: device_id={} physical_device_id={} "
        "discovered_peripheral_uuid={} requested_peripheral_uuid={}",
        c.device_id, *c.physical_device_id, c.microphone.uuid.value_or("-"), requested));
  }
  if (!c.runtime_handle) {
    return base::fail(fmt::format(
        "resolved keyboard audio target has no current runtime HID endpoint: device_id={}", c.device_id));
  }
  return *c.runtime_handle;
}

base::Result<std::optional<KeyboardAudioTarget>> audio_target_from_devices(
    const std::vector<MurmexDeviceCandidate>& devices) {
  const auto first = std::find_if(devices.begin(), devices.end(), is_verified_keyboard_microphone);
  if (first == devices.end()) return std::optional<KeyboardAudioTarget>{};
  if (std::any_of(first + 1, devices.end(), is_verified_keyboard_microphone)) {
    return base::fail("multiple verified QV71640 microphones cannot share one audio subscription");
  }
  if (!first->microphone.uuid) return base::fail("verified QV71640 microphone has no peripheral UUID");
  if (!first->microphone.service_uuid) return base::fail("verified QV71640 microphone has no service UUID");
  const std::string uuid = trimmed(first->microphone.uuid);
  auto path = keyboard_audio_hid_path_for_device(*first, uuid);
  if (!path) return std::unexpected(std::move(path.error()));
  KeyboardAudioTarget target;
  target.device_id = first->device_id;
  target.hid_path = std::move(*path);
  target.peripheral_uuid = uuid;
  target.service_uuid = trimmed(first->microphone.service_uuid);
  return std::optional<KeyboardAudioTarget>(std::move(target));
}

base::Status publish_forced_keyboard_audio_input(const AppHandle& app, std::optional<ForcedKeyboardAudioInput> forced) {
  std::optional<app_settings::PreferredAudioInput> input;
  if (forced) input = app_settings::PreferredAudioInput(std::move(*forced));
  auto published = app_settings::set_forced_keyboard_audio_input(app, input);
  if (!published) return base::fail("synchronize keyboard audio routing", published.error());
  app_settings::mark_keyboard_audio_routing_initialized(app);
  return {};
}

boost::asio::awaitable<base::Status> sync_from_discovery(AppHandle app, std::vector<MurmexDeviceCandidate> devices) {
  std::shared_ptr<Qv71640SubscriptionRegistry> registry = keyboard_state(app).registry;
  auto target = audio_target_from_devices(devices);
  if (!target) {
    std::optional<KeyboardAudioTarget> none;
    auto torn = co_await registry->sync_target(std::move(none));
    if (!torn) co_return std::unexpected(std::move(torn.error()));
    co_return std::unexpected(std::move(target.error()));
  }
  std::optional<KeyboardAudioTarget> wanted = std::move(*target);
  co_return co_await registry->sync_target(std::move(wanted));
}

boost::asio::awaitable<base::Status> synchronize_keyboard_audio_routing(AppHandle app,
                                                                        std::vector<MurmexDeviceCandidate> devices,
                                                                        std::optional<ForcedKeyboardAudioInput> forced,
                                                                        bool publish) {
  auto synced = co_await sync_from_discovery(app, std::move(devices));
  if (!synced) co_return synced;
  if (publish) co_return publish_forced_keyboard_audio_input(app, std::move(forced));
  co_return base::Status{};
}

bool recover_qv71640_microphone_from_target(MurmexDeviceCandidate& c, const KeyboardAudioTarget& target,
                                            bool retained_before_scan) {
  if (c.device_id != target.device_id || !is_qv71640_bluetooth(c) || c.microphone.support) return false;
  c.capabilities.microphone = true;
  c.microphone.uuid = target.peripheral_uuid;
  c.microphone.service_uuid = target.service_uuid;
  c.microphone.support = true;
  if (retained_before_scan) {
    kAudioSubscriptionLog.debug(
        "[MurmexKeyboard] restored verified QV71640 microphone from healthy retained subscription (GATT "
        "verification skipped) device_id={} peripheral_uuid={} service_uuid={}",
        c.device_id, target.peripheral_uuid, target.service_uuid);
  } else {
    kAudioSubscriptionLog.debug(
        "[MurmexKeyboard] restored verified QV71640 microphone from retained subscription device_id={} "
        "peripheral_uuid={} service_uuid={}",
        c.device_id, target.peripheral_uuid, target.service_uuid);
  }
  return true;
}

boost::asio::awaitable<bool> has_active_input(AppHandle app) {
  std::shared_ptr<Qv71640SubscriptionRegistry> registry = keyboard_state(app).registry;
  co_return co_await registry->has_active_input();
}

boost::asio::awaitable<base::Status> resynchronize_keyboard_audio_routing_for_voice(AppHandle app) {
  kAudioSubscriptionLog.info("[VoiceInput] Resynchronizing keyboard audio routing after prepared-source invalidation");
  auto devices = co_await discover_murmex_devices_safe(app, KeyboardAudioRoutingMode::Inline);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  kAudioSubscriptionLog.info("[VoiceInput] Keyboard audio routing resynchronized devices={} effective_input={}", devices->size(),
            app_settings::describe(app_settings::get_preferred_audio_input(app)));
  co_return base::Status{};
}

boost::asio::awaitable<base::Status> initialize_keyboard_audio_routing_for_voice(AppHandle app) {
  if (app_settings::keyboard_audio_routing_initialized(app)) co_return base::Status{};
  kAudioSubscriptionLog.info("[VoiceInput] Keyboard audio routing is uninitialized; running synchronous device discovery");
  auto devices = co_await discover_murmex_devices_safe(app, KeyboardAudioRoutingMode::Inline);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  if (!app_settings::keyboard_audio_routing_initialized(app)) {
    co_return base::fail("keyboard audio discovery completed without committing an effective input route");
  }
  kAudioSubscriptionLog.info("[VoiceInput] Keyboard audio routing initialized devices={} effective_input={}", devices->size(),
            app_settings::describe(app_settings::get_preferred_audio_input(app)));
  co_return base::Status{};
}

void manage_murmex_devices(const AppHandle& app, MurmexDevicesOptions options) {
  if (!app.try_state<MurmexDevicesState>()) {
    auto state = std::make_shared<MurmexDevicesState>();
    state->drivers = std::make_shared<KeyboardDrivers>(options.keyboard != nullptr
                                                           ? *options.keyboard
                                                           : kb::product_keyboard_platform());
    state->remote_scan_window = options.remote_scan_window;
    auto& audio = options.audio;
    if (audio.clock == nullptr) audio.clock = &app.runtime().clock();
    auto keepalive = std::make_shared<AudioKeepalive>(*audio.clock);
    if (audio.hid == nullptr) audio.hid = &platform::hidapi_host();
    if (!audio.central) {
      keepalive->central = murmex_keyboard::qv71640::audio::SharedCentralManager::create(
          platform::ble::bluez_central_factory().create_central(std::string(murmex_keyboard::qv71640::audio::kCentralQueueLabel), {}),
          *audio.clock);
      audio.central = keepalive->central;
    }
    if (audio.ledger == nullptr) audio.ledger = &keepalive->ledger;
    state->audio_central = audio.central;
    state->audio_keepalive = keepalive;
    (void)app.manage(std::move(state));
  }
  if (!app.try_state<ka::KeyboardAudioSubscriptionState>()) {
    (void)app.manage(make_keyboard_audio_state(app, options.audio));
  }
  if (!app.try_state<RuntimeLightingDevices>()) (void)app.manage(std::make_shared<RuntimeLightingDevices>());
}

std::shared_ptr<ka::KeyboardAudioSubscriptionState> make_keyboard_audio_state(
    const AppHandle& app, murmex_keyboard::qv71640::audio::Qv71640AudioServices audio) {
  auto keyboard = std::make_shared<ka::KeyboardAudioSubscriptionState>();
  keyboard->registry = std::make_shared<Qv71640SubscriptionRegistry>(app.runtime(), std::move(audio));
  keyboard->devices = std::make_shared<RegistryDeviceManagement>(app, keyboard->registry);
  return keyboard;
}

}  // namespace app_lib::murmex_devices
