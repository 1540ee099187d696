// The scripted Volcano server: one io_context thread, one coroutine pair per
// connection (a reader that checks frames, a runner that plays the script).
#include "kivo_voice_provider/testing/volcano_server.h"

#include <atomic>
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
#include "kivo_voice_provider/volcengine/asr_protocol.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo_voice_provider::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace proto = kivo_voice_provider::volcengine::asr_protocol;
using tcp = asio::ip::tcp;
using base::ws::AnyStream;

std::optional<std::string> RecordedHandshake::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::text::equals_ignore_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

namespace {

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(b[at + 3])};
}

void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::string gzip(std::string_view data) {
  const auto z = proto::gzip_bytes({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  return std::string(z.begin(), z.end());
}

}  // namespace

std::string full_response_frame(std::string_view json, std::int32_t sequence) {
  std::string out{'\x11', '\x91', '\x11', '\x00'};
  put32(out, static_cast<std::uint32_t>(sequence));
  const std::string z = gzip(json);
  put32(out, static_cast<std::uint32_t>(z.size()));
  return out + z;
}

std::string raw_response_frame(std::uint8_t type_flags, std::string_view payload) {
  std::string out{'\x11', static_cast<char>(type_flags), '\x10', '\x00'};
  put32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::string error_frame(std::uint32_t code, std::string_view message) {
  std::string out{'\x11', '\xF0', '\x10', '\x00'};
  put32(out, code);
  put32(out, static_cast<std::uint32_t>(message.size()));
  out.append(message);
  return out;
}

struct ScriptedVolcanoServer::Impl {
  VolcanoServerOptions options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Action> script;
  std::chrono::milliseconds accept_delay{0};
  std::vector<RecordedHandshake> handshakes;
  std::vector<ClientFrame> frames;
  std::vector<std::string> violations;
  bool client_close = false;
  std::size_t ended = 0;
  std::size_t sent = 0;

  void violation(std::string text) {
    std::lock_guard lock(mu);
    violations.push_back(std::move(text));
  }

  // Checks and records one client message; the index counts frames of this connection.
  void check_frame(std::string_view data, std::size_t index, bool& saw_last) {
    ClientFrame f;
    f.received = std::chrono::steady_clock::now();
    if (data.size() < 12) return violation(fmt::format("frame {}: only {} bytes", index, data.size()));
    const auto b0 = static_cast<std::uint8_t>(data[0]);
    const auto b1 = static_cast<std::uint8_t>(data[1]);
    const auto b2 = static_cast<std::uint8_t>(data[2]);
    const auto b3 = static_cast<std::uint8_t>(data[3]);
    f.message_type = b1 >> 4;
    f.flags = b1 & 0x0F;
    f.serialization = b2 >> 4;
    f.compression = b2 & 0x0F;
    f.sequence = static_cast<std::int32_t>(be32(data, 4));
    const std::size_t size = be32(data, 8);
    if (saw_last) violation(fmt::format("frame {}: sent after the last packet", index));
    if (b0 != 0x11 || b3 != 0x00) violation(fmt::format("frame {}: header {:02x} .. {:02x}", index, b0, b3));
    if (index == 0) {
      if (b1 != 0x11 || b2 != 0x11) violation(fmt::format("frame 0: not a full request ({:02x} {:02x})", b1, b2));
      if (f.sequence != 1) violation(fmt::format("frame 0: sequence {}", f.sequence));
    } else {
      const bool last = b1 == 0x23;
      if (b1 != 0x21 && !last) violation(fmt::format("frame {}: type/flags {:02x}", index, b1));
      if (b2 != 0x01) violation(fmt::format("frame {}: serialization/compression {:02x}", index, b2));
      const auto expected = static_cast<std::int32_t>(index + 1);
      if (f.sequence != (last ? -expected : expected)) {
        violation(fmt::format("frame {}: sequence {} (expected {})", index, f.sequence, last ? -expected : expected));
      }
      saw_last = saw_last || last;
    }
    if (data.size() - 12 != size) violation(fmt::format("frame {}: size field {} for {} bytes", index, size, data.size() - 12));
    auto inflated = proto::gunzip_bytes({reinterpret_cast<const std::uint8_t*>(data.data()) + 12, data.size() - 12});
    if (!inflated) {
      violation(fmt::format("frame {}: payload is not gzip", index));
    } else {
      f.payload.assign(inflated->begin(), inflated->end());
      if (index > 0 && f.payload.size() % 2 != 0) violation(fmt::format("frame {}: odd PCM length", index));
    }
    std::lock_guard lock(mu);
    frames.push_back(std::move(f));
  }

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
    std::vector<Action> steps;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mu);
      handshakes.push_back(std::move(hs));
      steps = script;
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
      std::size_t count = 0;
      bool last = false;
      bool ended = false;
      bool closed = false;
    };
    auto shared = std::make_shared<Shared>();
    asio::steady_timer notify(io, asio::steady_timer::time_point::max());
    co_spawn(io,
             [&, shared]() -> asio::awaitable<void> {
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
                 const std::string data = beast::buffers_to_string(message.data());
                 if (ws.got_text()) violation("client sent a text message");
                 check_frame(data, shared->count, shared->last);
                 ++shared->count;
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
    for (auto& step : steps) {
      if (dropped) break;
      if (auto* w = std::get_if<WaitFrames>(&step)) {
        co_await wait_until([&] { return shared->count >= w->count; });
      } else if (std::holds_alternative<WaitLast>(step)) {
        co_await wait_until([&] { return shared->last; });
      } else if (auto* bin = std::get_if<SendBinary>(&step)) {
        ws.binary(true);
        co_await ws.async_write(asio::buffer(bin->bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) note_sent();
      } else if (auto* text = std::get_if<SendText>(&step)) {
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

ScriptedVolcanoServer::ScriptedVolcanoServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<ScriptedVolcanoServer>> ScriptedVolcanoServer::start(VolcanoServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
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
    return base::fail("start volcano server", e.what());
  }
  Impl* raw = impl.get();
  co_spawn(raw->io, raw->accept_loop(), asio::detached);
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<ScriptedVolcanoServer>(new ScriptedVolcanoServer(std::move(impl)));
}

ScriptedVolcanoServer::~ScriptedVolcanoServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ScriptedVolcanoServer::port() const { return impl_->port; }

std::string ScriptedVolcanoServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "wss" : "ws", impl_->port, path);
}

void ScriptedVolcanoServer::set_script(std::vector<Action> script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

void ScriptedVolcanoServer::set_accept_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->accept_delay = delay;
}

std::vector<RecordedHandshake> ScriptedVolcanoServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::vector<ClientFrame> ScriptedVolcanoServer::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<std::string> ScriptedVolcanoServer::violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}

std::size_t ScriptedVolcanoServer::messages_sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}

bool ScriptedVolcanoServer::client_sent_close() const {
  std::lock_guard lock(impl_->mu);
  return impl_->client_close;
}

bool ScriptedVolcanoServer::wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended >= count; });
}

}  // namespace kivo_voice_provider::testing
