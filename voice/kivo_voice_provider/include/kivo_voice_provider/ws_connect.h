// The streaming providers' view of the WebSocket connector (base/ws): its message and
// half types under this namespace, the proxy decision from the providers' proxy setting,
// and the connect calls with their failures as provider errors.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/env.h"
#include "base/url.h"
#include "base/ws/ws_connect.h"
#include "kivo_voice_provider/error.h"

namespace kivo_voice_provider::ws_connect {

using base::ws::HandshakeRequest;
using base::ws::HandshakeResponse;
using base::ws::Header;
using base::ws::kMaxMessageBytes;
using base::ws::kMaxProxyAnswerBytes;
using base::ws::TcpStream;
using base::ws::WsConnection;
using base::ws::WsHalves;
using base::ws::WsIncoming;
using base::ws::WsMessage;
using base::ws::WsMessageKind;
using base::ws::WsReader;
using base::ws::WsWriter;

// The time each step of the opening (TCP connect, TLS handshake, WebSocket upgrade) may
// take before the connection fails with the connector's time-out.
inline constexpr std::chrono::milliseconds kConnectStepLimit{10'000};

// base::ws::connect_with_bearer through the proxy that proxy_for_url picks for the
// setting; every connector failure is a ConnectionError, the proxy scheme refusals are
// UnsupportedOperation. Each opening step is bounded by kConnectStepLimit.
[[nodiscard]] boost::asio::awaitable<ProviderResult<WsHalves>> connect_with_bearer(
    std::string url, std::string bearer_token, std::optional<std::string> proxy);

// base::ws::connect_request, the same way.
[[nodiscard]] boost::asio::awaitable<ProviderResult<WsHalves>> connect_request(HandshakeRequest request,
                                                                               std::string url,
                                                                               std::optional<std::string> proxy);

// base::ws::connect_request_with_response, the same way.
[[nodiscard]] boost::asio::awaitable<ProviderResult<std::pair<WsConnection, HandshakeResponse>>>
connect_request_with_response(HandshakeRequest request, std::string url, std::optional<std::string> proxy);

// The http:// forward proxy for `url` under the setting, or nullopt for a direct
// connection. The URL is parsed first, also without a proxy ("WebSocket URL: ...").
[[nodiscard]] ProviderResult<std::optional<base::url::Url>> proxy_for_url(std::string_view url,
                                                                         std::optional<std::string_view> proxy);
[[nodiscard]] ProviderResult<std::optional<base::url::Url>> proxy_for_url(std::string_view url,
                                                                         std::optional<std::string_view> proxy,
                                                                         const base::EnvLookup& env);

// base::ws::connect_proxy_tunnel with its failure as a ConnectionError.
[[nodiscard]] boost::asio::awaitable<ProviderResult<TcpStream>> connect_proxy_tunnel(base::url::Url proxy,
                                                                                    std::string url);

}  // namespace kivo_voice_provider::ws_connect
