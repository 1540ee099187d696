// The combined keyboard scan and the capability enrichment.
#include "murmex_keyboard/driver/scan.h"

#include <algorithm>

#include "base/runtime/runtime.h"
#include "base/text.h"
#include "murmex_keyboard/driver/display_name.h"
#include "murmex_keyboard/driver/qv71640_driver.h"
#include "murmex_keyboard/driver/zmk_driver.h"

namespace murmex_keyboard::driver {

using android_tv_remote::AtvvRemoteCandidate;

base::Result<std::vector<KeyboardCandidate>> scan_keyboards(const KeyboardPlatform& platform,
                                                            std::optional<KeyboardProtocol> filter) {
  const ZmkKeyboardDriver zmk(platform);
  const Qv71640KeyboardDriver qv71640(platform);
  const android_tv_remote::AndroidTvKeyboardDriver android_tv(platform);
  const KeyboardDriver* const families[] = {&zmk, &qv71640, &android_tv};
  std::vector<KeyboardCandidate> out;
  for (const KeyboardDriver* family : families) {
    if (filter && *filter != family->protocol()) continue;
    auto found = family->scan();
    if (!found) return std::unexpected(std::move(found.error()));
    platform_identity::enrich(platform, *found);
    std::move(found->begin(), found->end(), std::back_inserter(out));
  }
  return out;
}

boost::asio::awaitable<base::Result<std::vector<AtvvRemoteCandidate>>> gather_remote_candidates(
    const KeyboardPlatform& platform, base::rt::Runtime& runtime, base::rt::Clock::Duration scan_window,
    RemoteSearch search) {
  namespace ble = platform::ble;
  using Remotes = std::vector<AtvvRemoteCandidate>;
  // Jobs own what they use (the platform's service pointers, each adapter's handle):
  // they may outlive this frame when it is dropped.
  auto query = [platform] { return android_tv_remote::connected_candidates(platform); };
  auto connected = co_await runtime.spawn_blocking(std::move(query));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  Remotes remotes = std::move(**connected);
  if (search == RemoteSearch::ConnectedOnly) co_return remotes;

  // Adapter calls may wait for the system's Bluetooth service: they run on the blocking pool.
  auto list = [adapters = platform.adapters] { return adapters->adapters(); };
  auto listed_adapters = co_await runtime.spawn_blocking(std::move(list));
  if (!listed_adapters) co_return base::fail("list BLE adapters", listed_adapters.error());
  auto& adapters = *listed_adapters;
  if (!adapters) co_return base::fail("list BLE adapters", adapters.error());
  for (const auto& adapter : *adapters) {
    auto start = [adapter] { return adapter->start_scan(); };
    auto started = co_await runtime.spawn_blocking(std::move(start));
    if (!started || !*started) continue;
    co_await base::rt::sleep(*platform.clock, scan_window);
    auto stop = [adapter] { return adapter->stop_scan(); };
    (void)co_await runtime.spawn_blocking(std::move(stop));
    auto seen = [adapter] { return adapter->peripherals(); };
    auto listed = co_await runtime.spawn_blocking(std::move(seen));
    if (!listed) co_return base::fail("list BLE scan results", listed.error());
    auto& peripherals = *listed;
    if (!peripherals) co_return base::fail("list BLE scan results", peripherals.error());
    for (const auto& peripheral : *peripherals) {
      auto properties = peripheral->properties();
      if (!properties) co_return base::fail("read BLE advertisement", properties.error());
      if (!*properties) continue;
      const ble::AdvertisedProperties& p = **properties;
      const auto offers = [&](std::string_view uuid) {
        return std::any_of(p.services.begin(), p.services.end(),
                           [&](const std::string& s) { return ble::same_uuid(s, uuid); });
      };
      const bool atvv = offers(android_tv_remote::kAtvvServiceUuid);
      if (!atvv && !(p.local_name && android_tv_remote::is_remote_name_hint(*p.local_name))) continue;
      const auto is_connected = peripheral->is_connected();
      android_tv_remote::push_candidate(remotes, AtvvRemoteCandidate{.address = peripheral->address(),
                                                                     .service_uuids = p.services,
                                                                     .source = "advertisement",
                                                                     .name = p.local_name,
                                                                     .connected = is_connected && *is_connected,
                                                                     .has_atvv_service = atvv,
                                                                     .has_hid_service = offers("1812"),
                                                                     .has_battery_service = offers("180f")});
    }
  }
  co_return remotes;
}

boost::asio::awaitable<void> enrich_keyboard_capabilities(const KeyboardPlatform& platform, base::rt::Runtime& runtime,
                                                          std::vector<KeyboardCandidate>& candidates,
                                                          bool include_remotes,
                                                          base::rt::Clock::Duration scan_window,
                                                          RemoteSearch search) {
  if (include_remotes) {
    auto gathered = co_await gather_remote_candidates(platform, runtime, scan_window, search);
    // A failed gathering keeps no remote at all, not even those found before it.
    const std::vector<AtvvRemoteCandidate> remotes = gathered ? std::move(*gathered) : std::vector<AtvvRemoteCandidate>{};
    android_tv_remote::apply_android_tv_capabilities(candidates, remotes);
  }
  apply_qv71640_microphone_capability(candidates);
}

void apply_qv71640_microphone_capability(std::vector<KeyboardCandidate>& candidates) {
  // Remotes keep the voice service the Android-TV rule attached just before; every other
  // candidate starts from no microphone, so running the rule twice changes nothing.
  for (auto& c : candidates) {
    if (c.protocol == KeyboardProtocol::AndroidTv) continue;
    c.microphone = {};
    c.capabilities.microphone = false;
  }
  for (auto& c : candidates) {
    if (c.protocol != KeyboardProtocol::Qv71640 || c.vendor_id != kQv71640VendorId ||
        c.product_id != kQv71640BluetoothProductId || !base::text::equals_ignore_ascii_case(c.transport, "bluetooth")) {
      continue;
    }
    c.microphone = KeyboardMicrophoneCapability{
        .peripheral_id = c.platform_id, .service_uuid = std::string(kQv71640MicrophoneService), .supported = true};
    c.capabilities.microphone = true;
  }
}

}  // namespace murmex_keyboard::driver
