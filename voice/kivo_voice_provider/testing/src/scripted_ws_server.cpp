// The scripted WebSocket server: one io_context thread, one coroutine pair per
// connection (a reader that hands client messages to the protocol, a runner that plays
// the steps).
#include "scripted_ws_server.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/ws/any_stream.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo_voice_provider::testing {

std::optional<std::string> RecordedHandshake::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::text::equals_ignore_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace kivo_voice_provider::testing

namespace kivo_voice_provider::testing::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using base::ws::AnyStream;

struct ScriptedWsServer::Impl {
  ScriptedWsServerOptions options;
  PlanConnection plan;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::chrono::milliseconds accept_delay{0};
  std::vector<RecordedHandshake> handshakes;
  bool client_close = false;
  std::size_t ended = 0;
  std::size_t sent = 0;

  // One connection, plain or TLS (after the TLS handshake).
  asio::awaitable<void> serve(websocket::stream<AnyStream> ws, beast::flat_buffer buffer) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    co_await http::async_read(ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return finish(false);
    RecordedHandshake hs;
    hs.received = std::chrono::steady_clock::now();
    hs.target = std::string(request.target());
    for (const auto& field : request) hs.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    ConnectionPlan connection = plan();
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mu);
      handshakes.push_back(std::move(hs));
      delay = accept_delay;
    }
    if (delay.count() > 0) {
      asio::steady_timer wait(co_await asio::this_coro::executor, delay);
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (options.refuse_status) {
      http::response<http::string_body> refusal{static_cast<http::status>(*options.refuse_status), 11};
      refusal.body() = "refused";
      refusal.prepare_payload();
      refusal.keep_alive(false);
      co_await http::async_write(ws.next_layer(), refusal, asio::redirect_error(asio::use_awaitable, ec));
      co_return finish(false);
    }
    ws.read_message_max(std::size_t{64} << 20);
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return finish(false);

    struct Shared {
      bool ended = false;
      bool closed = false;
    };
    auto shared = std::make_shared<Shared>();
    std::shared_ptr<ConnectionProtocol> protocol = connection.protocol;
    asio::steady_timer notify(io, asio::steady_timer::time_point::max());
    co_spawn(io,
             [&, shared, protocol]() -> asio::awaitable<void> {
               for (;;) {
                 beast::flat_buffer message;
                 boost::system::error_code rec;
                 co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, rec));
                 if (rec) {
                   shared->closed = shared->closed || rec == websocket::error::closed;
                   shared->ended = true;
                   notify.cancel();
                   co_return;
                 }
                 protocol->on_client_message(ws.got_text(), beast::buffers_to_string(message.data()));
                 notify.cancel();
               }
             },
             asio::detached);

    auto wait_until = [&](auto condition) -> asio::awaitable<void> {
      while (!condition() && !shared->ended) {
        boost::system::error_code ignored;
        co_await notify.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    };
    bool dropped = false;
    for (auto& step : connection.steps) {
      if (dropped) break;
      if (auto* w = std::get_if<Wait>(&step)) {
        co_await wait_until(w->reached);
      } else if (auto* pause = std::get_if<Pause>(&step)) {
        asio::steady_timer timer(io, pause->duration);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      } else if (auto* bin = std::get_if<SendBinary>(&step)) {
        ws.binary(true);
        co_await ws.async_write(asio::buffer(bin->bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) note_sent();
      } else if (auto* text = std::get_if<SendText>(&step)) {
        protocol->on_server_text(text->text);
        ws.text(true);
        co_await ws.async_write(asio::buffer(text->text), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) note_sent();
      } else if (std::holds_alternative<SendClose>(step)) {
        co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
        // The close completes once the client's close message came back.
        if (!ec) shared->closed = true;
      } else if (std::holds_alternative<DropConnection>(step)) {
        beast::get_lowest_layer(ws).socket().close(ec);
        dropped = true;
      }
    }
    co_await wait_until([] { return false; });
    finish(shared->closed);
  }

  void note_sent() {
    std::lock_guard lock(mu);
    ++sent;
  }

  void finish(bool closed_by_client) {
    std::lock_guard lock(mu);
    client_close = closed_by_client;
    ++ended;
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each scripted message goes out when the script sends it: without this a small
      // message written right after another (the close after the last result) waits for
      // the client's delayed acknowledgement, some 40 ms on loopback.
      boost::system::error_code nodelay;
      socket.set_option(tcp::no_delay(true), nodelay);
      if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
        co_spawn(io,
                 [this, stream = std::move(stream)]() mutable -> asio::awaitable<void> {
                   boost::system::error_code hec;
                   co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                   asio::redirect_error(asio::use_awaitable, hec));
                   if (hec) co_return finish(false);
                   websocket::stream<AnyStream> ws(AnyStream(std::move(stream)));
                   beast::flat_buffer buffer;
                   co_await serve(std::move(ws), std::move(buffer));
                 },
                 asio::detached);
      } else {
        co_spawn(io, serve(websocket::stream<AnyStream>(AnyStream(beast::tcp_stream(std::move(socket)))), beast::flat_buffer{}),
                 asio::detached);
      }
    }
  }
};

ScriptedWsServer::ScriptedWsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<ScriptedWsServer>> ScriptedWsServer::start(ScriptedWsServerOptions options,
                                                                        PlanConnection plan) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->plan = std::move(plan);
  try {
    if (impl->options.tls) {
      impl->tls.emplace(asio::ssl::context::tls_server);
      impl->tls->use_certificate_chain(asio::buffer(impl->options.tls->cert_pem));
      impl->tls->use_private_key(asio::buffer(impl->options.tls->key_pem), asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return base::fail("start " + impl->options.what, e.what());
  }
  Impl* raw = impl.get();
  co_spawn(raw->io, raw->accept_loop(), asio::detached);
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<ScriptedWsServer>(new ScriptedWsServer(std::move(impl)));
}

ScriptedWsServer::~ScriptedWsServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ScriptedWsServer::port() const { return impl_->port; }

std::string ScriptedWsServer::url(std::string_view plain, std::string_view secure, std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? secure : plain, impl_->port, path);
}

void ScriptedWsServer::set_accept_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->accept_delay = delay;
}

std::vector<RecordedHandshake> ScriptedWsServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::size_t ScriptedWsServer::messages_sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}

bool ScriptedWsServer::client_sent_close() const {
  std::lock_guard lock(impl_->mu);
  return impl_->client_close;
}

bool ScriptedWsServer::wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended >= count; });
}

}  // namespace kivo_voice_provider::testing::detail
