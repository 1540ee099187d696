// The in-memory window registry.
#include "platform/fake/windows.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform::fake {
namespace {

Monitor default_monitor() {
  Monitor m;
  m.name = "Fake Display";
  m.size = {1920, 1080};
  m.position = {0, 0};
  // A menu bar of 25 points at the top, as on the desktop the product runs on.
  m.work_area_position = {0, 25};
  m.work_area_size = {1920, 1055};
  m.scale_factor = 1.0;
  return m;
}

bool contains(const Monitor& m, PhysicalPosition p) {
  const std::int64_t x0 = m.position.x;
  const std::int64_t y0 = m.position.y;
  return p.x >= x0 && p.x < x0 + m.size.width && p.y >= y0 && p.y < y0 + m.size.height;
}

// Logical points to pixels: nearest integer, halves away from zero; never negative.
std::uint32_t to_pixels(double points, double scale) {
  const double px = std::round(points * scale);
  if (!(px > 0)) return 0;
  if (px > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(px);
}

base::Status invalid_label(std::string_view label) {
  return base::fail("invalid window label: " + std::string(label));
}

}  // namespace

FakeWindows::FakeWindows() : monitors_{default_monitor()} {}

WindowState* FakeWindows::find(std::string_view label) {
  for (auto& w : windows_) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

const WindowState* FakeWindows::find(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Monitor FakeWindows::monitor_at(PhysicalPosition position) const {
  for (const auto& m : monitors_) {
    if (contains(m, position)) return m;
  }
  if (!monitors_.empty()) return monitors_.front();
  Monitor none;
  none.name.reset();
  return none;
}

double FakeWindows::scale_at(PhysicalPosition position) const { return monitor_at(position).scale_factor; }

base::Status FakeWindows::create(std::string_view label, const WindowOptions& options) {
  if (!is_valid_name(label)) return invalid_label(label);
  std::lock_guard lock(mutex_);
  if (create_error_) return base::fail(*create_error_);
  if (find(label)) return base::fail("window already exists: " + std::string(label));
  WindowState w;
  w.label = std::string(label);
  w.options = options;
  w.visible = options.visible;
  const Monitor on = options.position ? monitor_at(*options.position) : monitor_at({0, 0});
  w.size = {to_pixels(options.size.width, on.scale_factor), to_pixels(options.size.height, on.scale_factor)};
  if (options.position) {
    w.position = *options.position;
  } else {
    const std::int64_t x = on.work_area_position.x +
                           (static_cast<std::int64_t>(on.work_area_size.width) - w.size.width) / 2;
    const std::int64_t y = on.work_area_position.y +
                           (static_cast<std::int64_t>(on.work_area_size.height) - w.size.height) / 2;
    w.position = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  }
  const bool takes_focus = options.visible && options.focus && !options.panel;
  if (takes_focus) {
    for (auto& other : windows_) other.focused = false;
  }
  w.focused = takes_focus;
  windows_.push_back(std::move(w));
  return {};
}

bool FakeWindows::exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return find(label) != nullptr;
}

std::vector<std::string> FakeWindows::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(windows_.size());
  for (const auto& w : windows_) out.push_back(w.label);
  return out;
}

base::Status FakeWindows::show(std::string_view label) {
  std::lock_guard lock(mutex_);
  WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  w->visible = true;
  return {};
}

base::Status FakeWindows::hide(std::string_view label) {
  std::lock_guard lock(mutex_);
  WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  w->visible = false;
  w->focused = false;
  return {};
}

base::Status FakeWindows::focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  if (w->options.panel) return {};
  for (auto& other : windows_) other.focused = false;
  w->focused = true;
  return {};
}

base::Status FakeWindows::destroy(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowState& w) { return w.label == label; });
  if (it == windows_.end()) return base::fail(window_not_found(label));
  windows_.erase(it);
  return {};
}

base::Result<bool> FakeWindows::is_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  return w->visible;
}

base::Result<bool> FakeWindows::is_focused(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  return w->focused;
}

base::Result<PhysicalPosition> FakeWindows::position(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  return w->position;
}

base::Status FakeWindows::set_position(std::string_view label, PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  w->position = position;
  ++w->frame_sets;
  return {};
}

base::Result<PhysicalSize> FakeWindows::size(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  return w->size;
}

base::Status FakeWindows::set_size(std::string_view label, PhysicalSize size) {
  std::lock_guard lock(mutex_);
  WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  w->size = size;
  ++w->frame_sets;
  return {};
}

base::Status FakeWindows::set_logical_size(std::string_view label, LogicalSize size) {
  std::lock_guard lock(mutex_);
  WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  const double scale = scale_at(w->position);
  w->size = {to_pixels(size.width, scale), to_pixels(size.height, scale)};
  ++w->frame_sets;
  return {};
}

base::Status FakeWindows::center(std::string_view label) {
  std::lock_guard lock(mutex_);
  WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  if (monitors_.empty()) return base::fail("center window " + std::string(label), "no display");
  const Monitor m = monitor_at(w->position);
  const std::int64_t x = m.work_area_position.x + (static_cast<std::int64_t>(m.work_area_size.width) - w->size.width) / 2;
  const std::int64_t y =
      m.work_area_position.y + (static_cast<std::int64_t>(m.work_area_size.height) - w->size.height) / 2;
  w->position = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  return {};
}

base::Result<double> FakeWindows::scale_factor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  return scale_at(w->position);
}

base::Result<NativeFrame> FakeWindows::native_frame(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  if (!native_) return base::fail(no_native_window(label));
  const double scale = scale_at(w->position);
  const double primary_height = monitors_.empty() ? 0.0 : static_cast<double>(monitors_.front().size.height);
  NativeFrame f;
  f.x = w->position.x / scale;
  f.width = w->size.width / scale;
  f.height = w->size.height / scale;
  f.y = (primary_height - w->position.y - static_cast<double>(w->size.height)) / scale;
  return f;
}

base::Status FakeWindows::set_native_frame(std::string_view label, NativeFrame frame, bool, bool) {
  std::lock_guard lock(mutex_);
  WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  if (!native_) return base::fail(no_native_window(label));
  const double scale = scale_at(w->position);
  const double primary_height = monitors_.empty() ? 0.0 : static_cast<double>(monitors_.front().size.height);
  w->size = {to_pixels(frame.width, scale), to_pixels(frame.height, scale)};
  w->position = {static_cast<std::int32_t>(std::round(frame.x * scale)),
                 static_cast<std::int32_t>(std::round(primary_height - frame.y * scale - w->size.height))};
  ++w->frame_sets;
  return {};
}

base::Status FakeWindows::order_front(std::string_view label) {
  std::lock_guard lock(mutex_);
  WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  if (!native_) return base::fail(no_native_window(label));
  w->visible = true;
  ++w->order_front_calls;
  return {};
}

base::Status FakeWindows::set_panel_properties(std::string_view label, const PanelProperties& properties) {
  std::lock_guard lock(mutex_);
  WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  if (!native_) return base::fail(no_native_window(label));
  w->panel = properties;
  w->options.panel = true;
  return {};
}

base::Status FakeWindows::set_ignore_cursor_events(std::string_view label, bool ignore) {
  std::lock_guard lock(mutex_);
  WindowState* w = find(label);
  if (!w) return base::fail(window_not_found(label));
  w->ignores_cursor_events = ignore;
  return {};
}

void FakeWindows::set_native_windows(bool available) {
  std::lock_guard lock(mutex_);
  native_ = available;
}

void FakeWindows::fail_creates(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  create_error_ = std::move(error);
}

void FakeWindows::set_close_handler(CloseHandler handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}

base::Result<std::vector<Monitor>> FakeWindows::available_monitors() const {
  std::lock_guard lock(mutex_);
  if (monitor_error_) return base::fail(*monitor_error_);
  return monitors_;
}

base::Result<std::optional<Monitor>> FakeWindows::primary_monitor() const {
  std::lock_guard lock(mutex_);
  if (monitor_error_) return base::fail(*monitor_error_);
  if (monitors_.empty()) return std::optional<Monitor>{};
  return std::optional<Monitor>{monitors_.front()};
}

base::Result<PhysicalPosition> FakeWindows::cursor_position() const {
  std::lock_guard lock(mutex_);
  ++cursor_queries_;
  if (monitor_error_) return base::fail(*monitor_error_);
  return cursor_;
}

base::Status FakeWindows::emit_to(std::string_view label, std::string_view event, std::string_view payload) {
  if (!is_valid_name(event)) return base::fail("invalid event name: " + std::string(event));
  std::lock_guard lock(mutex_);
  if (emit_error_) return base::fail(*emit_error_);
  if (!find(label)) return base::fail(window_not_found(label));
  emitted_.push_back({std::string(label), std::string(event), std::string(payload), {std::string(label)}});
  return {};
}

base::Status FakeWindows::emit_all(std::string_view event, std::string_view payload) {
  if (!is_valid_name(event)) return base::fail("invalid event name: " + std::string(event));
  std::lock_guard lock(mutex_);
  if (emit_error_) return base::fail(*emit_error_);
  EmittedEvent e{std::nullopt, std::string(event), std::string(payload), {}};
  for (const auto& w : windows_) e.delivered_to.push_back(w.label);
  emitted_.push_back(std::move(e));
  return {};
}

base::Result<CloseAction> FakeWindows::user_close(std::string_view label) {
  CloseHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!find(label)) return base::fail(window_not_found(label));
    handler = close_handler_;
  }
  const CloseAction action = handler ? handler(label) : CloseAction::Close;
  auto done = action == CloseAction::Hide ? hide(label) : destroy(label);
  if (!done) return std::unexpected(std::move(done.error()));
  return action;
}

void FakeWindows::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void FakeWindows::set_cursor_position(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  cursor_ = position;
}

void FakeWindows::fail_monitor_queries(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  monitor_error_ = std::move(error);
}

std::size_t FakeWindows::cursor_queries() const {
  std::lock_guard lock(mutex_);
  return cursor_queries_;
}

void FakeWindows::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  emit_error_ = std::move(error);
}

std::vector<EmittedEvent> FakeWindows::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<EmittedEvent> FakeWindows::take_emitted() {
  std::lock_guard lock(mutex_);
  return std::exchange(emitted_, {});
}

std::optional<WindowState> FakeWindows::state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const WindowState* w = find(label);
  if (!w) return std::nullopt;
  return *w;
}

}  // namespace platform::fake
