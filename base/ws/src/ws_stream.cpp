// The WebSocket connection over a plain TCP stream (ws) or TLS (wss: trusted roots, host
// name verification, SNI): the opening handshake, then the pump and writer of the open
// connection. Both kinds run over AnyStream, so Beast's WebSocket templates are
// instantiated once.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "base/runtime/mpsc.h"
#include "base/ws/any_stream.h"
#include "ws_stream.h"

namespace base::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Messages waiting for the reader; the pump stops reading while they are not taken.
constexpr std::size_t kIncomingQueue = 16;
constexpr std::chrono::seconds kCloseHandshakeTimeout{5};

class WsCoreImpl final : public WsCore {
 public:
  WsCoreImpl(asio::any_io_executor strand, websocket::stream<AnyStream> ws,
             std::shared_ptr<asio::ssl::context> tls_context)
      : WsCore(std::move(strand)), tls_context_(std::move(tls_context)), ws_(std::move(ws)) {}

  asio::awaitable<void> pump(base::rt::Sender<WsIncoming> out) override {
    auto keep = shared_from_this();
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      // Values handed to co_await are named locals throughout: g++ 12 can destroy a
      // temporary in a co_await operand twice.
      if (ec == websocket::error::closed) {
        const auto& reason = ws_.reason();
        WsIncoming closed = WsMessage{WsMessageKind::Close, std::string(reason.reason.c_str()),
                                      static_cast<std::uint16_t>(reason.code)};
        auto sent = co_await out.send(std::move(closed));
        (void)sent;
        co_return;
      }
      if (ec) {
        if (ec != asio::error::operation_aborted) {
          WsIncoming failed = std::unexpected("receive: " + ec.message());
          auto sent = co_await out.send(std::move(failed));
          (void)sent;
        }
        co_return;
      }
      WsIncoming message = WsMessage{ws_.got_text() ? WsMessageKind::Text : WsMessageKind::Binary,
                                     beast::buffers_to_string(buffer.data()), {}};
      auto sent = co_await out.send(std::move(message));
      if (!sent) co_return;  // the reader is gone
    }
  }

 protected:
  asio::awaitable<base::Status> do_write(WsMessage message) override {
    boost::system::error_code ec;
    switch (message.kind) {
      case WsMessageKind::Text:
      case WsMessageKind::Binary:
        ws_.text(message.kind == WsMessageKind::Text);
        co_await ws_.async_write(asio::buffer(message.data), asio::redirect_error(asio::use_awaitable, ec));
        break;
      case WsMessageKind::Ping:
        co_await ws_.async_ping(websocket::ping_data(message.data.substr(0, 125).c_str()),
                                asio::redirect_error(asio::use_awaitable, ec));
        break;
      case WsMessageKind::Pong:
        co_await ws_.async_pong(websocket::ping_data(message.data.substr(0, 125).c_str()),
                                asio::redirect_error(asio::use_awaitable, ec));
        break;
      case WsMessageKind::Close: {
        websocket::close_reason reason(message.close_code.value_or(1000));
        reason.reason = message.data.substr(0, 123).c_str();
        co_await ws_.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
    }
    if (ec) co_return base::fail("send", ec.message());
    co_return base::Status{};
  }

  void close_socket() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::shared_ptr<asio::ssl::context> tls_context_;  // outlives the TLS stream below
  websocket::stream<AnyStream> ws_;
};

asio::awaitable<Opened> finish_handshake(asio::any_io_executor strand, websocket::stream<AnyStream> ws,
                                         std::shared_ptr<asio::ssl::context> tls_context,
                                         const HandshakeRequest& request, const ConnectOptions& options) {
  const auto& url = request.url();
  std::string host = std::string(url.host());
  if (url.port()) host += ":" + std::to_string(*url.port());
  std::string target = url.path();
  if (auto q = url.query()) target += "?" + std::string(*q);

  ws.read_message_max(options.max_message_bytes);
  ws.set_option(websocket::stream_base::decorator([&headers = request.headers()](websocket::request_type& req) {
    req.erase(boost::beast::http::field::user_agent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // The upgrade is bounded when the caller asks for it (the handshake time-out also
  // covers the opening handshake).
  if (options.limit) {
    ws.set_option(websocket::stream_base::timeout{*options.limit, websocket::stream_base::none(), false});
  }
  websocket::response_type response;
  boost::system::error_code ec;
  co_await ws.async_handshake(response, host, target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined) {
    co_return std::unexpected(connection_error("HTTP error: " + std::to_string(response.result_int()) + " " +
                                               std::string(response.reason())));
  }
  if (ec) co_return std::unexpected(connection_error("WebSocket protocol error: " + ec.message()));
  // Headers of the caller were copied by the decorator during the handshake only.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  // The open connection has no time limit; the closing handshake does, so a peer that
  // never answers a close message cannot hold the session's end forever.
  ws.set_option(websocket::stream_base::timeout{kCloseHandshakeTimeout, websocket::stream_base::none(), false});

  HandshakeResponse out;
  out.status = static_cast<int>(response.result_int());
  for (const auto& field : response) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

  auto core = std::make_shared<WsCoreImpl>(strand, std::move(ws), std::move(tls_context));
  auto [sender, receiver] = base::rt::channel<WsIncoming>(kIncomingQueue);
  asio::co_spawn(
      strand,
      [core, sender = std::move(sender)]() mutable -> asio::awaitable<void> {
        try {
          co_await core->pump(std::move(sender));
        } catch (...) {
          // Cancellation at runtime shutdown; the reader sees the end.
        }
      },
      asio::detached);
  auto shared = std::make_shared<WsShared>(std::move(core));
  co_return std::pair<WsConnection, HandshakeResponse>(
      TcpStreamAccess::make_connection(std::move(shared), std::move(receiver)), std::move(out));
}
}  // namespace

asio::awaitable<Opened> open_plain(asio::any_io_executor strand, tcp::socket socket, const HandshakeRequest& request,
                                   const ConnectOptions& options) {
  websocket::stream<AnyStream> ws(AnyStream(beast::tcp_stream(std::move(socket))));
  co_return co_await finish_handshake(strand, std::move(ws), nullptr, request, options);
}

asio::awaitable<Opened> open_tls(asio::any_io_executor strand, tcp::socket socket, const HandshakeRequest& request,
                                 const ConnectOptions& options) {
  const auto& target = request.url();
  boost::system::error_code ec;
  auto tls_context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls_context->set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(connection_error("TLS error: load trusted roots: " + ec.message()));
  tls_context->set_verify_mode(asio::ssl::verify_peer);
  const std::string host = resolvable_host(target.host());
  beast::ssl_stream<beast::tcp_stream> tls(beast::tcp_stream(std::move(socket)), *tls_context);
  // Server name indication carries host names only, never address literals.
  if (target.host_kind() == base::url::HostKind::domain &&
      SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str())) != 1) {
    co_return std::unexpected(connection_error("TLS error: cannot set server name"));
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  if (options.limit) beast::get_lowest_layer(tls).expires_after(*options.limit);
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  beast::get_lowest_layer(tls).expires_never();
  if (ec) co_return std::unexpected(connection_error("TLS error: " + ec.message()));
  websocket::stream<AnyStream> ws(AnyStream(std::move(tls)));
  co_return co_await finish_handshake(strand, std::move(ws), std::move(tls_context), request, options);
}

}  // namespace base::ws::detail
