// The screenshot quick ask: the one capture session (the frozen display under the
// pointer, its preview and its windows), the two faces of the companion window (the
// full-display selection overlay and the composer beside the selection), its end
// (`cleanup`), its expiry after five minutes on the runtime's clock, the error texts the
// user sees, the latency lines, the six commands of the companion page and the close
// guard of the companion window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "base/runtime/clock.h"
#include "base/runtime/mutex.h"
#include "murmex_desktop/capture.h"

namespace platform {
struct Monitor;
}  // namespace platform

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::screenshot_quick_ask {

// The window both faces live in.
inline constexpr std::string_view kCompanionLabel = "companion";
inline constexpr std::chrono::seconds kSessionLifetime{300};
inline constexpr std::uint64_t kMaxFramePixels = 40'000'000;
inline constexpr std::size_t kMaxPngBytes = 16'777'216;
inline constexpr std::int64_t kMinOverlapPoints = 24;
inline constexpr std::uint32_t kMinSelectionPixels = 24;

// Fractions of the captured image (0 left or top, 1 right or bottom).
struct NormalizedBounds {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const NormalizedBounds&, const NormalizedBounds&) = default;
};
constexpr auto json_record(base::json::Tag<NormalizedBounds>) {
  using namespace base::json;
  using B = NormalizedBounds;
  return record<B>("NormalizedBounds", field("x", &B::x), field("y", &B::y), field("width", &B::width),
                   field("height", &B::height));
}

// A window offered as a ready-made selection.
struct ScreenshotWindowTarget {
  std::string id;
  std::string app_name;
  std::string title;
  NormalizedBounds bounds{};
  friend bool operator==(const ScreenshotWindowTarget&, const ScreenshotWindowTarget&) = default;
};
constexpr auto json_record(base::json::Tag<ScreenshotWindowTarget>) {
  using namespace base::json;
  using W = ScreenshotWindowTarget;
  return record<W>("ScreenshotWindowTarget", field("id", &W::id), field("appName", &W::app_name),
                   field("title", &W::title), field("bounds", &W::bounds));
}

enum class ScreenshotImageKind { preview, thumbnail };
constexpr auto json_enum(base::json::Tag<ScreenshotImageKind>) {
  using namespace base::json;
  using K = ScreenshotImageKind;
  return enumeration<K>("ScreenshotImageKind", enumerator(K::preview, "preview"), enumerator(K::thumbnail, "thumbnail"));
}

struct ScreenshotQuickAskSessionView {
  std::string capture_id;
  std::string phase;  // "selecting" or "composing"
  std::uint32_t image_width = 0, image_height = 0;
  std::vector<ScreenshotWindowTarget> windows;
  std::optional<NormalizedBounds> selected_bounds;
  bool has_thumbnail = false;
  friend bool operator==(const ScreenshotQuickAskSessionView&, const ScreenshotQuickAskSessionView&) = default;
};
constexpr auto json_record(base::json::Tag<ScreenshotQuickAskSessionView>) {
  using namespace base::json;
  using V = ScreenshotQuickAskSessionView;
  return record<V>("ScreenshotQuickAskSessionView", field("captureId", &V::capture_id), field("phase", &V::phase),
                   field("imageWidth", &V::image_width), field("imageHeight", &V::image_height),
                   field("windows", &V::windows), field("selectedBounds", &V::selected_bounds),
                   field("hasThumbnail", &V::has_thumbnail));
}

// The selected area at full resolution.
struct CroppedSelection {
  std::string id;
  std::string png;
  std::uint32_t width = 0, height = 0;
};

// The one capture session.
struct PendingScreenshotQuickAsk {
  std::string capture_id;  // "<action id>-<uuid v4>"
  std::string monitor_id;
  murmex_desktop::capture::DesktopCaptureFrame frame;
  std::string preview_png;
  std::vector<ScreenshotWindowTarget> windows;
  NormalizedBounds selected_bounds{};
  std::optional<CroppedSelection> selection;
  base::rt::Clock::TimePoint created_at{};
  bool submitted = false;
};

// The managed session state, read and changed only while `mutex` is held: the session
// and the receipt of the press that began it (kept while its surface is active, so the
// end releases that press's gate only). `capture_number` counts the sessions begun (the
// newest one's number); it changes only under `mutex`, and is read without it by the
// callers of `cleanup`, which name the capture they end.
struct ScreenshotQuickAskState {
  base::rt::AsyncMutex mutex;
  std::optional<PendingScreenshotQuickAsk> session;
  std::optional<delivery::DeliveryOperationReceipt> surface_receipt;
  std::atomic<std::uint64_t> capture_number{0};
};

// The capture layer the session uses; managed. Missing: this machine's.
struct ScreenshotCaptureServices {
  murmex_desktop::capture::CaptureServices capture;
};

// A question of this session is being answered.
extern std::atomic<bool> SUBMITTING;

// Starts a session for the action holding `receipt` (which the session keeps until it
// ends): freezes the display under the pointer, stores the session and shows the
// selection overlay. A failure leaves no session and releases nothing of `receipt`; the
// pet is shown again when this hid it. Errors are the texts the user sees.
[[nodiscard]] boost::asio::awaitable<base::Status> begin(AppHandle app, std::string action_id,
                                                         delivery::DeliveryOperationReceipt receipt);
// Ends the session and the surface of capture `capture` (a `capture_number`): the closed
// event when the surface was active, the pet back, and the gate of the press that began
// it released (only while that press still owns it). Does nothing once a newer capture
// has begun: a late cleanup of an older capture leaves the newer one alone. Never fails.
[[nodiscard]] boost::asio::awaitable<void> cleanup(AppHandle app, std::uint64_t capture);
// The number of the newest capture begun (0: none yet).
[[nodiscard]] std::uint64_t current_capture(const AppHandle& app);

// What the capture job gives.
struct CapturedSession {
  murmex_desktop::capture::DesktopCaptureFrame frame;
  std::string preview_png;
  std::vector<ScreenshotWindowTarget> windows;
};
// The blocking capture job of `region` (points): frame, preview and offered windows.
[[nodiscard]] base::Result<CapturedSession> capture_session(const murmex_desktop::capture::CaptureServices& services,
                                                            const murmex_desktop::capture::DesktopCaptureRegion& region);
// The windows that overlap the region by at least 24 × 24 points, as fractions of it.
[[nodiscard]] std::vector<ScreenshotWindowTarget> normalized_windows(
    const std::vector<murmex_desktop::capture::DesktopCaptureWindow>& windows,
    const murmex_desktop::capture::DesktopCaptureRegion& region);

[[nodiscard]] ScreenshotQuickAskSessionView view(const PendingScreenshotQuickAsk& session);
// Expiry (more than 300 s since creation on `now`) first, then the capture id.
[[nodiscard]] base::Status ensure_capture_id(const PendingScreenshotQuickAsk& session, std::string_view capture_id,
                                             base::rt::Clock::TimePoint now);
[[nodiscard]] std::string capture_error_message(const murmex_desktop::capture::DesktopCaptureError& error);
// The vision-model hint or the generic failure; never the raw text.
[[nodiscard]] std::string safe_assistant_error(std::string_view error);

// The selection overlay over `monitor` and the composer next to `bounds`.
[[nodiscard]] base::Status show_selection_window(const AppHandle& app, const platform::Monitor& monitor,
                                                 std::string_view capture_id);
void show_composer(const AppHandle& app, const platform::Monitor& monitor, const NormalizedBounds& bounds);

// The module: the session state, the capture services (`capture`; none: this machine's),
// the six commands and the companion window's close guard.
void register_screenshot_quick_ask_module(AppOptions& options,
                                          std::optional<murmex_desktop::capture::CaptureServices> capture = {});

}  // namespace app_lib::screenshot_quick_ask
