// The voice floater in the companion window: showing and hiding the voice surface of one
// revision in the pet's voice drawer, and the start-up handshake with the companion page
// ("floater-ready", after which the global shortcuts are registered again).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/json/codec.h"
#include "base/runtime/runtime.h"

namespace app_lib::floater {

using voice_surface::VoiceSurfaceRevision;

inline constexpr std::string_view kServiceId = "floater";
inline constexpr std::string_view kServiceLabel = "Companion Voice Surface";
inline constexpr std::string_view kFloaterReadyEvent = "floater-ready";

// Events the pages send to the back end, by name. Listeners stay installed and run on
// the delivering thread, outside the registry's lock, in installation order. Managed
// state (created on first use).
class PageEventListeners {
 public:
  using Listener = std::function<void(const AppHandle&, const base::json::Value& payload)>;
  void listen(std::string event, Listener listener);
  // Runs every listener of `event`; how many ran.
  std::size_t deliver(const AppHandle& app, std::string_view event, const base::json::Value& payload) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Listener>>> listeners_;
};
// A page event reaching the back end (the window backend calls it for its pages).
std::size_t deliver_page_event(const AppHandle& app, std::string_view event,
                               const base::json::Value& payload = base::json::Value(nullptr));

enum class FloaterSizeMode { Standard, Compact };

// Managed state (created on first use).
struct FloaterRuntimeState {
  std::mutex mu;
  bool listener_installed = false;
  FloaterSizeMode last_size_mode = FloaterSizeMode::Standard;
  bool ready_seen = false;  // a "floater-ready" arrived
};

// What the keyboard management does after the companion is ready: restores the link
// between input devices and keyboard profiles. Managed by its owner; when none is
// managed the step is skipped with a debug line.
class InputDeviceProfileLinkage {
 public:
  virtual ~InputDeviceProfileLinkage() = default;
  virtual void restore_input_device_profile_linkage(const AppHandle& app) = 0;
};

// Installs the "floater-ready" listener once: marks the service ready, then on the main
// thread registers every shortcut again (a failure marks it failed) and restores the
// input-device profile linkage.
void prepare_companion_voice_surface(const AppHandle& app);
// No companion page need ever send "floater-ready" (on Linux none may exist): `wait`
// after this call, unless one arrived meanwhile, the input-device profile linkage is
// restored at start all the same, on the main thread.
base::rt::JoinHandle<void> restore_linkage_unless_floater_ready(AppHandle app, std::chrono::milliseconds wait);
// Schedules, on the main thread and only while `surface` is the current voice surface, the
// drawer's show.
void show_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface);
// Releases the shortcut gate bound to `surface` (a refusal keeps the surface shown), then
// schedules, on the main thread and only while `surface` is current, the drawer's hide and
// "voice-floater-dismissed".
void hide_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface);
void show_floater_inner(const AppHandle& app, std::optional<FloaterSizeMode> mode);
void hide_floater_inner(const AppHandle& app);

// The one companion window behind the shortcut flows and delivery.
class CompanionVoiceSurface final : public shortcut::floater_terminal::CompanionWindow,
                                    public delivery::CompanionWindowServices {
 public:
  void show_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface) override;
  void hide_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface) override;
};

}  // namespace app_lib::floater
