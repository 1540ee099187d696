// The JSON-RPC socket: frames in, requests to the dispatcher, answers and notifications out
// through the client's channel of the event bus, a bound on message size and on a stuck write.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "jsonrpc_socket.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app_lib/service/rpc.h"
#include "app_lib/session_store/held_approvals.h"
#include "app_lib/transport/event_bus.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/uuid.h"
#include "client_voice.h"

namespace app_lib::local_api::detail {
namespace {

constexpr base::log::Target kJsonrpcSocketLog{"app_lib::local_api::jsonrpc"};
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using base::json::Value;
using Socket = websocket::stream<beast::tcp_stream>;

// A request larger than this is refused by closing the connection ("message too big").
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
// A write the peer does not take within this closes the connection.
constexpr auto kWriteBound = std::chrono::seconds(10);
// Calls of one client running at once; the excess is answered at once with kBusy. The
// calls share the runtime (and its blocking pool) with every other client and the HTTP
// procedures.
constexpr std::size_t kMaxCallsInFlight = 8;
constexpr int kSocketSendBuffer = 64 * 1024;
constexpr std::int32_t kBusy = -32000;
// The close reason of a client whose queue overflowed (see transport::Outbox).
constexpr std::string_view kTooSlowReason = "client too slow: outgoing queue full";

Value error_answer(const Value& id, std::int32_t code, std::string message) {
  Value out = Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  Value error = Value::object();
  error["code"] = code;
  error["message"] = std::move(message);
  out["error"] = std::move(error);
  return out;
}

void answer_to(transport::EventBus& bus, const std::string& client_id, const Value& reply) {
  (void)bus.ws().send_to_client(client_id, transport::WsOutboundMessage::text(base::json::write(reply)));
}

// Counts a call out of its client's calls in flight however it ends.
struct InFlight {
  explicit InFlight(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {}
  InFlight(InFlight&&) = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (count) count->fetch_sub(1, std::memory_order_acq_rel);
  }
  std::shared_ptr<std::atomic<std::size_t>> count;
};

// The id to answer a refused frame under: nothing for a notification, which gets no
// answer; null when the frame has no usable id.
std::optional<Value> frame_id(std::string_view frame) {
  auto parsed = base::json::parse(frame);
  if (!parsed || !parsed->is_object()) return Value(nullptr);
  auto id = parsed->find("id");
  if (id == parsed->end()) return std::nullopt;
  if (!(id->is_string() || id->is_number())) return Value(nullptr);
  return *id;
}

// Whether the frame is a "voice.stop" request (it ends the client's session itself).
bool is_voice_stop(std::string_view frame) {
  if (frame.find("voice.stop") == std::string_view::npos) return false;
  auto parsed = base::json::parse(frame);
  if (!parsed || !parsed->is_object()) return false;
  auto method = parsed->find("method");
  return method != parsed->end() && *method == "voice.stop";
}

// One request frame: answered under its id as sent, unless it is a notification.
asio::awaitable<void> run_request(AppHandle app, std::shared_ptr<transport::EventBus> bus, std::string client_id,
                                  std::string frame, InFlight counted, std::shared_ptr<void> stop) {
  const InFlight held = std::move(counted);
  const std::shared_ptr<void> stopping = std::move(stop);  // counted as running until the answer
  auto parsed = base::json::parse(frame);
  if (!parsed) {
    answer_to(*bus, client_id, error_answer(nullptr, protocol::kParseError, "Parse error: " + parsed.error()));
    co_return;
  }
  Value& request = *parsed;
  if (!request.is_object()) {
    answer_to(*bus, client_id, error_answer(nullptr, protocol::kInvalidRequest, "Invalid Request: expected a JSON-RPC 2.0 request object"));
    co_return;
  }
  const auto id_it = request.find("id");
  const bool notification = id_it == request.end();
  const Value id = notification ? Value(nullptr) : *id_it;
  const auto version = request.find("jsonrpc");
  const auto method = request.find("method");
  const bool id_ok = id.is_null() || id.is_string() || id.is_number();
  if (version == request.end() || *version != "2.0" || method == request.end() || !method->is_string() || !id_ok) {
    answer_to(*bus, client_id, error_answer(id_ok ? id : Value(nullptr), protocol::kInvalidRequest,
                        "Invalid Request: needs \"jsonrpc\": \"2.0\", a string \"method\" and a string, number or "
                        "null \"id\""));
    co_return;
  }
  Value params = nullptr;
  if (auto it = request.find("params"); it != request.end()) params = std::move(*it);
  protocol::JsonRpcRequest call{.jsonrpc = "2.0", .method = method->get<std::string>(), .params = std::move(params)};
  if (id.is_string()) call.id = id.get<std::string>();
  service::rpc::RpcState state{app, bus};
  service::rpc::ClientContext caller{.client_id = client_id};
  auto result = co_await service::rpc::dispatch_jsonrpc(std::move(state), std::move(caller), std::move(call));
  if (notification) co_return;
  if (!result) {
    answer_to(*bus, client_id, error_answer(id, result.error().code, std::move(result.error().message)));
    co_return;
  }
  Value out = Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(*result);
  answer_to(*bus, client_id, out);
}

struct Connection {
  AppHandle app;
  std::shared_ptr<transport::EventBus> bus;
  std::string client_id;
  Socket ws;
  std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<transport::WsReceiver> receiver;  // set once the client is registered
  bool overflow_logged = false;  // the reader and the writer share the connection's lane
  std::shared_ptr<ClientVoice> voice;
  Connection(AppHandle a, std::shared_ptr<transport::EventBus> b, std::string id, beast::tcp_stream stream)
      : app(std::move(a)),
        bus(std::move(b)),
        client_id(std::move(id)),
        ws(std::move(stream)),
        voice(std::make_shared<ClientVoice>(app, "JSON-RPC client " + client_id)) {}
  void log_overflow() {
    if (std::exchange(overflow_logged, true)) return;
    kJsonrpcSocketLog.warn("[LocalApi] JSON-RPC client {} reads too slowly ({} messages queued): closing", client_id,
                           transport::kWsClientLimits.messages);
  }
};

asio::awaitable<void> read_frames(std::shared_ptr<Connection> c) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    co_await c->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == websocket::error::message_too_big) kJsonrpcSocketLog.warn("[LocalApi] JSON-RPC client sent an oversized message");
      co_return;
    }
    std::string frame = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (c->receiver->overflowed()) {
      // The client is being closed: nothing more of it runs, and what it still sends is
      // read and dropped, so that it gets to reading and meets the close.
      c->log_overflow();
      continue;
    }
    if (c->in_flight->fetch_add(1, std::memory_order_acq_rel) >= kMaxCallsInFlight) {
      c->in_flight->fetch_sub(1, std::memory_order_acq_rel);
      const std::optional<Value> id = frame_id(frame);
      if (!id) continue;  // a notification gets no answer
      answer_to(*c->bus, c->client_id,
                error_answer(*id, kBusy,
                             "Server busy: " + std::to_string(kMaxCallsInFlight) +
                                 " calls of this client are running; send the next one after an answer"));
      continue;
    }
    InFlight counted(c->in_flight);
    // A stop is counted from its reading: a close read right after it lets it finish.
    std::shared_ptr<void> stop = is_voice_stop(frame) ? c->voice->stop_running() : nullptr;
    (void)c->app.runtime().spawn(
        run_request(c->app, c->bus, c->client_id, std::move(frame), std::move(counted), std::move(stop)));
  }
}

asio::awaitable<void> write_messages(std::shared_ptr<Connection> c) {
  transport::WsReceiver& receiver = *c->receiver;
  asio::steady_timer bound(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<transport::WsOutboundMessage> next = co_await receiver.recv();
    if (!next && receiver.overflowed()) {
      c->log_overflow();
      bound.expires_after(kWriteBound);
      bound.async_wait([weak = std::weak_ptr<Connection>(c)](beast::error_code ec) {
        if (ec) return;
        if (auto held = weak.lock()) {
          beast::error_code ignored;
          beast::get_lowest_layer(held->ws).socket().close(ignored);
        }
      });
      beast::error_code ec;
      // A named reason: g++ 12 destroys temporaries of a co_await expression twice.
      const websocket::close_reason reason(websocket::close_code::policy_error,
                                           beast::string_view(kTooSlowReason.data(), kTooSlowReason.size()));
      co_await c->ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      bound.cancel();
      break;
    }
    if (!next) break;
    std::string text;
    if (const auto* event = std::get_if<protocol::JsonRpcEvent>(&next->payload)) {
      text = base::json::write(event->to_json());
    } else {
      text = std::get<std::string>(std::move(next->payload));
    }
    // A write still pending at the bound shuts the socket, which fails the write.
    bound.expires_after(kWriteBound);
    bound.async_wait([weak = std::weak_ptr<Connection>(c)](beast::error_code ec) {
      if (ec) return;
      if (auto held = weak.lock()) {
        kJsonrpcSocketLog.warn("[LocalApi] JSON-RPC client took no data for {} s: closing", kWriteBound.count());
        beast::error_code ignored;
        beast::get_lowest_layer(held->ws).socket().close(ignored);
      }
    });
    c->ws.text(true);
    beast::error_code ec;
    co_await c->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    bound.cancel();
    if (ec) break;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(c->ws).socket().close(ignored);
}

}  // namespace

asio::awaitable<void> serve_jsonrpc_socket(AppHandle app, beast::tcp_stream stream,
                                           http::request<http::string_body> upgrade) {
  using namespace asio::experimental::awaitable_operators;
  stream.expires_never();
  auto bus = transport::event_bus(app);
  transport::WsClientInfo info{.client_id = base::Uuid::new_v4().to_string()};
  if (auto it = upgrade.find(http::field::origin); it != upgrade.end()) info.origin = std::string(it->value());
  if (auto it = upgrade.find(http::field::user_agent); it != upgrade.end()) info.user_agent = std::string(it->value());
  beast::error_code peer_error;
  const auto peer = stream.socket().remote_endpoint(peer_error);
  if (!peer_error) info.peer = peer.address().to_string() + ":" + std::to_string(peer.port());
  const auto now = static_cast<std::int64_t>(bus->now_ms());
  info.connected_at_ms = now;
  info.last_seen_ms = now;
  const std::string client_id = info.client_id;

  // A small send buffer: what a slow client falls behind by waits in its bounded queue,
  // where it is counted, not in the kernel.
  beast::error_code buffer_error;
  stream.socket().set_option(asio::socket_base::send_buffer_size(kSocketSendBuffer), buffer_error);
  auto connection = std::make_shared<Connection>(app, bus, client_id, std::move(stream));
  connection->ws.read_message_max(kMaxMessageBytes);
  connection->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  beast::error_code ec;
  co_await connection->ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Registered only once the upgrade is answered, so nothing is queued for a refused peer.
  connection->receiver.emplace(bus->ws().register_client(std::move(info)));
  kJsonrpcSocketLog.info("[LocalApi] JSON-RPC client {} connected", client_id);
  co_await (read_frames(connection) || write_messages(connection));
  (void)bus->ws().unregister_client(client_id);
  connection->receiver.reset();  // what is still queued for the client goes now
  // The last client leaving may leave held approvals with nobody to answer them.
  session_store::answer_held_approvals_if_unviewed(app);
  beast::error_code ignored;
  beast::get_lowest_layer(connection->ws).socket().close(ignored);
  // A stop it sent runs to its end and delivers; a session it left recording is cancelled.
  co_await connection->voice->left(client_id);
  kJsonrpcSocketLog.info("[LocalApi] JSON-RPC client {} disconnected", client_id);
}

}  // namespace app_lib::local_api::detail
