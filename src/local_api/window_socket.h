// The page connection of the loopback server (private to the local API): a connection to
// /windows/<label> that passed the Host, Origin and token checks.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app_lib/app_handle_fwd.h"

namespace app_lib::local_api::detail {

// A label the application has not created gets 404 and no upgrade; otherwise the
// connection becomes the window's page until either side closes or the page stops
// answering pings.
[[nodiscard]] boost::asio::awaitable<void> serve_window_socket(
    AppHandle app, boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> upgrade,
    std::string label);

}  // namespace app_lib::local_api::detail
