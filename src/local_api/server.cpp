// The loopback server on Boost.Beast: bind series, connection tasks, the cross-origin
// and Host rules, the access token check, route dispatch, the off switch and the set-up
// step.
#include "app_lib/local_api/server.h"

#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app_lib/local_agent/events.h"
#include "app_lib/local_api/access_token.h"
#include "app_lib/local_api/domains.h"
#include "app_lib/local_api/public_api.h"
#include "app_lib/run.h"
#include "app_lib/startup_service.h"
#include "base/env.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/runtime/select.h"
#include "jsonrpc_socket.h"

namespace app_lib::local_api {

namespace {

constexpr base::log::Target kServerLog{"app_lib::local_api"};
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kEventsPath = "/events/local-agent";
constexpr std::string_view kDocumentPath = "/openapi.json";
constexpr std::string_view kJsonRpcPath = "/jsonrpc";
// A stream with nothing to say writes a comment this often.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// The event stream's socket buffer: what a slow client falls behind by is the broadcast
// channel's to count, not bytes piling up in the kernel.
constexpr int kStreamSendBuffer = 64 * 1024;
// One fixed text whatever was wrong (no header, another scheme, a wrong or old token), so
// a refusal tells a caller nothing about the token.
constexpr std::string_view kUnauthorizedMessage =
    "Access token required: send Authorization: Bearer <token> with the token from local-api.token";

// Everything the request tasks share; built once, then only read.
struct Routes {
  LocalApiContext context;
  ProcedureTable rpc;
  ProcedureTable api;
  RouteIndex api_index;
  std::string openapi_json;
  std::uint16_t port = 0;
  std::shared_ptr<const AccessToken> token;

  Routes(LocalApiContext ctx, std::string document, std::uint16_t bound, std::shared_ptr<const AccessToken> run_token)
      : context(std::move(ctx)),
        rpc(domains::router()),
        api(domains::router()),
        api_index(api),
        openapi_json(std::move(document)),
        port(bound),
        token(std::move(run_token)) {}
};

HttpResponse error_response(const ErrorRecord& error, bool enveloped) {
  base::json::Value body = error.to_json();
  if (enveloped) {
    base::json::Value wrapped = base::json::Value::object();
    wrapped["json"] = std::move(body);
    body = std::move(wrapped);
  }
  return HttpResponse{error.http_status(), "application/json", base::json::write(body)};
}

bool is_api_path(std::string_view path) {
  return path == "/api" || path.substr(0, 5) == "/api/" || path.substr(0, 5) == "/api?";
}

// Whether an error on this target goes out in the RPC envelope: everything but the /api
// transport and the two routes of their own.
bool enveloped(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  return !is_api_path(target) && path != kEventsPath && path != kDocumentPath && path != kJsonRpcPath;
}

// Routes one request after the cross-origin and Host rules, as far as the call it makes.
PreparedCall prepare(const Routes& routes, HttpRequest request) {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  if (path == kDocumentPath) {
    if (request.method != "GET") {
      return error_response(ErrorRecord::make("METHOD_NOT_ALLOWED", "Only GET is allowed for /openapi.json"), false);
    }
    return HttpResponse{200, "application/json", routes.openapi_json};
  }
  if (path == kEventsPath || path == kJsonRpcPath) {
    return error_response(ErrorRecord::make("METHOD_NOT_ALLOWED", "Only GET is allowed for " + std::string(path)),
                          false);
  }
  if (is_api_path(target)) {
    request.target = std::string(target.substr(4));
    if (request.target.empty() || request.target.front() != '/') request.target.insert(0, "/");
    return prepare_openapi(routes.api, routes.api_index, request);
  }
  return prepare_rpc(routes.rpc, request);
}

// The blocking half of a request: reads it and runs a synchronous procedure; an
// asynchronous one is handed back to run on the connection's task.
PreparedCall dispatch(const Routes& routes, HttpRequest request) {
  PreparedCall prepared = prepare(routes, std::move(request));
  auto* call = std::get_if<PendingCall>(&prepared);
  if (call == nullptr || call->procedure->async_handler) return prepared;
  const LocalApiContext ctx = routes.context;  // a fresh copy per call
  return finish_call(*call, call_now(*call, ctx));
}

// Whether a request past the cross-origin rules may reach its route: the document is
// open; everything else needs this run's token in the Authorization header, and the event
// stream, which a browser's event source opens without headers, may carry it in its
// `access_token` query parameter instead.
template <class Fields>
bool authorised(const http::header<true, Fields>& header, std::string_view target, const AccessToken& token) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kDocumentPath) return true;
  if (auto it = header.find(http::field::authorization); it != header.end()) {
    auto presented = bearer_credentials(it->value());
    return presented && token_matches(token.value, *presented);
  }
  if (path != kEventsPath) return false;
  auto presented = query_access_token(target);
  return presented && token_matches(token.value, *presented);
}

// The blocking half of a request. A named type, not a lambda: g++ 12 mishandles
// lambda captures inside coroutines.
struct DispatchJob {
  std::shared_ptr<const Routes> routes;
  HttpRequest request;
  PreparedCall operator()() { return dispatch(*routes, std::move(request)); }
};

template <class Fields>
void add_cors(http::header<false, Fields>& h, const std::optional<std::string>& allowed_origin) {
  h.set(http::field::vary, kVary);
  if (allowed_origin) h.set(http::field::access_control_allow_origin, *allowed_origin);
}

// One server-sent event block: "event: <name>", "data: <one line>", an empty line.
std::string sse_block(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

// GET /events/local-agent on the connection's own task: a receiver of its own, every
// lifecycle event under its variant's name, "lagged" with the count a slow client lost,
// ":" after 15 s of silence on the runtime's clock. Ends when a write fails (the client
// left) or the channel closes.
asio::awaitable<void> stream_local_agent_events(beast::tcp_stream& stream, unsigned version,
                                                const std::optional<std::string>& echoed, base::rt::Clock& clock) {
  auto receiver = local_agent::local_agent_events().subscribe();
  beast::error_code ec;
  stream.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ec);
  http::response<http::empty_body> response{http::status::ok, version};
  response.set(http::field::content_type, "text/event-stream");
  response.set(http::field::cache_control, "no-cache");
  add_cors(response.base(), echoed);
  response.chunked(true);
  http::response_serializer<http::empty_body> serializer{response};
  stream.expires_after(kIdleTimeout);
  co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  for (;;) {
    auto next = co_await base::rt::select(receiver, base::rt::after(clock, kKeepAlive));
    std::string text;
    if (next.index() == 0) {
      auto& item = std::get<0>(next);
      if (item) {
        text = sse_block(local_agent::event_name(*item), base::json::encode(*item));
      } else if (item.error().is_lagged()) {
        text = sse_block("lagged", std::to_string(item.error().lagged));
      } else {
        break;  // the channel closed
      }
    } else {
      text = ":\n\n";
    }
    stream.expires_after(kIdleTimeout);
    co_await asio::async_write(stream, http::make_chunk(asio::buffer(text)), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  stream.expires_after(kIdleTimeout);
  co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
}

class Server final : public LocalApiServer, public std::enable_shared_from_this<Server> {
 public:
  Server(base::rt::Runtime& runtime, tcp::acceptor acceptor, std::shared_ptr<const Routes> routes, LocalApiInfo info)
      : runtime_(runtime), acceptor_(std::move(acceptor)), routes_(std::move(routes)), info_(std::move(info)) {}

  const LocalApiInfo& info() const noexcept override { return info_; }
  std::uint16_t port() const noexcept override { return routes_->port; }
  void stop() override {
    if (stopped_.exchange(true)) return;
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

  void start_accepting() { (void)runtime_.spawn(accept_loop(shared_from_this())); }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
    while (!self->stopped_.load()) {
      beast::error_code ec;
      tcp::socket socket = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (self->stopped_.load() || ec == asio::error::operation_aborted) break;
        kServerLog.warn("[LocalApi] accept failed: {}", ec.message());
        continue;
      }
      (void)self->runtime_.spawn(serve_connection(self->routes_, &self->runtime_, std::move(socket)));
    }
  }

  static asio::awaitable<void> serve_connection(std::shared_ptr<const Routes> routes, base::rt::Runtime* runtime,
                                                tcp::socket socket) {
    // A named copy: g++ 12 mishandles lambdas in coroutines that capture a parameter.
    const std::shared_ptr<const Routes> held = routes;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      // The limit is applied once the header is in, so that an oversized body still gets
      // the router's answer rather than a dropped connection.
      parser.body_limit(boost::none);
      beast::error_code ec;
      stream.expires_after(kIdleTimeout);
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;

      const auto& header = parser.get();
      std::optional<std::string> origin;
      if (auto it = header.find(http::field::origin); it != header.end()) origin = std::string(it->value());
      const bool origin_ok = !origin || origin_allowed(*origin);
      const std::optional<std::string> echoed = origin && origin_ok ? origin : std::nullopt;
      const std::string method(header.method_string());
      const std::string target(header.target());
      const bool host_ok = host_allowed(header[http::field::host], routes->port);

      http::response<http::string_body> response;
      response.version(header.version());
      bool keep_alive = header.keep_alive();

      if (!host_ok) {
        // Like a refused origin: 403 with no body; the body is not read: answer and close.
        response.result(http::status::forbidden);
        keep_alive = false;
      } else if (method == "OPTIONS") {
        response.result(http::status::ok);
        if (echoed) {
          response.set(http::field::access_control_allow_methods, "GET,POST,OPTIONS");
          response.set(http::field::access_control_allow_headers, "content-type,accept,last-event-id,authorization");
        }
        keep_alive = false;
      } else if (!origin_ok) {
        response.result(http::status::forbidden);
        keep_alive = false;
      } else if (!authorised(header, target, *routes->token)) {
        // Nothing is read or run: the body stays unread and the connection closes.
        HttpResponse r = error_response(ErrorRecord::make("UNAUTHORIZED", std::string(kUnauthorizedMessage)),
                                        enveloped(target));
        response.result(r.status);
        response.set(http::field::content_type, r.content_type);
        response.set(http::field::www_authenticate, "Bearer");
        response.body() = std::move(r.body);
        keep_alive = false;
      } else if (method == "GET" && std::string_view(target).substr(0, target.find('?')) == kEventsPath) {
        kServerLog.trace("[LocalApi] {} {} answered 200", method, kEventsPath);
        co_await stream_local_agent_events(stream, header.version(), echoed, runtime->clock());
        break;
      } else if (method == "GET" && std::string_view(target).substr(0, target.find('?')) == kJsonRpcPath) {
        // The connection becomes the socket's: a request that is no upgrade gets the
        // WebSocket handshake's own refusal.
        kServerLog.trace("[LocalApi] {} {} upgrading", method, kJsonRpcPath);
        co_await detail::serve_jsonrpc_socket(held->context.app, std::move(stream), parser.release());
        co_return;
      } else {
        HttpRequest request;
        request.method = method;
        request.target = target;
        if (auto it = header.find(http::field::content_type); it != header.end()) {
          request.content_type = std::string(it->value());
        }
        if (auto length = parser.content_length(); length && *length > kBodyLimit) {
          request.body_error = "length limit exceeded";
          keep_alive = false;
        } else {
          parser.body_limit(kBodyLimit);
          stream.expires_after(kIdleTimeout);
          co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
          if (ec == http::error::body_limit) {
            request.body_error = "length limit exceeded";
            keep_alive = false;
          } else if (ec) {
            break;
          } else {
            request.body = std::move(parser.get().body());
          }
        }
        // Named locals: g++ 12 destroys temporaries of a co_await expression twice.
        DispatchJob job{held, std::move(request)};
        auto pending = runtime->spawn_blocking(std::move(job));
        auto served = co_await std::move(pending);
        HttpResponse r;
        if (!served) {
          r = error_response(ErrorRecord::internal("Internal server error"), enveloped(target));
        } else if (auto* call = std::get_if<PendingCall>(&*served)) {
          const PendingCall answered{call->procedure, nullptr, call->rpc};
          auto running = call_async(std::move(*call), held->context);  // a fresh context per call
          auto result = co_await std::move(running);
          r = finish_call(answered, std::move(result));
        } else {
          r = std::get<HttpResponse>(std::move(*served));
        }
        response.result(r.status);
        response.set(http::field::content_type, r.content_type);
        response.body() = std::move(r.body);
      }
      add_cors(response.base(), echoed);
      // The path only: a query may carry the access token, and headers carry it always.
      kServerLog.trace("[LocalApi] {} {} answered {}", method, std::string_view(target).substr(0, target.find('?')),
                 response.result_int());
      response.keep_alive(keep_alive);
      response.prepare_payload();
      stream.expires_after(kIdleTimeout);
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Drain what the peer still sends (an unread refused body) so that closing does not
    // reset the connection before the answer arrives.
    std::array<char, 16 * 1024> sink{};
    std::size_t drained = 0;
    stream.expires_after(std::chrono::seconds(2));
    while (drained < 2 * kBodyLimit) {
      std::size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ignored));
      if (ignored || n == 0) break;
      drained += n;
    }
    stream.socket().close(ignored);
  }

  base::rt::Runtime& runtime_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const Routes> routes_;
  LocalApiInfo info_;
  std::atomic<bool> stopped_{false};
};

base::Result<tcp::acceptor> try_bind(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec.message());
  if (acceptor.bind(endpoint, ec); ec) return std::unexpected(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(ec.message());
  return acceptor;
}

struct ServerSlot {
  std::shared_ptr<LocalApiServer> server;
};

}  // namespace

bool is_disabled_value(std::optional<std::string_view> value) noexcept {
  if (!value) return false;
  return *value == "1" || *value == "true" || *value == "TRUE" || *value == "yes" || *value == "YES";
}

std::uint16_t parse_port(std::optional<std::string_view> value) noexcept {
  if (!value) return kDefaultPort;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultPort;
  std::uint32_t port = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultPort;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return kDefaultPort;
  }
  return port == 0 ? kDefaultPort : static_cast<std::uint16_t>(port);
}

std::uint16_t configured_port() {
  auto value = base::process_env()(kPortVar);
  return parse_port(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

bool origin_allowed(std::string_view origin) noexcept {
  for (char c : origin) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  for (auto own : kAppOrigins) {
    if (origin == own) return true;
  }
  for (std::string_view prefix : {"http://localhost:", "http://127.0.0.1:", "https://localhost:", "https://127.0.0.1:"}) {
    if (origin.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool host_allowed(std::string_view host, std::uint16_t port) noexcept {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || name == "localhost";
}

base::Result<std::shared_ptr<LocalApiServer>> start_server(const AppHandle& app, std::uint16_t port) {
  auto& runtime = app.runtime();
  const auto executor = runtime.make_strand();
  std::optional<tcp::acceptor> acceptor;
  for (std::uint32_t offset = 0; offset < kPortSeries; ++offset) {
    const std::uint32_t candidate = std::uint32_t{port} + offset;
    if (candidate > 65535) break;
    auto bound = try_bind(executor, static_cast<std::uint16_t>(candidate));
    if (bound) {
      acceptor.emplace(std::move(*bound));
      break;
    }
    kServerLog.warn("[LocalApi] bind failed addr=127.0.0.1:{}: {}", candidate, bound.error());
  }
  if (!acceptor) {
    auto bound = try_bind(executor, 0);
    if (!bound) return std::unexpected(base::fail("bind local API listener", bound.error()));
    acceptor.emplace(std::move(*bound));
  }
  beast::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    acceptor->close(ec);
    return std::unexpected(base::fail("resolve local API listener address", ec.message()));
  }
  const std::string base_url = "http://" + local.address().to_string() + ":" + std::to_string(local.port());
  LocalApiInfo info = make_info(base_url);
  auto document = openapi::document(domains::router(), base_url);
  if (!document) return std::unexpected(document.error());
  // Without a token file no caller could be told apart from another account's: no serving.
  auto token = run_access_token(app);
  if (!token) return std::unexpected(token.error());
  auto routes =
      std::make_shared<const Routes>(LocalApiContext{app, base_url}, document->dump(), local.port(), std::move(*token));
  kServerLog.info("[LocalApi] loopback API listening base_url={} rpc_prefix={} openapi_prefix={} document={} events={}",
            base_url, info.rpc_prefix, info.openapi_prefix, info.openapi_document_path, info.local_agent_events_path);
  auto server = std::make_shared<Server>(runtime, std::move(*acceptor), std::move(routes), std::move(info));
  server->start_accepting();
  return server;
}

void spawn(const AppHandle& app) {
  if (auto value = base::process_env()(kDisabledVar); value && is_disabled_value(*value)) {
    kServerLog.info("[LocalApi] loopback API disabled by {}", kDisabledVar);
    return;
  }
  pet_floating::manage_state(app);
  startup_service::mark(app, kStartupServiceId, kStartupServiceLabel, startup_service::StartupServiceStatus::pending,
                        "Starting the loopback API");
  const std::uint16_t port = configured_port();
  (void)app.runtime().spawn_blocking_handle([app, port] {
    auto started = start_server(app, port);
    if (!started) {
      kServerLog.warn("[LocalApi] loopback API failed to start: {}", started.error());
      startup_service::mark(app, kStartupServiceId, kStartupServiceLabel,
                            startup_service::StartupServiceStatus::failed, started.error());
      return;
    }
    auto slot = std::make_shared<ServerSlot>();
    slot->server = *started;
    app.manage(slot);
    startup_service::mark(app, kStartupServiceId, kStartupServiceLabel, startup_service::StartupServiceStatus::ready,
                          (*started)->info().base_url);
  });
}

void register_local_api_module(AppOptions& options) {
  options.modules.emplace_back([](const AppHandle& app) {
    app.state<SetupSteps>().fill("local_api_server", [](const AppHandle& handle) { spawn(handle); });
  });
}

}  // namespace app_lib::local_api
