// The screenshot quick ask session: begin, the capture job, the window faces, the expiry,
// cleanup and the texts the user sees.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/screenshot_quick_ask/session.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/ipc/events.h"
#include "app_lib/overlay_window/overlay_window.h"
#include "app_lib/pet_floating/presentation.h"
#include "app_lib/pet_floating/screenshot_surface.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/uuid.h"
#include "murmex_desktop/capture_image.h"
#include "platform/windows.h"

namespace app_lib::screenshot_quick_ask {

std::atomic<bool> SUBMITTING{false};

namespace {

constexpr base::log::Target kScreenshotQuickAskSessionLog{"app_lib::screenshot_quick_ask"};
namespace capture = murmex_desktop::capture;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kBusy = "已有截屏提问正在进行";
constexpr std::string_view kNoDisplay = "没有可用的显示器";
constexpr std::string_view kDisplayGone = "截屏所在显示器已不可用";
constexpr std::string_view kWindowNotReady = "Murmex 浮窗尚未就绪，请稍后重试";
constexpr std::string_view kUnknownApp = "应用窗口";
// The pet window fades out before the display is frozen, so it is not in the picture.
constexpr std::chrono::milliseconds kPetHideSettle{24};

void log_stage(std::string_view stage, Steady::time_point since, std::string_view capture_id) {
  if (!base::log::enabled(base::log::Level::info)) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count();
  kScreenshotQuickAskSessionLog.info("[ScreenshotLatency] stage={} elapsed_ms={} capture_id={}", stage, elapsed,
            capture_id.empty() ? std::string_view("-") : capture_id);
}

ScreenshotQuickAskState& state_of(const AppHandle& app) { return app.state<ScreenshotQuickAskState>(); }

capture::CaptureServices capture_services_of(const AppHandle& app) {
  if (auto services = app.try_state<ScreenshotCaptureServices>()) return services->capture;
  return capture::system_capture_services();
}

std::int32_t round_i32(double v) { return static_cast<std::int32_t>(std::lround(v)); }
std::uint32_t round_u32(double v) { return v <= 0 ? 0u : static_cast<std::uint32_t>(std::lround(v)); }

// The session expires 300 s after it began; at that point its surface goes too, unless a
// newer capture began since (cleanup checks that under the session's lock). The deadline
// is fixed by the caller: the task may first run only after the clock has moved on.
boost::asio::awaitable<void> expire(AppHandle app, std::uint64_t capture, base::rt::Clock::TimePoint deadline) {
  co_await base::rt::sleep_until(app.runtime().clock(), deadline);
  auto cleaning = cleanup(app, capture);
  co_await std::move(cleaning);
}

base::Status begin_failed(const AppHandle& app, bool pet_hidden, std::string message) {
  if (pet_hidden) pet_floating::restore_pet_after_screenshot(app);
  return base::fail(std::move(message));
}

}  // namespace

std::vector<ScreenshotWindowTarget> normalized_windows(const std::vector<capture::DesktopCaptureWindow>& windows,
                                                       const capture::DesktopCaptureRegion& region) {
  std::vector<ScreenshotWindowTarget> out;
  const std::int64_t rx = region.x, ry = region.y, rw = region.width, rh = region.height;
  if (rw == 0 || rh == 0) return out;
  for (const auto& w : windows) {
    if (w.excluded || w.id.empty()) continue;
    const std::int64_t left = std::max<std::int64_t>(w.x, rx);
    const std::int64_t top = std::max<std::int64_t>(w.y, ry);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{w.x} + w.width, rx + rw);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{w.y} + w.height, ry + rh);
    if (left >= right || top >= bottom) continue;
    if (right - left < kMinOverlapPoints || bottom - top < kMinOverlapPoints) continue;
    ScreenshotWindowTarget target;
    target.id = w.id;
    target.app_name = w.app.display_name.empty() ? std::string(kUnknownApp) : w.app.display_name;
    target.title = w.title.value_or("");
    target.bounds = {static_cast<double>(left - rx) / static_cast<double>(rw),
                     static_cast<double>(top - ry) / static_cast<double>(rh),
                     static_cast<double>(right - left) / static_cast<double>(rw),
                     static_cast<double>(bottom - top) / static_cast<double>(rh)};
    out.push_back(std::move(target));
  }
  return out;
}

base::Result<CapturedSession> capture_session(const capture::CaptureServices& services,
                                              const capture::DesktopCaptureRegion& region) {
  const auto started = Steady::now();
  auto frame = capture::capture_region_frame(services, region);
  if (!frame) {
    kScreenshotQuickAskSessionLog.warn("[ScreenshotQuickAsk] display capture failed: {}", frame.error().message());
    return base::fail(capture_error_message(frame.error()));
  }
  log_stage("frame_captured", started, "");
  const std::uint64_t pixels = std::uint64_t{frame->width} * frame->height;
  if (pixels >= (std::uint64_t{1} << 62)) return base::fail("截屏尺寸无效，请重试");
  if (pixels > kMaxFramePixels || frame->rgba.size() != pixels * 4) {
    return base::fail("截屏图像过大，请缩小显示器分辨率或截取范围后重试");
  }
  const auto preview_started = Steady::now();
  auto preview = murmex_desktop::capture_image::preview_capture_frame_png(*frame, 1920, 1200);
  if (!preview) return base::fail("生成截屏预览失败：" + preview.error().message());
  if (preview->png.size() > kMaxPngBytes) return base::fail("截屏图像过大，请缩小截取范围后重试");
  log_stage("preview_encoded", preview_started, "");
  const auto listing_started = Steady::now();
  std::vector<ScreenshotWindowTarget> targets;
  if (auto windows = capture::capture_windows(services)) targets = normalized_windows(*windows, region);
  log_stage("windows_enumerated", listing_started, "");
  return CapturedSession{std::move(*frame), std::move(preview->png), std::move(targets)};
}

ScreenshotQuickAskSessionView view(const PendingScreenshotQuickAsk& session) {
  ScreenshotQuickAskSessionView v;
  v.capture_id = session.capture_id;
  v.phase = session.selection ? "composing" : "selecting";
  v.image_width = session.frame.width;
  v.image_height = session.frame.height;
  v.windows = session.windows;
  if (session.selection) v.selected_bounds = session.selected_bounds;
  v.has_thumbnail = session.selection.has_value();
  return v;
}

base::Status ensure_capture_id(const PendingScreenshotQuickAsk& session, std::string_view capture_id,
                               base::rt::Clock::TimePoint now) {
  if (now - session.created_at > kSessionLifetime) return base::fail("截屏会话已过期");
  if (session.capture_id != capture_id) return base::fail("截屏会话已失效");
  return {};
}

std::string capture_error_message(const capture::DesktopCaptureError& error) {
  using K = capture::DesktopCaptureError::Kind;
  switch (error.kind) {
    case K::PermissionDenied:
    case K::Unavailable: return "无法截取屏幕，请在系统设置中允许 Murmex 录制屏幕后重试。";
    case K::Unsupported: return "当前系统暂不支持截屏提问。";
    default: return "截屏失败，请稍后重试。";
  }
}

std::string safe_assistant_error(std::string_view error) {
  std::string lower(error);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"image", "vision", "multimodal", "content type", "400"}) {
    if (lower.find(word) != std::string::npos) return "当前模型暂不支持图片理解，请在设置中选择支持视觉的模型。";
  }
  return "截屏提问失败，请稍后重试。";
}

base::Status show_selection_window(const AppHandle& app, const platform::Monitor& monitor,
                                   std::string_view capture_id) {
  platform::Windows* windows = overlay_window::platform_windows(app);
  if (windows == nullptr || !windows->exists(kCompanionLabel)) return base::fail(std::string(kWindowNotReady));
  if (auto step = windows->set_ignore_cursor_events(kCompanionLabel, false); !step) {
    return base::fail("启用截屏交互失败：" + step.error());
  }
  if (auto step = windows->set_size(kCompanionLabel, monitor.size); !step) {
    return base::fail("设置截屏窗口大小失败：" + step.error());
  }
  if (auto step = windows->set_position(kCompanionLabel, monitor.position); !step) {
    return base::fail("设置截屏窗口位置失败：" + step.error());
  }
  if (auto step = ipc::emit_to(app, kCompanionLabel, "screenshot-quick-ask-opened", base::json::Value(capture_id));
      !step) {
    return base::fail("激活截屏界面失败：" + step.error());
  }
  if (auto step = windows->show(kCompanionLabel); !step) return base::fail("显示截屏窗口失败：" + step.error());
  (void)windows->focus(kCompanionLabel);
  return {};
}

void show_composer(const AppHandle& app, const platform::Monitor& monitor, const NormalizedBounds& bounds) {
  platform::Windows* windows = overlay_window::platform_windows(app);
  if (windows == nullptr || !windows->exists(kCompanionLabel)) return;
  const double s = monitor.scale_factor;
  const double right = (bounds.x + bounds.width) * monitor.size.width;
  const double bottom = (bounds.y + bounds.height) * monitor.size.height;
  std::int64_t x = std::int64_t{monitor.position.x} + std::lround(12 * s) + std::lround(right);
  std::int64_t y = std::int64_t{monitor.position.y} - std::lround(250 * s) + std::lround(bottom);
  const std::int64_t wx = monitor.work_area_position.x, wy = monitor.work_area_position.y;
  const std::int64_t max_x = std::max<std::int64_t>(wx, wx + monitor.work_area_size.width - std::lround(480 * s));
  const std::int64_t max_y = std::max<std::int64_t>(wy, wy + monitor.work_area_size.height - std::lround(250 * s));
  x = std::clamp(x, wx, max_x);
  y = std::clamp(y, wy, max_y);
  overlay_window::apply_window_frame_with_transition(
      app, kCompanionLabel, overlay_window::OverlayPlacement{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), s},
      std::nullopt, 480, 250);
  (void)windows->focus(kCompanionLabel);
}

boost::asio::awaitable<base::Status> begin(AppHandle app, std::string action_id,
                                           delivery::DeliveryOperationReceipt receipt) {
  auto& state = state_of(app);
  if (SURFACE_ACTIVE.load()) co_return base::fail(std::string(kBusy));
  {
    auto lock = co_await state.mutex.lock();
    if (state.session) co_return base::fail(std::string(kBusy));
  }

  const auto t0 = Steady::now();
  const bool pet_hidden = pet_floating::hide_pet_for_screenshot(app);
  co_await base::rt::sleep(app.runtime().clock(), kPetHideSettle);
  log_stage("anchor_hidden", t0, "");
  // A failure from here on shows the pet again; the press's gate stays with the caller,
  // which shows the failure on the floater and releases it there.

  std::optional<platform::Monitor> monitor = overlay_window::cursor_monitor(app, "screenshot quick ask");
  if (!monitor) {
    if (platform::Windows* windows = overlay_window::platform_windows(app)) {
      if (auto primary = windows->primary_monitor(); primary && *primary) monitor = **primary;
    }
  }
  if (!monitor) co_return begin_failed(app, pet_hidden, std::string(kNoDisplay));

  const std::string monitor_id = overlay_window::monitor_id(*monitor);
  const auto t1 = Steady::now();
  const double scale = monitor->scale_factor > 0 && std::isfinite(monitor->scale_factor) ? monitor->scale_factor : 1.0;
  const capture::DesktopCaptureRegion region{round_i32(monitor->position.x / scale), round_i32(monitor->position.y / scale),
                                             round_u32(monitor->size.width / scale),
                                             round_u32(monitor->size.height / scale)};
  auto job = [services = capture_services_of(app), region] { return capture_session(services, region); };
  auto captured = co_await app.runtime().spawn_blocking(std::move(job));
  if (!captured) co_return begin_failed(app, pet_hidden, "截屏任务异常结束：" + captured.error());
  if (!*captured) co_return begin_failed(app, pet_hidden, std::move(captured->error()));
  log_stage("capture_ready", t1, "");

  PendingScreenshotQuickAsk session;
  session.capture_id = action_id + "-" + base::Uuid::new_v4().to_string();
  session.monitor_id = monitor_id;
  session.frame = std::move((*captured)->frame);
  session.preview_png = std::move((*captured)->preview_png);
  session.windows = std::move((*captured)->windows);
  session.created_at = app.runtime().clock().now();
  const auto expires_at = session.created_at + kSessionLifetime;
  const std::string capture_id = session.capture_id;

  std::uint64_t number = 0;
  auto shown_on = overlay_window::monitor_by_id(app, monitor_id);
  if (!shown_on) co_return begin_failed(app, pet_hidden, std::string(kDisplayGone));
  {
    auto lock = co_await state.mutex.lock();
    state.session = std::move(session);
    state.surface_receipt = receipt;
    number = state.capture_number.fetch_add(1) + 1;
  }
  SURFACE_ACTIVE.store(true);
  if (auto shown = show_selection_window(app, *shown_on, capture_id); !shown) {
    SURFACE_ACTIVE.store(false);
    {
      auto lock = co_await state.mutex.lock();
      state.session.reset();
      state.surface_receipt.reset();
    }
    co_return begin_failed(app, pet_hidden, std::move(shown.error()));
  }
  log_stage("floater_visible", t0, capture_id);
  (void)app.runtime().spawn(expire(app, number, expires_at));
  co_return base::Status{};
}

boost::asio::awaitable<void> cleanup(AppHandle app, std::uint64_t capture) {
  bool was_active = false;
  bool had_session = false;
  std::optional<delivery::DeliveryOperationReceipt> receipt;
  auto close_surface = [&] {
    was_active = SURFACE_ACTIVE.exchange(false);
    if (was_active) (void)ipc::emit_to(app, kCompanionLabel, "screenshot-quick-ask-closed", base::json::Value(nullptr));
  };
  if (auto state = app.try_state<ScreenshotQuickAskState>()) {
    auto lock = co_await state->mutex.lock();
    // A cleanup of an older capture (a close request or an expiry that ran late) leaves
    // the surface and the session of a newer one alone.
    if (state->capture_number.load() != capture) co_return;
    close_surface();
    had_session = state->session.has_value();
    state->session.reset();
    if (had_session || was_active) receipt = std::exchange(state->surface_receipt, std::nullopt);
  } else {
    close_surface();
  }
  if (!had_session && !was_active) co_return;
  pet_floating::restore_pet_after_screenshot(app);
  // Only the press that began this capture: a newer dictation keeps its gate.
  if (receipt) delivery::DeliveryTurn{*receipt, delivery::TurnAffixes::Left}.cancelled();
}

std::uint64_t current_capture(const AppHandle& app) {
  auto state = app.try_state<ScreenshotQuickAskState>();
  return state ? state->capture_number.load() : 0;
}

}  // namespace app_lib::screenshot_quick_ask
