// The WebSocket connection over a plain TCP stream (ws).
#include "ws_stream_impl.h"

namespace kivo_voice_provider::ws_connect::detail {

asio::awaitable<Opened> open_plain(asio::any_io_executor strand, tcp::socket socket, const HandshakeRequest& request) {
  websocket::stream<beast::tcp_stream> ws(beast::tcp_stream(std::move(socket)));
  co_return co_await finish_handshake(strand, std::move(ws), nullptr, request);
}

}  // namespace kivo_voice_provider::ws_connect::detail
