// The scripted app server: a blocking Beast WebSocket server, one connection at a time.
#include "kivo_tovik_agent_codex/testing/scripted_app_server.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kivo_tovik_agent_codex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Value = base::json::Value;

struct ScriptedAppServer::Impl {
  ScriptedAppServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Handler handler;
  std::vector<std::string> texts;
  std::vector<std::string> pongs;
  std::vector<RecordedUpgrade> upgrades;
  std::vector<int> connection_fds;  // guarded by mu
  std::vector<std::thread> connections;  // the accepting thread only

  void run();
  void serve(tcp::socket socket);
  bool send(websocket::stream<tcp::socket>& ws, const ServerFrame& frame);
};

namespace {

std::optional<std::string> header(const http::request<http::string_body>& req, http::field name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

}  // namespace

bool ScriptedAppServer::Impl::send(websocket::stream<tcp::socket>& ws, const ServerFrame& frame) {
  boost::system::error_code ec;
  if (const auto* text = std::get_if<SendText>(&frame)) {
    ws.text(true);
    ws.write(asio::buffer(text->text), ec);
  } else if (const auto* json = std::get_if<SendJson>(&frame)) {
    const std::string encoded = base::json::write(json->value);
    ws.text(true);
    ws.write(asio::buffer(encoded), ec);
  } else if (const auto* ping = std::get_if<SendPing>(&frame)) {
    ws.ping(websocket::ping_data(ping->payload.c_str()), ec);
  } else if (std::holds_alternative<SendClose>(frame)) {
    ws.close(websocket::close_code::normal, ec);
    return false;
  } else {
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
    return false;
  }
  return !ec;
}

void ScriptedAppServer::Impl::serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  http::read(socket, buffer, request, ec);
  if (ec) return;
  RecordedUpgrade upgrade{std::string(request.target()), header(request, http::field::authorization),
                          header(request, http::field::origin), false};
  if (options.silent_upgrade) {
    {
      std::lock_guard lock(mu);
      upgrades.push_back(upgrade);
    }
    char byte = 0;
    socket.read_some(asio::buffer(&byte, 1), ec);  // until the client gives up or we stop
    return;
  }
  std::optional<http::status> refusal;
  if (options.bearer_token && upgrade.authorization != "Bearer " + *options.bearer_token) {
    refusal = http::status::unauthorized;
  } else if (options.refuse_origin && upgrade.origin) {
    refusal = http::status::forbidden;
  }
  upgrade.accepted = !refusal;
  {
    std::lock_guard lock(mu);
    upgrades.push_back(upgrade);
  }
  if (refusal) {
    http::response<http::string_body> response{*refusal, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = "refused";
    response.prepare_payload();
    http::write(socket, response, ec);
    return;
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.read_message_max(std::size_t{16} << 20);
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(mu);
    pongs.emplace_back(payload);
    cv.notify_all();
  });
  ws.accept(request, ec);
  if (ec) return;
  for (;;) {
    beast::flat_buffer frame;
    ws.read(frame, ec);
    if (ec) return;
    const std::string text = beast::buffers_to_string(frame.data());
    Handler current;
    {
      std::lock_guard lock(mu);
      texts.push_back(text);
      current = handler;
      cv.notify_all();
    }
    auto parsed = base::json::parse(text);
    if (!parsed) continue;
    std::vector<ServerFrame> frames;
    if (parsed->is_object() && parsed->value("method", "") == "initialize") {
      if (!options.silent_initialize) {
        Value result = Value::object();
        result["userAgent"] = "scripted-app-server/0.0.0";
        frames.emplace_back(SendJson{ScriptedAppServer::answer(*parsed, std::move(result))});
      }
    } else if (current) {
      frames = current(*parsed);
    }
    for (const auto& f : frames) {
      if (!send(ws, f)) return;
    }
  }
}

void ScriptedAppServer::Impl::run() {
  while (!stopping.load()) {
    boost::system::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) break;
    {
      std::lock_guard lock(mu);
      if (stopping.load()) break;
      connection_fds.push_back(socket.native_handle());
    }
    connections.emplace_back([this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
  }
  for (auto& t : connections) t.join();
}

ScriptedAppServer::ScriptedAppServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<ScriptedAppServer>> ScriptedAppServer::start(ScriptedAppServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("start scripted app server", ec.message());
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<ScriptedAppServer>(new ScriptedAppServer(std::move(impl)));
}

ScriptedAppServer::~ScriptedAppServer() {
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  {
    // Sockets closed by their serving thread keep their number here; a shutdown on a
    // number reused meanwhile can only hit another of this server's sockets.
    std::lock_guard lock(impl_->mu);
    impl_->stopping.store(true);
    for (const int fd : impl_->connection_fds) ::shutdown(fd, SHUT_RDWR);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ScriptedAppServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string ScriptedAppServer::url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

void ScriptedAppServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<std::string> ScriptedAppServer::received_texts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->texts;
}

std::vector<Value> ScriptedAppServer::received() const {
  std::vector<Value> out;
  for (const auto& text : received_texts()) {
    auto parsed = base::json::parse(text);
    out.push_back(parsed ? std::move(*parsed) : Value(text));
  }
  return out;
}

std::vector<std::string> ScriptedAppServer::pongs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongs;
}

std::vector<RecordedUpgrade> ScriptedAppServer::upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

bool ScriptedAppServer::wait_received(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->texts.size() >= count; });
}

bool ScriptedAppServer::wait_pongs(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->pongs.size() >= count; });
}

Value ScriptedAppServer::answer(const Value& request, Value result) {
  Value out = Value::object();
  out["id"] = request.value("id", Value());
  out["result"] = std::move(result);
  return out;
}

Value ScriptedAppServer::error_answer(const Value& request, Value error) {
  Value out = Value::object();
  out["id"] = request.value("id", Value());
  out["error"] = std::move(error);
  return out;
}

}  // namespace kivo_tovik_agent_codex::testing
