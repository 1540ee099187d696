// The WebSocket client connector: handshake requests with custom headers, direct or
// HTTP CONNECT tunnelled connections (ws and wss), and the open connection's writer and
// reader halves. The WebSocket and TLS machinery stays in the library's sources.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/runtime/mpsc.h"
#include "base/url.h"

namespace base::ws {

// Largest WebSocket message the reader accepts unless the connection asks for another
// bound (ConnectOptions); a larger one is a receive error.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{4} << 20;
// The proxy's answer to CONNECT is read up to this many bytes.
inline constexpr std::size_t kMaxProxyAnswerBytes = 8192;

enum class WsMessageKind : std::uint8_t { Text, Binary, Ping, Pong, Close };

// One whole WebSocket message. For Close, `data` is the reason and `close_code` the
// status code when the peer sent one.
struct WsMessage {
  WsMessageKind kind = WsMessageKind::Binary;
  std::string data;
  std::optional<std::uint16_t> close_code;

  [[nodiscard]] static WsMessage text(std::string data) { return {WsMessageKind::Text, std::move(data), {}}; }
  [[nodiscard]] static WsMessage binary(std::string data) { return {WsMessageKind::Binary, std::move(data), {}}; }
  [[nodiscard]] static WsMessage close(std::uint16_t code = 1000, std::string reason = {}) {
    return {WsMessageKind::Close, std::move(reason), code};
  }
  friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

// What the reader yields: a message, or a receive error text (after which it ends).
using WsIncoming = std::expected<WsMessage, std::string>;

using Header = std::pair<std::string, std::string>;

// The opening handshake request: the ws/wss URL (request target and Host come from
// it) and the caller's headers, sent in order after the standard upgrade headers.
class HandshakeRequest {
 public:
  // The WebSocket client's request builder: the URL must parse and use ws or wss.
  // Error texts: "URL error: <cause>".
  [[nodiscard]] static base::Result<HandshakeRequest> from_url(std::string_view url);

  [[nodiscard]] const base::url::Url& url() const noexcept { return url_; }
  [[nodiscard]] const std::vector<Header>& headers() const noexcept { return headers_; }

  // Adds `name`, replacing an earlier header of that name (ASCII case-insensitive).
  // A value holding a byte below 0x20 other than tab, or 0x7F, is refused with
  // "failed to parse header value"; a name that is not an HTTP token with
  // "failed to parse header name".
  [[nodiscard]] base::Status set_header(std::string_view name, std::string_view value);

 private:
  explicit HandshakeRequest(base::url::Url url) : url_(std::move(url)) {}
  base::url::Url url_;
  std::vector<Header> headers_;
};

// The server's answer to the upgrade.
struct HandshakeResponse {
  int status = 0;
  std::vector<Header> headers;
};

namespace detail {
class WsCore;
struct WsShared;
struct TcpStreamAccess;
}  // namespace detail

// The sending half. Sends whole messages, one at a time (concurrent calls queue in
// arrival order); may be moved to another task than the reader's. Each call waits
// until the message is written.
class WsWriter {
 public:
  WsWriter(WsWriter&&) noexcept;
  WsWriter& operator=(WsWriter&&) noexcept;
  ~WsWriter();

  // Errors: the WebSocket layer's text ("send: <cause>").
  [[nodiscard]] boost::asio::awaitable<base::Status> send(WsMessage message);
  // Sends a close message (1000) and flushes it.
  [[nodiscard]] boost::asio::awaitable<base::Status> close();

 private:
  friend class WsConnection;
  explicit WsWriter(std::shared_ptr<detail::WsShared> shared);
  std::shared_ptr<detail::WsShared> shared_;
};

// The receiving half: text, binary and close messages in order (pings are answered
// by the layer itself), then the end. After a receive error or a close message the
// stream ends. One consumer at a time; usable as a base::rt::select branch.
class WsReader {
 public:
  WsReader(WsReader&&) noexcept;
  WsReader& operator=(WsReader&&) noexcept;
  ~WsReader();

  // The next item, or nullopt at the end of the stream.
  [[nodiscard]] boost::asio::awaitable<std::optional<WsIncoming>> next();

  [[nodiscard]] bool select_arm(base::rt::detail::WaitNode& node) { return incoming_.select_arm(node); }
  [[nodiscard]] std::optional<std::optional<WsIncoming>> select_take() { return incoming_.select_take(); }

 private:
  friend class WsConnection;
  WsReader(std::shared_ptr<detail::WsShared> shared, base::rt::Receiver<WsIncoming> incoming);
  std::shared_ptr<detail::WsShared> shared_;
  base::rt::Receiver<WsIncoming> incoming_;
};

// One open WebSocket (TLS for wss). The connection closes when both halves are gone
// (the socket is shut without a close message) or when the peer closes it.
class WsConnection {
 public:
  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  ~WsConnection();

  // The two halves; the connection object is empty afterwards.
  [[nodiscard]] std::pair<WsWriter, WsReader> split() &&;

 private:
  friend struct detail::TcpStreamAccess;
  WsConnection(std::shared_ptr<detail::WsShared> shared, base::rt::Receiver<WsIncoming> incoming);
  std::shared_ptr<detail::WsShared> shared_;
  std::optional<base::rt::Receiver<WsIncoming>> incoming_;
};

// A connected TCP stream (the proxy tunnel). Used by the connector; its two calls
// serve tests and diagnostics.
class TcpStream {
 public:
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  ~TcpStream();

  // Up to `max` bytes (at least one), or an empty string at the end of the stream.
  [[nodiscard]] boost::asio::awaitable<base::Result<std::string>> read_some(std::size_t max);
  [[nodiscard]] boost::asio::awaitable<base::Status> write_all(std::string bytes);

 private:
  friend struct detail::TcpStreamAccess;
  struct Impl;
  explicit TcpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using WsHalves = std::pair<WsWriter, WsReader>;

// How a connection is opened. `proxy`: the http:// forward proxy to tunnel through
// (HTTP CONNECT), none for a direct connection; the caller decides it. `limit`: the time
// allowed for each step of the opening (TCP connect, TLS handshake, WebSocket upgrade;
// the proxy tunnel is not bounded), none for no limit; a step past it fails with the
// layer's time-out text. `max_message_bytes`: the reader's bound on one message.
// `check_connected`: called with the connected TCP socket's descriptor before a byte is
// sent (TLS or upgrade); its failure closes the socket and is the connection's error.
struct ConnectOptions {
  std::optional<base::url::Url> proxy{};
  std::optional<std::chrono::milliseconds> limit{};
  std::size_t max_message_bytes = kMaxMessageBytes;
  std::function<base::Status(int socket)> check_connected{};
};

// Builds the request from `url`, sets "Authorization: Bearer <token>" (a refused value
// fails with "auth header: failed to parse header value"), then connect_request.
[[nodiscard]] boost::asio::awaitable<base::Result<WsHalves>> connect_with_bearer(std::string url,
                                                                                std::string bearer_token,
                                                                                ConnectOptions options);

// connect_request_with_response, with the response dropped and the connection split.
[[nodiscard]] boost::asio::awaitable<base::Result<WsHalves>> connect_request(HandshakeRequest request,
                                                                            std::string url,
                                                                            ConnectOptions options);

// Opens the WebSocket to `url` (the request's URL), directly or through the options'
// proxy, with TLS verified against the system roots (SSL_CERT_FILE is honoured) and SNI
// for wss. On success the server answered 101 and nothing else was sent; on failure
// nothing stays open. Error texts: "IO error: ...", "TLS error: ...", "HTTP error:
// <status> <reason>", "WebSocket protocol error: ...", the tunnel's texts below.
[[nodiscard]] boost::asio::awaitable<base::Result<std::pair<WsConnection, HandshakeResponse>>>
connect_request_with_response(HandshakeRequest request, std::string url, ConnectOptions options);

// Opens TCP to the proxy, sends CONNECT (with Basic credentials when the proxy URL has
// a user name) and reads the answer one byte at a time, so the stream is left exactly
// at the first byte after it. Errors: "proxy connect: ...", "proxy CONNECT failed: ...".
[[nodiscard]] boost::asio::awaitable<base::Result<TcpStream>> connect_proxy_tunnel(base::url::Url proxy,
                                                                                  std::string url);

}  // namespace base::ws
