// Keyboard lighting: runtime lighting and the backlight switch, the QV71640 main effect
// and idle timeout, the background keyboard with its device-list cache, and the commands.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/murmex_devices/lighting.h"

#include <array>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "app_lib/ipc/command_table.h"
#include "app_lib/murmex_devices/keymaps.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "murmex_keyboard/driver/qv71640_driver.h"
#include "platform/hid.h"

namespace app_lib::murmex_devices {
namespace {

constexpr base::log::Target kLightingLog{"app_lib::murmex_devices::keyboard"};
constexpr std::uint8_t kCustomEffect = 17;
constexpr std::uint8_t kOffEffect = 18;
constexpr std::uint8_t kEffectCount = 19;
constexpr std::chrono::seconds kDeviceListFresh{30};

std::string_view mode_name(MurmexLightingMode mode) {
  switch (mode) {
    case MurmexLightingMode::PetState: return "PetState";
    case MurmexLightingMode::Static: return "Static";
    case MurmexLightingMode::Blink: return "Blink";
    case MurmexLightingMode::Off: break;
  }
  return "Off";
}
std::string_view phase_name(MurmexLightingApplyPhase phase) {
  return phase == MurmexLightingApplyPhase::Flash ? "Flash" : "Steady";
}
std::string optional_phase(std::optional<MurmexLightingApplyPhase> phase) {
  return phase ? fmt::format("Some({})", phase_name(*phase)) : "None";
}
template <class T>
std::string optional_number(std::optional<T> value) {
  return value ? fmt::format("Some({})", static_cast<unsigned>(*value)) : "None";
}
std::string_view pet_state_name(model::PetState state) {
  switch (state) {
    case model::PetState::kIdle: return "Idle";
    case model::PetState::kBusy: return "Busy";
    case model::PetState::kListening: return "Listening";
    case model::PetState::kPending: break;
  }
  return "Pending";
}

// The adapter's driver protocol of a candidate, or the refusal of a read-only remote.
base::Result<kb::KeyboardProtocol> driver_protocol_of(const MurmexDeviceCandidate& c) {
  if (c.protocol == MurmexKeyboardProtocolId::AndroidTv) {
    return base::fail(fmt::format("Android TV input device {} is read-only and has no keymap or lighting protocol",
                                  c.device_id));
  }
  const auto* adapter = protocol_adapter(c.protocol);
  if (adapter == nullptr) {
    return base::fail(fmt::format("unsupported Murmex keyboard protocol for device {}", c.device_id));
  }
  return adapter->driver_protocol();
}

bool qualifies_for_runtime_lighting(const MurmexDeviceCandidate& c) {
  const bool hid_identity = c.transport != MurmexTransport::Unknown || c.vendor_id != 0 || c.product_id != 0 ||
                            c.usage_page.has_value() || c.usage.has_value();
  return c.protocol == MurmexKeyboardProtocolId::Qv71640 && c.supports_per_key_lighting && hid_identity;
}

std::string_view effect_name(std::uint8_t effect) {
  static constexpr std::array<std::string_view, kEffectCount> kNames = {
      "wave",  "cloud", "neon",   "swirl", "bloom", "fly",    "rain",   "travel", "spectrum", "breath",
      "steady", "ripple", "tap", "single", "spread", "scan", "gradient", "custom", "off"};
  return effect < kNames.size() ? kNames[effect] : "unknown";
}
std::string_view effect_kind(std::uint8_t effect) {
  if (effect == kOffEffect) return "off";
  if (effect == 10) return "steady";
  if (effect == kCustomEffect) return "custom";
  return "animated";
}

// A job's result on the blocking pool; the outer error is the pool task's own failure
// ("<failed_task>: <cause>"), the inner one the job's.
template <class T>
boost::asio::awaitable<base::Result<base::Result<T>>> on_blocking_pool(base::rt::Runtime& runtime,
                                                                       std::function<base::Result<T>()> job,
                                                                       std::string_view failed_task) {
  auto handle = runtime.spawn_blocking_handle(std::move(job));
  auto outcome = co_await handle.join();
  if (!outcome) co_return base::fail(fmt::format("{}: {}", failed_task, outcome.error().message));
  co_return base::Result<base::Result<T>>(std::in_place, std::move(*outcome));
}

// The driver target of a QV71640 candidate; other protocols are refused for the main lighting.
base::Result<kb::KeyboardTarget> qv71640_target(const MurmexDeviceCandidate& c) {
  if (c.protocol != MurmexKeyboardProtocolId::Qv71640) {
    return base::fail(fmt::format("QV71640 lighting mode requires an QV71640 keyboard, got {} for device {}",
                                  declaration_name(c.protocol), c.device_id));
  }
  return keyboard_target_from_device(c);
}

std::vector<Qv71640CustomLightingWrite> black_keys() {
  std::vector<Qv71640CustomLightingWrite> out;
  for (std::size_t key = 0; key < 3; ++key) out.push_back({key, std::nullopt, 0, 0, 0});
  return out;
}

base::Status write_persistent_black(const KeyboardDrivers& drivers, const MurmexDeviceCandidate& c,
                                    kb::KeyboardProtocol protocol, const kb::KeyboardTarget& target) {
  if (protocol == kb::KeyboardProtocol::Qv71640) {
    auto client = kb::open_qv71640_client(drivers.platform(), target);
    if (!client) return std::unexpected(std::move(client.error()));
    const auto entries = black_keys();
    return client->set_keys_custom_lighting(entries);
  }
  (void)c;
  for (std::size_t key = 0; key < 3; ++key) {
    if (auto r = drivers.of(protocol).lighting_write_rgb(target, key, 0, 0, 0); !r) return r;
  }
  return {};
}

}  // namespace

std::mutex& murmex_hid_lighting_pattern_lock() {
  static std::mutex lock;
  return lock;
}

// ---- pure parts ----

base::Result<kb::KeyboardRgb> rgb_from_hex_color(std::string_view text) {
  auto normal = model::normalize_hex_color(text);
  if (!normal) return base::fail(fmt::format("invalid Murmex lighting color: {}", text));
  std::array<std::uint8_t, 3> channels{};
  static constexpr std::array<std::string_view, 3> kNames = {"red", "green", "blue"};
  for (std::size_t i = 0; i < 3; ++i) {
    const char* begin = normal->data() + 1 + 2 * i;
    auto [end, ec] = std::from_chars(begin, begin + 2, channels[i], 16);
    if (ec != std::errc{} || end != begin + 2) {
      return base::fail(fmt::format("invalid Murmex lighting {} channel: invalid digit found in string", kNames[i]));
    }
  }
  return kb::KeyboardRgb{channels[0], channels[1], channels[2]};
}

base::Result<std::vector<MurmexLightingRgbWrite>> murmex_lighting_rgb_writes(const MurmexLightingIntent& intent) {
  std::vector<MurmexLightingRgbWrite> out;
  for (std::uint8_t i = 0; i < 3; ++i) {
    const model::MurmexKeyLight* key = nullptr;
    for (const auto& k : intent.keys) {
      if (k.key_index == i) {
        key = &k;
        break;
      }
    }
    if (key == nullptr) return base::fail(fmt::format("missing Murmex lighting key {}", i));
    auto rgb = rgb_from_hex_color(key->effect == model::MurmexKeyLightEffect::Off ? "#000000" : key->color);
    if (!rgb) return std::unexpected(std::move(rgb.error()));
    out.push_back({i, i, rgb->red, rgb->green, rgb->blue});
  }
  return out;
}

std::vector<Qv71640CustomLightingWrite> murmex_phase_lighting_writes(const std::vector<MurmexLightingRgbWrite>& writes,
                                                                     MurmexLightingApplyPhase phase) {
  std::vector<Qv71640CustomLightingWrite> out;
  const std::uint8_t metadata = phase == MurmexLightingApplyPhase::Flash ? 1 : 0;
  for (const auto& w : writes) out.push_back({w.device_key_index, metadata, w.red, w.green, w.blue});
  return out;
}

std::vector<Qv71640CustomLightingWrite> murmex_custom_lighting_writes(const std::vector<MurmexLightingRgbWrite>& writes,
                                                                      MurmexLightingMode mode) {
  std::optional<std::uint8_t> metadata;
  if (mode != MurmexLightingMode::Off) metadata = mode == MurmexLightingMode::Blink ? 1 : 0;
  std::vector<Qv71640CustomLightingWrite> out;
  for (const auto& w : writes) out.push_back({w.device_key_index, metadata, w.red, w.green, w.blue});
  return out;
}

std::optional<MurmexDeviceCandidate> runtime_lighting_device(const model::MurmexDeviceConfig& config,
                                                             const std::vector<MurmexDeviceCandidate>& candidates) {
  if (config.selected_device_id) {
    for (const auto& c : candidates) {
      if (c.device_id == *config.selected_device_id && qualifies_for_runtime_lighting(c)) return c;
    }
    auto legacy = select_legacy_protocol_device(*config.selected_device_id, candidates);
    if (!legacy || !qualifies_for_runtime_lighting(*legacy)) return std::nullopt;
    for (const auto& c : candidates) {
      if (c.device_id == legacy->device_id) return c;
    }
    return std::nullopt;
  }
  for (const auto& c : candidates) {
    if (qualifies_for_runtime_lighting(c)) return c;
  }
  return std::nullopt;
}

MurmexQv71640LightingModeState from_keyboard_state(const kb::KeyboardLightingState& state) {
  const std::uint8_t effect = state.effect.value_or(0);
  MurmexQv71640LightingModeState out;
  out.protocol = MurmexKeyboardProtocolId::Qv71640;
  out.enabled = effect != kOffEffect;
  out.effect = effect;
  out.effect_name = std::string(effect_name(effect));
  out.kind = std::string(effect_kind(effect));
  out.brightness = state.brightness;
  out.speed = state.speed;
  out.direction = state.direction;
  out.color_mode = state.color_mode;
  out.red = state.rgb.red;
  out.green = state.rgb.green;
  out.blue = state.rgb.blue;
  out.color = fmt::format("#{:02x}{:02x}{:02x}", state.rgb.red, state.rgb.green, state.rgb.blue);
  out.color_index = state.color_index;
  return out;
}

// ---- runtime lighting ----

base::Result<MurmexLightingIntent> apply_murmex_runtime_lighting_blocking(const KeyboardDrivers& drivers,
                                                                          MurmexDeviceCandidate candidate,
                                                                          model::MurmexDeviceConfig config,
                                                                          model::PetState pet_state,
                                                                          std::optional<MurmexLightingApplyPhase> phase) {
  auto protocol = driver_protocol_of(candidate);
  if (!protocol) return std::unexpected(std::move(protocol.error()));
  auto intent = model::lighting_intent(config, pet_state);
  auto target = keyboard_target_from_device(candidate);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string target_label = keyboard_target_label(*target);
  kLightingLog.debug("[MurmexKeyboard] runtime lighting blocking started device_id={} protocol={} transport={} target={} "
             "mode={} brightness={} pet_state={} lighting_phase={} keys={}",
             candidate.device_id, declaration_name(candidate.protocol), declaration_name(candidate.transport),
             target_label, mode_name(intent.mode), intent.brightness, pet_state_name(pet_state), optional_phase(phase),
             intent.keys.size());

  std::lock_guard pattern(murmex_hid_lighting_pattern_lock());
  auto writes = murmex_lighting_rgb_writes(intent);
  if (!writes) return std::unexpected(std::move(writes.error()));

  const bool qv71640 = *protocol == kb::KeyboardProtocol::Qv71640;
  const bool off = intent.mode == MurmexLightingMode::Off;
  std::optional<MurmexLightingApplyPhase> effective = phase;
  if (!effective && !off) {
    effective = intent.mode == MurmexLightingMode::Blink ? MurmexLightingApplyPhase::Flash
                                                         : MurmexLightingApplyPhase::Steady;
  }
  const auto configured_effect = config.lighting.effect;
  std::optional<std::uint8_t> native;
  if (configured_effect && *configured_effect < kEffectCount && *configured_effect != kCustomEffect) {
    native = configured_effect;
  }
  const std::string_view control = !qv71640 ? "direct" : off ? "sync-off" : native ? "mode" : "matrix";
  std::optional<unsigned> metadata;
  if (effective) metadata = *effective == MurmexLightingApplyPhase::Flash ? 1u : 0u;
  kLightingLog.debug("[MurmexKeyboard] apply runtime lighting started device_id={} protocol={} keys={} lighting_phase={} "
             "write_metadata={} write_control={}",
             candidate.device_id, declaration_name(candidate.protocol), writes->size(), optional_phase(phase),
             optional_number(metadata), control);
  for (const auto& w : *writes) {
    kLightingLog.debug("[MurmexKeyboard] apply lighting key device_id={} murmex_key={} device_key={} rgb=#{:02x}{:02x}{:02x}",
               candidate.device_id, w.profile_key_index, w.device_key_index, w.red, w.green, w.blue);
  }

  auto device_work = [&]() -> base::Status {
    if (!qv71640) {
      for (const auto& w : *writes) {
        if (auto r = drivers.of(*protocol).lighting_write_rgb(*target, w.device_key_index, w.red, w.green, w.blue); !r) {
          return r;
        }
      }
    } else {
      auto client = kb::open_qv71640_client(drivers.platform(), *target);
      if (!client) return std::unexpected(std::move(client.error()));
      if (off) {
        if (auto r = client->disable_sync_lighting(); !r) return r;
        kLightingLog.info("[MurmexKeyboard] disable runtime sync lighting completed device_id={} protocol={} lighting_phase={}",
                  candidate.device_id, declaration_name(candidate.protocol), optional_phase(phase));
      } else if (native) {
        kLightingLog.debug("[MurmexKeyboard] skip key payload write for native QV71640 lighting effect device_id={} effect={} "
                   "mode={}",
                   candidate.device_id, *native, mode_name(intent.mode));
      } else {
        if (auto r = client->disable_sync_lighting(); !r) return r;
        const auto entries = phase ? murmex_phase_lighting_writes(*writes, *phase)
                                   : murmex_custom_lighting_writes(*writes, intent.mode);
        if (auto r = client->set_keys_custom_lighting(entries); !r) return r;
      }
    }
    kLightingLog.debug("[MurmexKeyboard] apply runtime lighting completed device_id={} protocol={}", candidate.device_id,
               declaration_name(candidate.protocol));

    if (off || configured_effect == kOffEffect) {
      kLightingLog.info("[MurmexKeyboard] skip forbidden lighting off write device_id={} protocol={}", candidate.device_id,
                declaration_name(candidate.protocol));
      return {};
    }
    const std::uint8_t effect =
        configured_effect && *configured_effect < kEffectCount ? *configured_effect : kCustomEffect;
    kb::KeyboardLightingUpdate update;
    update.enabled = true;
    update.effect = effect;
    update.brightness = std::min<std::uint8_t>(intent.brightness, 99);
    if (intent.mode == MurmexLightingMode::Blink ||
        (effect == kCustomEffect && phase == MurmexLightingApplyPhase::Flash)) {
      update.speed = 2;
    }
    if (effect == kCustomEffect) {
      update.color_mode = 1;
      update.color_index = 8;
    }
    auto state = drivers.of(*protocol).lighting_set(*target, update);
    if (!state) return std::unexpected(std::move(state.error()));
    kLightingLog.info("[MurmexKeyboard] apply custom lighting mode completed device_id={} protocol={} effect={} brightness={} "
              "speed={}",
              candidate.device_id, declaration_name(candidate.protocol), effect, *update.brightness,
              optional_number(update.speed));
    return {};
  };
  if (auto done = device_work(); !done) {
    kLightingLog.warn("[MurmexKeyboard] runtime lighting blocking failed device_id={} protocol={} target={}: {}",
              candidate.device_id, declaration_name(candidate.protocol), target_label, done.error());
    return std::unexpected(std::move(done.error()));
  }
  kLightingLog.debug("[MurmexKeyboard] runtime lighting blocking completed device_id={} protocol={} target={} mode={} "
             "pet_state={} keys={}",
             candidate.device_id, declaration_name(candidate.protocol), target_label, mode_name(intent.mode),
             pet_state_name(pet_state), intent.keys.size());
  return intent;
}

base::Result<MurmexBacklightSettings> apply_murmex_backlight_settings_blocking(const KeyboardDrivers& drivers,
                                                                              MurmexDeviceCandidate candidate,
                                                                              bool enabled) {
  auto protocol = driver_protocol_of(candidate);
  if (!protocol) return std::unexpected(std::move(protocol.error()));
  auto target = keyboard_target_from_device(candidate);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto protocol_label = declaration_name(candidate.protocol);
  kLightingLog.info("[MurmexKeyboard] apply backlight settings started device_id={} protocol={} transport={} target={} "
            "enabled={}",
            candidate.device_id, protocol_label, declaration_name(candidate.transport), keyboard_target_label(*target),
            enabled);
  if (!enabled) {
    // Nothing is written (the off effect is read-only): the answer is what the keyboard holds.
    kLightingLog.info("[MurmexKeyboard] skip backlight disable write device_id={} protocol={} reason=effect_18_forbidden",
              candidate.device_id, protocol_label);
    auto held = drivers.of(*protocol).lighting_read(*target);
    if (!held) return base::fail("read the keyboard backlight", held.error());
    if (held->enabled) {
      return base::fail(
          "The keyboard backlight cannot be turned off: its off effect (18) is read-only, so the backlight stays on");
    }
    return MurmexBacklightSettings{false};
  }
  kLightingLog.info("[MurmexKeyboard] apply persistent lighting started device_id={} protocol={} keys=3", candidate.device_id,
            protocol_label);
  if (auto r = write_persistent_black(drivers, candidate, *protocol, *target); !r) {
    return std::unexpected(std::move(r.error()));
  }
  kLightingLog.info("[MurmexKeyboard] apply persistent lighting completed device_id={} protocol={}", candidate.device_id,
            protocol_label);
  kb::KeyboardLightingUpdate update;
  update.enabled = true;
  update.effect = kCustomEffect;
  update.color_mode = 1;
  update.color_index = 8;
  auto state = drivers.of(*protocol).lighting_set(*target, update);
  if (!state) return std::unexpected(std::move(state.error()));
  kLightingLog.info("[MurmexKeyboard] apply backlight settings completed device_id={} protocol={} enabled=true effect={}",
            candidate.device_id, protocol_label, kCustomEffect);
  return MurmexBacklightSettings{true};
}

// ---- QV71640 main lighting ----

base::Result<MurmexQv71640LightingModeState> set_qv71640_lighting_mode_blocking(const KeyboardDrivers& drivers,
                                                                               MurmexDeviceCandidate candidate,
                                                                               std::uint8_t effect) {
  if (effect == kOffEffect) return base::fail("QV71640 main lighting effect 18 is read-only and cannot be written");
  auto target = qv71640_target(candidate);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string label = keyboard_target_label(*target);
  kLightingLog.info("[MurmexKeyboard] set QV71640 lighting mode blocking started device_id={} target={} effect={}",
            candidate.device_id, label, effect);
  kb::KeyboardLightingUpdate update;
  update.effect = effect;
  auto state = drivers.of(kb::KeyboardProtocol::Qv71640).lighting_set(*target, update);
  if (!state) {
    kLightingLog.warn("[MurmexKeyboard] set QV71640 lighting mode blocking failed device_id={} target={} effect={}: {}",
              candidate.device_id, label, effect, state.error());
    return std::unexpected(std::move(state.error()));
  }
  auto out = from_keyboard_state(*state);
  kLightingLog.info("[MurmexKeyboard] set QV71640 lighting mode blocking completed device_id={} enabled={} effect={} "
            "brightness={} speed={} color={}",
            candidate.device_id, out.enabled, out.effect, out.brightness, out.speed, out.color);
  return out;
}

base::Result<MurmexQv71640LightingModeState> read_qv71640_lighting_mode_blocking(const KeyboardDrivers& drivers,
                                                                                MurmexDeviceCandidate candidate) {
  auto target = qv71640_target(candidate);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string label = keyboard_target_label(*target);
  kLightingLog.info("[MurmexKeyboard] read QV71640 lighting mode blocking started device_id={} target={}", candidate.device_id,
            label);
  auto state = drivers.of(kb::KeyboardProtocol::Qv71640).lighting_read(*target);
  if (!state) {
    kLightingLog.warn("[MurmexKeyboard] read QV71640 lighting mode blocking failed device_id={} target={}: {}",
              candidate.device_id, label, state.error());
    return std::unexpected(std::move(state.error()));
  }
  auto out = from_keyboard_state(*state);
  kLightingLog.info("[MurmexKeyboard] read QV71640 lighting mode blocking completed device_id={} enabled={} effect={} "
            "brightness={} speed={} color={}",
            candidate.device_id, out.enabled, out.effect, out.brightness, out.speed, out.color);
  return out;
}

base::Status set_qv71640_idle_backlight_timeout_blocking(const KeyboardDrivers& drivers,
                                                         MurmexDeviceCandidate candidate, std::uint16_t seconds) {
  auto target = keyboard_target_from_device(candidate);
  if (!target) return std::unexpected(std::move(target.error()));
  kLightingLog.info("[MurmexKeyboard] native idle backlight timeout update started device_id={} target={} timeout_seconds={}",
            candidate.device_id, keyboard_target_label(*target), seconds);
  kb::KeyboardLightingUpdate update;
  update.led_off_seconds = std::array<std::uint16_t, 3>{seconds, seconds, seconds};
  auto state = drivers.of(kb::KeyboardProtocol::Qv71640).lighting_set(*target, update);
  if (!state) return std::unexpected(std::move(state.error()));
  kLightingLog.info("[MurmexKeyboard] native idle backlight timeout update completed device_id={} timeout_seconds={}",
            candidate.device_id, seconds);
  return {};
}

// ---- background lighting ----

namespace {

// A cached candidate's HID node may have gone to another device since the discovery: a
// reconnected Bluetooth keyboard gets a new hidraw node and the kernel gives its old
// number to the next device. The node must still be the candidate's keyboard (vendor,
// product and serial as the host lists them from the node's parent device).
base::Status confirm_hid_node(const KeyboardDrivers& drivers, const MurmexDeviceCandidate& candidate) {
  if (candidate.protocol != MurmexKeyboardProtocolId::Qv71640 || !candidate.runtime_handle) return {};
  platform::HidHost* host = drivers.platform().hid;
  if (host == nullptr) return {};
  const std::string& node = *candidate.runtime_handle;
  auto context = host->create_context();
  if (!context) return base::fail("check keyboard node " + node, context.error());
  for (const platform::HidDeviceInfo& info : (*context)->devices()) {
    if (info.path != node) continue;
    const bool same_serial = !candidate.serial_number || candidate.serial_number->empty() ||
                             info.serial_number == candidate.serial_number;
    if (info.vendor_id == candidate.vendor_id && info.product_id == candidate.product_id && same_serial) return {};
    return base::fail(fmt::format("keyboard node {} now belongs to another device ({:04x}:{:04x})", node,
                                  info.vendor_id, info.product_id));
  }
  return base::fail(fmt::format("keyboard node {} is gone", node));
}

// Forgets the cached device list: the next background write discovers the devices anew.
boost::asio::awaitable<void> forget_runtime_lighting_devices(AppHandle app) {
  auto& devices = app.state<RuntimeLightingDevices>();
  auto guard = co_await devices.lock.lock();
  devices.cached.reset();
}

// A refused write is tried once more after this pause; a keyboard that refuses both is
// left alone for the back-off, which doubles with each further refusal.
constexpr std::chrono::milliseconds kRetryPause{250};
constexpr std::chrono::seconds kFirstBackoff{2};
constexpr std::chrono::seconds kLongestBackoff{60};

// A skip at warn when its kind and reason differ from the last skip logged, at debug
// when they repeat: one line per change, not one per status event.
void log_skip(RuntimeLightingDevices& devices, const std::string& key, const std::string& line) {
  {
    std::lock_guard lock(devices.state_mu);
    if (devices.last_skip != key) {
      devices.last_skip = key;
      kLightingLog.warn("{}", line);
      return;
    }
  }
  kLightingLog.debug("{}", line);
}

// A write went through: the keyboard is no longer backed off and the next skip is news.
void write_accepted(RuntimeLightingDevices& devices) {
  std::lock_guard lock(devices.state_mu);
  devices.refusal.reset();
  devices.last_skip.clear();
}

// The time left of a back-off on `device_id`, if any.
std::optional<base::rt::Clock::Duration> backoff_left(RuntimeLightingDevices& devices, const std::string& device_id,
                                                      base::rt::Clock::TimePoint now) {
  std::lock_guard lock(devices.state_mu);
  if (!devices.refusal || devices.refusal->device_id != device_id || now >= devices.refusal->retry_at) {
    return std::nullopt;
  }
  return devices.refusal->retry_at - now;
}

void write_refused(RuntimeLightingDevices& devices, const std::string& device_id, base::rt::Clock::TimePoint now) {
  std::lock_guard lock(devices.state_mu);
  auto& refusal = devices.refusal;
  if (!refusal || refusal->device_id != device_id) refusal = RuntimeLightingDevices::Refusal{device_id};
  const int doublings = std::min(refusal->count, 5);
  refusal->count += 1;
  refusal->retry_at = now + std::min<base::rt::Clock::Duration>(kFirstBackoff * (1 << doublings), kLongestBackoff);
}

using KeptWrite = RuntimeLightingDevices::KeptWrite;

// The number of a new request of kind `what`: the newest number of a kind is the state
// the keyboard should end up with.
std::uint64_t new_request(RuntimeLightingDevices& devices, const std::string& what) {
  std::lock_guard lock(devices.state_mu);
  return ++devices.requests[what];
}

bool is_latest_request(RuntimeLightingDevices& devices, const std::string& what, std::uint64_t request) {
  std::lock_guard lock(devices.state_mu);
  return devices.requests[what] == request;
}

// Writes what was kept once the back-off is over, and again after each further back-off
// while the keyboard refuses; ends when nothing is kept.
boost::asio::awaitable<void> write_kept_after_backoff(AppHandle app) {
  const AppHandle handle = app;
  auto& devices = handle.state<RuntimeLightingDevices>();
  auto& clock = handle.runtime().clock();
  for (;;) {
    std::optional<base::rt::Clock::TimePoint> retry_at;
    {
      std::lock_guard lock(devices.state_mu);
      if (devices.refusal) retry_at = devices.refusal->retry_at;
    }
    if (retry_at) co_await base::rt::sleep_until(clock, *retry_at);
    std::vector<KeptWrite> due;
    {
      std::lock_guard lock(devices.state_mu);
      due.swap(devices.kept);
      if (due.empty()) {
        devices.replay_armed = false;
        co_return;
      }
    }
    for (auto& kept : due) co_await kept.write(kept.request);
  }
}

// Keeps `write` as the state of its kind to write after the back-off, unless a newer
// request of that kind came meanwhile (it writes or keeps itself) or its owner's request
// has ended (a newer status run, the status lights switched off).
void keep_for_after_backoff(const AppHandle& app, RuntimeLightingDevices& devices, KeptWrite write) {
  bool start = false;
  {
    std::lock_guard lock(devices.state_mu);
    if (devices.requests[write.what] != write.request) return;
    if (write.current && !write.current()) {
      std::erase_if(devices.kept, [&](const KeptWrite& k) { return k.what == write.what; });
      return;
    }
    std::erase_if(devices.kept, [&](const KeptWrite& k) { return k.what == write.what; });
    devices.kept.push_back(std::move(write));
    start = !std::exchange(devices.replay_armed, true);
  }
  if (start) (void)app.runtime().spawn(write_kept_after_backoff(app));
}

// One background write to the runtime lighting device: the device list (cached), the
// back-off of a keyboard that refused, the node check and the write on the blocking
// pool. A refused write is tried once more after a pause on the same device; only a
// device change (the node gone or another device's) discovers the devices anew. None
// when no device qualifies. A write refused or skipped for a back-off is kept, and
// `again` writes it when the back-off ends (as request `replay_of`, which is dropped
// quietly when a newer request of its kind came, or when `current` no longer holds).
template <class T>
boost::asio::awaitable<base::Result<std::optional<T>>> write_runtime_device(
    AppHandle app, std::string what, std::string source, model::MurmexDeviceConfig config,
    std::function<std::function<base::Result<T>()>(const MurmexDeviceCandidate&, std::shared_ptr<bool>)> make_job,
    std::function<boost::asio::awaitable<void>(std::uint64_t)> again, std::function<bool()> current,
    std::optional<std::uint64_t> replay_of) {
  const AppHandle handle = app;
  auto& devices_state_ref = handle.state<RuntimeLightingDevices>();
  auto& clock = handle.runtime().clock();
  const std::uint64_t request = replay_of ? *replay_of : new_request(devices_state_ref, what);
  auto write_guard = co_await devices_state_ref.write_lock.lock();
  if (replay_of && !is_latest_request(devices_state_ref, what, request)) {
    kLightingLog.debug("[MurmexKeyboard] {} kept write dropped source={} reason=newer_request", what, source);
    co_return std::optional<T>{};
  }
  if (replay_of && current && !current()) {
    kLightingLog.debug("[MurmexKeyboard] {} kept write dropped source={} reason=request_ended", what, source);
    co_return std::optional<T>{};
  }
  auto keep = [&] {
    keep_for_after_backoff(handle, devices_state_ref, KeptWrite{what, request, again, current});
  };
  for (int discovery = 0; discovery < 2; ++discovery) {
    auto devices = co_await runtime_lighting_devices(handle);
    if (!devices) co_return std::unexpected(std::move(devices.error()));
    auto device = runtime_lighting_device(config, *devices);
    if (!device) {
      const std::string selected = config.selected_device_id.value_or("-");
      log_skip(devices_state_ref, what + "|no_supported_device|" + selected,
               fmt::format("[MurmexKeyboard] {} skipped source={} reason=no_supported_device selected_device_id={}",
                           what, source, selected));
      co_return std::optional<T>{};
    }
    if (auto left = backoff_left(devices_state_ref, device->device_id, clock.now())) {
      log_skip(devices_state_ref, what + "|backoff|" + device->device_id,
               fmt::format("[MurmexKeyboard] {} skipped source={} reason=keyboard_refused_last_write device_id={} "
                           "retry_in_ms={}",
                           what, source, device->device_id,
                           std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()));
      keep();
      co_return base::fail(fmt::format("keyboard {} refused the last lighting write; it is written again after a pause",
                                       device->device_id));
    }
    std::optional<std::string> refusal;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto moved = std::make_shared<bool>(false);
      auto ran = co_await on_blocking_pool(handle.runtime(), make_job(*device, moved), what + " task failed");
      if (!ran) co_return std::unexpected(std::move(ran.error()));
      if (*ran) {
        write_accepted(devices_state_ref);
        if (replay_of) {
          kLightingLog.info("[MurmexKeyboard] {} written after the back-off source={} device_id={}", what, source,
                            device->device_id);
        }
        co_return std::optional<T>(std::move(**ran));
      }
      kLightingLog.warn("[MurmexKeyboard] {} failed source={} device_id={} attempt={}: {}", what, source,
                        device->device_id, attempt, ran->error());
      if (*moved) {
        refusal.reset();
        break;
      }
      refusal = ran->error();
      if (attempt == 1) co_await base::rt::sleep(clock, kRetryPause);
    }
    if (refusal) {
      write_refused(devices_state_ref, device->device_id, clock.now());
      keep();
      co_return base::fail(std::move(*refusal));
    }
    co_await forget_runtime_lighting_devices(handle);
  }
  co_return base::fail(fmt::format("{}: the keyboard's node changed again while it was written", what));
}

}  // namespace

boost::asio::awaitable<base::Result<std::vector<MurmexDeviceCandidate>>> runtime_lighting_devices(AppHandle app) {
  const AppHandle handle = app;
  auto& devices = handle.state<RuntimeLightingDevices>();
  auto& clock = handle.runtime().clock();
  auto guard = co_await devices.lock.lock();
  if (devices.cached && clock.now() - devices.cached->second < kDeviceListFresh) {
    co_return devices.cached->first;
  }
  auto discovered = co_await discover_murmex_devices_safe(handle, KeyboardAudioRoutingMode::Deferred,
                                                          kb::RemoteSearch::ConnectedOnly);
  if (!discovered) co_return std::unexpected(std::move(discovered.error()));
  devices.cached = std::make_pair(*discovered, clock.now());
  co_return std::move(*discovered);
}

namespace {

boost::asio::awaitable<base::Result<std::optional<MurmexLightingIntent>>> apply_lighting_to_runtime_device(
    AppHandle app, std::string source, model::MurmexDeviceConfig config, model::PetState pet_state,
    std::optional<MurmexLightingApplyPhase> phase, RuntimeWriteOwner<RuntimeLighting> owner,
    std::optional<std::uint64_t> replay_of);

// A kept lighting write once the back-off is over: what its owner wants written now, or
// the lighting as first asked when the owner does not say.
boost::asio::awaitable<void> write_kept_lighting(AppHandle app, std::string source, RuntimeLighting asked,
                                                 RuntimeWriteOwner<RuntimeLighting> owner, std::uint64_t request) {
  if (owner.current && !owner.current()) {
    kLightingLog.debug("[MurmexKeyboard] runtime lighting kept write dropped source={} reason=request_ended", source);
    co_return;
  }
  if (owner.now) {
    auto now = co_await owner.now();
    if (!now) {
      kLightingLog.debug("[MurmexKeyboard] runtime lighting kept write dropped source={} reason=nothing_to_write",
                         source);
      co_return;
    }
    asked = std::move(*now);
  }
  auto written = co_await apply_lighting_to_runtime_device(std::move(app), std::move(source), std::move(asked.config),
                                                           asked.pet_state, asked.phase, std::move(owner), request);
  (void)written;  // the write logs its own outcome
}

boost::asio::awaitable<base::Result<std::optional<MurmexLightingIntent>>> apply_lighting_to_runtime_device(
    AppHandle app, std::string source, model::MurmexDeviceConfig config, model::PetState pet_state,
    std::optional<MurmexLightingApplyPhase> phase, RuntimeWriteOwner<RuntimeLighting> owner,
    std::optional<std::uint64_t> replay_of) {
  const AppHandle handle = app;
  const std::string label = source;
  auto normalized = model::normalize_config(std::move(config));
  auto current = owner.current;
  std::function<boost::asio::awaitable<void>(std::uint64_t)> again =
      [handle, label, asked = RuntimeLighting{normalized, pet_state, phase}, owner](std::uint64_t request) {
        return write_kept_lighting(handle, label, asked, owner, request);
      };
  auto drivers = devices_state(handle).drivers;
  std::function<std::function<base::Result<MurmexLightingIntent>()>(const MurmexDeviceCandidate&, std::shared_ptr<bool>)>
      make_job = [drivers, normalized, pet_state, phase](const MurmexDeviceCandidate& c, std::shared_ptr<bool> moved) {
        auto adapted = runtime_config_for_device(c, normalized);
        return std::function<base::Result<MurmexLightingIntent>()>(
            [drivers, c, cfg = std::move(adapted), pet_state, phase, moved]() -> base::Result<MurmexLightingIntent> {
              if (auto here = confirm_hid_node(*drivers, c); !here) {
                *moved = true;
                return std::unexpected(std::move(here.error()));
              }
              return apply_murmex_runtime_lighting_blocking(*drivers, c, cfg, pet_state, phase);
            });
      };
  auto written = co_await write_runtime_device<MurmexLightingIntent>(
      handle, "runtime lighting", std::move(source), std::move(normalized), std::move(make_job), std::move(again),
      std::move(current), replay_of);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (*written) {
    kLightingLog.info("[MurmexKeyboard] runtime lighting applied source={} mode={} pet_state={}", label,
                      mode_name((*written)->mode), pet_state_name(pet_state));
  }
  co_return std::move(*written);
}

boost::asio::awaitable<base::Result<bool>> set_idle_backlight_timeout(AppHandle app, std::string source,
                                                                      std::uint16_t seconds,
                                                                      RuntimeWriteOwner<std::uint16_t> owner,
                                                                      std::optional<std::uint64_t> replay_of);

// A kept timeout write once the back-off is over: the seconds its owner wants now, or
// those first asked when the owner does not say.
boost::asio::awaitable<void> write_kept_idle_timeout(AppHandle app, std::string source, std::uint16_t seconds,
                                                     RuntimeWriteOwner<std::uint16_t> owner, std::uint64_t request) {
  if (owner.current && !owner.current()) {
    kLightingLog.debug("[MurmexKeyboard] native idle backlight timeout kept write dropped source={} "
                       "reason=request_ended",
                       source);
    co_return;
  }
  if (owner.now) {
    auto now = co_await owner.now();
    if (!now) {
      kLightingLog.debug("[MurmexKeyboard] native idle backlight timeout kept write dropped source={} "
                         "reason=nothing_to_write",
                         source);
      co_return;
    }
    seconds = *now;
  }
  auto written = co_await set_idle_backlight_timeout(std::move(app), std::move(source), seconds, std::move(owner),
                                                     request);
  (void)written;  // the write logs its own outcome
}

boost::asio::awaitable<base::Result<bool>> set_idle_backlight_timeout(AppHandle app, std::string source,
                                                                      std::uint16_t seconds,
                                                                      RuntimeWriteOwner<std::uint16_t> owner,
                                                                      std::optional<std::uint64_t> replay_of) {
  const AppHandle handle = app;
  const std::string label = source;
  auto current = owner.current;
  std::function<boost::asio::awaitable<void>(std::uint64_t)> again = [handle, label, seconds,
                                                                      owner](std::uint64_t request) {
    return write_kept_idle_timeout(handle, label, seconds, owner, request);
  };
  // The settings file is read on the blocking pool, never on a runtime worker.
  std::function<model::MurmexDeviceConfig()> load = [handle] { return get_murmex_device_config(handle); };
  auto loaded = co_await handle.runtime().spawn_blocking(std::move(load));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto drivers = devices_state(handle).drivers;
  std::function<std::function<base::Result<bool>()>(const MurmexDeviceCandidate&, std::shared_ptr<bool>)> make_job =
      [drivers, seconds](const MurmexDeviceCandidate& c, std::shared_ptr<bool> moved) {
        return std::function<base::Result<bool>()>([drivers, c, seconds, moved]() -> base::Result<bool> {
          if (auto here = confirm_hid_node(*drivers, c); !here) {
            *moved = true;
            return std::unexpected(std::move(here.error()));
          }
          auto written = set_qv71640_idle_backlight_timeout_blocking(*drivers, c, seconds);
          if (!written) return std::unexpected(std::move(written.error()));
          return true;
        });
      };
  auto written = co_await write_runtime_device<bool>(handle, "native idle backlight timeout", std::move(source),
                                                     std::move(*loaded), std::move(make_job), std::move(again),
                                                     std::move(current), replay_of);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!*written) co_return false;
  kLightingLog.info("[MurmexKeyboard] native idle backlight timeout applied source={} timeout_seconds={}", label,
                    seconds);
  co_return true;
}

}  // namespace

boost::asio::awaitable<base::Result<std::optional<MurmexLightingIntent>>> apply_murmex_lighting_to_runtime_device(
    AppHandle app, std::string source, model::MurmexDeviceConfig config, model::PetState pet_state,
    std::optional<MurmexLightingApplyPhase> phase, RuntimeWriteOwner<RuntimeLighting> owner) {
  return apply_lighting_to_runtime_device(std::move(app), std::move(source), std::move(config), pet_state, phase,
                                          std::move(owner), std::nullopt);
}

boost::asio::awaitable<base::Result<bool>> set_runtime_device_idle_backlight_timeout(
    AppHandle app, std::string source, std::uint16_t seconds, RuntimeWriteOwner<std::uint16_t> owner) {
  return set_idle_backlight_timeout(std::move(app), std::move(source), seconds, std::move(owner), std::nullopt);
}

// ---- commands ----

namespace {

struct RuntimeLightingArgs {
  std::string device_id;
  model::MurmexDeviceConfig config;
  model::PetState pet_state = model::PetState::kIdle;
  std::optional<MurmexLightingApplyPhase> lighting_phase;
};
constexpr auto json_record(base::json::Tag<RuntimeLightingArgs>) {
  using namespace base::json;
  using A = RuntimeLightingArgs;
  return record<A>("RuntimeLightingArgs", field("deviceId", &A::device_id), field("config", &A::config),
                   field("petState", &A::pet_state), field("lightingPhase", &A::lighting_phase));
}
struct BacklightArgs {
  std::string device_id;
  MurmexBacklightSettings settings;
};
constexpr auto json_record(base::json::Tag<BacklightArgs>) {
  using namespace base::json;
  return record<BacklightArgs>("BacklightArgs", field("deviceId", &BacklightArgs::device_id),
                               field("settings", &BacklightArgs::settings));
}
struct SetModeArgs {
  std::string device_id;
  std::uint8_t effect = 0;
};
constexpr auto json_record(base::json::Tag<SetModeArgs>) {
  using namespace base::json;
  return record<SetModeArgs>("SetModeArgs", field("deviceId", &SetModeArgs::device_id),
                             field("effect", &SetModeArgs::effect));
}
struct ReadModeArgs {
  std::string device_id;
};
constexpr auto json_record(base::json::Tag<ReadModeArgs>) {
  using namespace base::json;
  return record<ReadModeArgs>("ReadModeArgs", field("deviceId", &ReadModeArgs::device_id));
}

boost::asio::awaitable<base::Result<MurmexLightingIntent>> apply_runtime_lighting_command(AppHandle app,
                                                                                         RuntimeLightingArgs args) {
  const AppHandle handle = app;
  kLightingLog.info("[MurmexKeyboard] runtime lighting requested device_id={} pet_state={} lighting_phase={}", args.device_id,
            pet_state_name(args.pet_state), optional_phase(args.lighting_phase));
  auto device = co_await look_up_murmex_device(handle, args.device_id);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto config = model::normalize_config(std::move(args.config));
  const auto requested = config.lighting.mode;
  const auto brightness = config.lighting.brightness;
  auto drivers = devices_state(handle).drivers;
  std::function<base::Result<MurmexLightingIntent>()> job = [drivers, c = *device, cfg = std::move(config),
                                                               state = args.pet_state, phase = args.lighting_phase] {
    return apply_murmex_runtime_lighting_blocking(*drivers, c, cfg, state, phase);
  };
  auto ran = co_await on_blocking_pool(handle.runtime(), std::move(job), "apply Murmex runtime lighting task failed");
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  auto& intent = *ran;
  if (!intent) {
    kLightingLog.warn("[MurmexKeyboard] runtime lighting failed device_id={} protocol={} requested_mode={}: {}", args.device_id,
              declaration_name(device->protocol), mode_name(requested), intent.error());
    co_return std::move(intent);
  }
  kLightingLog.info("[MurmexKeyboard] runtime lighting completed device_id={} protocol={} requested_mode={} brightness={} "
            "applied_mode={} pet_state={} keys={}",
            args.device_id, declaration_name(device->protocol), mode_name(requested), brightness,
            mode_name(intent->mode), pet_state_name(intent->pet_state), intent->keys.size());
  co_return std::move(intent);
}

boost::asio::awaitable<base::Result<MurmexBacklightSettings>> apply_backlight_command(AppHandle app,
                                                                                     BacklightArgs args) {
  const AppHandle handle = app;
  kLightingLog.info("[MurmexKeyboard] backlight settings requested device_id={} enabled={}", args.device_id,
            args.settings.enabled);
  auto device = co_await look_up_murmex_device(handle, args.device_id);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto drivers = devices_state(handle).drivers;
  std::function<base::Result<MurmexBacklightSettings>()> job = [drivers, c = *device, on = args.settings.enabled] {
    return apply_murmex_backlight_settings_blocking(*drivers, c, on);
  };
  auto ran = co_await on_blocking_pool(handle.runtime(), std::move(job), "apply Murmex backlight settings task failed");
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  auto& applied = *ran;
  if (!applied) {
    kLightingLog.warn("[MurmexKeyboard] backlight settings failed device_id={} protocol={}: {}", args.device_id,
              declaration_name(device->protocol), applied.error());
    co_return std::move(applied);
  }
  kLightingLog.info("[MurmexKeyboard] backlight settings completed device_id={} protocol={} enabled={}", args.device_id,
            declaration_name(device->protocol), applied->enabled);
  co_return std::move(applied);
}

// The frame of both lighting-mode commands: look-up, the blocking call, the outcome line.
boost::asio::awaitable<base::Result<MurmexQv71640LightingModeState>> lighting_mode_command(
    AppHandle app, std::string device_id, std::optional<std::uint8_t> effect) {
  const AppHandle handle = app;
  const std::string_view verb = effect ? "set" : "read";
  if (effect) {
    kLightingLog.info("[MurmexKeyboard] QV71640 lighting mode set requested device_id={} effect={}", device_id, *effect);
  } else {
    kLightingLog.info("[MurmexKeyboard] QV71640 lighting mode read requested device_id={}", device_id);
  }
  auto device = co_await look_up_murmex_device(handle, device_id);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto drivers = devices_state(handle).drivers;
  std::function<base::Result<MurmexQv71640LightingModeState>()> job = [drivers, c = *device, effect] {
    return effect ? set_qv71640_lighting_mode_blocking(*drivers, c, *effect)
                  : read_qv71640_lighting_mode_blocking(*drivers, c);
  };
  const std::string failed_task = fmt::format("{} QV71640 lighting mode task failed", verb);
  auto ran = co_await on_blocking_pool(handle.runtime(), std::move(job), failed_task);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  auto& state = *ran;
  if (!state) {
    kLightingLog.warn("[MurmexKeyboard] QV71640 lighting mode {} failed device_id={}: {}", verb, device_id, state.error());
    co_return std::move(state);
  }
  kLightingLog.info("[MurmexKeyboard] QV71640 lighting mode {} completed device_id={} enabled={} effect={} brightness={} "
            "speed={} color={}",
            verb, device_id, state->enabled, state->effect, state->brightness, state->speed, state->color);
  co_return std::move(state);
}

}  // namespace

void register_lighting_commands(ipc::CommandTable& table) {
  table.add_async<RuntimeLightingArgs>("apply_murmex_runtime_lighting", [](ipc::CommandContext c, RuntimeLightingArgs a) {
    return apply_runtime_lighting_command(c.app, std::move(a));
  });
  table.add_async<BacklightArgs>("apply_murmex_backlight_settings", [](ipc::CommandContext c, BacklightArgs a) {
    return apply_backlight_command(c.app, std::move(a));
  });
  table.add_async<SetModeArgs>("set_qv71640_lighting_mode", [](ipc::CommandContext c, SetModeArgs a) {
    return lighting_mode_command(c.app, std::move(a.device_id), a.effect);
  });
  table.add_async<ReadModeArgs>("read_qv71640_lighting_mode", [](ipc::CommandContext c, ReadModeArgs a) {
    return lighting_mode_command(c.app, std::move(a.device_id), std::nullopt);
  });
}

}  // namespace app_lib::murmex_devices
