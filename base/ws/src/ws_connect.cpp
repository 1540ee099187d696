// The WebSocket connector: handshake requests, the HTTP CONNECT tunnel, and the writer
// and reader halves of an open connection. The WebSocket and TLS
// streams themselves are in ws_stream.cpp.
#include "base/ws/ws_connect.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/close_on_exec.h"
#include "base/hash.h"
#include "base/runtime/oneshot.h"
#include "base/text.h"
#include "ws_stream.h"

namespace base::ws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string detail::resolvable_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

namespace {

using detail::connection_error;
namespace beast = boost::beast;
using detail::resolvable_host;

// A strand over the caller's executor, so a connection's handlers never run on two
// threads at once whichever executor its users run on.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  return asio::make_strand(ex);
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string io_error(const boost::system::error_code& ec) { return "IO error: " + ec.message(); }

}  // namespace

// ---- HandshakeRequest -------------------------------------------------------------

base::Result<HandshakeRequest> HandshakeRequest::from_url(std::string_view url) {
  auto parsed = base::url::Url::parse(url);
  if (!parsed) return base::fail("URL error", parsed.error());
  if (parsed->scheme() != "ws" && parsed->scheme() != "wss") {
    return base::fail("URL error", "URL scheme not supported: " + std::string(parsed->scheme()));
  }
  return HandshakeRequest(std::move(*parsed));
}

base::Status HandshakeRequest::set_header(std::string_view name, std::string_view value) {
  if (name.empty()) return base::fail("failed to parse header name");
  for (const char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return base::fail("failed to parse header name");
  }
  if (!valid_header_value(value)) return base::fail("failed to parse header value");
  std::erase_if(headers_, [&](const Header& h) { return base::text::equals_ignore_ascii_case(h.first, name); });
  headers_.emplace_back(std::string(name), std::string(value));
  return {};
}

// ---- halves ---------------------------------------------------------------------

WsWriter::WsWriter(std::shared_ptr<detail::WsShared> shared) : shared_(std::move(shared)) {}
WsWriter::WsWriter(WsWriter&&) noexcept = default;
WsWriter& WsWriter::operator=(WsWriter&&) noexcept = default;
WsWriter::~WsWriter() = default;

namespace {

// The write keeps the connection alive until it is done, also when its caller has
// stopped waiting.
asio::awaitable<base::Status> write_holding(std::shared_ptr<detail::WsCore> core, WsMessage message) {
  co_return co_await core->write(std::move(message));
}

}  // namespace

asio::awaitable<base::Status> WsWriter::send(WsMessage message) {
  base::check(shared_ != nullptr, "WsWriter used after move");
  auto core = shared_->core;
  // The write runs on the connection's strand and reports through a oneshot. Awaiting
  // the co_spawn itself would hand this coroutine's cancellation to the other strand
  // through a signal that dies when this coroutine resumes, while the forwarded
  // emission may still be queued there. A cancelled caller stops waiting; the write
  // finishes on its own (the socket is shut when the last half goes).
  auto [done, result] = base::rt::oneshot<base::Status>();
  asio::co_spawn(core->strand(), write_holding(core, std::move(message)),
                 [done = std::move(done)](std::exception_ptr failure, base::Status status) mutable {
                   if (failure) status = base::fail("send", "write task failed");
                   (void)done.send(std::move(status));
                 });
  try {
    auto status = co_await result.recv();
    if (!status) co_return base::fail("send", "connection closed");
    co_return std::move(*status);
  } catch (const boost::system::system_error& e) {
    co_return base::fail("send", e.code().message());
  }
}

asio::awaitable<base::Status> WsWriter::close() {
  WsMessage message = WsMessage::close(1000);
  co_return co_await send(std::move(message));
}

WsReader::WsReader(std::shared_ptr<detail::WsShared> shared, base::rt::Receiver<WsIncoming> incoming)
    : shared_(std::move(shared)), incoming_(std::move(incoming)) {}
WsReader::WsReader(WsReader&&) noexcept = default;
WsReader& WsReader::operator=(WsReader&&) noexcept = default;
WsReader::~WsReader() = default;

asio::awaitable<std::optional<WsIncoming>> WsReader::next() { co_return co_await incoming_.recv(); }

WsConnection::WsConnection(std::shared_ptr<detail::WsShared> shared, base::rt::Receiver<WsIncoming> incoming)
    : shared_(std::move(shared)), incoming_(std::move(incoming)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

std::pair<WsWriter, WsReader> WsConnection::split() && {
  base::check(shared_ != nullptr && incoming_.has_value(), "WsConnection split twice");
  auto shared = std::move(shared_);
  WsReader reader(shared, std::move(*incoming_));
  incoming_.reset();
  return {WsWriter(std::move(shared)), std::move(reader)};
}

// ---- TcpStream --------------------------------------------------------------------

struct TcpStream::Impl {
  tcp::socket socket;
};

TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

asio::awaitable<base::Result<std::string>> TcpStream::read_some(std::size_t max) {
  std::string out(max, '\0');
  boost::system::error_code ec;
  const std::size_t n =
      co_await impl_->socket.async_read_some(asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::string();
  if (ec) co_return base::fail("read", ec.message());
  out.resize(n);
  co_return out;
}

asio::awaitable<base::Status> TcpStream::write_all(std::string bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(impl_->socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail("write", ec.message());
  co_return base::Status{};
}

tcp::socket& detail::TcpStreamAccess::socket(TcpStream& s) { return s.impl_->socket; }
TcpStream detail::TcpStreamAccess::make(tcp::socket socket) {
  return TcpStream(std::make_unique<TcpStream::Impl>(TcpStream::Impl{std::move(socket)}));
}

// ---- tunnel ------------------------------------------------------------------------

namespace {

asio::awaitable<base::Result<tcp::socket>> open_tunnel(asio::any_io_executor strand, const base::url::Url& proxy,
                                                         std::string_view url) {
  auto target = base::url::Url::parse(url);
  if (!target) co_return std::unexpected(connection_error("WebSocket URL: " + target.error()));
  if (target->host().empty()) co_return std::unexpected(connection_error("WebSocket host missing"));
  const auto target_port = target->port_or_default();
  if (!target_port) co_return std::unexpected(connection_error("WebSocket target port missing"));
  if (proxy.host().empty()) co_return std::unexpected(connection_error("proxy host missing"));
  const auto proxy_port = proxy.port_or_default();
  if (!proxy_port) co_return std::unexpected(connection_error("proxy port missing"));

  boost::system::error_code ec;
  tcp::resolver resolver(strand);
  const std::string proxy_host = resolvable_host(proxy.host());
  const std::string proxy_service = std::to_string(*proxy_port);
  const auto endpoints =
      co_await resolver.async_resolve(proxy_host, proxy_service, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connection_error("proxy connect: " + ec.message()));
  tcp::socket socket(strand);
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connection_error("proxy connect: " + ec.message()));
  base::set_close_on_exec(socket);

  const std::string authority = std::string(target->host()) + ":" + std::to_string(*target_port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n";
  if (!proxy.username().empty()) {
    const std::string credentials = std::string(proxy.username()) + ":" + std::string(proxy.password());
    request += "Proxy-Authorization: Basic " + base::hash::base64_encode(base::hash::as_bytes(credentials)) + "\r\n";
  }
  request += "\r\n";
  const std::size_t written =
      co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connection_error("proxy CONNECT write: " + ec.message()));
  if (written == 0) co_return std::unexpected(connection_error("proxy CONNECT write: write zero"));

  // One byte per read: the tunnel's first bytes must stay in the socket for TLS or the
  // WebSocket upgrade.
  std::string answer;
  answer.reserve(256);
  while (answer.size() < kMaxProxyAnswerBytes && !answer.ends_with("\r\n\r\n")) {
    char byte = 0;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(connection_error("proxy CONNECT read: " + ec.message()));
    if (n == 0) break;
    answer.push_back(byte);
  }
  const std::string text = base::text::from_utf8_lossy(answer);
  std::string_view first = text;
  if (const auto lf = first.find('\n'); lf != std::string_view::npos) first = first.substr(0, lf);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (first.find(" 200 ") == std::string_view::npos) {
    co_return std::unexpected(
        connection_error("proxy CONNECT failed: " + (text.empty() ? std::string("<empty response>") : std::string(first))));
  }
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<base::Result<TcpStream>> connect_proxy_tunnel(base::url::Url proxy, std::string url) {
  auto strand = connection_strand(co_await asio::this_coro::executor);
  auto socket = co_await open_tunnel(strand, proxy, url);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return detail::TcpStreamAccess::make(std::move(*socket));
}

asio::awaitable<base::Result<std::pair<WsConnection, HandshakeResponse>>> connect_request_with_response(
    HandshakeRequest request, std::string url, ConnectOptions options) {
  auto strand = connection_strand(co_await asio::this_coro::executor);

  const auto& target = request.url();
  tcp::socket socket(strand);
  boost::system::error_code ec;
  if (options.proxy) {
    auto tunnel = co_await open_tunnel(strand, *options.proxy, url);
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
    socket = std::move(*tunnel);
  } else {
    tcp::resolver resolver(strand);
    const auto port = target.port_or_default().value_or(target.scheme() == "wss" ? 443 : 80);
    const std::string host = resolvable_host(target.host());
    const std::string service = std::to_string(port);
    const auto endpoints =
        co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(connection_error(io_error(ec)));
    // A bounded connect goes through Beast's stream, whose expiry closes the socket.
    beast::tcp_stream stream(strand);
    if (options.limit) stream.expires_after(*options.limit);
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(connection_error(io_error(ec)));
    stream.expires_never();
    socket = stream.release_socket();
  }
  base::set_close_on_exec(socket);

  if (options.check_connected) {
    if (auto checked = options.check_connected(socket.native_handle()); !checked) {
      co_return std::unexpected(connection_error(std::move(checked.error())));
    }
  }
  if (target.scheme() == "ws") co_return co_await detail::open_plain(strand, std::move(socket), request, options);
  co_return co_await detail::open_tls(strand, std::move(socket), request, options);
}

asio::awaitable<base::Result<WsHalves>> connect_request(HandshakeRequest request, std::string url,
                                                       ConnectOptions options) {
  auto connected = co_await connect_request_with_response(std::move(request), std::move(url), std::move(options));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return std::move(connected->first).split();
}

asio::awaitable<base::Result<WsHalves>> connect_with_bearer(std::string url, std::string bearer_token,
                                                           ConnectOptions options) {
  auto request = HandshakeRequest::from_url(url);
  if (!request) co_return std::unexpected(connection_error(request.error()));
  if (auto set = request->set_header("Authorization", "Bearer " + bearer_token); !set) {
    co_return std::unexpected(connection_error("auth header: " + set.error()));
  }
  co_return co_await connect_request(std::move(*request), std::move(url), std::move(options));
}

}  // namespace base::ws
