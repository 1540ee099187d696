// The WebSocket connection over TLS (wss): trusted roots, host name verification, SNI.
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_stream_impl.h"

namespace base::ws::detail {

asio::awaitable<Opened> open_tls(asio::any_io_executor strand, tcp::socket socket, const HandshakeRequest& request,
                                 const ConnectOptions& options) {
  const auto& target = request.url();
  boost::system::error_code ec;
  auto tls_context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls_context->set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(connection_error("TLS error: load trusted roots: " + ec.message()));
  tls_context->set_verify_mode(asio::ssl::verify_peer);
  const std::string host = resolvable_host(target.host());
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(socket)), *tls_context);
  auto& tls = ws.next_layer();
  // Server name indication carries host names only, never address literals.
  if (target.host_kind() == base::url::HostKind::domain &&
      SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str())) != 1) {
    co_return std::unexpected(connection_error("TLS error: cannot set server name"));
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  if (options.limit) beast::get_lowest_layer(ws).expires_after(*options.limit);
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  beast::get_lowest_layer(ws).expires_never();
  if (ec) co_return std::unexpected(connection_error("TLS error: " + ec.message()));
  co_return co_await finish_handshake(strand, std::move(ws), std::move(tls_context), request, options);
}

}  // namespace base::ws::detail
