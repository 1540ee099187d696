// The WebSocket connection over a plain TCP stream (ws).
#include "ws_stream_impl.h"

namespace base::ws::detail {

asio::awaitable<Opened> open_plain(asio::any_io_executor strand, tcp::socket socket, const HandshakeRequest& request,
                                   const ConnectOptions& options) {
  websocket::stream<beast::tcp_stream> ws(beast::tcp_stream(std::move(socket)));
  co_return co_await finish_handshake(strand, std::move(ws), nullptr, request, options);
}

}  // namespace base::ws::detail
