// Presentation modes, content fitting, the voice drawer, screenshots and the display watcher.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/pet_floating/presentation.h"

#include <cmath>
#include <limits>

#include "app_lib/app_handle.h"
#include "app_lib/overlay_window/lock_check.h"
#include "app_lib/overlay_window/overlay_window.h"
#include "app_lib/pet_floating/config.h"
#include "app_lib/pet_floating/screenshot_surface.h"
#include "app_lib/pet_floating/window.h"
#include "base/log.h"
#include "base/on_change.h"
#include "base/runtime/clock.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/runtime.h"
#include "platform/main_thread.h"

namespace app_lib::screenshot_quick_ask {
std::atomic<bool> SURFACE_ACTIVE{false};
}  // namespace app_lib::screenshot_quick_ask

namespace app_lib::pet_floating {
namespace {

constexpr base::log::Target kPresentationLog{"app_lib::pet_floating"};
constexpr base::log::Target kWatcherLog{"app_lib::pet_floating::presentation"};
constexpr std::string_view kPresentationMutex = "the pet presentation mutex";
constexpr auto kWatcherPeriod = std::chrono::milliseconds(500);

bool screenshot_active() { return screenshot_quick_ask::SURFACE_ACTIVE.load(std::memory_order_seq_cst); }

PetPresentationRuntimeState& runtime_state(const AppHandle& app) {
  if (auto state = app.try_state<PetPresentationRuntimeState>()) return *state;
  (void)app.manage(std::make_shared<PetPresentationRuntimeState>());
  return app.state<PetPresentationRuntimeState>();
}

void emit_presentation(const AppHandle& app) {
  (void)app.windows().emit_to("companion", kPresentationRequestedEvent,
                              base::json::encode(pet_presentation_snapshot(app)));
}

bool bottom_anchored(const PetFloatingConfig& config) {
  using Edge = PetFloatingAnchorEdge;
  if (config.anchor_edge == Edge::bottom) return true;
  if (config.anchor_edge == Edge::top) return false;
  return config.position.starts_with("bottom");
}

}  // namespace

std::string normalized_pet_presentation_mode(std::string_view mode) {
  if (mode == "expanded") return "agent";
  for (std::string_view known : {"collapsed", "peek", "voice", "agent", "launcher"}) {
    if (mode == known) return std::string(known);
  }
  return "collapsed";
}

std::pair<double, double> pet_window_size_for_mode(std::string_view mode) {
  const std::string m = normalized_pet_presentation_mode(mode);
  if (m == "launcher") return {404, 344};
  if (m == "voice" || m == "agent") return {404, 248};
  if (m == "peek") return {248, 52};
  return {kCollapsedSize, kCollapsedSize};
}

PetFloatingPresentationRequest set_pet_presentation(const AppHandle& app, std::string_view reason,
                                                    std::string_view mode) {
  const std::string m = normalized_pet_presentation_mode(mode);
  const std::string r = reason == "voice" ? "voice" : "status";
  auto& state = runtime_state(app);
  const overlay_window::lock_check::Held held(kPresentationMutex);
  std::lock_guard lock(state.mu);
  if (state.mode != m || state.reason != r) {
    state.mode = m;
    state.reason = r;
    const std::uint64_t rev = state.revision;
    state.revision = rev == 0 || rev == std::numeric_limits<std::uint64_t>::max() ? 1 : rev + 1;
  }
  return {state.mode, state.reason, state.revision};
}

PetFloatingPresentationRequest pet_presentation_snapshot(const AppHandle& app) {
  auto& state = runtime_state(app);
  const overlay_window::lock_check::Held held(kPresentationMutex);
  std::lock_guard lock(state.mu);
  return {state.mode, state.reason, state.revision};
}

base::Result<PetFloatingPresentationRequest> set_pet_floating_presentation_mode(const AppHandle& app,
                                                                                std::string_view requested) {
  if (screenshot_active()) {
    kPresentationLog.debug("[MurmexPet] presentation resize deferred while Screenshot Quick Ask is active");
    return pet_presentation_snapshot(app);
  }
  const std::string m = normalized_pet_presentation_mode(requested);
  auto request = set_pet_presentation(app, m == "voice" ? "voice" : "status", m);
  const PetFloatingConfig config = managed_config(app).value_or(normalize_config(default_config()));
  const auto [w, h] = pet_window_size_for_mode(m);
  kPresentationLog.info(
      "[MurmexPet] presentation mode requested mode={} normalized_mode={} enabled={} display_mode={} position={} "
      "render_engine={} size={}x{}",
      requested, m, config.enabled, config.display_mode, config.position, config.render_engine, w, h);
  if (config.enabled) {
    auto show = [app, config, w = w, h = h] { show_pet_window_with_size_transition(app, config, 2, w, h); };
    platform::MainThread* main = app.main_thread();
    if (!main) {
      show();
    } else if (auto posted = main->run_on_main_thread(std::move(show)); !posted) {
      return base::fail("Failed to schedule Pet presentation update: " + posted.error());
    }
  }
  return request;
}

void sync_pet_window(const AppHandle& app, const PetFloatingConfig& given) {
  const PetFloatingConfig config = normalize_config(given);
  if (config.enabled) {
    (void)set_pet_presentation(app, "status", "collapsed");
    show_pet_window_with_size_transition(app, config, 2, kCollapsedSize, kCollapsedSize);
  } else {
    hide_pet_window(app);
  }
}

bool show_pet_voice_drawer_if_enabled(const AppHandle& app) {
  auto config = managed_config(app);
  if (!config || !config->enabled) return false;
  (void)set_pet_presentation(app, "voice", "voice");
  const auto [w, h] = pet_window_size_for_mode("voice");
  show_pet_window_with_size_transition(app, *config, 2, w, h);
  emit_presentation(app);
  return true;
}

bool hide_pet_voice_drawer_if_enabled(const AppHandle& app) {
  auto config = managed_config(app);
  if (!config || !config->enabled) return false;
  if (pet_presentation_snapshot(app).mode != "voice") return false;
  (void)set_pet_presentation(app, "status", "collapsed");
  show_pet_window_with_size_transition(app, *config, 2, kCollapsedSize, kCollapsedSize);
  emit_presentation(app);
  return true;
}

bool hide_pet_for_screenshot(const AppHandle& app) {
  auto config = managed_config(app);
  if (!config || !config->enabled) return false;
  hide_pet_window(app);
  return true;
}

void restore_pet_after_screenshot(const AppHandle& app) {
  auto config = managed_config(app);
  if (!config || !config->enabled) return;
  (void)set_pet_presentation(app, "status", "collapsed");
  show_pet_window_with_size_transition(app, *config, 2, kCollapsedSize, kCollapsedSize);
  emit_presentation(app);
}

ContentHeight clamp_companion_content_height(std::optional<double> available, double requested) {
  constexpr double kMin = 160;
  double max = 420;
  if (available && std::isfinite(*available) && *available > 0) max = std::clamp(*available - 16, kMin, 420.0);
  double h = std::isfinite(requested) ? requested : 248;
  if (h < kMin) h = kMin;
  return {std::min(h, max), kMin, max};
}

boost::asio::awaitable<base::Result<PetFloatingContentSizeResult>> sync_pet_floating_content_size(
    AppHandle app, PetFloatingContentSizeRequest request) {
  const AppHandle handle = app;
  const PetFloatingContentSizeResult not_applied{false, std::nullopt};
  if (screenshot_active() || (request.mode != "voice" && request.mode != "agent")) co_return not_applied;
  const auto current = pet_presentation_snapshot(handle);
  if (current.mode != request.mode || current.revision != request.revision) co_return not_applied;
  auto config = managed_config(handle);
  if (!config || !config->enabled) co_return not_applied;
  std::optional<double> available;
  if (auto monitor = select_pet_monitor(handle, *config)) {
    const double s = std::isnan(monitor->scale_factor) || monitor->scale_factor < 1 ? 1.0 : monitor->scale_factor;
    available = static_cast<double>(monitor->work_area_size.height) / s;
  }
  const double height = clamp_companion_content_height(available, request.height).height;
  auto [sender, receiver] = base::rt::oneshot<bool>();
  auto resize = [handle, config = *config, request, height, sender = std::move(sender)]() mutable {
    const auto now = pet_presentation_snapshot(handle);
    const bool still = now.mode == request.mode && now.revision == request.revision;
    if (still) {
      show_pet_window_with_size_transition(handle, config, bottom_anchored(config) ? 1 : 0, kCompanionContentWidth,
                                           height);
    }
    (void)sender.send(still);
  };
  platform::MainThread* main = handle.main_thread();
  if (!main) {
    resize();
  } else if (auto posted = main->run_on_main_thread(std::move(resize)); !posted) {
    co_return base::fail("Failed to schedule Pet content-size update: " + posted.error());
  }
  auto applied = co_await receiver.recv();
  if (!applied) co_return base::fail("Pet content-size update was cancelled");
  co_return PetFloatingContentSizeResult{*applied, *applied ? std::optional<double>(height) : std::nullopt};
}

namespace {

// The watcher as a task on the runtime: it sleeps on the runtime's clock and hands each
// tick to the main thread.
boost::asio::awaitable<void> display_watcher(AppHandle app) {
  const AppHandle handle = app;
  base::rt::Clock& clock = handle.runtime().clock();
  base::OnChange scheduling;  // a tick that cannot be posted fails the same way on the next
  for (;;) {
    co_await base::rt::sleep(clock, kWatcherPeriod);
    platform::MainThread* main = handle.main_thread();
    if (!main) {
      refresh_pet_for_active_display_if_needed(handle);
      continue;
    }
    auto tick = [handle] { refresh_pet_for_active_display_if_needed(handle); };
    if (auto posted = main->run_on_main_thread(std::move(tick)); !posted) {
      if (scheduling.changed(posted.error())) {
        kWatcherLog.warn("[Drevan] Failed to schedule Pet active display watcher tick: {}", posted.error());
      }
    } else if (scheduling.clear()) {
      kWatcherLog.info("[Drevan] Pet active display watcher ticks are scheduled again");
    }
  }
}

// The watcher on the main thread's own timer: each tick refreshes the pet and queues the
// next one 500 ms on. False when the main thread keeps no timer or has stopped.
bool schedule_main_thread_tick(const AppHandle& app, std::chrono::steady_clock::time_point at) {
  platform::MainThread* main = app.main_thread();
  if (!main) return false;
  auto tick = [app] {
    // An application that has exited let go of its state: the watcher ends with it (a main
    // loop may run on after it, as in tests).
    if (!app.try_state<PetPresentationRuntimeState>()) return;
    refresh_pet_for_active_display_if_needed(app);
    // A loop stopped meanwhile refuses the next tick: the task on the runtime takes over,
    // and reports the refusal as a failed hand-over.
    if (!schedule_main_thread_tick(app, std::chrono::steady_clock::now() + kWatcherPeriod) &&
        app.try_state<PetPresentationRuntimeState>()) {
      (void)app.runtime().spawn(display_watcher(app));
    }
  };
  return main->run_on_main_thread_at(at, std::move(tick)).has_value();
}

}  // namespace

void spawn_pet_active_display_watcher(const AppHandle& app) {
  {
    auto& state = runtime_state(app);
    const overlay_window::lock_check::Held held(kPresentationMutex);
    std::lock_guard lock(state.mu);
    if (state.watcher_started) return;
    state.watcher_started = true;
  }
  // On the machine's clock the main thread keeps the watcher's time itself, so a tick
  // wakes the main thread alone; handed over by a task on the runtime it woke the clock's
  // thread, a worker and then the main thread. On another clock (a test's) the task
  // follows that clock.
  const bool machine_time = dynamic_cast<const base::rt::RealClock*>(&app.runtime().clock()) != nullptr;
  if (machine_time && schedule_main_thread_tick(app, std::chrono::steady_clock::now() + kWatcherPeriod)) return;
  (void)app.runtime().spawn(display_watcher(app));
}

void refresh_pet_for_active_display_if_needed(const AppHandle& app) {
  if (screenshot_active()) return;
  const std::string mode = pet_presentation_snapshot(app).mode;
  if (mode == "launcher" || mode == "agent" || mode == "voice") return;
  auto config = managed_config(app);
  if (!config || !config->enabled || config->display_mode != "follow_cursor") return;
  auto monitor = select_pet_monitor(app, *config);
  if (!monitor) return;
  std::string id = overlay_window::monitor_id(*monitor);
  {
    auto& state = runtime_state(app);
    const overlay_window::lock_check::Held held(kPresentationMutex);
    std::lock_guard lock(state.mu);
    if (state.active_display_id == id) return;
    state.active_display_id = std::move(id);
  }
  const auto [w, h] = pet_window_size_for_mode(mode);
  show_pet_window_with_size_transition(app, *config, 2, w, h);
}

}  // namespace app_lib::pet_floating
