// The voice floater in the companion window and the companion page's handshake.
#include "app_lib/floater/floater.h"

#include "app_lib/app_handle.h"
#include "app_lib/ipc/events.h"
#include "app_lib/overlay_window/lock_check.h"
#include "app_lib/overlay_window/overlay_window.h"
#include "app_lib/pet_floating/presentation.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/startup_service.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "platform/main_thread.h"

namespace app_lib::floater {
namespace {

constexpr base::log::Target kFloaterLog{"app_lib::floater"};
constexpr std::string_view kVoiceSurfaceLock = "the voice-surface lock";
using startup_service::StartupServiceStatus;

template <class F>
base::Status on_main_thread(const AppHandle& app, F task) {
  platform::MainThread* main = app.main_thread();
  if (!main) {
    task();
    return {};
  }
  return main->run_on_main_thread(std::move(task));
}

FloaterRuntimeState& runtime_state(const AppHandle& app) {
  if (auto state = app.try_state<FloaterRuntimeState>()) return *state;
  (void)app.manage(std::make_shared<FloaterRuntimeState>());
  return app.state<FloaterRuntimeState>();
}

PageEventListeners& listeners(const AppHandle& app) {
  if (auto registry = app.try_state<PageEventListeners>()) return *registry;
  (void)app.manage(std::make_shared<PageEventListeners>());
  return app.state<PageEventListeners>();
}

void hide_standalone_floater(const AppHandle& app) {
  platform::Windows* windows = overlay_window::platform_windows(app);
  if (windows && windows->exists("floater")) (void)windows->hide("floater");
}

void restore_linkage(const AppHandle& app, std::string_view when) {
  if (auto linkage = app.try_state<InputDeviceProfileLinkage>()) {
    linkage->restore_input_device_profile_linkage(app);
  } else {
    kFloaterLog.debug("[Drevan] No input device profile linkage to restore {}", when);
  }
}

void on_floater_ready(const AppHandle& app) {
  {
    auto& state = runtime_state(app);
    std::lock_guard lock(state.mu);
    state.ready_seen = true;
  }
  startup_service::mark(app, kServiceId, kServiceLabel, StartupServiceStatus::ready, "Companion listeners ready");
  auto registered = on_main_thread(app, [app] {
    if (auto done = shortcut::register_all_shortcuts(app); !done) {
      startup_service::mark(app, kServiceId, kServiceLabel, StartupServiceStatus::failed,
                            "Shortcut registration failed after floater ready: " + done.error());
      kFloaterLog.error("[Drevan] Failed to register shortcuts after floater ready: {}", done.error());
    }
    restore_linkage(app, "after floater ready");
  });
  if (!registered) kFloaterLog.warn("[Drevan] Failed to schedule shortcut registration after floater ready: {}", registered.error());
}

boost::asio::awaitable<void> restore_after(AppHandle app, std::chrono::milliseconds wait) {
  co_await base::rt::sleep(app.runtime().clock(), wait);
  {
    auto& state = runtime_state(app);
    std::lock_guard lock(state.mu);
    if (state.ready_seen) co_return;
  }
  kFloaterLog.info("[Drevan] No companion page reported in {} ms after start; restoring the input device linkage",
                   wait.count());
  auto scheduled = on_main_thread(app, [app] { restore_linkage(app, "at start"); });
  if (!scheduled) kFloaterLog.warn("[Drevan] Failed to schedule the input device linkage restore: {}", scheduled.error());
}

}  // namespace

base::rt::JoinHandle<void> restore_linkage_unless_floater_ready(AppHandle app, std::chrono::milliseconds wait) {
  auto& runtime = app.runtime();
  return runtime.spawn(restore_after(std::move(app), wait));
}

void PageEventListeners::listen(std::string event, Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.emplace_back(std::move(event), std::make_shared<Listener>(std::move(listener)));
}

std::size_t PageEventListeners::deliver(const AppHandle& app, std::string_view event,
                                        const base::json::Value& payload) const {
  std::vector<std::shared_ptr<Listener>> matching;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, listener] : listeners_) {
      if (name == event) matching.push_back(listener);
    }
  }
  for (const auto& listener : matching) (*listener)(app, payload);
  return matching.size();
}

std::size_t deliver_page_event(const AppHandle& app, std::string_view event, const base::json::Value& payload) {
  return listeners(app).deliver(app, event, payload);
}

void prepare_companion_voice_surface(const AppHandle& app) {
  {
    auto& state = runtime_state(app);
    std::lock_guard lock(state.mu);
    if (state.listener_installed) return;
    state.listener_installed = true;
  }
  listeners(app).listen(std::string(kFloaterReadyEvent),
                        [](const AppHandle& handle, const base::json::Value&) { on_floater_ready(handle); });
}

void show_floater_inner(const AppHandle& app, std::optional<FloaterSizeMode> mode) {
  kFloaterLog.info("[Drevan] show_floater called");
  {
    auto& state = runtime_state(app);
    std::lock_guard lock(state.mu);
    if (mode) {
      state.last_size_mode = *mode;
    } else {
      mode = state.last_size_mode;
    }
  }
  const bool taken = pet_floating::show_pet_voice_drawer_if_enabled(app);
  hide_standalone_floater(app);
  if (taken) {
    kFloaterLog.info("[Drevan] Routed Voice presentation to companion anchor");
  } else {
    kFloaterLog.error("[Drevan] Companion Voice surface unavailable; standalone floater is retired");
  }
}

void hide_floater_inner(const AppHandle& app) {
  const bool handled = pet_floating::hide_pet_voice_drawer_if_enabled(app);
  hide_standalone_floater(app);
  if (handled) kFloaterLog.info("[Drevan] Persistent companion enabled; routed floater hide to Pet drawer");
}

void show_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface) {
  auto scheduled = on_main_thread(app, [app, surface] {
    (void)voice_surface::with_current_voice_surface(surface, [&] {
      const overlay_window::lock_check::Held held(kVoiceSurfaceLock);
      show_floater_inner(app, FloaterSizeMode::Standard);
    });
  });
  if (!scheduled) kFloaterLog.warn("[Drevan] Failed to schedule generation-scoped floater show: {}", scheduled.error());
}

void hide_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface) {
  if (auto released = shortcut::release_shortcut_gate_for_surface(surface); !released) {
    kFloaterLog.error(
        "[Drevan] Refusing to hide Voice surface before temporary shortcuts are released surface_generation={}: {}",
        surface.as_wire(), released.error());
    return;
  }
  auto scheduled = on_main_thread(app, [app, surface] {
    (void)voice_surface::with_current_voice_surface(surface, [&] {
      const overlay_window::lock_check::Held held(kVoiceSurfaceLock);
      hide_floater_inner(app);
      auto sent = ipc::emit_event(app, ipc::event::VoiceFloaterDismissed{surface.as_wire()});
      if (!sent) {
        kFloaterLog.warn("[Drevan] Failed to notify frontend of Voice surface dismissal surface_generation={}: {}",
                  surface.as_wire(), sent.error());
      }
    });
  });
  if (!scheduled) kFloaterLog.warn("[Drevan] Failed to schedule generation-scoped floater hide: {}", scheduled.error());
}

void CompanionVoiceSurface::show_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface) {
  floater::show_floater_for_voice_surface(app, surface);
}
void CompanionVoiceSurface::hide_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface) {
  floater::hide_floater_for_voice_surface(app, surface);
}

}  // namespace app_lib::floater
