// The window list and the running applications of an X11 session: the window manager's
// managed windows (_NET_CLIENT_LIST_STACKING, front to back), each with its title, its
// rectangle in root coordinates, its process and its WM_CLASS.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/desktop_entries.h"
#include "x11/services.h"

namespace platform::x11::detail {
namespace {

// A window manager's dock and panel windows sit above the normal layer, as a menu bar does.
constexpr std::int32_t kDockLayer = 25;

bool has_atom(Connection& conn, xcb_window_t window, std::string_view list, std::string_view wanted) {
  const auto raw = property(conn, window, conn.atom(list), XCB_ATOM_ATOM);
  const xcb_atom_t target = conn.atom(wanted);
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
    xcb_atom_t a = 0;
    std::memcpy(&a, raw.data() + i, 4);
    if (a == target) return true;
  }
  return false;
}

// The managed windows on screen, front to back: mapped, not minimised, not the desktop.
std::vector<WindowListEntry> managed_windows(Connection& conn) {
  auto stacking = windows_property(conn, "_NET_CLIENT_LIST_STACKING");
  if (stacking.empty()) stacking = windows_property(conn, "_NET_CLIENT_LIST");
  std::vector<WindowListEntry> out;
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    const xcb_window_t window = *it;
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn.xcb(), xcb_get_window_attributes(conn.xcb(), window), nullptr));
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (has_atom(conn, window, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN")) continue;
    if (has_atom(conn, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP")) continue;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(conn.xcb(), xcb_get_geometry(conn.xcb(), window), nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        conn.xcb(), xcb_translate_coordinates(conn.xcb(), window, conn.root(), 0, 0), nullptr));
    WindowListEntry entry;
    entry.layer = has_atom(conn, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK") ? kDockLayer : 0;
    if (const auto pid = window_pid(conn, window)) entry.owner_pid = static_cast<std::int32_t>(*pid);
    entry.window_number = static_cast<std::int32_t>(window);
    const auto [instance, klass] = wm_class(conn, window);
    if (!klass.empty() || !instance.empty()) entry.owner_name = klass.empty() ? instance : klass;
    entry.title = title_of(conn, window);
    if (geometry && origin) entry.bounds = WindowBounds{double(origin->dst_x), double(origin->dst_y),
                                                        double(geometry->width), double(geometry->height)};
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> executable_of(std::int32_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return exe.string();
}

// One application per process that owns a managed window, in the window manager's order.
std::vector<RunningApplication> applications(Connection& conn) {
  const auto active = active_window(conn);
  std::vector<RunningApplication> out;
  for (auto window : windows_property(conn, "_NET_CLIENT_LIST")) {
    const auto pid = window_pid(conn, window);
    if (!pid) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const RunningApplication& a) {
      return a.process_id == static_cast<std::int32_t>(*pid);
    });
    if (it == out.end()) {
      RunningApplication app;
      app.process_id = static_cast<std::int32_t>(*pid);
      const auto [instance, klass] = wm_class(conn, window);
      if (!klass.empty() || !instance.empty()) app.localized_name = klass.empty() ? instance : klass;
      app.executable_path = executable_of(app.process_id);
      out.push_back(std::move(app));
      it = out.end() - 1;
    }
    if (active && *active == window) it->active = true;
  }
  return out;
}

class X11WindowList final : public WindowList {
 public:
  explicit X11WindowList(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  base::Result<std::vector<WindowListEntry>> on_screen_windows() override {
    base::Result<std::vector<WindowListEntry>> result = base::fail("window list: the X connection is gone");
    auto job = [&] {
      if (windows_property(*core_->conn, "_NET_SUPPORTING_WM_CHECK").empty()) {
        result = base::fail("window list: no window manager is running");
        return;
      }
      result = managed_windows(*core_->conn);
    };
    (void)core_->conn->run(job);
    return result;
  }

 private:
  std::shared_ptr<Core> core_;
};

class X11Workspace final : public Workspace {
 public:
  explicit X11Workspace(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  base::Result<std::optional<RunningApplication>> running_application(std::int32_t pid) override {
    auto apps = running_applications();
    if (!apps) return std::unexpected(apps.error());
    for (auto& app : *apps) {
      if (app.process_id == pid) return std::optional<RunningApplication>(std::move(app));
    }
    return std::optional<RunningApplication>();
  }
  base::Result<std::optional<RunningApplication>> frontmost_application() override {
    auto apps = running_applications();
    if (!apps) return std::unexpected(apps.error());
    for (auto& app : *apps) {
      if (app.active) return std::optional<RunningApplication>(std::move(app));
    }
    return std::optional<RunningApplication>();
  }
  base::Result<std::vector<RunningApplication>> running_applications() override {
    base::Result<std::vector<RunningApplication>> result = base::fail("workspace: the X connection is gone");
    auto job = [&] { result = applications(*core_->conn); };
    (void)core_->conn->run(job);
    return result;
  }
  // Applications are desktop entries: the id names the entry, the path opens it.
  base::Result<std::optional<std::string>> application_url(std::string_view desktop_id) override {
    auto found = find_desktop_entry(desktop_entry_folders(), desktop_id);
    if (!found) return std::optional<std::string>();
    return std::optional<std::string>(found->string());
  }
  base::Status open_application(std::string_view path, OpenCompletion done) override {
    if (auto started = launch_desktop_entry(std::filesystem::path(std::string(path))); !started) {
      return std::unexpected(started.error());
    }
    if (done) done(OpenApplicationResult{.application = true});
    return {};
  }
  std::int32_t current_process_id() const override { return static_cast<std::int32_t>(::getpid()); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<WindowList> make_window_list(std::shared_ptr<Core> core) {
  return std::make_shared<X11WindowList>(std::move(core));
}
std::shared_ptr<Workspace> make_workspace(std::shared_ptr<Core> core) {
  return std::make_shared<X11Workspace>(std::move(core));
}

}  // namespace platform::x11::detail
