#include "scripted_compositor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ext-data-control-v1-server-protocol.h"
#include "wlr-data-control-unstable-v1-server-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-server-protocol.h"

namespace platform::wayland::testing {
namespace {

void destroy_resource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

// A resource whose requests do nothing but its destructor.
wl_resource* make(wl_client* client, const wl_interface* interface, int version, std::uint32_t id,
                  const void* implementation) {
  auto* resource = wl_resource_create(client, interface, version, id);
  wl_resource_set_implementation(resource, implementation, nullptr, nullptr);
  return resource;
}

const struct wl_seat_interface kSeat{
    [](wl_client*, wl_resource*, std::uint32_t) {},
    [](wl_client*, wl_resource*, std::uint32_t) {},
    [](wl_client*, wl_resource*, std::uint32_t) {},
    destroy_resource,
};

const struct zwlr_data_control_source_v1_interface kSource{
    [](wl_client*, wl_resource*, const char*) {},
    destroy_resource,
};
const struct zwlr_data_control_device_v1_interface kDevice{
    [](wl_client*, wl_resource*, wl_resource*) {},
    destroy_resource,
    [](wl_client*, wl_resource*, wl_resource*) {},
};
const struct zwlr_data_control_manager_v1_interface kDataControl{
    [](wl_client* client, wl_resource* manager, std::uint32_t id) {
      make(client, &zwlr_data_control_source_v1_interface, wl_resource_get_version(manager), id, &kSource);
    },
    [](wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource*) {
      auto* device =
          make(client, &zwlr_data_control_device_v1_interface, wl_resource_get_version(manager), id, &kDevice);
      zwlr_data_control_device_v1_send_selection(device, nullptr);
    },
    destroy_resource,
};

const struct ext_data_control_source_v1_interface kExtSource{
    [](wl_client*, wl_resource*, const char*) {},
    destroy_resource,
};
const struct ext_data_control_device_v1_interface kExtDevice{
    [](wl_client*, wl_resource*, wl_resource*) {},
    destroy_resource,
    [](wl_client*, wl_resource*, wl_resource*) {},
};
const struct ext_data_control_manager_v1_interface kExtDataControl{
    [](wl_client* client, wl_resource* manager, std::uint32_t id) {
      make(client, &ext_data_control_source_v1_interface, wl_resource_get_version(manager), id, &kExtSource);
    },
    [](wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource*) {
      auto* device =
          make(client, &ext_data_control_device_v1_interface, wl_resource_get_version(manager), id, &kExtDevice);
      ext_data_control_device_v1_send_selection(device, nullptr);
    },
    destroy_resource,
};

const struct zwlr_foreign_toplevel_handle_v1_interface kHandle{
    [](wl_client*, wl_resource*) {},
    [](wl_client*, wl_resource*) {},
    [](wl_client*, wl_resource*) {},
    [](wl_client*, wl_resource*) {},
    [](wl_client*, wl_resource*, wl_resource*) {},
    [](wl_client*, wl_resource*) {},
    [](wl_client*, wl_resource*, wl_resource*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {},
    destroy_resource,
    [](wl_client*, wl_resource*, wl_resource*) {},
    [](wl_client*, wl_resource*) {},
};
const struct zwlr_foreign_toplevel_manager_v1_interface kToplevels{
    [](wl_client*, wl_resource*) {},
};

// Announces one activated toplevel, "scripted" titled "Scripted window".
void announce_toplevel(wl_client* client, wl_resource* manager) {
  auto* handle = make(client, &zwlr_foreign_toplevel_handle_v1_interface, wl_resource_get_version(manager), 0, &kHandle);
  zwlr_foreign_toplevel_manager_v1_send_toplevel(manager, handle);
  zwlr_foreign_toplevel_handle_v1_send_title(handle, "Scripted window");
  zwlr_foreign_toplevel_handle_v1_send_app_id(handle, "scripted");
  wl_array states;
  wl_array_init(&states);
  *static_cast<std::uint32_t*>(wl_array_add(&states, sizeof(std::uint32_t))) =
      ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
  zwlr_foreign_toplevel_handle_v1_send_state(handle, &states);
  wl_array_release(&states);
  zwlr_foreign_toplevel_handle_v1_send_done(handle);
}

}  // namespace

base::Result<std::unique_ptr<ScriptedCompositor>> ScriptedCompositor::start(ScriptedOffer offer) {
  std::unique_ptr<ScriptedCompositor> c(new ScriptedCompositor());
  char dir[] = "/tmp/murmex-wl-scripted.XXXXXX";
  if (!::mkdtemp(dir)) return base::fail("scripted compositor: cannot make a runtime directory");
  c->dir_ = dir;
  c->socket_ = "wayland-scripted";
  c->display_ = wl_display_create();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, c->socket_path().c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
      wl_display_add_socket_fd(c->display_, fd) != 0) {
    if (fd >= 0) ::close(fd);
    return base::fail("scripted compositor: cannot listen on " + c->socket_path());
  }
  c->seat_ = wl_global_create(c->display_, &wl_seat_interface, 5, nullptr,
                              [](wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
                                make(client, &wl_seat_interface, static_cast<int>(version), id, &kSeat);
                              });
  if (offer.data_control) {
    c->data_control_ = wl_global_create(c->display_, &zwlr_data_control_manager_v1_interface, 2, nullptr,
                                        [](wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
                                          make(client, &zwlr_data_control_manager_v1_interface,
                                               static_cast<int>(version), id, &kDataControl);
                                        });
  }
  if (offer.ext_data_control) {
    c->ext_data_control_ = wl_global_create(c->display_, &ext_data_control_manager_v1_interface, 1, c.get(),
                                            [](wl_client* client, void* self, std::uint32_t version, std::uint32_t id) {
                                              static_cast<ScriptedCompositor*>(self)->ext_bound_ = true;
                                              make(client, &ext_data_control_manager_v1_interface,
                                                   static_cast<int>(version), id, &kExtDataControl);
                                            });
  }
  if (offer.toplevels) {
    c->toplevels_ = wl_global_create(c->display_, &zwlr_foreign_toplevel_manager_v1_interface, 3, nullptr,
                                     [](wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
                                       auto* manager = make(client, &zwlr_foreign_toplevel_manager_v1_interface,
                                                            static_cast<int>(version), id, &kToplevels);
                                       announce_toplevel(client, manager);
                                     });
  }
  c->thread_ = std::thread([raw = c.get()] { raw->loop(); });
  return c;
}

ScriptedCompositor::~ScriptedCompositor() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_) {
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ScriptedCompositor::loop() {
  auto* events = wl_display_get_event_loop(display_);
  while (!stop_) {
    (void)wl_event_loop_dispatch(events, 20);
    if (withdraw_data_control_.exchange(false) && data_control_) {
      wl_global_destroy(std::exchange(data_control_, nullptr));
    }
    if (withdraw_toplevels_.exchange(false) && toplevels_) wl_global_destroy(std::exchange(toplevels_, nullptr));
    wl_display_flush_clients(display_);
  }
}

void ScriptedCompositor::withdraw(std::atomic<bool>& flag) {
  flag = true;
  while (flag) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One more turn of the loop has flushed the removal to the clients.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

void ScriptedCompositor::withdraw_data_control() { withdraw(withdraw_data_control_); }
void ScriptedCompositor::withdraw_toplevels() { withdraw(withdraw_toplevels_); }

}  // namespace platform::wayland::testing
