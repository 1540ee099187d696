// The tray item on the session bus: org.kde.StatusNotifierItem at /StatusNotifierItem and
// its menu, com.canonical.dbusmenu at /MenuBar, exported on a D-Bus connection of its own
// (dbus/connection.h). Its thread answers the calls, registers the item with the watcher
// whenever one appears and sends the signals that the setters queue.
#include "platform/tray.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <utility>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include "dbus/connection.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr std::chrono::milliseconds kRegisterTimeout = 2s;

constexpr std::int32_t kRootId = 0;
constexpr std::int32_t kOpenId = 1;
constexpr std::int32_t kQuitId = 2;

std::string errno_text(int negative_errno) { return std::strerror(-negative_errno); }

// Signed distance (in icon units) to a rounded box centred at (cx, cy).
double rounded_box(double x, double y, double cx, double cy, double half_w, double half_h, double radius) {
  const double qx = std::abs(x - cx) - half_w + radius;
  const double qy = std::abs(y - cy) - half_h + radius;
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

class SessionTray final : public Tray {
 public:
  explicit SessionTray(TrayItemOptions options) : options_(std::move(options)) {
    labels_ = {options_.open_label, options_.quit_label};
    pixmaps_ = {draw_tray_icon(22, false), draw_tray_icon(32, false), draw_tray_icon(64, false)};
    attention_pixmaps_ = {draw_tray_icon(22, true), draw_tray_icon(32, true), draw_tray_icon(64, true)};
    service_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  }

  ~SessionTray() override { stop(); }

  // Connects, exports the item and its menu, owns the item's name and registers it with
  // the watcher when there is one (waiting for the answer, within its bound).
  base::Status start() {
    auto opened = dbus::Connection::open_session("murmex-tray", [this] { on_disconnected(); });
    if (!opened) return base::fail("no session bus", opened.error());
    dbus::Connection& bus = **opened;
    {
      std::lock_guard lock(connection_mu_);
      connection_ = std::move(*opened);
    }
    if (auto exported = bus.run([this, &bus] { return export_objects(bus.bus()); }); !exported) return exported;
    // A watcher that appears (or is replaced) later gets the item; one that goes leaves it
    // unregistered until the next.
    bus.add_match("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                      std::string(kWatcherName) + "'",
                  [this, &bus](sd_bus_message* message) { on_watcher_owner_changed(bus, message); });
    auto answered = std::make_shared<std::promise<void>>();
    auto registered = answered->get_future();
    register_item(bus, [this, answered](bool done) {
      set_registered(done);
      answered->set_value();
    });
    // The call's own bound ends it; the wait's bound only guards against a bus thread gone.
    (void)registered.wait_for(kRegisterTimeout + 1s);
    std::lock_guard notifying(notify_mu_);
    started_ = true;
    report(registration_now());
    return {};
  }

  void relabel(std::string_view open_label, std::string_view quit_label) override {
    {
      std::lock_guard lock(mu_);
      if (labels_.first == open_label && labels_.second == quit_label) return;
      labels_ = {std::string(open_label), std::string(quit_label)};
      ++revision_;
      layout_dirty_ = true;
    }
    queue_signals();
  }

  void set_recording(bool recording) override {
    {
      std::lock_guard lock(mu_);
      if (recording_ == recording) return;
      recording_ = recording;
      status_dirty_ = true;
    }
    queue_signals();
  }

  std::string registration() const override {
    std::lock_guard lock(mu_);
    return registration_text(registered_);
  }

  void stop() override {
    std::unique_ptr<dbus::Connection> connection;
    {
      std::lock_guard lock(connection_mu_);
      connection = std::move(connection_);
    }
    // Closing the connection ends its thread and gives up the item's name.
    connection.reset();
  }

 private:
  static SessionTray& self(void* userdata) { return *static_cast<SessionTray*>(userdata); }

  static std::string registration_text(bool registered) {
    return registered ? "registered with the StatusNotifierWatcher" : "no StatusNotifierWatcher on the session bus";
  }

  base::Status export_objects(sd_bus* bus) {
    static const sd_bus_vtable item_vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", &SessionTray::get_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", &SessionTray::get_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Title", "s", &SessionTray::get_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", &SessionTray::get_status, 0, 0),
        SD_BUS_PROPERTY("WindowId", "i", &SessionTray::get_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "s", &SessionTray::get_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconName", "s", &SessionTray::get_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &SessionTray::get_pixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("OverlayIconName", "s", &SessionTray::get_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &SessionTray::get_pixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionIconName", "s", &SessionTray::get_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &SessionTray::get_pixmaps, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionMovieName", "s", &SessionTray::get_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &SessionTray::get_tooltip, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", &SessionTray::get_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", &SessionTray::get_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("ContextMenu", "ii", "", &SessionTray::on_ignored_call, 0),
        SD_BUS_METHOD("Activate", "ii", "", &SessionTray::on_activate, 0),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", &SessionTray::on_ignored_call, 0),
        SD_BUS_METHOD("Scroll", "is", "", &SessionTray::on_ignored_call, 0),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable menu_vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", &SessionTray::get_menu_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", &SessionTray::get_menu_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", &SessionTray::get_menu_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "as", &SessionTray::get_menu_fixed, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &SessionTray::on_get_layout, 0),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &SessionTray::on_get_group_properties, 0),
        SD_BUS_METHOD("GetProperty", "is", "v", &SessionTray::on_get_property, 0),
        SD_BUS_METHOD("Event", "isvu", "", &SessionTray::on_event, 0),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &SessionTray::on_event_group, 0),
        SD_BUS_METHOD("AboutToShow", "i", "b", &SessionTray::on_about_to_show, 0),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &SessionTray::on_about_to_show_group, 0),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END,
    };
    // Floating (no slot kept): they go with the connection.
    if (int r = sd_bus_add_object_vtable(bus, nullptr, kItemPath, kItemInterface, item_vtable, this); r < 0) {
      return base::fail("export the tray item", errno_text(r));
    }
    if (int r = sd_bus_add_object_vtable(bus, nullptr, kMenuPath, kMenuInterface, menu_vtable, this); r < 0) {
      return base::fail("export the tray menu", errno_text(r));
    }
    if (int r = sd_bus_request_name(bus, service_name_.c_str(), 0); r < 0) {
      return base::fail("own " + service_name_, errno_text(r));
    }
    return {};
  }

  // Asks the bus thread to send what the setters changed; a stopped tray sends nothing.
  void queue_signals() {
    std::lock_guard lock(connection_mu_);
    if (connection_) connection_->post([this, bus = connection_.get()] { send_queued_signals(bus->bus()); });
  }

  void send_queued_signals(sd_bus* bus) {
    bool layout = false;
    bool status = false;
    std::uint32_t revision = 0;
    std::string status_text;
    {
      std::lock_guard lock(mu_);
      std::swap(layout, layout_dirty_);
      std::swap(status, status_dirty_);
      revision = revision_;
      status_text = status_name();
    }
    if (layout) (void)sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, kRootId);
    if (status) {
      (void)sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewStatus", "s", status_text.c_str());
      (void)sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", "");
    }
  }

  // Callers hold mu_.
  std::string status_name() const { return recording_ ? "NeedsAttention" : "Active"; }

  // RegisterStatusNotifierItem without starting a watcher that is not running; `done`
  // runs on the bus thread with whether the watcher took the item.
  void register_item(dbus::Connection& bus, std::function<void(bool)> done) {
    bus.call({.destination = kWatcherName,
              .path = kWatcherPath,
              .interface = kWatcherName,
              .member = "RegisterStatusNotifierItem",
              .append =
                  [name = service_name_](sd_bus_message* call) {
                    const int r = sd_bus_message_set_auto_start(call, 0);
                    return r < 0 ? r : sd_bus_message_append(call, "s", name.c_str());
                  },
              .timeout = kRegisterTimeout},
             [done = std::move(done)](const dbus::Reply& reply) { done(reply.ok()); });
  }

  void on_watcher_owner_changed(dbus::Connection& bus, sd_bus_message* message) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) return;
    if (std::strcmp(name, kWatcherName) != 0) return;
    if (new_owner == nullptr || *new_owner == '\0') {
      set_registered(false);
      return;
    }
    register_item(bus, [this](bool done) { set_registered(done); });
  }

  void on_disconnected() { set_registered(false); }

  // Records the registration; a change after the start is told to the application.
  void set_registered(bool registered) {
    std::lock_guard notifying(notify_mu_);
    {
      std::lock_guard lock(mu_);
      if (registered_ == registered) return;
      registered_ = registered;
    }
    if (started_) report(registered);
  }

  bool registration_now() const {
    std::lock_guard lock(mu_);
    return registered_;
  }

  // Callers hold notify_mu_, so that the application hears the changes in their order.
  void report(bool registered) const {
    if (options_.on_registration) options_.on_registration(registered, registration_text(registered));
  }

  static int get_fixed(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                       void* userdata, sd_bus_error*) {
    auto& tray = self(userdata);
    const std::string_view name = property;
    if (name == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (name == "Id") return sd_bus_message_append(reply, "s", tray.options_.id.c_str());
    if (name == "Title") return sd_bus_message_append(reply, "s", tray.options_.title.c_str());
    if (name == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (name == "IconName" || name == "AttentionIconName") {
      return sd_bus_message_append(reply, "s", tray.options_.icon_name.c_str());
    }
    if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
    if (name == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    return sd_bus_message_append(reply, "s", "");
  }

  static int get_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    auto& tray = self(userdata);
    std::lock_guard lock(tray.mu_);
    return sd_bus_message_append(reply, "s", tray.status_name().c_str());
  }

  static int append_pixmaps(sd_bus_message* reply, const std::vector<TrayPixmap>& pixmaps) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const auto& pixmap : pixmaps) {
      if (r < 0) return r;
      r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", pixmap.width, pixmap.height);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', pixmap.argb.data(), pixmap.argb.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  static int get_pixmaps(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                         void* userdata, sd_bus_error*) {
    auto& tray = self(userdata);
    const std::string_view name = property;
    if (name == "IconPixmap") return append_pixmaps(reply, tray.pixmaps_);
    if (name == "AttentionIconPixmap") return append_pixmaps(reply, tray.attention_pixmaps_);
    return append_pixmaps(reply, {});
  }

  static int get_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*) {
    auto& tray = self(userdata);
    bool recording = false;
    {
      std::lock_guard lock(tray.mu_);
      recording = tray.recording_;
    }
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", tray.options_.icon_name.c_str());
    if (r >= 0) r = append_pixmaps(reply, {});
    if (r >= 0) r = sd_bus_message_append(reply, "ss", tray.options_.title.c_str(), recording ? "Recording" : "Idle");
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  static int get_menu_fixed(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                            sd_bus_error*) {
    const std::string_view name = property;
    if (name == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 0);
  }

  static int on_ignored_call(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "");
  }

  static int on_activate(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& tray = self(userdata);
    if (tray.options_.on_open) tray.options_.on_open();
    return sd_bus_reply_method_return(call, "");
  }

  // The properties of one menu entry ("label", "enabled", "visible", or for the root
  // "children-display"), as a{sv}.
  int append_item_properties(sd_bus_message* reply, std::int32_t id) const {
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r < 0) return r;
    if (id == kRootId) {
      r = sd_bus_message_append(reply, "{sv}", "children-display", "s", "submenu");
    } else {
      std::string label;
      {
        std::lock_guard lock(mu_);
        label = id == kOpenId ? labels_.first : labels_.second;
      }
      r = sd_bus_message_append(reply, "{sv}{sv}{sv}", "label", "s", label.c_str(), "enabled", "b", 1, "visible",
                                "b", 1);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  // (ia{sv}av): the entry and, down to `depth` levels (-1: all), its children.
  int append_layout(sd_bus_message* reply, std::int32_t id, std::int32_t depth) const {
    int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = append_item_properties(reply, id);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "v");
    if (id == kRootId && depth != 0) {
      for (std::int32_t child : {kOpenId, kQuitId}) {
        if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
        if (r >= 0) r = append_layout(reply, child, depth < 0 ? -1 : depth - 1);
        if (r >= 0) r = sd_bus_message_close_container(reply);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  static bool known_item(std::int32_t id) { return id == kRootId || id == kOpenId || id == kQuitId; }

  static int reply_built(sd_bus_message* call, sd_bus_message* reply, int r) {
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? sd_bus_reply_method_errno(call, -r, nullptr) : 1;
  }

  static int on_get_layout(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto& tray = self(userdata);
    std::int32_t parent = 0;
    std::int32_t depth = -1;
    if (int r = sd_bus_message_read(call, "ii", &parent, &depth); r < 0) return r;
    if (!known_item(parent)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    std::uint32_t revision = 0;
    {
      std::lock_guard lock(tray.mu_);
      revision = tray.revision_;
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", revision);
    if (r >= 0) r = tray.append_layout(reply, parent, depth);
    return reply_built(call, reply, r);
  }

  static int on_get_group_properties(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& tray = self(userdata);
    const void* data = nullptr;
    size_t size = 0;
    if (int r = sd_bus_message_read_array(call, 'i', &data, &size); r < 0) return r;
    std::vector<std::int32_t> ids(static_cast<const std::int32_t*>(data),
                                  static_cast<const std::int32_t*>(data) + size / sizeof(std::int32_t));
    if (ids.empty()) ids = {kRootId, kOpenId, kQuitId};
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (std::int32_t id : ids) {
      if (!known_item(id)) continue;
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = tray.append_item_properties(reply, id);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return reply_built(call, reply, r);
  }

  static int on_get_property(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto& tray = self(userdata);
    std::int32_t id = 0;
    const char* name = nullptr;
    if (int r = sd_bus_message_read(call, "is", &id, &name); r < 0) return r;
    const std::string_view property = name;
    if ((id == kOpenId || id == kQuitId) && property == "label") {
      std::string label;
      {
        std::lock_guard lock(tray.mu_);
        label = id == kOpenId ? tray.labels_.first : tray.labels_.second;
      }
      return sd_bus_reply_method_return(call, "v", "s", label.c_str());
    }
    if ((id == kOpenId || id == kQuitId) && (property == "enabled" || property == "visible")) {
      return sd_bus_reply_method_return(call, "v", "b", 1);
    }
    if (id == kRootId && property == "children-display") return sd_bus_reply_method_return(call, "v", "s", "submenu");
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item property");
  }

  // "clicked" on an entry runs its action; every other event is accepted and ignored.
  bool handle_event(std::int32_t id, std::string_view event) {
    if (!known_item(id)) return false;
    if (event != "clicked") return true;
    if (id == kOpenId && options_.on_open) options_.on_open();
    if (id == kQuitId && options_.on_quit) options_.on_quit();
    return true;
  }

  static int on_event(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    std::int32_t id = 0;
    const char* event = nullptr;
    if (int r = sd_bus_message_read(call, "is", &id, &event); r < 0) return r;
    if (!self(userdata).handle_event(id, event)) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    }
    return sd_bus_reply_method_return(call, "");
  }

  static int on_event_group(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& tray = self(userdata);
    std::vector<std::int32_t> unknown;
    int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
    while (r >= 0) {
      r = sd_bus_message_enter_container(call, 'r', "isvu");
      if (r <= 0) break;
      std::int32_t id = 0;
      const char* event = nullptr;
      std::uint32_t timestamp = 0;
      r = sd_bus_message_read(call, "is", &id, &event);
      if (r >= 0) r = sd_bus_message_skip(call, "v");
      if (r >= 0) r = sd_bus_message_read(call, "u", &timestamp);
      if (r >= 0) r = sd_bus_message_exit_container(call);
      if (r >= 0 && !tray.handle_event(id, event)) unknown.push_back(id);
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
    return reply_built(call, reply, r);
  }

  static int on_about_to_show(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "b", 0);
  }

  static int on_about_to_show_group(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "aiai", 0, 0);
  }

  TrayItemOptions options_;
  std::string service_name_;
  std::vector<TrayPixmap> pixmaps_;
  std::vector<TrayPixmap> attention_pixmaps_;
  std::mutex connection_mu_;
  std::unique_ptr<dbus::Connection> connection_;
  std::mutex notify_mu_;
  bool started_ = false;  // guarded by notify_mu_

  mutable std::mutex mu_;
  std::pair<std::string, std::string> labels_;
  std::uint32_t revision_ = 1;
  bool recording_ = false;
  bool registered_ = false;
  bool layout_dirty_ = false;
  bool status_dirty_ = false;
};

}  // namespace

TrayPixmap draw_tray_icon(int size, bool attention) {
  // The figure in a 64-unit square, as in the SVG icon: a disc, a microphone capsule,
  // its stem and its foot.
  const std::uint8_t disc[3] = {attention ? std::uint8_t{0xD1} : std::uint8_t{0x2F},
                                attention ? std::uint8_t{0x45} : std::uint8_t{0x6F},
                                attention ? std::uint8_t{0x3B} : std::uint8_t{0xC8}};
  TrayPixmap pixmap{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  const double unit = 64.0 / size;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      const double x = (px + 0.5) * unit;
      const double y = (py + 0.5) * unit;
      const double d_disc = std::hypot(x - 32, y - 32) - 30;
      const double d_mic = std::min({rounded_box(x, y, 32, 26, 7, 12, 7), rounded_box(x, y, 32, 42.5, 2, 4.5, 0),
                                     rounded_box(x, y, 32, 48, 10, 2, 2)});
      const double a_disc = std::clamp(0.5 - d_disc / unit, 0.0, 1.0);
      const double a_mic = std::clamp(0.5 - d_mic / unit, 0.0, 1.0);
      std::uint8_t* out = &pixmap.argb[(static_cast<std::size_t>(py) * size + px) * 4];
      out[0] = static_cast<std::uint8_t>(std::lround(a_disc * 255));
      for (int c = 0; c < 3; ++c) out[1 + c] = static_cast<std::uint8_t>(std::lround(disc[c] + (255 - disc[c]) * a_mic));
    }
  }
  return pixmap;
}

base::Result<std::unique_ptr<Tray>> start_session_tray(TrayItemOptions options) {
  auto tray = std::make_unique<SessionTray>(std::move(options));
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  return tray;
}

}  // namespace platform
