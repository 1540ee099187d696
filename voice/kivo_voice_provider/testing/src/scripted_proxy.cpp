// The scripted CONNECT proxy: one io_context thread, connections served in turn.
#include "kivo_voice_provider/testing/scripted_proxy.h"

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo_voice_provider::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buffer[16384];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buffer, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct ScriptedProxy::Impl {
  ProxyBehaviour behaviour;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<std::string> requests;

  asio::awaitable<void> serve(tcp::socket socket) {
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    // Byte by byte, so nothing after the request's empty line is taken.
    std::string request;
    boost::system::error_code ec;
    while (!request.ends_with("\r\n\r\n")) {
      char c = 0;
      co_await client->async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      request.push_back(c);
    }
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
    }
    if (std::holds_alternative<ProxyCloseWithoutAnswer>(behaviour)) {
      client->close(ec);
      co_return;
    }
    const auto& answer = std::get<ProxyAnswer>(behaviour);
    co_await asio::async_write(*client, asio::buffer(answer.bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !answer.tunnel_port) {
      client->shutdown(tcp::socket::shutdown_send, ec);
      // Keep the socket until the client is done reading, then close.
      char sink[256];
      while (!ec) co_await client->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(io);
    co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *answer.tunnel_port),
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_spawn(io, relay(client, upstream), asio::detached);
    co_spawn(io, relay(upstream, client), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

ScriptedProxy::ScriptedProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<ScriptedProxy>> ScriptedProxy::start(ProxyBehaviour behaviour) {
  auto impl = std::make_unique<Impl>();
  impl->behaviour = std::move(behaviour);
  try {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return base::fail("start scripted proxy", e.what());
  }
  Impl* raw = impl.get();
  co_spawn(raw->io, raw->accept_loop(), asio::detached);
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<ScriptedProxy>(new ScriptedProxy(std::move(impl)));
}

ScriptedProxy::~ScriptedProxy() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ScriptedProxy::port() const { return impl_->port; }

std::vector<std::string> ScriptedProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace kivo_voice_provider::testing
