// The loopback window host's registry: windows by label, what the application last set
// on them, and the frames their pages receive.
#include "app_lib/window_host/page_windows.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/json/codec.h"

namespace app_lib::window_host {
namespace {

using base::json::Value;

std::string invalid_label(std::string_view label) { return "invalid window label: " + std::string(label); }

Value position_json(platform::PhysicalPosition p) {
  Value v = Value::object();
  v["x"] = p.x;
  v["y"] = p.y;
  return v;
}

Value size_json(platform::PhysicalSize s) {
  Value v = Value::object();
  v["width"] = s.width;
  v["height"] = s.height;
  return v;
}

Value panel_json(const platform::PanelProperties& p) {
  Value v = Value::object();
  v["style_mask_bits"] = p.style_mask_bits;
  v["collection_behavior"] = p.collection_behavior;
  v["hides_on_deactivate"] = p.hides_on_deactivate;
  v["floating_panel"] = p.floating_panel;
  v["works_when_modal"] = p.works_when_modal;
  v["level"] = p.level;
  return v;
}

// `{"window": change, ...fields}` as text.
std::string change_text(std::string_view change, Value fields = Value::object()) {
  Value out = Value::object();
  out["window"] = std::string(change);
  for (auto& [key, value] : fields.items()) out[key] = std::move(value);
  return base::json::write(out);
}

std::uint32_t to_pixels(double points) {
  if (!(points > 0)) return 0;
  if (points >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::lround(points));
}

// The top-left corner that centres a window of `size` in the monitor's work area.
platform::PhysicalPosition centred_in(const platform::Monitor& m, platform::PhysicalSize size) {
  return {m.work_area_position.x + static_cast<std::int32_t>((std::int64_t{m.work_area_size.width} - size.width) / 2),
          m.work_area_position.y + static_cast<std::int32_t>((std::int64_t{m.work_area_size.height} - size.height) / 2)};
}

// What the displays say, asked before the registry's lock is taken.
struct DisplayFacts {
  std::vector<platform::Monitor> monitors;
  std::optional<platform::Monitor> primary;
};

DisplayFacts display_facts(const std::shared_ptr<platform::Displays>& displays) {
  DisplayFacts facts;
  if (!displays) return facts;
  if (auto listed = displays->monitors()) facts.monitors = std::move(*listed);
  if (auto found = displays->primary(); found && *found) facts.primary = **found;
  return facts;
}

double usable_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

// The scale of the monitor under the window's centre, else the primary's; 1 without
// displays. Points are this many pixels.
double scale_for(const DisplayFacts& facts, platform::PhysicalPosition position, platform::PhysicalSize size) {
  const std::int64_t cx = std::int64_t{position.x} + size.width / 2;
  const std::int64_t cy = std::int64_t{position.y} + size.height / 2;
  for (const auto& m : facts.monitors) {
    if (cx >= m.position.x && cx < std::int64_t{m.position.x} + m.size.width && cy >= m.position.y &&
        cy < std::int64_t{m.position.y} + m.size.height) {
      return usable_scale(m.scale_factor);
    }
  }
  return facts.primary ? usable_scale(facts.primary->scale_factor) : 1.0;
}

}  // namespace

bool is_superseding_event(std::string_view event) noexcept { return event == "voice-input-level"; }

std::string no_page_connected(std::string_view label) {
  return "window " + std::string(label) + " has no page connected";
}

struct PageWindows::Window {
  std::string label;
  platform::WindowOptions options;
  bool visible = false;
  bool focused = false;
  platform::PhysicalPosition position;
  platform::PhysicalSize size;
  std::optional<platform::PanelProperties> panel;
  bool ignore_cursor_events = false;
  std::shared_ptr<PageLink> page;
  std::uint64_t page_id = 0;
  bool page_seen = false;  // a page has connected at least once

  void send(std::string text, std::string_view supersedes = {}) const {
    if (page) page->send(PageFrame{PageFrame::Kind::text, std::move(text), {}, std::string(supersedes)});
  }
  // Everything a page learns when it connects.
  [[nodiscard]] std::string state_text() const {
    Value v = Value::object();
    v["label"] = label;
    v["url"] = options.url;
    v["title"] = options.title;
    v["visible"] = visible;
    v["focused"] = focused;
    v["position"] = position_json(position);
    v["size"] = size_json(size);
    v["panel"] = panel ? panel_json(*panel) : Value(nullptr);
    v["ignore_cursor_events"] = ignore_cursor_events;
    v["decorations"] = options.decorations;
    v["transparent"] = options.transparent;
    v["always_on_top"] = options.always_on_top;
    v["resizable"] = options.resizable;
    return change_text("state", std::move(v));
  }
};

PageWindows::PageWindows(std::shared_ptr<platform::Displays> displays) : displays_(std::move(displays)) {}
PageWindows::~PageWindows() = default;

PageWindows::Window* PageWindows::find(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

void PageWindows::notify(std::string_view label) {
  std::vector<std::shared_ptr<std::function<void(std::string_view)>>> listeners;
  {
    std::lock_guard lock(mu_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners) (*listener)(label);
}

base::Status PageWindows::apply(std::string_view label, const std::function<std::string(Window&)>& change, bool view) {
  {
    std::lock_guard lock(mu_);
    Window* w = find(label);
    if (!w) return base::fail(platform::window_not_found(label));
    std::string text = change(*w);
    if (!text.empty()) w->send(std::move(text));
  }
  if (view) notify(label);
  return {};
}

base::Status PageWindows::create(std::string_view label, const platform::WindowOptions& options) {
  if (!platform::is_valid_name(label)) return base::fail(invalid_label(label));
  // The displays are asked before the lock: a centred window needs the primary one, and
  // the size in points becomes pixels at the scale of the monitor the window opens on.
  const DisplayFacts facts = display_facts(displays_);
  auto w = std::make_unique<Window>();
  w->label = std::string(label);
  w->options = options;
  w->visible = options.visible;
  w->focused = options.visible && options.focus && !options.panel;
  const double scale = options.position ? scale_for(facts, *options.position, {})
                                        : (facts.primary ? usable_scale(facts.primary->scale_factor) : 1.0);
  w->size = {to_pixels(options.size.width * scale), to_pixels(options.size.height * scale)};
  if (options.position) {
    w->position = *options.position;
  } else if (facts.primary) {
    w->position = centred_in(*facts.primary, w->size);
  }
  {
    std::lock_guard lock(mu_);
    if (find(label)) return base::fail("window already exists: " + std::string(label));
    if (w->focused) {
      for (auto& other : windows_) {
        if (other->focused) {
          other->focused = false;
        }
      }
    }
    windows_.push_back(std::move(w));
  }
  return {};
}

bool PageWindows::exists(std::string_view label) const {
  std::lock_guard lock(mu_);
  return find(label) != nullptr;
}

std::vector<std::string> PageWindows::labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(windows_.size());
  for (const auto& w : windows_) out.push_back(w->label);
  return out;
}

base::Status PageWindows::show(std::string_view label) {
  return apply(label, [](Window& w) {
    if (w.visible) return std::string();
    w.visible = true;
    return change_text("shown");
  }, true);
}

base::Status PageWindows::hide(std::string_view label) {
  return apply(label, [](Window& w) {
    if (!w.visible) return std::string();
    w.visible = false;
    w.focused = false;
    return change_text("hidden");
  }, true);
}

base::Status PageWindows::focus(std::string_view label) {
  std::lock_guard lock(mu_);
  Window* w = find(label);
  if (!w) return base::fail(platform::window_not_found(label));
  // A panel comes to the front without taking focus.
  if (!w->options.panel) {
    for (auto& other : windows_) {
      if (other.get() != w && other->focused) {
        other->focused = false;
        other->send(change_text("blurred"));
      }
    }
    w->focused = true;
  }
  w->send(change_text("focused"));
  return {};
}

base::Status PageWindows::destroy(std::string_view label) {
  std::shared_ptr<PageLink> page;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w->label == label; });
    if (it == windows_.end()) return base::fail(platform::window_not_found(label));
    page = std::move((*it)->page);
    windows_.erase(it);
  }
  if (page) page->send(PageFrame{PageFrame::Kind::close, "window destroyed", {}});
  notify(label);
  return {};
}

base::Result<bool> PageWindows::is_visible(std::string_view label) const {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  if (!w) return base::fail(platform::window_not_found(label));
  return w->visible;
}

base::Result<bool> PageWindows::is_focused(std::string_view label) const {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  if (!w) return base::fail(platform::window_not_found(label));
  return w->focused;
}

base::Result<platform::PhysicalPosition> PageWindows::position(std::string_view label) const {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  if (!w) return base::fail(platform::window_not_found(label));
  return w->position;
}

base::Status PageWindows::set_position(std::string_view label, platform::PhysicalPosition position) {
  return apply(label, [position](Window& w) {
    w.position = position;
    return change_text("position", position_json(position));
  });
}

base::Result<platform::PhysicalSize> PageWindows::size(std::string_view label) const {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  if (!w) return base::fail(platform::window_not_found(label));
  return w->size;
}

base::Status PageWindows::set_size(std::string_view label, platform::PhysicalSize size) {
  return apply(label, [size](Window& w) {
    w.size = size;
    return change_text("size", size_json(size));
  });
}

base::Status PageWindows::set_logical_size(std::string_view label, platform::LogicalSize size) {
  // Points at the scale of the monitor the window is on, as scale_factor reports it.
  const DisplayFacts facts = display_facts(displays_);
  return apply(label, [size, &facts](Window& w) {
    const double scale = scale_for(facts, w.position, w.size);
    w.size = {to_pixels(size.width * scale), to_pixels(size.height * scale)};
    Value fields = Value::object();
    fields["width"] = size.width;
    fields["height"] = size.height;
    return change_text("logical_size", std::move(fields));
  });
}

base::Status PageWindows::center(std::string_view label) {
  std::optional<platform::Monitor> primary;
  if (displays_) {
    if (auto found = displays_->primary()) primary = *found;
  }
  return apply(label, [&primary](Window& w) {
    if (primary) w.position = centred_in(*primary, w.size);
    return change_text("centred", position_json(w.position));
  });
}

base::Result<double> PageWindows::scale_factor(std::string_view label) const {
  const DisplayFacts facts = display_facts(displays_);
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  if (!w) return base::fail(platform::window_not_found(label));
  return scale_for(facts, w->position, w->size);
}

// A native frame is in points from the bottom-left of the primary display, at the scale
// of the monitor the window is on.
base::Result<platform::NativeFrame> PageWindows::native_frame(std::string_view label) const {
  const DisplayFacts facts = display_facts(displays_);
  const double primary_height = facts.primary ? static_cast<double>(facts.primary->size.height) : 0;
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  if (!w) return base::fail(platform::window_not_found(label));
  const double s = scale_for(facts, w->position, w->size);
  return platform::NativeFrame{static_cast<double>(w->position.x) / s,
                               (primary_height - w->position.y - static_cast<double>(w->size.height)) / s,
                               static_cast<double>(w->size.width) / s, static_cast<double>(w->size.height) / s};
}

base::Status PageWindows::set_native_frame(std::string_view label, platform::NativeFrame frame, bool display,
                                           bool animate) {
  const DisplayFacts facts = display_facts(displays_);
  const double primary_height = facts.primary ? static_cast<double>(facts.primary->size.height) : 0;
  return apply(label, [&](Window& w) {
    const double s = scale_for(facts, w.position, w.size);
    w.size = {to_pixels(frame.width * s), to_pixels(frame.height * s)};
    w.position = {static_cast<std::int32_t>(std::lround(frame.x * s)),
                  static_cast<std::int32_t>(std::lround(primary_height - (frame.y + frame.height) * s))};
    Value fields = Value::object();
    fields["x"] = frame.x;
    fields["y"] = frame.y;
    fields["width"] = frame.width;
    fields["height"] = frame.height;
    fields["display"] = display;
    fields["animate"] = animate;
    fields["position"] = position_json(w.position);
    fields["size"] = size_json(w.size);
    return change_text("native_frame", std::move(fields));
  });
}

base::Status PageWindows::order_front(std::string_view label) {
  return apply(label, [](Window& w) {
    if (w.visible) return std::string();
    w.visible = true;
    return change_text("shown");
  }, true);
}

base::Status PageWindows::set_panel_properties(std::string_view label, const platform::PanelProperties& properties) {
  return apply(label, [&properties](Window& w) {
    w.panel = properties;
    w.options.panel = true;
    Value fields = Value::object();
    fields["properties"] = panel_json(properties);
    return change_text("panel", std::move(fields));
  });
}

base::Status PageWindows::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return apply(label, [ignore](Window& w) {
    w.ignore_cursor_events = ignore;
    Value fields = Value::object();
    fields["ignore"] = ignore;
    return change_text("ignore_cursor_events", std::move(fields));
  });
}

void PageWindows::set_close_handler(platform::CloseHandler handler) {
  std::lock_guard lock(mu_);
  close_handler_ = std::move(handler);
}

base::Status PageWindows::request_close(std::string_view label) {
  platform::CloseHandler handler;
  {
    std::lock_guard lock(mu_);
    if (!find(label)) return base::fail(platform::window_not_found(label));
    handler = close_handler_;
  }
  const auto action = handler ? handler(label) : platform::CloseAction::Close;
  return action == platform::CloseAction::Hide ? hide(label) : destroy(label);
}

base::Result<std::vector<platform::Monitor>> PageWindows::available_monitors() const {
  if (!displays_) return base::fail("unsupported: no X11 session");
  return displays_->monitors();
}

base::Result<std::optional<platform::Monitor>> PageWindows::primary_monitor() const {
  if (!displays_) return base::fail("unsupported: no X11 session");
  return displays_->primary();
}

base::Result<platform::PhysicalPosition> PageWindows::cursor_position() const {
  if (!displays_) return base::fail("unsupported: no X11 session");
  return displays_->cursor();
}

namespace {
// `{"event": name, "payload": payload}`; the payload is the caller's JSON text as it stands.
std::string event_text(std::string_view event, std::string_view payload) {
  std::string out = R"({"event":)";
  out += base::json::write(Value(std::string(event)));
  out += R"(,"payload":)";
  if (payload.empty()) {
    out += "null";
  } else {
    out += payload;
  }
  out += '}';
  return out;
}
}  // namespace

base::Status PageWindows::emit_to(std::string_view label, std::string_view event, std::string_view payload) {
  if (!platform::is_valid_name(event)) return base::fail("invalid event name: " + std::string(event));
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  if (!w) return base::fail(platform::window_not_found(label));
  if (!w->page) return base::fail(no_page_connected(label));
  w->send(event_text(event, payload), is_superseding_event(event) ? event : std::string_view{});
  return {};
}

base::Status PageWindows::emit_all(std::string_view event, std::string_view payload) {
  if (!platform::is_valid_name(event)) return base::fail("invalid event name: " + std::string(event));
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& w : windows_) {
    if (!w->page) continue;
    if (text.empty()) text = event_text(event, payload);
    w->send(text, is_superseding_event(event) ? event : std::string_view{});
  }
  return {};
}

base::Result<std::uint64_t> PageWindows::attach_page(std::string_view label, std::shared_ptr<PageLink> page) {
  std::shared_ptr<PageLink> replaced;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    Window* w = find(label);
    if (!w) return base::fail(platform::window_not_found(label));
    replaced = std::exchange(w->page, std::move(page));
    id = next_page_id_++;
    w->page_id = id;
    w->page_seen = true;
    w->send(w->state_text());
  }
  if (replaced) replaced->send(PageFrame{PageFrame::Kind::close, std::string(kReplacedReason), {}});
  notify(label);
  return id;
}

void PageWindows::detach_page(std::string_view label, std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    Window* w = find(label);
    if (!w || w->page_id != id || !w->page) return;
    w->page.reset();
    w->page_id = 0;
  }
  notify(label);
}

bool PageWindows::has_page(std::string_view label) const {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  return w && w->page;
}

bool PageWindows::has_page(std::string_view label, std::uint64_t id) const {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  return w && w->page && w->page_id == id;
}

bool PageWindows::had_page(std::string_view label) const {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  return w && w->page_seen;
}

bool PageWindows::is_viewed(std::string_view label) const {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  return w && w->page && w->visible;
}

void PageWindows::on_view_change(std::function<void(std::string_view label)> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::make_shared<std::function<void(std::string_view)>>(std::move(listener)));
}

}  // namespace app_lib::window_host
