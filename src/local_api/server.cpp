// The loopback server on Boost.Beast: bind series, connection tasks, the cross-origin
// and Host rules, the access token check, route dispatch, the off switch and the set-up
// step.
#include "app_lib/local_api/server.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "base/close_on_exec.h"
#include "base/env.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/runtime/select.h"
#include "base/text.h"
#include "jsonrpc_socket.h"
#include "window_socket.h"

namespace app_lib::local_api {

namespace {

constexpr base::log::Target kServerLog{"app_lib::local_api"};
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kIdleTimeout = std::chrono::seconds(30);
// A closing connection reads (and drops) at most this much of what the peer still sends,
// for at most this long.
constexpr std::size_t kDrainLimit = 2 * kBodyLimit;
constexpr auto kDrainBound = std::chrono::seconds(2);
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kEventsPath = "/events/local-agent";
constexpr std::string_view kDocumentPath = "/openapi.json";
constexpr std::string_view kJsonRpcPath = "/jsonrpc";
// A page connects as the window it names: /windows/<label>.
constexpr std::string_view kWindowsPrefix = "/windows/";
// A stream with nothing to say writes a comment this often.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// The event stream's socket buffer: what a slow client falls behind by is the broadcast
// channel's to count, not bytes piling up in the kernel.
constexpr int kStreamSendBuffer = 64 * 1024;
// One fixed text whatever was wrong (no header, another scheme, a wrong or old token), so
// a refusal tells a caller nothing about the token.
constexpr std::string_view kUnauthorizedMessage =
    "Access token required: send Authorization: Bearer <token> to the url in local-api.json, with the token from it";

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
  return !is_api_path(target) && path != kEventsPath && path != kDocumentPath && path != kJsonRpcPath &&
         !path.starts_with(kWindowsPrefix);
}

// Routes one request after the cross-origin and Host rules, as far as the call it makes.
// The /api transport's target loses its prefix in place.
PreparedCall prepare(const Routes& routes, HttpRequest& request) {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  if (path == kDocumentPath) {
    if (request.method != "GET") {
      return error_response(ErrorRecord::make("METHOD_NOT_ALLOWED", "Only GET is allowed for /openapi.json"), false);
    }
    return HttpResponse{200, "application/json", routes.openapi_json};
  }
  if (path == kEventsPath || path == kJsonRpcPath || path.starts_with(kWindowsPrefix)) {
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
  PreparedCall prepared = prepare(routes, request);
  auto* call = std::get_if<PendingCall>(&prepared);
  if (call == nullptr || call->procedure->async_handler) return prepared;
  const LocalApiContext ctx = routes.context;  // a fresh copy per call
  return finish_call(*call, call_now(*call, ctx));
}

// Whether a request past the cross-origin rules may reach its route: the document is
// open; everything else needs this run's token in the Authorization header, and the event
// stream and the page connections, which a browser opens without headers, may carry it in
// their `access_token` query parameter instead.
bool authorised(std::optional<std::string_view> authorization, std::string_view target, const AccessToken& token) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kDocumentPath) return true;
  if (authorization) {
    auto presented = bearer_credentials(*authorization);
    return presented && token_matches(token.value, *presented);
  }
  if (path != kEventsPath && !path.starts_with(kWindowsPrefix)) return false;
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

// A synchronous procedure of a request routed on its own task, run on the blocking pool.
struct CallJob {
  std::shared_ptr<const Routes> routes;
  PendingCall call;
  HttpResponse operator()() {
    const LocalApiContext ctx = routes->context;  // a fresh copy per call
    return finish_call(call, call_now(call, ctx));
  }
};

// Bodies up to this size are decoded on the connection's task: a few microseconds,
// less than the hop to the blocking pool and back. Multipart bodies always hop.
constexpr std::size_t kInlineRoutingBody = 16 * 1024;

bool routes_inline(const HttpRequest& request) {
  return request.body.size() <= kInlineRoutingBody && request.content_type.find("multipart") == std::string::npos;
}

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

// The idle bound of one connection: a single timer that fires at most once per bound
// and is moved only when a wait is to end sooner, instead of a timer armed and
// cancelled around every read and write. On the connection's lane only.
class IdleWatchdog : public std::enable_shared_from_this<IdleWatchdog> {
 public:
  using Clock = std::chrono::steady_clock;

  IdleWatchdog(const asio::any_io_executor& lane, tcp::socket& socket) : timer_(lane), socket_(&socket) {}

  // The wait that starts now may last `bound`; past it the socket's operations are
  // cancelled.
  void extend(Clock::duration bound) {
    deadline_ = Clock::now() + bound;
    if (deadline_ < armed_) arm(deadline_);
  }
  // The socket is going away (or to another owner): the timer touches it no more.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) { self->fired(ec); });
  }
  void fired(const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted || stopped_) return;
    if (Clock::now() < deadline_) {
      arm(deadline_);
      return;
    }
    armed_ = Clock::time_point::max();
    beast::error_code ignored;
    socket_->cancel(ignored);
  }

  asio::steady_timer timer_;
  tcp::socket* socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool stopped_ = false;
};

// The header of one answer, in the order the fields go on the wire.
struct AnswerHead {
  unsigned version = 11;
  unsigned status = 200;
  bool preflight = false;  // the allowed methods and request headers
  std::string_view content_type;
  bool www_authenticate = false;
  const std::optional<std::string>* allowed_origin = nullptr;
  bool keep_alive = true;
};

void append_field(std::string& out, http::field name, std::string_view value) {
  out.append(http::to_string(name)).append(": ").append(value).append("\r\n");
}

// One answer, header and body, as a single buffer: the status line with the standard
// reason, the fields in order, the connection's fate (`Connection: close` on HTTP/1.1,
// `Connection: keep-alive` on HTTP/1.0) and the body's length.
void serialize_answer(std::string& out, const AnswerHead& head, std::string_view body) {
  out.clear();
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + head.version / 10 % 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + head.version % 10));
  out.push_back(' ');
  char digits[4];
  digits[0] = static_cast<char>('0' + head.status / 100 % 10);
  digits[1] = static_cast<char>('0' + head.status / 10 % 10);
  digits[2] = static_cast<char>('0' + head.status % 10);
  digits[3] = ' ';
  out.append(digits, 4);
  out.append(http::obsolete_reason(http::int_to_status(head.status))).append("\r\n");
  if (head.preflight) {
    append_field(out, http::field::access_control_allow_methods, "GET,POST,OPTIONS");
    append_field(out, http::field::access_control_allow_headers, "content-type,accept,last-event-id,authorization");
  }
  if (!head.content_type.empty()) append_field(out, http::field::content_type, head.content_type);
  if (head.www_authenticate) append_field(out, http::field::www_authenticate, "Bearer");
  append_field(out, http::field::vary, kVary);
  if (head.allowed_origin != nullptr && *head.allowed_origin) {
    append_field(out, http::field::access_control_allow_origin, **head.allowed_origin);
  }
  if (head.version >= 11 && !head.keep_alive) append_field(out, http::field::connection, "close");
  if (head.version < 11 && head.keep_alive) append_field(out, http::field::connection, "keep-alive");
  char length[24];
  const auto written = std::to_chars(std::begin(length), std::end(length), body.size());
  append_field(out, http::field::content_length, std::string_view(length, written.ptr));
  out.append("\r\n").append(body);
}

// Stops a connection's watchdog when the connection's task ends.
struct WatchdogStop {
  explicit WatchdogStop(IdleWatchdog* stopped) : watchdog(stopped) {}
  WatchdogStop(const WatchdogStop&) = delete;
  WatchdogStop& operator=(const WatchdogStop&) = delete;
  ~WatchdogStop() { watchdog->stop(); }
  IdleWatchdog* watchdog;
};

// What the server keeps of a request's header. One per connection: its strings and its
// field list keep their storage from one request to the next.
struct RequestHead {
  struct Field {
    http::field name = http::field::unknown;
    std::string name_text;
    std::string value;
  };
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<Field> fields;
  std::size_t field_count = 0;  // entries past it are spare storage

  // The first value of a field, as Beast's field lists answer it.
  [[nodiscard]] std::optional<std::string_view> find(http::field name) const {
    for (std::size_t i = 0; i < field_count; ++i) {
      if (fields[i].name == name) return fields[i].value;
    }
    return std::nullopt;
  }
  // The whole request as Beast's message, for a WebSocket handshake.
  [[nodiscard]] http::request<http::string_body> to_message(std::string body) const {
    http::request<http::string_body> message;
    message.method_string(method);
    message.target(target);
    message.version(version);
    for (std::size_t i = 0; i < field_count; ++i) message.insert(fields[i].name_text, fields[i].value);
    message.body() = std::move(body);
    return message;
  }
};

// Beast's HTTP/1.1 request parser, filling a RequestHead and a body text the connection
// keeps, instead of a message of its own with an allocation per field.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(RequestHead& head, std::string& body) : head_(head), body_(body) {
    head_.field_count = 0;
    body_.clear();
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    head_.method.assign(method);
    head_.target.assign(target);
    head_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     beast::error_code&) override {
    if (head_.field_count == head_.fields.size()) head_.fields.emplace_back();
    auto& field = head_.fields[head_.field_count++];
    field.name = name;
    field.name_text.assign(name_text);
    field.value.assign(value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length && *length <= kBodyLimit) body_.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    body_.append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    body_.append(body);
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  RequestHead& head_;
  std::string& body_;
};

constexpr std::size_t kReadChunk = 4096;

// Reads until the parser holds a whole header; what follows it stays in `buffer`. False
// when the peer left, the header did not arrive whole within the idle bound, or it is
// malformed or too long.
asio::awaitable<bool> read_header(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                  IdleWatchdog& watchdog) {
  beast::error_code ec;
  watchdog.extend(kIdleTimeout);
  for (;;) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return false;
      } else if (parser.is_header_done()) {
        co_return true;
      } else if (used > 0) {
        continue;
      }
    }
    const std::size_t n = co_await socket.async_read_some(buffer.prepare(kReadChunk),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    buffer.commit(n);
  }
}

// Writes all of `data`: at once when the socket takes it (the usual case for an answer
// of a few hundred bytes), else the rest as an asynchronous write.
asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view data, IdleWatchdog& watchdog) {
  beast::error_code ec;
  const std::size_t sent = socket.write_some(asio::buffer(data), ec);
  if (!ec && sent == data.size()) co_return true;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (!ec) data.remove_prefix(sent);
  watchdog.extend(kIdleTimeout);
  co_await asio::async_write(socket, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The socket handed to a stream of its own (events, the JSON-RPC socket): Beast's timed
// stream on the connection's lane, so its timers and its operations never run at once.
beast::tcp_stream adopt_socket(tcp::socket& socket, const asio::any_io_executor& lane) {
  beast::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  tcp::socket homed(lane);
  const auto fd = socket.release(ec);
  if (!ec) homed.assign(protocol, fd, ec);
  return beast::tcp_stream(std::move(homed));
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// "Expect: 100-continue", the one expectation defined (its token in any case).
bool expects_continue(std::optional<std::string_view> expect) {
  return expect && base::text::equals_ignore_ascii_case(base::text::trim(*expect), "100-continue");
}

// The local account that owns the client end of a loopback connection, asked of the
// kernel's socket table by the connection's four addresses; nothing when it cannot say.
std::optional<std::uint32_t> peer_account(const tcp::endpoint& local, const tcp::endpoint& remote) {
  if (!local.address().is_v4() || !remote.address().is_v4()) return std::nullopt;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The client's socket: its source is our peer, its destination our end.
  ask.request.id.idiag_sport = htons(remote.port());
  ask.request.id.idiag_dport = htons(local.port());
  ask.request.id.idiag_src[0] = htonl(remote.address().to_v4().to_uint());
  ask.request.id.idiag_dst[0] = htonl(local.address().to_v4().to_uint());
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::uint32_t> uid;
  timeval bound{.tv_sec = 1, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char answer[1024];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    // The netlink macros cast in the old style: their arithmetic by hand.
    constexpr std::size_t kHeader = (sizeof(nlmsghdr) + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
    if (n >= static_cast<ssize_t>(kHeader + sizeof(inet_diag_msg))) {
      const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
      if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY && reply->nlmsg_len >= kHeader + sizeof(inet_diag_msg) &&
          reply->nlmsg_len <= static_cast<std::size_t>(n)) {
        uid = reinterpret_cast<const inet_diag_msg*>(answer + kHeader)->idiag_uid;
      }
    }
  }
  ::close(fd);
  return uid;
}

// The connections open now, per peer and in all; each connection's task holds a slot.
struct ConnectionCounts {
  ConnectionLimits limits;
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::size_t> per_peer;
  std::size_t total = 0;
  bool refusing = false;  // a refusal was logged since a connection was last admitted
  // The clients and refused Origins logged: each pair once, the first kMaxLoggedClients.
  std::set<std::pair<std::uint64_t, std::string>, std::less<>> origin_refusals_logged;
  static constexpr std::size_t kMaxLoggedClients = 1024;
};

// An outside header value as a log may show it: printable ASCII, at most 128 bytes.
std::string loggable(std::string_view value) {
  std::string out;
  for (const char c : value.substr(0, 128)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 32 && u < 127) ? c : '?';
  }
  if (value.size() > 128) out += "...";
  return out;
}

class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionCounts> counts, std::uint64_t peer, std::string peer_text)
      : counts_(std::move(counts)), peer_(peer), peer_text_(std::move(peer_text)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : counts_(std::move(other.counts_)), peer_(other.peer_), peer_text_(std::move(other.peer_text_)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  // Logs a refused Origin the first time this connection's client sends it.
  void log_origin_refusal(std::string_view origin) const {
    {
      std::lock_guard lock(counts_->mu);
      auto& logged = counts_->origin_refusals_logged;
      if (logged.size() >= ConnectionCounts::kMaxLoggedClients) return;
      if (!logged.emplace(peer_, loggable(origin)).second) return;
    }
    kServerLog.warn("[LocalApi] refused origin \"{}\" from {}: not an origin of the app or of localhost",
                    loggable(origin), peer_text_);
  }
  ~ConnectionSlot() {
    if (!counts_) return;
    std::lock_guard lock(counts_->mu);
    --counts_->total;
    if (auto it = counts_->per_peer.find(peer_); it != counts_->per_peer.end() && --it->second == 0) {
      counts_->per_peer.erase(it);
    }
  }

 private:
  std::shared_ptr<ConnectionCounts> counts_;
  std::uint64_t peer_;
  std::string peer_text_;
};

// A slot for a connection from `peer`, or nothing when a bound is reached (logged once
// until a connection is admitted again).
std::optional<ConnectionSlot> admit(const std::shared_ptr<ConnectionCounts>& counts, std::uint64_t peer,
                                    std::string_view peer_text) {
  std::lock_guard lock(counts->mu);
  auto& mine = counts->per_peer[peer];
  if (mine >= counts->limits.per_peer || counts->total >= counts->limits.total) {
    if (!counts->refusing) {
      counts->refusing = true;
      kServerLog.warn("[LocalApi] refusing connections: {} open in all (at most {}), {} of {} (at most {})",
                      counts->total, counts->limits.total, mine, peer_text, counts->limits.per_peer);
    }
    if (mine == 0) counts->per_peer.erase(peer);
    return std::nullopt;
  }
  ++mine;
  ++counts->total;
  counts->refusing = false;
  return ConnectionSlot(counts, peer, std::string(peer_text));
}

constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class Server final : public LocalApiServer, public std::enable_shared_from_this<Server> {
 public:
  Server(base::rt::Runtime& runtime, tcp::acceptor acceptor, std::shared_ptr<const Routes> routes, LocalApiInfo info,
         ConnectionLimits limits)
      : runtime_(runtime),
        acceptor_(std::move(acceptor)),
        routes_(std::move(routes)),
        info_(std::move(info)),
        counts_(std::make_shared<ConnectionCounts>()) {
    counts_->limits = limits;
  }

  const LocalApiInfo& info() const noexcept override { return info_; }
  std::uint16_t port() const noexcept override { return routes_->port; }
  // The listener is closed on its own strand, where the accept loop runs; a caller off
  // the runtime returns once it is closed (at once when the runtime has shut down).
  void stop() override {
    if (stopped_.exchange(true)) return;
    auto closing = runtime_.spawn_on(acceptor_.get_executor(), close_listener(shared_from_this()));
    if (!base::rt::Runtime::on_worker_thread()) (void)closing.blocking_join();
  }

  void start_accepting() { (void)runtime_.spawn_on(acceptor_.get_executor(), accept_loop(shared_from_this())); }

 private:
  static asio::awaitable<void> close_listener(std::shared_ptr<Server> self) {
    beast::error_code ignored;
    self->acceptor_.close(ignored);
    co_return;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
    while (!self->stopped_.load()) {
      beast::error_code ec;
      // Each connection lives on one I/O lane, the lanes taken in turn: the lane's thread
      // polls the socket and runs the connection's task, with no hop between threads
      // per request.
      const asio::any_io_executor lane = self->runtime_.lane_executor();
      tcp::socket socket =
          co_await self->acceptor_.async_accept(lane, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (self->stopped_.load() || ec == asio::error::operation_aborted) break;
        kServerLog.warn("[LocalApi] accept failed: {}", ec.message());
        continue;
      }
      base::set_close_on_exec(socket);
      beast::error_code peer_error;
      const tcp::endpoint local = socket.local_endpoint(peer_error);
      const tcp::endpoint remote = socket.remote_endpoint(peer_error);
      if (peer_error) continue;  // already gone
      const auto account = peer_account(local, remote);
      // An account is a peer; where the kernel cannot name one, the address is.
      const std::uint64_t peer = account ? std::uint64_t{*account}
                                         : (std::uint64_t{1} << 32) |
                                               (remote.address().is_v4() ? remote.address().to_v4().to_uint() : 0u);
      const std::string peer_text =
          account ? "account " + std::to_string(*account) : "address " + remote.address().to_string();
      auto slot = admit(self->counts_, peer, peer_text);
      if (!slot) {
        socket.non_blocking(true, peer_error);
        (void)socket.write_some(asio::buffer(kTooManyConnections), peer_error);
        socket.shutdown(tcp::socket::shutdown_send, peer_error);
        socket.close(peer_error);
        continue;
      }
      (void)self->runtime_.spawn_on(lane,
                                    serve_connection(self->routes_, &self->runtime_, std::move(socket), std::move(*slot)));
    }
  }

  static asio::awaitable<void> serve_connection(std::shared_ptr<const Routes> routes, base::rt::Runtime* runtime,
                                                tcp::socket socket, ConnectionSlot slot) {
    const ConnectionSlot held_slot = std::move(slot);  // counted out when the task ends
    // A named copy: g++ 12 mishandles lambdas in coroutines that capture a parameter.
    const std::shared_ptr<const Routes> held = routes;
    const asio::any_io_executor lane = co_await asio::this_coro::executor;
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // Answers are first written without waiting; only what the socket does not take waits.
    socket.non_blocking(true, ec);
    auto watchdog = std::make_shared<IdleWatchdog>(lane, socket);
    // However the task ends (also aborted at shutdown), the timer lets go of the socket.
    const WatchdogStop stop_watchdog{watchdog.get()};
    beast::flat_buffer buffer;
    // Kept across the requests of the connection, so their storage is reused.
    HttpRequest request;
    RequestHead header;
    std::string wire;
    while (true) {
      RequestParser parser(header, request.body);
      parser.header_limit(64 * 1024);
      // The limit is applied once the header is in, so that an oversized body still gets
      // the router's answer rather than a dropped connection.
      parser.body_limit(boost::none);
      if (!co_await read_header(socket, buffer, parser, *watchdog)) break;

      std::optional<std::string> origin;
      if (auto value = header.find(http::field::origin)) origin = std::string(*value);
      const bool origin_ok = !origin || origin_allowed(*origin);
      const std::optional<std::string> echoed = origin && origin_ok ? origin : std::nullopt;
      const std::string_view method = header.method;
      const std::string_view target = header.target;
      const std::string_view path = target.substr(0, target.find('?'));
      const bool host_ok = host_allowed(header.find(http::field::host).value_or(std::string_view{}), routes->port);

      AnswerHead head;
      head.version = header.version;
      head.allowed_origin = &echoed;
      head.keep_alive = parser.keep_alive();
      // The answer's body and content type; the refusals and the pre-flight have neither.
      HttpResponse r;
      bool typed = true;

      if (!host_ok) {
        // Like a refused origin: 403 with no body; the body is not read: answer and close.
        r.status = 403;
        typed = false;
        head.keep_alive = false;
      } else if (method == "OPTIONS") {
        r.status = 200;
        typed = false;
        head.preflight = true;  // the allowed methods and headers, whatever the origin
        head.keep_alive = false;
      } else if (!origin_ok) {
        held_slot.log_origin_refusal(*origin);
        r.status = 403;
        typed = false;
        head.keep_alive = false;
      } else if (!authorised(header.find(http::field::authorization), target, *routes->token)) {
        // Nothing is read or run: the body stays unread and the connection closes.
        r = error_response(ErrorRecord::make("UNAUTHORIZED", std::string(kUnauthorizedMessage)), enveloped(target));
        head.www_authenticate = true;
        head.keep_alive = false;
      } else if (method == "GET" && path == kEventsPath) {
        kServerLog.trace("[LocalApi] {} {} answered 200", method, kEventsPath);
        watchdog->stop();
        beast::tcp_stream stream = adopt_socket(socket, lane);
        co_await stream_local_agent_events(stream, header.version, echoed, runtime->clock());
        co_await close_after_drain(stream);
        co_return;
      } else if (method == "GET" && path == kJsonRpcPath) {
        // The connection becomes the socket's: a request that is no upgrade gets the
        // WebSocket handshake's own refusal.
        kServerLog.trace("[LocalApi] {} {} upgrading", method, kJsonRpcPath);
        watchdog->stop();
        beast::tcp_stream stream = adopt_socket(socket, lane);
        co_await detail::serve_jsonrpc_socket(held->context.app, std::move(stream),
                                              header.to_message(std::move(request.body)));
        co_return;
      } else if (method == "GET" && path.starts_with(kWindowsPrefix)) {
        // The connection becomes the page of the window it names, if the application
        // created that window.
        kServerLog.trace("[LocalApi] {} {}<label> upgrading", method, kWindowsPrefix);
        watchdog->stop();
        beast::tcp_stream stream = adopt_socket(socket, lane);
        co_await detail::serve_window_socket(held->context.app, std::move(stream),
                                             header.to_message(std::move(request.body)),
                                             std::string(path.substr(kWindowsPrefix.size())));
        co_return;
      } else {
        request.method.assign(method);
        request.target.assign(target);
        request.content_type.assign(header.find(http::field::content_type).value_or(std::string_view{}));
        request.body_error.reset();
        if (auto length = parser.content_length(); length && *length > kBodyLimit) {
          request.body_error = "length limit exceeded";
          head.keep_alive = false;
        } else if (parser.is_done()) {
          // No body: the request ended with its header, and there is nothing to wait for.
        } else {
          // A client that waits for the interim answer before sending the body gets it
          // now; a refused request got its final answer above without one.
          if (header.version >= 11 && expects_continue(header.find(http::field::expect))) {
            if (!co_await write_all(socket, kContinue, *watchdog)) break;
          }
          parser.body_limit(kBodyLimit);
          watchdog->extend(kIdleTimeout);
          co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
          if (ec == http::error::body_limit) {
            request.body.clear();
            request.body_error = "length limit exceeded";
            head.keep_alive = false;
          } else if (ec) {
            break;
          }
        }
        r = co_await answer(held, runtime, request);
      }
      // The path only: a query may carry the access token, and headers carry it always.
      kServerLog.trace("[LocalApi] {} {} answered {}", method, path, r.status);
      if (typed) head.content_type = r.content_type;
      head.status = r.status;
      serialize_answer(wire, head, r.body);
      if (!co_await write_all(socket, wire, *watchdog) || !head.keep_alive) break;
    }
    // Drain what the peer still sends (an unread refused body) so that closing does not
    // reset the connection before the answer arrives.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16 * 1024> sink{};
    std::size_t drained = 0;
    watchdog->extend(kDrainBound);
    while (drained < kDrainLimit) {
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
      drained += n;
    }
    socket.close(ec);
  }

  // The end of a connection that a stream took over, as above on Beast's timed stream.
  static asio::awaitable<void> close_after_drain(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16 * 1024> sink{};
    std::size_t drained = 0;
    stream.expires_after(kDrainBound);
    while (drained < kDrainLimit) {
      const std::size_t n =
          co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ignored));
      if (ignored || n == 0) break;
      drained += n;
    }
    stream.socket().close(ignored);
  }

  // The router's answer to one request that passed the checks: small requests are routed
  // on the connection's task, and a procedure that neither blocks nor waits answers right
  // there; another synchronous one goes to the blocking pool, an asynchronous one runs on
  // this task.
  // The routes and the request are the connection's, which waits for the answer: taken by
  // reference, so no request touches the routes' shared count.
  static asio::awaitable<HttpResponse> answer(const std::shared_ptr<const Routes>& held, base::rt::Runtime* runtime,
                                              HttpRequest& request) {
    const bool refusal_enveloped = enveloped(request.target);
    // Named locals: g++ 12 destroys temporaries of a co_await expression twice.
    std::optional<PreparedCall> served;
    if (routes_inline(request)) {
      PreparedCall prepared = prepare(*held, request);
      auto* call = std::get_if<PendingCall>(&prepared);
      if (call != nullptr && call->procedure->runs_inline) {
        const LocalApiContext ctx = held->context;  // a fresh copy per call
        co_return finish_call(*call, call_now(*call, ctx));
      }
      if (call != nullptr && !call->procedure->async_handler) {
        CallJob job{held, std::move(*call)};
        auto pending = runtime->spawn_blocking(std::move(job));
        auto called = co_await std::move(pending);
        if (called) served = std::move(*called);
      } else {
        served = std::move(prepared);
      }
    } else {
      DispatchJob job{held, std::move(request)};
      auto pending = runtime->spawn_blocking(std::move(job));
      auto dispatched = co_await std::move(pending);
      if (dispatched) served = std::move(*dispatched);
    }
    if (!served) co_return error_response(ErrorRecord::internal("Internal server error"), refusal_enveloped);
    if (auto* call = std::get_if<PendingCall>(&*served)) {
      const PendingCall answered{call->procedure, nullptr, call->rpc};
      auto running = call_async(std::move(*call), held->context);  // a fresh context per call
      auto result = co_await std::move(running);
      co_return finish_call(answered, std::move(result));
    }
    co_return std::get<HttpResponse>(std::move(*served));
  }

  base::rt::Runtime& runtime_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const Routes> routes_;
  LocalApiInfo info_;
  std::shared_ptr<ConnectionCounts> counts_;
  std::atomic<bool> stopped_{false};
};

base::Result<tcp::acceptor> try_bind(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec.message());
  base::set_close_on_exec(acceptor);
  // The previous run's connections linger in TIME_WAIT on this port for a minute after it
  // closed them; SO_REUSEADDR lets a relaunch bind it anyway, while a port another socket
  // still listens on stays refused. (Never SO_REUSEPORT: that would share a live port.)
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return std::unexpected(ec.message());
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
  char suffix[8] = {':'};
  const auto digits = std::to_chars(suffix + 1, std::end(suffix), port);
  const std::string_view expected(suffix, digits.ptr);
  if (host.size() <= expected.size() || host.substr(host.size() - expected.size()) != expected) return false;
  std::string_view name = host.substr(0, host.size() - expected.size());
  // Host names compare without regard to ASCII case.
  return name == "127.0.0.1" || base::text::equals_ignore_ascii_case(name, "localhost");
}

base::Result<std::shared_ptr<LocalApiServer>> start_server(const AppHandle& app, std::uint16_t port,
                                                           ConnectionLimits limits) {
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
  // The port may not be the configured one: clients learn it from this file, never by
  // trying ports, so the token goes only to this run's listener.
  auto endpoint = write_endpoint_file(**token, base_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto routes =
      std::make_shared<const Routes>(LocalApiContext{app, base_url}, document->dump(), local.port(), std::move(*token));
  kServerLog.info("[LocalApi] loopback API listening base_url={} rpc_prefix={} openapi_prefix={} document={} events={}",
            base_url, info.rpc_prefix, info.openapi_prefix, info.openapi_document_path, info.local_agent_events_path);
  auto server = std::make_shared<Server>(runtime, std::move(*acceptor), std::move(routes), std::move(info), limits);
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
