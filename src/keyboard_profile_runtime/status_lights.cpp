// Status lights by agent state and the idle backlight after a voice flow.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/keyboard_profile_runtime/status_lights.h"

#include <functional>

#include <fmt/format.h>

#include "app_lib/murmex_devices/keymaps.h"
#include "app_lib/murmex_devices/lighting.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"

namespace app_lib::keyboard_profile_runtime::agent_status_lighting {
namespace {

constexpr base::log::Target kStatusLightsLog{"app_lib::keyboard_profile_runtime::agent_status_lighting"};
constexpr std::chrono::milliseconds kRepeatWindow{1500};
constexpr std::uint16_t kLongestTimeout = 65535;
namespace model = murmex_devices::model;

std::string_view state_name(PetState state) {
  switch (state) {
    case PetState::kIdle: return "Idle";
    case PetState::kBusy: return "Busy";
    case PetState::kListening: return "Listening";
    case PetState::kPending: break;
  }
  return "Pending";
}

std::string_view mode_label(const WorkModesConfig& config) {
  return config.status_backlight_mode == WorkModeStatusBacklightMode::PerAgent ? "per_agent" : "combined";
}

WorkModesConfig load_work_modes(const AppHandle& app) {
  auto loaded = load_normalized_saved_config(app);
  return loaded ? std::move(*loaded) : WorkModesConfig{};
}

// Reading the settings may write them back (a normalised form is saved): that file I/O
// runs on the blocking pool, not on a runtime worker. A task that does not complete
// reads as the defaults.
template <class T>
boost::asio::awaitable<T> read_settings(const AppHandle& app, std::function<T()> read) {
  auto handle = app.runtime().spawn_blocking_handle(std::move(read));
  auto outcome = co_await handle.join();
  if (!outcome) co_return T{};
  co_return std::move(*outcome);
}

// The bound agent of a classic action: a select_agent target with a non-blank session id.
const KeyboardAgentSessionTarget* bound_agent(const WorkModesConfig& config, std::size_t slot) {
  if (slot >= config.classic_actions.size()) return nullptr;
  const auto* select = std::get_if<SelectAgentKeyAction>(&config.classic_actions[slot]);
  if (select == nullptr || !select->agent_target || base::text::is_blank(select->agent_target->session_id)) {
    return nullptr;
  }
  return &*select->agent_target;
}

std::string_view strip_prefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

model::MurmexKeyLightingConfig key_color(std::uint8_t index, std::string color) {
  return model::MurmexKeyLightingConfig{index, std::move(color), {}};
}

// A skip or failure: at warn when its kind and reason differ from the last one logged,
// at debug when they repeat. Under the apply lock.
template <class... Args>
void log_skip(StatusLightsState& lights, std::string key, fmt::format_string<Args...> format, Args&&... args) {
  const std::string line = fmt::format(format, std::forward<Args>(args)...);
  if (lights.last_skip == key) {
    kStatusLightsLog.debug("{}", line);
    return;
  }
  lights.last_skip = std::move(key);
  kStatusLightsLog.warn("{}", line);
}

// Whether the status lights show an event of this session under `config`: switched on,
// and in per-agent mode a key bound to the session.
bool shows_event(const WorkModesConfig& config, std::string_view provider, std::string_view session_id) {
  const bool per_agent = config.status_backlight_mode == WorkModeStatusBacklightMode::PerAgent;
  return status_lights_enabled(config) && (!per_agent || has_matching_binding(config, provider, session_id));
}

// The lighting of a status event with the keys projected as `slots`.
murmex_devices::RuntimeLighting status_lighting(const WorkModesConfig& config, model::MurmexDeviceConfig device,
                                                const SlotProjection& slots, PetState state) {
  const bool per_agent = config.status_backlight_mode == WorkModeStatusBacklightMode::PerAgent;
  auto lit = per_agent ? status_backlight_device_config(std::move(device), slots, config.status_backlight_key_colors,
                                                        kStatusBacklightCustomEffect)
                       : combined_status_lights_device_config(std::move(device), config, state);
  const auto phase = config.status_backlight_pattern == WorkModeStatusBacklightPattern::Flash
                         ? model::MurmexLightingApplyPhase::Flash
                         : model::MurmexLightingApplyPhase::Steady;
  return {std::move(lit), state, phase};
}

// A status event's lighting as the settings give it now, for a write the keyboard's
// back-off kept: none when the lights no longer show the event (switched off meanwhile).
boost::asio::awaitable<std::optional<murmex_devices::RuntimeLighting>> status_lighting_now(
    AppHandle app, std::shared_ptr<StatusLightsState> lights, std::string provider, std::string session_id,
    PetState state) {
  const AppHandle handle = app;
  std::function<WorkModesConfig()> read_modes = [handle] { return load_work_modes(handle); };
  const auto config = co_await read_settings(handle, std::move(read_modes));
  if (!shows_event(config, provider, session_id)) co_return std::nullopt;
  std::function<model::MurmexDeviceConfig()> read_device = [handle] {
    return murmex_devices::get_murmex_device_config(handle);
  };
  auto device = co_await read_settings(handle, std::move(read_device));
  const SlotProjection slots = config.status_backlight_mode == WorkModeStatusBacklightMode::PerAgent
                                   ? statuses_for_event(*lights, config, provider, session_id, state)
                                   : combined_projection(state);
  co_return status_lighting(config, std::move(device), slots, state);
}

// The idle timeout as the settings give it now, for a write the back-off kept: a status
// event's (the configured seconds when idle, the longest otherwise) or, without an
// event, a voice flow's; none when the lights are switched off meanwhile.
boost::asio::awaitable<std::optional<std::uint16_t>> idle_timeout_now(AppHandle app,
                                                                      std::optional<std::string> provider,
                                                                      std::string session_id,
                                                                      std::optional<PetState> state) {
  const AppHandle handle = app;
  std::function<WorkModesConfig()> read_modes = [handle] { return load_work_modes(handle); };
  const auto config = co_await read_settings(handle, std::move(read_modes));
  if (provider ? !shows_event(config, *provider, session_id) : !status_lights_enabled(config)) co_return std::nullopt;
  if (state && *state != PetState::kIdle) co_return kLongestTimeout;
  co_return config.status_backlight_timeout_seconds;
}

// A kept write of run `run` stands while the run is the newest.
std::function<bool()> while_current(std::shared_ptr<StatusLightsState> lights, std::uint64_t run) {
  return [lights = std::move(lights), run] { return lights->is_current(run); };
}

// The lighting and timeout work of one status request, under the apply lock; the
// error that ends the task, if any.
boost::asio::awaitable<std::optional<std::string>> apply_status_locked(AppHandle app,
                                                                      std::shared_ptr<StatusLightsState> lights_ptr,
                                                                      std::string provider, std::string session_id,
                                                                      PetState state, std::uint64_t run) {
  const AppHandle handle = app;
  StatusLightsState& lights = *lights_ptr;
  std::function<WorkModesConfig()> read_modes = [handle] { return load_work_modes(handle); };
  const auto config = co_await read_settings(handle, std::move(read_modes));
  const auto mode = mode_label(config);
  {
    std::lock_guard lock(lights.last_event_mu);
    lights.last_mode = std::string(mode);
  }
  const bool per_agent = config.status_backlight_mode == WorkModeStatusBacklightMode::PerAgent;
  const bool enabled = status_lights_enabled(config);
  if (!shows_event(config, provider, session_id)) {
    kStatusLightsLog.info("[KeyboardProfileRuntime] status lights event skipped status_mode={} reason={} timeout_seconds={} "
              "provider={} session_id={} state={} bindings={}",
              mode, enabled ? "no_matching_agent_binding" : "disabled", config.status_backlight_timeout_seconds,
              provider, session_id, state_name(state), status_light_agent_bindings_log(config));
    co_return std::nullopt;
  }
  std::function<model::MurmexDeviceConfig()> read_device = [handle] {
    return murmex_devices::get_murmex_device_config(handle);
  };
  auto device = co_await read_settings(handle, std::move(read_device));
  const SlotProjection slots =
      per_agent ? statuses_for_event(lights, config, provider, session_id, state) : combined_projection(state);
  const std::string slots_log = status_light_projection_log(slots);
  kStatusLightsLog.info("[KeyboardProfileRuntime] status lights event projected status_mode={} provider={} session_id={} "
            "state={} slots={}",
            mode, provider, session_id, state_name(state), slots_log);
  auto lit = status_lighting(config, std::move(device), slots, state);
  std::string source = per_agent ? "keyboard-profile-runtime-status-lights.per-agent"
                                 : "keyboard-profile-runtime-status-lights.combined";
  // A write the keyboard's back-off keeps is written when the back-off ends only while
  // this run is the newest, and then as the settings are at that moment.
  murmex_devices::RuntimeWriteOwner<murmex_devices::RuntimeLighting> lighting_owner{
      while_current(lights_ptr, run), [handle, lights_ptr, provider, session_id, state] {
        return status_lighting_now(handle, lights_ptr, provider, session_id, state);
      }};
  auto applied = co_await murmex_devices::apply_murmex_lighting_to_runtime_device(
      handle, std::move(source), std::move(lit.config), state, lit.phase, std::move(lighting_owner));
  if (!applied) {
    // The timeout still follows the state: a keyboard that is backed off keeps both
    // writes and gets them when its back-off ends, so an idle event that came during
    // the back-off still lets the backlight go off.
    log_skip(lights, "failed|" + applied.error(),
             "[KeyboardProfileRuntime] status lights apply failed status_mode={} provider={} session_id={} state={} "
             "slots={} error={}",
             mode, provider, session_id, state_name(state), slots_log, applied.error());
  } else if (!*applied) {
    log_skip(lights, "no_supported_device",
             "[KeyboardProfileRuntime] status lights not applied status_mode={} reason=no_supported_device "
             "provider={} session_id={} state={} slots={}",
             mode, provider, session_id, state_name(state), slots_log);
    co_return std::nullopt;
  } else {
    lights.last_skip.clear();
    kStatusLightsLog.info("[KeyboardProfileRuntime] status lights applied status_mode={} provider={} session_id={} "
                          "state={} slots={}",
                          mode, provider, session_id, state_name(state), slots_log);
  }
  if (!lights.is_current(run)) co_return std::nullopt;
  const std::uint16_t seconds = state == PetState::kIdle ? config.status_backlight_timeout_seconds : kLongestTimeout;
  murmex_devices::RuntimeWriteOwner<std::uint16_t> timeout_owner{
      while_current(lights_ptr, run), [handle, provider, session_id, state] {
        return idle_timeout_now(handle, provider, session_id, state);
      }};
  auto timeout = co_await murmex_devices::set_runtime_device_idle_backlight_timeout(
      handle, "keyboard-profile-runtime-tovik-native-idle-timeout", seconds, std::move(timeout_owner));
  if (!timeout && !applied) {
    // Most often the same refusal as the lighting write's, already logged.
    kStatusLightsLog.debug("[KeyboardProfileRuntime] status lights task ended with error={}", timeout.error());
  } else if (!timeout) {
    log_skip(lights, "timeout_failed|" + timeout.error(),
             "[KeyboardProfileRuntime] status lights task ended with error={}", timeout.error());
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> status_task(AppHandle app, std::shared_ptr<StatusLightsState> lights,
                                         std::string provider, std::string session_id, PetState state,
                                         std::uint64_t run) {
  const AppHandle handle = app;
  auto guard = co_await lights->apply_lock.lock();
  if (!lights->is_current(run)) co_return;
  auto error = co_await apply_status_locked(handle, lights, std::move(provider), std::move(session_id), state, run);
  guard.unlock();
  if (error) kStatusLightsLog.warn("[KeyboardProfileRuntime] status lights task ended with error={}", *error);
}

boost::asio::awaitable<void> voice_flow_exit_task(AppHandle app, std::shared_ptr<StatusLightsState> lights,
                                                  VoiceSurfaceRevision revision, std::uint64_t run) {
  const AppHandle handle = app;
  auto guard = co_await lights->apply_lock.lock();
  if (!lights->is_current(run)) co_return;
  std::function<WorkModesConfig()> read_modes = [handle] { return load_work_modes(handle); };
  const auto config = co_await read_settings(handle, std::move(read_modes));
  if (!status_lights_enabled(config)) {
    kStatusLightsLog.debug("[KeyboardProfileRuntime] voice flow idle backlight timeout skipped reason=disabled surface_revision={}",
               revision.value);
    co_return;
  }
  const auto seconds = config.status_backlight_timeout_seconds;
  murmex_devices::RuntimeWriteOwner<std::uint16_t> owner{
      while_current(lights, run),
      [handle] { return idle_timeout_now(handle, std::nullopt, std::string(), std::nullopt); }};
  auto written = co_await murmex_devices::set_runtime_device_idle_backlight_timeout(
      handle, "keyboard-profile-runtime-voice-flow-exit-native-idle-timeout", seconds, std::move(owner));
  if (!written) {
    kStatusLightsLog.warn("[KeyboardProfileRuntime] voice flow idle backlight timeout failed surface_revision={} timeout_seconds={} "
              "error={}",
              revision.value, seconds, written.error());
  } else if (*written) {
    kStatusLightsLog.info("[KeyboardProfileRuntime] voice flow idle backlight timeout applied surface_revision={} timeout_seconds={}",
              revision.value, seconds);
  }
}

class KeyboardManagement final : public delivery::KeyboardManagementServices {
 public:
  void apply_idle_backlight_after_voice_flow_exit(const AppHandle& app, VoiceSurfaceRevision surface) override {
    agent_status_lighting::apply_idle_backlight_after_voice_flow_exit(app, surface);
  }
};

}  // namespace

std::string_view kind_name(WorkModeSlotStatusKind kind) noexcept {
  switch (kind) {
    case WorkModeSlotStatusKind::Off: return "off";
    case WorkModeSlotStatusKind::Standby: return "standby";
    case WorkModeSlotStatusKind::Idle: return "idle";
    case WorkModeSlotStatusKind::Busy: return "busy";
    case WorkModeSlotStatusKind::Pending: break;
  }
  return "pending";
}

WorkModeSlotStatusKind kind_of(PetState state) noexcept {
  switch (state) {
    case PetState::kIdle: return WorkModeSlotStatusKind::Idle;
    case PetState::kBusy:
    case PetState::kListening: return WorkModeSlotStatusKind::Busy;
    case PetState::kPending: break;
  }
  return WorkModeSlotStatusKind::Pending;
}

std::string session_identity(std::string_view provider, std::string_view session_id) {
  const std::string p = base::text::to_ascii_lower(base::text::trim(provider));
  std::string_view canonical;
  std::string_view id = base::text::trim(session_id);
  if (p == "codex") {
    canonical = "codex";
    id = strip_prefix(id, "codex:");
  } else if (p == "claude" || p == "claudecode" || p == "claude-code") {
    canonical = "claude-code";
    id = id.starts_with("claude-code:") ? id.substr(12) : strip_prefix(id, "claude:");
  } else {
    return {};
  }
  if (id.empty()) return {};
  std::string out(canonical);
  out.push_back('\0');
  out.append(id);
  return out;
}

bool has_matching_binding(const WorkModesConfig& config, std::string_view provider, std::string_view session_id) {
  const std::string identity = session_identity(provider, session_id);
  if (identity.empty()) return false;
  for (std::size_t slot = 0; slot < config.classic_actions.size(); ++slot) {
    const auto* agent = bound_agent(config, slot);
    if (agent != nullptr && session_identity(agent->provider, agent->session_id) == identity) return true;
  }
  return false;
}

SlotProjection statuses_for_event(StatusLightsState& state, const WorkModesConfig& config, std::string_view provider,
                                  std::string_view session_id, PetState pet_state) {
  const std::string identity = session_identity(provider, session_id);
  SlotProjection out{WorkModeSlotStatusKind::Off, WorkModeSlotStatusKind::Off, WorkModeSlotStatusKind::Off};
  std::lock_guard lock(state.session_states_mu);
  if (!identity.empty()) state.session_states.insert_or_assign(identity, kind_of(pet_state));
  for (std::size_t slot = 0; slot < 3; ++slot) {
    const auto* agent = bound_agent(config, slot);
    if (agent == nullptr) continue;
    out[slot] = WorkModeSlotStatusKind::Idle;
    const std::string bound = session_identity(agent->provider, agent->session_id);
    if (bound.empty()) continue;
    if (auto it = state.session_states.find(bound); it != state.session_states.end()) out[slot] = it->second;
  }
  return out;
}

SlotProjection combined_projection(PetState pet_state) {
  using K = WorkModeSlotStatusKind;
  switch (kind_of(pet_state)) {
    case K::Idle: return {K::Idle, K::Off, K::Off};
    case K::Busy: return {K::Off, K::Busy, K::Off};
    default: break;
  }
  return {K::Off, K::Off, K::Pending};
}

std::string status_backlight_color(WorkModeSlotStatusKind kind, const std::vector<std::string>& colors) {
  const auto defaults = default_status_backlight_key_colors();
  switch (kind) {
    case WorkModeSlotStatusKind::Off:
    case WorkModeSlotStatusKind::Standby: return "#000000";
    case WorkModeSlotStatusKind::Idle: return colors.empty() ? defaults[0] : colors[0];
    case WorkModeSlotStatusKind::Busy: return colors.size() < 2 ? defaults[1] : colors[1];
    case WorkModeSlotStatusKind::Pending: break;
  }
  return colors.size() < 3 ? defaults[2] : colors[2];
}

model::MurmexDeviceConfig status_backlight_device_config(model::MurmexDeviceConfig device, const SlotProjection& kinds,
                                                         const std::vector<std::string>& colors, std::uint8_t effect) {
  device.enabled = true;
  device.lighting.mode = model::MurmexLightingMode::Static;
  device.lighting.effect = effect < 19 ? effect : kStatusBacklightCustomEffect;
  device.lighting.key_colors.clear();
  for (std::uint8_t i = 0; i < 3; ++i) device.lighting.key_colors.push_back(key_color(i, status_backlight_color(kinds[i], colors)));
  return device;
}

model::MurmexDeviceConfig combined_status_lights_device_config(model::MurmexDeviceConfig device,
                                                               const WorkModesConfig& config, PetState pet_state) {
  const std::uint8_t e = config.status_backlight_effect;
  if (e == kStatusBacklightCustomEffect || e > kStatusBacklightOffEffect) {
    return status_backlight_device_config(std::move(device), combined_projection(pet_state),
                                          config.status_backlight_key_colors, e);
  }
  device.enabled = true;
  device.lighting.mode = e == kStatusBacklightOffEffect ? model::MurmexLightingMode::Off : model::MurmexLightingMode::Static;
  device.lighting.effect = e;
  device.lighting.key_colors.clear();
  const auto defaults = default_status_backlight_key_colors();
  for (std::uint8_t i = 0; i < 3; ++i) {
    const auto& colors = config.status_backlight_key_colors;
    device.lighting.key_colors.push_back(key_color(i, i < colors.size() ? colors[i] : defaults[i]));
  }
  return device;
}

std::string status_light_projection_log(const SlotProjection& kinds) {
  return fmt::format("[k1={},k2={},k3={}]", kind_name(kinds[0]), kind_name(kinds[1]), kind_name(kinds[2]));
}

std::string status_light_agent_bindings_log(const WorkModesConfig& config) {
  std::string out = "[";
  for (std::size_t slot = 0; slot < 3; ++slot) {
    if (slot > 0) out += ",";
    out += fmt::format("k{}=", slot + 1);
    const SelectAgentKeyAction* select =
        slot < config.classic_actions.size() ? std::get_if<SelectAgentKeyAction>(&config.classic_actions[slot]) : nullptr;
    if (select == nullptr) {
      out += "-";
    } else if (!select->agent_target) {
      out += "unassigned_agent";
    } else {
      out += select->agent_target->provider + "/" + select->agent_target->session_id;
    }
  }
  return out + "]";
}

void apply_status_backlight_for_pet_state(const AppHandle& app, const std::string& provider,
                                          const std::string& session_id, PetState pet_state) {
  auto lights = app.state_ptr<StatusLightsState>();
  const auto now = lights->clock ? lights->clock->now() : app.runtime().clock().now();
  {
    std::unique_lock lock(lights->last_event_mu);
    const auto& last = lights->last_event;
    if (last && last->provider == provider && last->session_id == session_id && last->state == pet_state &&
        now - last->at <= kRepeatWindow) {
      // The log names the status mode of the last event read: a repeat reads no settings.
      kStatusLightsLog.debug("[KeyboardProfileRuntime] status lights duplicate event skipped status_mode={} "
                             "provider={} session_id={} state={}",
                             lights->last_mode, provider, session_id, state_name(pet_state));
      return;
    }
    lights->last_event = StatusBacklightEventSignature{provider, session_id, now, pet_state};
  }
  const std::uint64_t run = lights->next_run();
  (void)app.runtime().spawn(status_task(app, lights, provider, session_id, pet_state, run));
}

void apply_idle_backlight_after_voice_flow_exit(const AppHandle& app, VoiceSurfaceRevision revision) {
  auto lights = app.try_state<StatusLightsState>();
  if (!lights) return;
  {
    std::lock_guard lock(lights->last_voice_flow_mu);
    if (lights->last_voice_flow == revision) return;
    lights->last_voice_flow = revision;
  }
  const std::uint64_t run = lights->next_run();
  (void)app.runtime().spawn(voice_flow_exit_task(app, lights, revision, run));
}

void reset(StatusLightsState& state) {
  std::lock_guard lock(state.session_states_mu);
  state.session_states.clear();
}

void reset_for_local_data(StatusLightsState& state) {
  (void)state.next_run();
  {
    std::lock_guard lock(state.last_event_mu);
    state.last_event.reset();
  }
  {
    std::lock_guard lock(state.last_voice_flow_mu);
    state.last_voice_flow.reset();
  }
  reset(state);
}

void ManagedKeyboardStatusLight::apply_status_backlight_for_pet_state(const std::string& provider_key,
                                                                      const std::string& session_id, PetState state) {
  agent_status_lighting::apply_status_backlight_for_pet_state(app_, provider_key, session_id, state);
}

std::shared_ptr<delivery::KeyboardManagementServices> keyboard_management_services() {
  return std::make_shared<KeyboardManagement>();
}

}  // namespace app_lib::keyboard_profile_runtime::agent_status_lighting
