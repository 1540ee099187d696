// The desktop portal (org.freedesktop.portal.Desktop) on the session bus: requests with
// their handle tokens and Response signals, sessions and their Closed signals, and the
// frontend's interface versions. One connection per client; every handler runs on its bus
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dbus/connection.h"

namespace platform::portal::detail {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// One request to a portal interface: `append` adds the arguments that come before the
// trailing options dictionary, `options` adds entries to it (the client adds the
// handle_token). `bound` limits the whole exchange, the user's answer to a dialog
// included.
struct Request {
  std::string interface;
  std::string member;
  std::function<int(sd_bus_message*)> append{};
  std::function<int(sd_bus_message*)> options{};
  std::chrono::milliseconds bound{5000};
};

// The results dictionary of a granted request (valid during the handler only), or why
// the request failed: the call's D-Bus error, the user's refusal, the desktop ending it,
// or no answer within the bound.
using ResponseHandler = std::function<void(base::Result<sd_bus_message*>)>;

class Client {
 public:
  // Connects to the session bus. `thread_name` names the bus thread; `on_portal_gone`
  // runs on the bus thread when the frontend leaves the bus or the bus connection ends
  // (every session ends with it).
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> open(std::string thread_name,
                                                                  std::function<void()> on_portal_gone);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] dbus::Connection& bus() noexcept { return *bus_; }

  // The frontend's `version` property of `interface` ("org.freedesktop.portal.GlobalShortcuts").
  // Errors: no portal answered (the D-Bus error), or the frontend has no such interface
  // ("no such interface"). Not on the bus thread.
  [[nodiscard]] base::Result<std::uint32_t> interface_version(std::string_view interface,
                                                              std::chrono::milliseconds bound);

  // Sends the request; `on_response` runs once on the bus thread. From any thread.
  void request(Request request, ResponseHandler on_response);
  // Waits for the request's answer; `read` reads the granted results on the bus thread.
  // Not on the bus thread.
  [[nodiscard]] base::Status request_sync(Request request, std::function<base::Status(sd_bus_message*)> read);

  // A fresh token for a handle ("murmex_<pid>_<n>"), and the path of the session the
  // portal makes for `token`.
  [[nodiscard]] std::string new_token();
  [[nodiscard]] std::string session_path(std::string_view token) const;

  // `on_closed` runs on the bus thread once when the session ends (its Closed signal, or
  // the frontend leaving the bus). From any thread; installed before later calls are sent.
  void watch_session(std::string path, std::function<void()> on_closed);
  // Closes the session (Session.Close) and forgets its watch, without running it. Waits
  // for the frontend's answer, within the call bound, unless on the bus thread.
  void close_session(const std::string& path);

  struct Pending;

 private:
  Client() = default;
  void on_response(sd_bus_message* m);
  void on_session_closed(const std::string& path);
  void on_owner_changed(sd_bus_message* m);

  std::string sender_;  // our unique name as the portal writes it in handle paths
  std::mutex token_mu_;
  std::uint64_t next_token_ = 0;
  // Bus thread only.
  std::map<std::string, ResponseHandler> pending_;
  std::map<std::string, std::function<void()>> sessions_;
  std::function<void()> on_portal_gone_;
  std::unique_ptr<dbus::Connection> bus_;  // last: its thread stops before the maps go
};

// Helpers for the portal's dictionaries.
int append_option_string(sd_bus_message* m, const char* name, std::string_view value);
int append_option_u32(sd_bus_message* m, const char* name, std::uint32_t value);
int append_option_bool(sd_bus_message* m, const char* name, bool value);
bool read_variant_u32(sd_bus_message* m, std::uint32_t& out);

}  // namespace platform::portal::detail
