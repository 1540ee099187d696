// The keyboard's first three keys as status lights of the user's coding agents, and the
// idle backlight restored after a voice flow: the repeat filter, the run counter that
// lets only the newest request write, the combined and per-agent projections, and the
// serialised background tasks. Log tag "[KeyboardProfileRuntime]".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/agent_neighbours/neighbours.h"
#include "app_lib/app_handle.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/keyboard_profile_runtime/work_modes.h"
#include "app_lib/murmex_devices/model.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/runtime/clock.h"
#include "base/runtime/mutex.h"
#include "kivo_tovik_protocol/pet.h"

namespace app_lib::keyboard_profile_runtime::agent_status_lighting {

using kivo_tovik_protocol::PetState;
using voice_surface::VoiceSurfaceRevision;

// What one status key shows; log names "off", "standby", "idle", "busy", "pending".
enum class WorkModeSlotStatusKind : std::uint8_t { Off, Standby, Idle, Busy, Pending };
using SlotProjection = std::array<WorkModeSlotStatusKind, 3>;
[[nodiscard]] std::string_view kind_name(WorkModeSlotStatusKind kind) noexcept;
// idle → idle; busy and listening → busy; pending → pending.
[[nodiscard]] WorkModeSlotStatusKind kind_of(PetState state) noexcept;

// The last event let through by the repeat filter.
struct StatusBacklightEventSignature {
  std::string provider;
  std::string session_id;
  base::rt::Clock::TimePoint at;
  PetState state = PetState::kIdle;
};

// The status lights of one application (managed state). The run counter is taken by every
// new request; a task whose run id is no longer current stops. The apply lock serialises
// the status and voice-flow-exit tasks; the other mutexes are held only briefly, never
// across an await.
struct StatusLightsState {
  // The repeat filter's clock; null: the runtime's.
  std::shared_ptr<base::rt::Clock> clock;
  std::atomic<std::uint64_t> run_id{0};
  std::mutex last_event_mu;
  std::optional<StatusBacklightEventSignature> last_event;  // under last_event_mu
  base::rt::AsyncMutex apply_lock;
  std::mutex session_states_mu;
  std::map<std::string, WorkModeSlotStatusKind, std::less<>> session_states;  // under session_states_mu
  std::mutex last_voice_flow_mu;
  std::optional<VoiceSurfaceRevision> last_voice_flow;  // under last_voice_flow_mu
  // The status mode of the last event read from the settings, for the repeat filter's
  // log line (under last_event_mu; "combined" before the first).
  std::string last_mode{"combined"};
  // The last skip or failure logged at warn (kind and reason), under apply_lock: a skip
  // is logged when its reason changes, not once per event.
  std::string last_skip;

  // Takes the next run id.
  std::uint64_t next_run() { return run_id.fetch_add(1, std::memory_order_acq_rel) + 1; }
  [[nodiscard]] bool is_current(std::uint64_t run) const { return run_id.load(std::memory_order_acquire) == run; }
};

// ---- pure parts ----

// "<canonical provider>\0<session id>" for Codex and Claude sessions; empty otherwise.
[[nodiscard]] std::string session_identity(std::string_view provider, std::string_view session_id);
[[nodiscard]] bool has_matching_binding(const WorkModesConfig& config, std::string_view provider,
                                        std::string_view session_id);
// Records the event's kind for its session; each key bound to an agent session shows that
// session's last kind (idle when never seen), the others off.
[[nodiscard]] SlotProjection statuses_for_event(StatusLightsState& state, const WorkModesConfig& config,
                                                std::string_view provider, std::string_view session_id,
                                                PetState pet_state);
// (idle, off, off), (off, busy, off) or (off, off, pending).
[[nodiscard]] SlotProjection combined_projection(PetState pet_state);
[[nodiscard]] std::string status_backlight_color(WorkModeSlotStatusKind kind, const std::vector<std::string>& colors);
[[nodiscard]] murmex_devices::model::MurmexDeviceConfig status_backlight_device_config(
    murmex_devices::model::MurmexDeviceConfig device, const SlotProjection& kinds,
    const std::vector<std::string>& colors, std::uint8_t effect);
[[nodiscard]] murmex_devices::model::MurmexDeviceConfig combined_status_lights_device_config(
    murmex_devices::model::MurmexDeviceConfig device, const WorkModesConfig& config, PetState pet_state);
// "[k1=idle,k2=off,k3=off]".
[[nodiscard]] std::string status_light_projection_log(const SlotProjection& kinds);
// "[k1=-,k2=unassigned_agent,k3=claude-code/abc]".
[[nodiscard]] std::string status_light_agent_bindings_log(const WorkModesConfig& config);

// ---- entries ----

// Filters a repeat of the last event within 1.5 s, takes a run id and starts the apply
// task; returns at once.
void apply_status_backlight_for_pet_state(const AppHandle& app, const std::string& provider,
                                          const std::string& session_id, PetState pet_state);
// Restores the configured idle timeout once per voice flow (a repeat of the last
// revision is ignored); returns at once.
void apply_idle_backlight_after_voice_flow_exit(const AppHandle& app, VoiceSurfaceRevision revision);
// Forgets every session's last kind.
void reset(StatusLightsState& state);
// The local-data reset: a new run id, no last event, no last voice flow, and reset.
void reset_for_local_data(StatusLightsState& state);

// The status light the session store's hook forwarder calls.
class ManagedKeyboardStatusLight final : public session_store::KeyboardStatusLight {
 public:
  explicit ManagedKeyboardStatusLight(AppHandle app) : app_(std::move(app)) {}
  void apply_status_backlight_for_pet_state(const std::string& provider_key, const std::string& session_id,
                                            PetState state) override;

 private:
  AppHandle app_;
};

// The idle-backlight restore delivery and the voice flows call.
[[nodiscard]] std::shared_ptr<delivery::KeyboardManagementServices> keyboard_management_services();

}  // namespace app_lib::keyboard_profile_runtime::agent_status_lighting
