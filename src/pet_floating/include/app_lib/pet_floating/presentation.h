// The pet window's presentation: one mode at a time (collapsed, peek, voice, agent,
// launcher) with a revision, content-height fitting, the voice drawer, hiding for a
// screenshot, and the watcher that follows the cursor's display.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/pet_floating/pet_config.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::pet_floating {

inline constexpr std::string_view kPresentationRequestedEvent = "pet-floating-presentation-requested";
inline constexpr double kCompanionContentWidth = 404;

struct PetFloatingPresentationRequest {
  std::string mode;
  std::string reason;
  std::uint64_t revision = 1;
  friend bool operator==(const PetFloatingPresentationRequest&, const PetFloatingPresentationRequest&) = default;
};
constexpr auto json_record(base::json::Tag<PetFloatingPresentationRequest>) {
  using namespace base::json;
  using R = PetFloatingPresentationRequest;
  return record<R>("PetFloatingPresentationRequest", field("mode", &R::mode), field("reason", &R::reason),
                   field("revision", &R::revision));
}

struct PetFloatingContentSizeRequest {
  std::string mode;
  double height = 0;
  std::uint64_t revision = 0;
};
constexpr auto json_record(base::json::Tag<PetFloatingContentSizeRequest>) {
  using namespace base::json;
  using R = PetFloatingContentSizeRequest;
  return record<R>("PetFloatingContentSizeRequest", field("mode", &R::mode), field("height", &R::height),
                   field("revision", &R::revision));
}

struct PetFloatingContentSizeResult {
  bool applied = false;
  std::optional<double> height;
  friend bool operator==(const PetFloatingContentSizeResult&, const PetFloatingContentSizeResult&) = default;
};
constexpr auto json_record(base::json::Tag<PetFloatingContentSizeResult>) {
  using namespace base::json;
  using R = PetFloatingContentSizeResult;
  return record<R>("PetFloatingContentSizeResult", field("applied", &R::applied), field("height", &R::height));
}

// The process-wide presentation; managed state (created on first use). The mutex is held
// only to read or update the fields, never across a window call or the configuration lock.
struct PetPresentationRuntimeState {
  std::mutex mu;
  std::string mode = "collapsed";
  std::string reason = "status";
  std::optional<std::string> active_display_id;
  std::uint64_t revision = 1;
  bool watcher_started = false;
};

struct ContentHeight {
  double height = 0;
  double min = 0;
  double max = 0;
};

// "expanded" reads as "agent"; the five modes stay; anything else is "collapsed".
[[nodiscard]] std::string normalized_pet_presentation_mode(std::string_view mode);
// Logical width and height of the window for a mode.
[[nodiscard]] std::pair<double, double> pet_window_size_for_mode(std::string_view mode);
// Stores mode and reason ("voice" or "status"), advancing the revision when either
// changes (never to 0); the request now in force.
PetFloatingPresentationRequest set_pet_presentation(const AppHandle& app, std::string_view reason,
                                                    std::string_view mode);
[[nodiscard]] PetFloatingPresentationRequest pet_presentation_snapshot(const AppHandle& app);
// Changes the presentation and schedules the resize on the main thread; deferred (the
// snapshot unchanged) while a screenshot quick ask is on screen.
[[nodiscard]] base::Result<PetFloatingPresentationRequest> set_pet_floating_presentation_mode(const AppHandle& app,
                                                                                            std::string_view mode);
// Collapses and shows the pet when enabled, else hides it.
void sync_pet_window(const AppHandle& app, const PetFloatingConfig& config);
[[nodiscard]] bool show_pet_voice_drawer_if_enabled(const AppHandle& app);
[[nodiscard]] bool hide_pet_voice_drawer_if_enabled(const AppHandle& app);
[[nodiscard]] bool hide_pet_for_screenshot(const AppHandle& app);
void restore_pet_after_screenshot(const AppHandle& app);
[[nodiscard]] ContentHeight clamp_companion_content_height(std::optional<double> available, double requested);
// Fits the voice or agent panel to the page's content for the revision the page holds;
// waits for the main thread. Not applied for another mode, an old revision, a revision
// overtaken meanwhile, a disabled pet or while a screenshot quick ask is on screen.
[[nodiscard]] boost::asio::awaitable<base::Result<PetFloatingContentSizeResult>> sync_pet_floating_content_size(
    AppHandle app, PetFloatingContentSizeRequest request);
// Starts the 500 ms display watcher once per application: on the main thread's own timer
// when the runtime runs on the machine's clock and the main thread keeps one, else as a
// task on the runtime's clock that hands each tick to the main thread.
void spawn_pet_active_display_watcher(const AppHandle& app);
// One watcher tick; on the main thread.
void refresh_pet_for_active_display_if_needed(const AppHandle& app);

}  // namespace app_lib::pet_floating
