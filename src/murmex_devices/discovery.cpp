// Device candidates from scanned keyboards, the HID scan on the main thread, and one
// discovery run with its three routing modes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app_lib/murmex_devices/devices.h"
#include "app_lib/murmex_devices/model.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "base/check.h"
#include "base/log.h"
#include "base/runtime/mutex.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "base/uuid.h"
#include "murmex_keyboard/android_tv_remote/android_tv.h"
#include "murmex_keyboard/driver/display_name.h"
#include "murmex_keyboard/driver/qv71640_driver.h"
#include "murmex_keyboard/driver/scan.h"
#include "murmex_keyboard/driver/zmk_driver.h"

namespace app_lib::murmex_devices {
namespace {

constexpr base::log::Target kDevicesDiscoveryLog{"app_lib::murmex_devices"};

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(base::text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string or_dash(const std::optional<std::string>& s) { return s ? *s : std::string("-"); }
std::string quoted_or_dash(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("-"); }
template <class T>
std::string number_or_dash(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("-");
}

MurmexKeyboardProtocolId protocol_id(kb::KeyboardProtocol p) {
  switch (p) {
    case kb::KeyboardProtocol::Zmk: return MurmexKeyboardProtocolId::Zmk;
    case kb::KeyboardProtocol::Qv71640: return MurmexKeyboardProtocolId::Qv71640;
    case kb::KeyboardProtocol::AndroidTv: return MurmexKeyboardProtocolId::AndroidTv;
  }
  return MurmexKeyboardProtocolId::Unknown;
}

std::string_view transport_label(MurmexTransport t) {
  switch (t) {
    case MurmexTransport::Usb: return "usb";
    case MurmexTransport::Bluetooth: return "bluetooth";
    case MurmexTransport::Unknown: break;
  }
  return "unknown";
}

std::optional<std::uint16_t> parse_hex16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The identity part of a device id, or none (the device is skipped).
std::optional<std::string> identity_part(const kb::KeyboardCandidate& c, MurmexTransport transport) {
  if (auto physical = trimmed_non_blank(c.platform_id)) {
    std::string_view rest = *physical;
    while (!rest.empty() && (rest.front() == '{' || rest.front() == '}')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '{' || rest.back() == '}')) rest.remove_suffix(1);
    if (!rest.empty()) {
      auto uuid = base::Uuid::parse(rest);
      return "physical:" + (uuid ? uuid->to_string() : std::string(rest));
    }
  }
  if (auto serial = trimmed_non_blank(c.serial_number)) return "serial:" + *serial;
  if (transport == MurmexTransport::Usb) return std::string("singleton");
  return std::nullopt;
}

}  // namespace

std::mutex& murmex_hid_enumeration_lock() {
  static std::mutex lock;
  return lock;
}

std::string_view declaration_name(MurmexKeyboardProtocolId protocol) noexcept {
  switch (protocol) {
    case MurmexKeyboardProtocolId::Zmk: return "Zmk";
    case MurmexKeyboardProtocolId::Qv71640: return "Qv71640";
    case MurmexKeyboardProtocolId::AndroidTv: return "AndroidTv";
    case MurmexKeyboardProtocolId::Unknown: break;
  }
  return "Unknown";
}

std::string_view declaration_name(MurmexTransport transport) noexcept {
  switch (transport) {
    case MurmexTransport::Usb: return "Usb";
    case MurmexTransport::Bluetooth: return "Bluetooth";
    case MurmexTransport::Unknown: break;
  }
  return "Unknown";
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> first_usage(const std::vector<std::string>& usages) {
  if (usages.empty()) return std::nullopt;
  const std::string_view entry = usages.front();
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto page = parse_hex16(entry.substr(0, colon));
  auto usage = parse_hex16(entry.substr(colon + 1));
  if (!page || !usage) return std::nullopt;
  return std::pair{*page, *usage};
}

std::optional<MurmexDeviceCandidate> candidate_from_keyboard_candidate(const kb::KeyboardCandidate& c) {
  MurmexDeviceCandidate out;
  out.protocol = protocol_id(c.protocol);
  std::string model_name;
  switch (c.protocol) {
    case kb::KeyboardProtocol::Zmk:
      model_name = model::kZmkModelId;
      out.product = "Murmex";
      out.configurable = c.transport == "usb";
      break;
    case kb::KeyboardProtocol::Qv71640:
      model_name = model::kQv71640ModelId;
      out.product = "Murmex";
      out.configurable = true;
      break;
    case kb::KeyboardProtocol::AndroidTv:
      model_name = (c.vendor_id == 0x2717 && c.product_id == 0x32B8) ? std::string(model::kXiaomiRemoteModelId)
                                                                : std::string(model::kAndroidTvModelId);
      out.product = "Xiaomi";
      out.configurable = false;
      break;
  }
  const std::string product_text = trimmed_non_blank(c.product).value_or(model_name);
  std::optional<std::string> manufacturer = trimmed_non_blank(c.manufacturer);
  if (manufacturer && base::text::equals_ignore_ascii_case(*manufacturer, "manufacturer")) manufacturer.reset();
  if (auto name = trimmed_non_blank(c.display_name)) {
    out.display_name = std::move(*name);
  } else if (manufacturer) {
    out.display_name = *manufacturer + " " + product_text;
  } else {
    out.display_name = product_text;
  }
  out.transport = c.transport == "bluetooth" ? MurmexTransport::Bluetooth
                  : c.transport == "usb"     ? MurmexTransport::Usb
                                             : MurmexTransport::Unknown;
  auto identity = identity_part(c, out.transport);
  if (!identity) return std::nullopt;
  out.device_id = fmt::format("{:04x}:{:04x}:{}:{}", c.vendor_id, c.product_id, transport_label(out.transport), *identity);
  out.physical_device_id = trimmed_non_blank(c.platform_id);
  out.serial_number = c.serial_number;
  out.vendor_id = c.vendor_id;
  out.product_id = c.product_id;
  if (auto usage = first_usage(c.usages)) {
    out.usage_page = usage->first;
    out.usage = usage->second;
  }
  out.capabilities = {c.capabilities.input_monitoring, c.capabilities.keymap, c.capabilities.lighting,
                      c.capabilities.battery, c.capabilities.microphone || c.microphone.supported};
  if (model_name == model::kQv71640ModelId) {
    out.key_count = 82;
    out.supports_per_key_lighting = true;
  } else if (model_name == model::kZmkModelId) {
    out.key_count = 3;
    out.supports_per_key_lighting = false;
  } else {
    out.supports_per_key_lighting = out.configurable && out.capabilities.lighting;
  }
  out.microphone = {c.microphone.supported, c.microphone.peripheral_id, c.microphone.service_uuid};
  out.runtime_handle = trimmed_non_blank(c.path);
  out.model_id = std::move(model_name);
  return out;
}

std::vector<MurmexDeviceCandidate> project_murmex_device_candidates(const std::vector<kb::KeyboardCandidate>& scanned) {
  std::vector<MurmexDeviceCandidate> out;
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    auto converted = candidate_from_keyboard_candidate(scanned[i]);
    if (!converted) {
      kDevicesDiscoveryLog.debug("[MurmexKeyboard] HID candidate skipped stage=matched index={} protocol={} vid={:04x} pid={:04x} path={}",
                 i, kb::protocol_name(scanned[i].protocol), scanned[i].vendor_id, scanned[i].product_id,
                 scanned[i].path);
      continue;
    }
    log_murmex_device_candidate("matched", i, *converted);
    out.push_back(std::move(*converted));
  }
  std::stable_sort(out.begin(), out.end(), [](const MurmexDeviceCandidate& a, const MurmexDeviceCandidate& b) {
    if (a.vendor_id != b.vendor_id) return a.vendor_id < b.vendor_id;
    if (a.product_id != b.product_id) return a.product_id < b.product_id;
    return a.device_id < b.device_id;
  });
  const std::size_t before = out.size();
  out.erase(std::unique(out.begin(), out.end(),
                        [](const MurmexDeviceCandidate& a, const MurmexDeviceCandidate& b) {
                          return a.device_id == b.device_id;
                        }),
            out.end());
  if (out.size() != before) {
    kDevicesDiscoveryLog.info("[MurmexKeyboard] HID discovery deduped before={} after={} removed={}", before, out.size(),
              before - out.size());
  }
  for (std::size_t i = 0; i < out.size(); ++i) log_murmex_device_candidate("result", i, out[i]);
  kDevicesDiscoveryLog.info("[MurmexKeyboard] HID discovery completed scanned={} matched={}", scanned.size(), out.size());
  return out;
}

std::string keyboard_target_label(const kb::KeyboardTarget& target) {
  if (const auto* usb = std::get_if<kb::UsbTarget>(&target)) {
    return fmt::format("usb:{:04x}:{:04x}", usb->vendor_id, usb->product_id);
  }
  if (const auto* serial = std::get_if<kb::SerialPortTarget>(&target)) return "serial:" + serial->path;
  if (const auto* hid = std::get_if<kb::HidPathTarget>(&target)) return "hid-path:" + hid->path;
  return "auto";
}

void log_keyboard_candidate(std::string_view stage, std::size_t index, const kb::KeyboardCandidate& c) {
  if (!kDevicesDiscoveryLog.enabled(base::log::Level::debug)) return;
  std::string usages;
  for (std::size_t i = 0; i < c.usages.size(); ++i) usages += (i ? "," : "") + c.usages[i];
  kDevicesDiscoveryLog.debug(
      "[MurmexKeyboard] HID candidate stage={} index={} protocol={} vid={:04x} pid={:04x} bus={} interface={} "
      "physical_device_id={} microphone_support={} microphone_uuid={} microphone_service_uuid={} "
      "configurable_target=\"{}\" manufacturer={} product={} display_name={} serial={} usages={} "
      "runtime_handle=\"{}\"",
      stage, index, kb::protocol_name(c.protocol), c.vendor_id, c.product_id, c.transport,
      number_or_dash(c.interface_number), or_dash(c.platform_id), c.microphone.supported,
      or_dash(c.microphone.peripheral_id), or_dash(c.microphone.service_uuid), c.selector,
      quoted_or_dash(c.manufacturer), quoted_or_dash(c.product), quoted_or_dash(c.display_name),
      quoted_or_dash(c.serial_number), usages.empty() ? std::string("-") : usages, c.path);
}

void log_murmex_device_candidate(std::string_view stage, std::size_t index, const MurmexDeviceCandidate& c) {
  if (!kDevicesDiscoveryLog.enabled(base::log::Level::debug)) return;
  const auto hex = [](const std::optional<std::uint16_t>& v) {
    return v ? fmt::format("0x{:04x}", *v) : std::string("-");
  };
  kDevicesDiscoveryLog.debug(
      "[MurmexKeyboard] device candidate stage={} index={} device_id={} physical_device_id={} protocol={} "
      "transport={} vid={:04x} pid={:04x} usage_page={} usage={} configurable={} key_count={} per_key_lighting={} "
      "microphone_support={} microphone_uuid={} microphone_service_uuid={} display_name=\"{}\" model_id={}",
      stage, index, c.device_id, or_dash(c.physical_device_id), declaration_name(c.protocol),
      declaration_name(c.transport), c.vendor_id, c.product_id, hex(c.usage_page), hex(c.usage), c.configurable,
      number_or_dash(c.key_count), c.supports_per_key_lighting, c.microphone.support, or_dash(c.microphone.uuid),
      or_dash(c.microphone.service_uuid), c.display_name, quoted_or_dash(c.model_id));
}

base::Result<std::vector<kb::KeyboardCandidate>> scan_murmex_keyboard_candidates_blocking(
    const kb::KeyboardPlatform& platform) {
  std::lock_guard lock(murmex_hid_enumeration_lock());
  kDevicesDiscoveryLog.info("[MurmexKeyboard] HID discovery started");
  auto scanned = kb::scan_keyboards(platform, std::nullopt);
  if (!scanned) {
    kDevicesDiscoveryLog.warn("[MurmexKeyboard] HID discovery scan failed: {}", scanned.error());
    return scanned;
  }
  for (std::size_t i = 0; i < scanned->size(); ++i) log_keyboard_candidate("scanned", i, (*scanned)[i]);
  return scanned;
}

// ---- drivers and state ----

KeyboardDrivers::KeyboardDrivers(const kb::KeyboardPlatform& platform) : platform_(platform) {
  zmk_ = std::make_unique<kb::ZmkKeyboardDriver>(platform_);
  qv71640_ = std::make_unique<kb::Qv71640KeyboardDriver>(platform_);
  android_tv_ = std::make_unique<murmex_keyboard::android_tv_remote::AndroidTvKeyboardDriver>(platform_);
}
KeyboardDrivers::~KeyboardDrivers() = default;

const kb::KeyboardDriver& KeyboardDrivers::of(kb::KeyboardProtocol protocol) const {
  switch (protocol) {
    case kb::KeyboardProtocol::Zmk: return *zmk_;
    case kb::KeyboardProtocol::Qv71640: return *qv71640_;
    case kb::KeyboardProtocol::AndroidTv: break;
  }
  return *android_tv_;
}

MurmexDevicesState& devices_state(const AppHandle& app) { return app.state<MurmexDevicesState>(); }

// ---- discovery ----

namespace {

using Candidates = std::vector<MurmexDeviceCandidate>;
using Scanned = std::vector<kb::KeyboardCandidate>;

// The blocking-pool job of the scan (built outside the coroutine).
std::function<base::Result<Scanned>()> scan_job(AppHandle app, std::shared_ptr<KeyboardDrivers> drivers) {
  return [app = std::move(app), drivers = std::move(drivers)] {
    return run_murmex_hid_on_main_thread(app, "Discover Murmex HID devices", [drivers] {
      return scan_murmex_keyboard_candidates_blocking(drivers->platform());
    });
  };
}

boost::asio::awaitable<std::vector<kb::display_name::ResolvedDisplayName>> resolve_names(
    std::shared_ptr<KeyboardDrivers> drivers, base::rt::Runtime* runtime,
    std::vector<kb::display_name::CandidateQuery> queries) {
  co_return co_await kb::display_name::resolve(drivers->platform(), *runtime, std::move(queries));
}

boost::asio::awaitable<void> deferred_routing(AppHandle app, Candidates devices,
                                              std::optional<ForcedKeyboardAudioInput> forced,
                                              std::shared_ptr<base::rt::AsyncMutexGuard> guard) {
  const bool publish = forced.has_value();
  auto routed = co_await synchronize_keyboard_audio_routing(app, std::move(devices), std::move(forced), publish);
  if (!routed) kDevicesDiscoveryLog.warn("[MurmexKeyboard] Failed to prepare connected QV71640 audio: {}", routed.error());
  guard->unlock();
}

}  // namespace

boost::asio::awaitable<base::Result<std::vector<MurmexDeviceCandidate>>> discover_murmex_devices_safe(
    AppHandle app, KeyboardAudioRoutingMode mode, kb::RemoteSearch remotes) {
  auto keyboard = app.state_ptr<voice_input::keyboard_audio::KeyboardAudioSubscriptionState>();
  auto drivers = devices_state(app).drivers;
  const auto scan_window = devices_state(app).remote_scan_window;
  base::check(keyboard->registry != nullptr, "keyboard discovery without a subscription registry");
  std::shared_ptr<base::rt::AsyncMutex> discovery_lock = keyboard->discovery_lock;
  auto guard = std::make_shared<base::rt::AsyncMutexGuard>(co_await discovery_lock->lock());
  auto registry = keyboard->registry;

  if (mode == KeyboardAudioRoutingMode::ConnectionPrepare) {
    if ((co_await registry->prepared_target()).has_value() || co_await registry->has_active_input()) {
      co_return Candidates{};
    }
  }
  const bool retained = (co_await registry->prepared_target()).has_value();

  auto job = scan_job(app, drivers);
  auto scanned_outcome = co_await app.runtime().spawn_blocking(std::move(job));
  if (!scanned_outcome) co_return std::unexpected(std::move(scanned_outcome.error()));
  if (!*scanned_outcome) co_return std::unexpected(std::move(scanned_outcome->error()));
  Scanned scanned = std::move(**scanned_outcome);

  // Display names and capabilities at the same time.
  auto queries = kb::display_name::candidate_queries(scanned);
  auto names_task = app.runtime().spawn(resolve_names(drivers, &app.runtime(), std::move(queries)));
  const bool has_remote = std::any_of(scanned.begin(), scanned.end(), [](const kb::KeyboardCandidate& c) {
    return c.protocol == kb::KeyboardProtocol::AndroidTv;
  });
  co_await kb::enrich_keyboard_capabilities(drivers->platform(), app.runtime(), scanned, has_remote, scan_window,
                                            remotes);
  auto names = co_await names_task.join();
  if (names) kb::display_name::apply(scanned, *names);

  Candidates devices = project_murmex_device_candidates(scanned);

  if (auto target = co_await registry->prepared_target()) {
    std::size_t recovered = 0;
    for (auto& device : devices) recovered += recover_qv71640_microphone_from_target(device, *target, retained) ? 1 : 0;
    if (recovered > 0 && !retained) {
      kDevicesDiscoveryLog.warn(
          "[MurmexKeyboard] QV71640 microphone re-verification probe failed while a healthy retained subscription "
          "exists; restored verified capability from retained subscription recovered={}",
          recovered);
    }
  }

  auto forced = forced_keyboard_audio_input(devices);
  if (mode == KeyboardAudioRoutingMode::Deferred) {
    if (!forced) {
      if (auto published = publish_forced_keyboard_audio_input(app, std::nullopt); !published) {
        co_return std::unexpected(std::move(published.error()));
      }
    }
    (void)app.runtime().spawn(deferred_routing(app, devices, std::move(forced), std::move(guard)));
    co_return devices;
  }
  auto routed = co_await synchronize_keyboard_audio_routing(app, devices, std::move(forced), true);
  if (!routed) co_return std::unexpected(std::move(routed.error()));
  co_return devices;
}

}  // namespace app_lib::murmex_devices
