// The connection core shared by an open WebSocket's two halves, and the opening handshake
// over a plain or a TLS stream (ws_stream.cpp, where Beast's WebSocket templates are
// instantiated once, over AnyStream, for both kinds).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/runtime/mutex.h"
#include "base/ws/ws_connect.h"

namespace base::ws::detail {

// The connection shared by the two halves and the pump that reads it. Every member
// is touched on `strand` only, except abort(), which posts there.
class WsCore : public std::enable_shared_from_this<WsCore> {
 public:
  explicit WsCore(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual ~WsCore() = default;
  WsCore(const WsCore&) = delete;
  WsCore& operator=(const WsCore&) = delete;

  [[nodiscard]] const boost::asio::any_io_executor& strand() const noexcept { return strand_; }

  // Runs on the strand: writes one message; the write mutex keeps whole messages apart.
  [[nodiscard]] boost::asio::awaitable<base::Status> write(WsMessage message) {
    auto guard = co_await write_mutex_.lock();
    co_return co_await do_write(std::move(message));
  }

  // Reads messages into `out` until the end, an error or a close.
  virtual boost::asio::awaitable<void> pump(base::rt::Sender<WsIncoming> out) = 0;

  // Shuts the socket so pending operations finish; from any thread.
  void abort() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->close_socket(); });
  }

 protected:
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> do_write(WsMessage message) = 0;
  virtual void close_socket() = 0;

 private:
  boost::asio::any_io_executor strand_;
  base::rt::AsyncMutex write_mutex_;
};

struct WsShared {
  std::shared_ptr<WsCore> core;
  explicit WsShared(std::shared_ptr<WsCore> c) : core(std::move(c)) {}
  WsShared(const WsShared&) = delete;
  WsShared& operator=(const WsShared&) = delete;
  ~WsShared() {
    if (core) core->abort();
  }
};

struct TcpStreamAccess {
  static boost::asio::ip::tcp::socket& socket(TcpStream& s);
  static TcpStream make(boost::asio::ip::tcp::socket socket);
  static WsConnection make_connection(std::shared_ptr<WsShared> shared, base::rt::Receiver<WsIncoming> incoming) {
    return WsConnection(std::move(shared), std::move(incoming));
  }
};

using Opened = base::Result<std::pair<WsConnection, HandshakeResponse>>;

// The opening handshake of `request` over a connected socket (direct or the proxy
// tunnel), then the pump on `strand`. Errors: "HTTP error: <status> <reason>" when the
// server declines the upgrade, "WebSocket protocol error: ..." otherwise; open_tls adds
// "TLS error: ..." for the TLS handshake (system roots, host name verified, SNI for
// domain names). The options' limit bounds the TLS handshake and the upgrade each.
[[nodiscard]] boost::asio::awaitable<Opened> open_plain(boost::asio::any_io_executor strand,
                                                        boost::asio::ip::tcp::socket socket,
                                                        const HandshakeRequest& request,
                                                        const ConnectOptions& options);
[[nodiscard]] boost::asio::awaitable<Opened> open_tls(boost::asio::any_io_executor strand,
                                                      boost::asio::ip::tcp::socket socket,
                                                      const HandshakeRequest& request,
                                                      const ConnectOptions& options);

// The connector's error texts are the messages themselves.
[[nodiscard]] inline std::string connection_error(std::string message) { return message; }
// The host for resolving: IPv6 literals without their brackets.
[[nodiscard]] std::string resolvable_host(std::string_view host);

}  // namespace base::ws::detail
