// Monitors and the pointer of an X11 session over RandR and the core protocol.
#include "x11/monitors.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstring>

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
  base::Result<MonitorList> read(std::string_view what) const {
    std::optional<MonitorList> list;
    Connection& conn = *core_->conn;
    const bool ran = conn.run([&] {
      auto facts = randr_facts(conn);
      if (facts) list = monitors_from(facts->outputs, facts->primary, work_area(conn));
    });
    if (!ran) return base::fail(what, "the X server did not answer");
    if (!list) return base::fail(what, "the X server has no RandR extension");
    return std::move(*list);
  }

  std::shared_ptr<Core> core_;
};

class NoDisplays final : public Displays {
 public:
  base::Result<std::vector<Monitor>> monitors() const override { return base::fail(std::string(kNoSession)); }
  base::Result<std::optional<Monitor>> primary() const override { return base::fail(std::string(kNoSession)); }
  base::Result<PhysicalPosition> cursor() const override { return base::fail(std::string(kNoSession)); }
};

}  // namespace

MonitorList monitors_from(const std::vector<OutputFacts>& outputs, std::uint32_t primary_output,
                          std::optional<Rect> work) {
  MonitorList list;
  for (const auto& output : outputs) {
    if (!output.crtc) continue;
    const Rect& r = *output.crtc;
    Monitor m;
    m.name = output.name;
    m.position = {r.x, r.y};
    m.size = {r.width, r.height};
    const Rect area = work ? intersect(r, *work).value_or(r) : r;
    m.work_area_position = {area.x, area.y};
    m.work_area_size = {area.width, area.height};
    m.scale_factor = 1.0;
    if (output.id == primary_output && primary_output != 0) list.primary = list.monitors.size();
    list.monitors.push_back(std::move(m));
  }
  if (!list.primary && !list.monitors.empty()) list.primary = 0;
  return list;
}

std::optional<Rect> primary_output_rect(Connection& conn) {
  auto facts = randr_facts(conn);
  if (!facts) return std::nullopt;
  const auto list = monitors_from(facts->outputs, facts->primary, std::nullopt);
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
