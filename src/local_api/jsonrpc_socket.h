// The JSON-RPC socket of the loopback server (private to the local API): a connection that
// passed the Host, Origin and token checks and asked for a WebSocket upgrade.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app_lib/app_handle_fwd.h"

namespace app_lib::local_api::detail {

// Accepts the upgrade and serves the connection as one event bus client until either
// side closes; then the client leaves the bus, a "voice.stop" it sent runs to its end,
// and a voice session it still owns is cancelled.
[[nodiscard]] boost::asio::awaitable<void> serve_jsonrpc_socket(
    AppHandle app, boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> upgrade);

}  // namespace app_lib::local_api::detail
