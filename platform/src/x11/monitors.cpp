// Monitors and the pointer of an X11 session over RandR and the core protocol.
#include "x11/monitors.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "x11/installed.h"
#include "x11/services.h"

namespace platform::x11::detail {
namespace {

constexpr std::string_view kNoSession = "unsupported: no X11 session";

std::optional<Rect> intersect(const Rect& a, const Rect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::uint32_t>(right - left),
              static_cast<std::uint32_t>(bottom - top)};
}

// The CARDINAL values of a root window property (at most 1024).
std::vector<std::uint32_t> cardinals(Connection& conn, std::string_view name) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      conn.xcb(), xcb_get_property(conn.xcb(), 0, conn.root(), conn.atom(name), XCB_ATOM_CARDINAL, 0, 1024), nullptr));
  if (!reply || reply->format != 32) return {};
  const int length = xcb_get_property_value_length(reply.get());
  std::vector<std::uint32_t> out(static_cast<std::size_t>(std::max(length, 0)) / 4);
  std::memcpy(out.data(), xcb_get_property_value(reply.get()), out.size() * 4);
  return out;
}

// The window manager's work area of the current desktop; none when it publishes none.
std::optional<Rect> work_area(Connection& conn) {
  const auto areas = cardinals(conn, "_NET_WORKAREA");
  const auto current = cardinals(conn, "_NET_CURRENT_DESKTOP");
  const std::size_t desktop = current.empty() ? 0 : current.front();
  if (areas.size() < (desktop + 1) * 4) return std::nullopt;
  const auto* a = &areas[desktop * 4];
  return Rect{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]), a[2], a[3]};
}

// Every CARDINAL value of a property of `window` (at most 1024).
std::vector<std::uint32_t> window_cardinals(Connection& conn, xcb_window_t window, std::string_view name) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      conn.xcb(), xcb_get_property(conn.xcb(), 0, window, conn.atom(name), XCB_ATOM_CARDINAL, 0, 1024), nullptr));
  if (!reply || reply->format != 32) return {};
  const int length = xcb_get_property_value_length(reply.get());
  std::vector<std::uint32_t> out(static_cast<std::size_t>(std::max(length, 0)) / 4);
  std::memcpy(out.data(), xcb_get_property_value(reply.get()), out.size() * 4);
  return out;
}

DesktopFacts desktop_facts(Connection& conn) {
  DesktopFacts facts;
  facts.work_area = work_area(conn);
  const auto current = cardinals(conn, "_NET_CURRENT_DESKTOP");
  const std::size_t desktop = current.empty() ? 0 : current.front();
  const auto areas = cardinals(conn, "_GTK_WORKAREAS_D" + std::to_string(desktop));
  for (std::size_t i = 0; i + 4 <= areas.size(); i += 4) {
    facts.monitor_areas.push_back(Rect{static_cast<std::int32_t>(areas[i]), static_cast<std::int32_t>(areas[i + 1]),
                                       areas[i + 2], areas[i + 3]});
  }
  if (facts.monitor_areas.empty()) {
    for (auto window : windows_property(conn, "_NET_CLIENT_LIST")) {
      auto partial = window_cardinals(conn, window, "_NET_WM_STRUT_PARTIAL");
      if (partial.size() < 12) {
        const auto whole = window_cardinals(conn, window, "_NET_WM_STRUT");
        if (whole.size() < 4) continue;
        partial = {whole[0], whole[1], whole[2], whole[3], 0, UINT32_MAX - 1, 0, UINT32_MAX - 1,
                   0, UINT32_MAX - 1, 0, UINT32_MAX - 1};
      }
      facts.struts.push_back(Strut{partial[0], partial[1], partial[2], partial[3], partial[4], partial[5],
                                   partial[6], partial[7], partial[8], partial[9], partial[10], partial[11]});
    }
  }
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(conn.xcb(), xcb_get_geometry(conn.xcb(), conn.root()), nullptr));
  if (geometry) facts.root = Rect{0, 0, geometry->width, geometry->height};
  Reply<xcb_get_property_reply_t> resources(xcb_get_property_reply(
      conn.xcb(), xcb_get_property(conn.xcb(), 0, conn.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 65536),
      nullptr));
  if (resources && resources->type != XCB_ATOM_NONE) {
    const auto* data = static_cast<const char*>(xcb_get_property_value(resources.get()));
    const auto length = static_cast<std::size_t>(std::max(xcb_get_property_value_length(resources.get()), 0));
    facts.xft_dpi = xft_dpi_of(std::string_view(data, length));
  }
  return facts;
}

struct RandrFacts {
  std::vector<OutputFacts> outputs;
  std::uint32_t primary = 0;
};

std::optional<RandrFacts> randr_facts(Connection& conn) {
  xcb_connection_t* c = conn.xcb();
  const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return std::nullopt;
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, conn.root()), nullptr));
  if (!resources) return std::nullopt;
  RandrFacts facts;
  Reply<xcb_randr_get_output_primary_reply_t> primary(
      xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, conn.root()), nullptr));
  if (primary) facts.primary = primary->output;
  const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  for (int i = 0; i < count; ++i) {
    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
    if (!info) continue;
    OutputFacts out;
    out.id = outputs[i];
    out.mm_width = info->mm_width;
    out.mm_height = info->mm_height;
    out.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                    static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
    if (info->crtc != XCB_NONE) {
      Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
          c, xcb_randr_get_crtc_info(c, info->crtc, resources->config_timestamp), nullptr));
      if (crtc && crtc->width > 0 && crtc->height > 0) out.crtc = Rect{crtc->x, crtc->y, crtc->width, crtc->height};
    }
    facts.outputs.push_back(std::move(out));
  }
  return facts;
}

class X11Displays final : public Displays {
 public:
  explicit X11Displays(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  base::Result<std::vector<Monitor>> monitors() const override {
    auto list = read("monitors");
    if (!list) return std::unexpected(list.error());
    return std::move(list->monitors);
  }
  base::Result<std::optional<Monitor>> primary() const override {
    auto list = read("primary monitor");
    if (!list) return std::unexpected(list.error());
    if (!list->primary) return std::optional<Monitor>{};
    return std::optional<Monitor>{list->monitors[*list->primary]};
  }
  base::Result<PhysicalPosition> cursor() const override {
    std::optional<PhysicalPosition> at;
    Connection& conn = *core_->conn;
    const bool ran = conn.run([&] {
      Reply<xcb_query_pointer_reply_t> pointer(
          xcb_query_pointer_reply(conn.xcb(), xcb_query_pointer(conn.xcb(), conn.root()), nullptr));
      if (pointer) at = PhysicalPosition{pointer->root_x, pointer->root_y};
    });
    if (!ran || !at) return base::fail("cursor position", "the X server did not answer");
    return *at;
  }

 private:
  // The list as last read while no event since says the monitors changed; else read
  // anew (RandR, the work areas and the resources) on the connection thread. The kept
  // list is answered from the calling thread: a watcher asking on every tick costs the
  // connection thread no wake-up.
  base::Result<MonitorList> read(std::string_view what) const {
    if (auto kept = kept_list(core_->display_changes.load())) return std::move(*kept);
    std::optional<MonitorList> list;
    Connection& conn = *core_->conn;
    const bool ran = conn.run([&] {
      const auto changes = core_->display_changes.load();
      if (auto kept = kept_list(changes)) {
        list = std::move(kept);
        return;
      }
      auto facts = randr_facts(conn);
      if (!facts) return;
      list = monitors_from(facts->outputs, facts->primary, desktop_facts(conn));
      std::lock_guard lock(cache_mu_);
      cached_ = list;
      cached_at_ = changes;
    });
    if (!ran) return base::fail(what, "the X server did not answer");
    if (!list) return base::fail(what, "the X server has no RandR extension");
    return std::move(*list);
  }

  std::optional<MonitorList> kept_list(std::uint64_t changes) const {
    std::lock_guard lock(cache_mu_);
    if (cached_ && cached_at_ == changes) return cached_;
    return std::nullopt;
  }

  std::shared_ptr<Core> core_;
  mutable std::mutex cache_mu_;
  mutable std::optional<MonitorList> cached_;  // written on the connection thread
  mutable std::uint64_t cached_at_ = 0;
};

class NoDisplays final : public Displays {
 public:
  base::Result<std::vector<Monitor>> monitors() const override { return base::fail(std::string(kNoSession)); }
  base::Result<std::optional<Monitor>> primary() const override { return base::fail(std::string(kNoSession)); }
  base::Result<PhysicalPosition> cursor() const override { return base::fail(std::string(kNoSession)); }
};

}  // namespace

std::optional<double> xft_dpi_of(std::string_view resources) {
  for (std::size_t at = 0; at < resources.size();) {
    auto end = resources.find('\n', at);
    if (end == std::string_view::npos) end = resources.size();
    auto line = base::text::trim(resources.substr(at, end - at));
    at = end + 1;
    if (!line.starts_with("Xft.dpi:")) continue;
    const std::string value(base::text::trim(line.substr(8)));
    char* stop = nullptr;
    const double dpi = std::strtod(value.c_str(), &stop);
    if (stop == value.c_str() || *stop != '\0' || !(dpi > 0) || dpi > 2000) return std::nullopt;
    return dpi;
  }
  return std::nullopt;
}

double monitor_scale(const OutputFacts& output, std::optional<double> xft_dpi) {
  if (xft_dpi) return std::max(1.0, *xft_dpi / 96.0);
  if (!output.crtc || output.mm_width < 50 || output.mm_height < 50) return 1.0;
  const double dpi = output.crtc->width / (output.mm_width / 25.4);
  // A reported size that gives a DPI no screen has (a projector, a made-up EDID) counts
  // as unknown.
  if (dpi < 50 || dpi > 600) return 1.0;
  return std::max(1.0, std::round(dpi / 96.0 * 4) / 4);
}

namespace {

// The monitor rectangle with the docks' reserved strips along its edges taken off.
Rect cut_struts(const Rect& r, const std::vector<Strut>& struts, const Rect& root) {
  std::int64_t left = r.x, top = r.y;
  std::int64_t right = std::int64_t{r.x} + r.width, bottom = std::int64_t{r.y} + r.height;
  const std::int64_t root_right = std::int64_t{root.x} + root.width, root_bottom = std::int64_t{root.y} + root.height;
  auto spans = [](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) { return a0 < b1 && b0 < a1; };
  for (const auto& s : struts) {
    if (s.top > 0 && spans(s.top_start_x, std::int64_t{s.top_end_x} + 1, r.x, std::int64_t{r.x} + r.width) &&
        std::int64_t{s.top} > std::int64_t{r.y} - root.y) {
      top = std::max(top, std::int64_t{root.y} + s.top);
    }
    if (s.bottom > 0 && spans(s.bottom_start_x, std::int64_t{s.bottom_end_x} + 1, r.x, std::int64_t{r.x} + r.width) &&
        root_bottom - s.bottom < std::int64_t{r.y} + r.height) {
      bottom = std::min(bottom, root_bottom - s.bottom);
    }
    if (s.left > 0 && spans(s.left_start_y, std::int64_t{s.left_end_y} + 1, r.y, std::int64_t{r.y} + r.height) &&
        std::int64_t{s.left} > std::int64_t{r.x} - root.x) {
      left = std::max(left, std::int64_t{root.x} + s.left);
    }
    if (s.right > 0 && spans(s.right_start_y, std::int64_t{s.right_end_y} + 1, r.y, std::int64_t{r.y} + r.height) &&
        root_right - s.right < std::int64_t{r.x} + r.width) {
      right = std::min(right, root_right - s.right);
    }
  }
  if (right <= left || bottom <= top) return r;
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::uint32_t>(right - left),
              static_cast<std::uint32_t>(bottom - top)};
}

// The work area of the monitor at `r`: the window manager's own for that monitor (the
// one of its per-monitor areas that lies inside it), else the struts cut from it, else
// the desktop-wide work area cut to it.
Rect work_area_of(const Rect& r, const DesktopFacts& desktop) {
  for (const auto& area : desktop.monitor_areas) {
    if (auto inside = intersect(r, area); inside && *inside == area) return area;
  }
  if (!desktop.struts.empty()) return cut_struts(r, desktop.struts, desktop.root);
  if (desktop.work_area) return intersect(r, *desktop.work_area).value_or(r);
  return r;
}

}  // namespace

MonitorList monitors_from(const std::vector<OutputFacts>& outputs, std::uint32_t primary_output,
                          const DesktopFacts& desktop) {
  MonitorList list;
  for (const auto& output : outputs) {
    if (!output.crtc) continue;
    const Rect& r = *output.crtc;
    Monitor m;
    m.name = output.name;
    m.position = {r.x, r.y};
    m.size = {r.width, r.height};
    const Rect area = work_area_of(r, desktop);
    m.work_area_position = {area.x, area.y};
    m.work_area_size = {area.width, area.height};
    m.scale_factor = monitor_scale(output, desktop.xft_dpi);
    if (output.id == primary_output && primary_output != 0) list.primary = list.monitors.size();
    list.monitors.push_back(std::move(m));
  }
  if (!list.primary && !list.monitors.empty()) list.primary = 0;
  return list;
}

std::optional<Rect> primary_output_rect(Connection& conn) {
  auto facts = randr_facts(conn);
  if (!facts) return std::nullopt;
  const auto list = monitors_from(facts->outputs, facts->primary, DesktopFacts{});
  if (!list.primary) return std::nullopt;
  const Monitor& m = list.monitors[*list.primary];
  return Rect{m.position.x, m.position.y, m.size.width, m.size.height};
}

std::shared_ptr<Displays> make_displays(std::shared_ptr<Core> core) {
  return std::make_shared<X11Displays>(std::move(core));
}

}  // namespace platform::x11::detail

namespace platform {

std::shared_ptr<Displays> system_displays() {
  if (const auto* desktop = x11::detail::installed_x11_desktop(); desktop && desktop->displays) return desktop->displays;
  return std::make_shared<x11::detail::NoDisplays>();
}

}  // namespace platform
