// The loopback HTTP server of the local API: the off switch, the port and bind series,
// the cross-origin and Host rules, route assembly, and the set-up step that starts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/local_api/router.h"
#include "base/error.h"

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::local_api {

inline constexpr std::uint16_t kDefaultPort = 17831;
inline constexpr std::uint16_t kPortSeries = 10;
inline constexpr std::string_view kDisabledVar = "MURMEX_LOCAL_API_DISABLED";
inline constexpr std::string_view kPortVar = "MURMEX_LOCAL_API_PORT";
// The origins under which the application's own web views serve their pages.
inline constexpr std::string_view kAppOrigins[] = {"murmex://localhost", "http://murmex.localhost"};
// The start-up service entry the pages read to see whether the server came up.
inline constexpr std::string_view kStartupServiceId = "local_api";
inline constexpr std::string_view kStartupServiceLabel = "Local API";

// True for exactly "1", "true", "TRUE", "yes", "YES".
[[nodiscard]] bool is_disabled_value(std::optional<std::string_view> value) noexcept;
// An optional "+" and decimal digits, 1..65535; anything else gives 17831.
[[nodiscard]] std::uint16_t parse_port(std::optional<std::string_view> value) noexcept;
// parse_port of MURMEX_LOCAL_API_PORT.
[[nodiscard]] std::uint16_t configured_port();

// The cross-origin predicate: the app's own origins, or http(s)://localhost: and
// http(s)://127.0.0.1: prefixes; tab and visible ASCII only.
[[nodiscard]] bool origin_allowed(std::string_view origin) noexcept;
// The Host header must name the loopback address or localhost (in any ASCII case) with
// the bound port, so that a page reached through a rebound DNS name cannot talk to the
// server.
[[nodiscard]] bool host_allowed(std::string_view host, std::uint16_t port) noexcept;

// How many connections may be open at once, per peer (the local account that owns the
// client's socket; its address where that cannot be told) and in all. A connection past
// either bound is answered 503 and closed before anything of it is read.
struct ConnectionLimits {
  std::size_t per_peer = 128;
  std::size_t total = 512;
};

// A running server: bound, accepting on the application's runtime. Destroying the last
// reference (or stop()) closes the listener; open connections end with their task.
class LocalApiServer {
 public:
  virtual ~LocalApiServer() = default;
  [[nodiscard]] virtual const LocalApiInfo& info() const noexcept = 0;
  [[nodiscard]] virtual std::uint16_t port() const noexcept = 0;
  virtual void stop() = 0;
};

// Binds 127.0.0.1 from `port` through the series of ten (stopping past 65535), then
// port 0, logging a warning per refused port (a port held only by connections of an
// earlier run, in TIME_WAIT, is not refused); builds the routes, takes the run's access
// token (run_access_token), writes local-api.json with the bound URL beside it
// (write_endpoint_file) and starts serving. Every request but a pre-flight and GET
// /openapi.json must carry the token ("Authorization: Bearer <token>"; the event stream
// also takes `access_token` in its query), else it gets 401 "UNAUTHORIZED" and reaches no
// route. Errors: "bind local API listener: <cause>", "resolve local API listener
// address: <cause>", the OpenAPI document's internal error, or the token or endpoint
// file's error.
[[nodiscard]] base::Result<std::shared_ptr<LocalApiServer>> start_server(const AppHandle& app, std::uint16_t port,
                                                                       ConnectionLimits limits = {});

// Reads the switch; unless it is set, starts the server on the runtime and returns at
// once. The server is kept in managed state for the life of the process; the start-up
// service "local_api" says whether it came up.
void spawn(const AppHandle& app);

// Fills the "local_api_server" set-up step with spawn(). For main.cpp.
void register_local_api_module(AppOptions& options);

}  // namespace app_lib::local_api
