// The page connection: one window's page over a WebSocket. Command calls go to the command
// table under the window's label, page events to their listeners, a close request to the
// close handling; events, answers and window changes come back through the registry's
// link, one writer per connection.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "window_socket.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app_lib/floater/floater.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/local_api/router.h"
#include "app_lib/run.h"
#include "app_lib/transport/outbox.h"
#include "app_lib/transport/event_bus.h"
#include "app_lib/window_host/host.h"
#include "base/log.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "client_voice.h"

namespace app_lib::local_api::detail {
// A namespace of its own: the server's sources share compile units.
namespace page_socket {
namespace {

constexpr base::log::Target kPageLog{"app_lib::window_host"};
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using base::json::Value;
using window_host::PageFrame;
using Socket = websocket::stream<beast::tcp_stream>;

// A page that sends nothing, not even the answer to a ping (sent after half of it), for
// this long is closed.
constexpr auto kPingBound = std::chrono::seconds(10);
// A write the page does not take within this closes the connection.
constexpr auto kWriteBound = std::chrono::seconds(10);
// What one page may have queued (a quick-ask image alone can be 16 MiB): a page that falls
// further behind is closed with kTooSlowReason.
constexpr transport::OutboxLimits kPageLimits{.messages = 1024, .bytes = std::size_t{64} << 20, .per_kind = 16};
constexpr std::string_view kTooSlowReason = "page too slow: outgoing queue full";
// Calls of one page running at once; the excess is refused at once.
constexpr std::size_t kMaxCallsInFlight = 8;
// Page calls holding a thread of the blocking pool at once, all pages together: half the
// pool's 16, so the HTTP procedures, SQLite and the account work always find one. A call
// past them waits its turn in order, holding no thread.
constexpr std::size_t kPageCallThreads = 8;

// Managed state: the page calls on the blocking pool and those waiting for a thread.
class PageCallLane : public std::enable_shared_from_this<PageCallLane> {
 public:
  void submit(const AppHandle& app, std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (running_ >= kPageCallThreads) {
        waiting_.push_back(std::move(job));
        return;
      }
      ++running_;
    }
    start(app, std::move(job));
  }

 private:
  void start(const AppHandle& app, std::function<void()> job) {
    (void)app.runtime().spawn_blocking_handle([lane = shared_from_this(), app, job = std::move(job)]() mutable {
      job();
      job = nullptr;
      lane->finished(app);
    });
  }
  // One call let its thread go: the next waiting one takes its place.
  void finished(const AppHandle& app) {
    std::function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    start(app, std::move(next));
  }

  std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<std::function<void()>> waiting_;
};

std::shared_ptr<PageCallLane> page_call_lane(const AppHandle& app) {
  if (auto lane = app.try_state<PageCallLane>()) return lane;
  (void)app.manage(std::make_shared<PageCallLane>());
  return app.state_ptr<PageCallLane>();
}

using PageOutbox = transport::Outbox<PageFrame>;

// The registry's end of one connection.
class SocketLink final : public window_host::PageLink {
 public:
  SocketLink(std::shared_ptr<PageOutbox> outbox, std::string label)
      : outbox_(std::move(outbox)), label_(std::move(label)) {}
  void send(PageFrame frame) override {
    const std::string kind = std::move(frame.supersedes);
    const std::size_t bytes = frame.data.size() + frame.header.size();
    if (outbox_->push(std::move(frame), kind, bytes) == transport::OutboxPush::overflow &&
        !overflow_logged_.exchange(true)) {
      kPageLog.warn("[Window] page {} reads too slowly ({} frames queued): closing", label_, kPageLimits.messages);
    }
  }

 private:
  std::shared_ptr<PageOutbox> outbox_;
  std::string label_;
  std::atomic<bool> overflow_logged_{false};
};

struct Connection {
  AppHandle app;
  std::shared_ptr<window_host::PageWindows> windows;
  std::string label;
  std::shared_ptr<SocketLink> link;
  std::shared_ptr<PageOutbox> outbox;
  Socket ws;
  std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  std::uint64_t page_id = 0;  // its attach id, set before its first frame is read
  // The voice session the page started through "rpc_call" (its window's client owns it).
  std::shared_ptr<ClientVoice> voice;
  Connection(AppHandle a, std::shared_ptr<window_host::PageWindows> w, std::string l, std::shared_ptr<SocketLink> k,
             std::shared_ptr<PageOutbox> o, beast::tcp_stream stream)
      : app(std::move(a)),
        windows(std::move(w)),
        label(std::move(l)),
        link(std::move(k)),
        outbox(std::move(o)),
        ws(std::move(stream)),
        // A page that came back for the window owns the session again.
        voice(std::make_shared<ClientVoice>(app, "page for " + label,
                                            [windows = windows, label = label] { return !windows->has_page(label); })) {}
};

// Whether a call ends the window's voice session itself: a "voice.stop" through
// "rpc_call", or the stop and cancel commands.
bool is_voice_stop(std::string_view command, const Value& args) {
  if (command == "stop_voice_input" || command == "cancel_voice_input") return true;
  if (command != "rpc_call" || !args.is_object()) return false;
  auto method = args.find("method");
  return method != args.end() && *method == "voice.stop";
}

// The command's own error: a JSON object when its text is one (the account commands'
// {"code": ...}), else the text.
Value error_value(std::string text) {
  if (!text.empty() && text.front() == '{') {
    if (auto parsed = base::json::parse(text); parsed && parsed->is_object()) return std::move(*parsed);
  }
  return Value(std::move(text));
}

void send_text(window_host::PageLink& link, const Value& message) {
  link.send(PageFrame{PageFrame::Kind::text, base::json::write(message), {}});
}

// The answer of one call, to a page that may have left meanwhile (then it is dropped).
void answer_call(const std::weak_ptr<SocketLink>& weak, const Value& id, ipc::CommandReply reply) {
  auto link = weak.lock();
  if (!link) return;
  Value out = Value::object();
  out["id"] = id;
  if (!reply) {
    out["error"] = error_value(std::move(reply.error()));
  } else if (ipc::is_raw_body(*reply)) {
    std::string bytes = ipc::raw_body_bytes(*reply);
    out["binary"] = bytes.size();
    link->send(PageFrame{PageFrame::Kind::binary, std::move(bytes), base::json::write(out)});
    return;
  } else {
    out["ok"] = std::move(*reply);
  }
  send_text(*link, out);
}

// Runs one call on the blocking pool through the page lane (a synchronous command may wait
// for the main thread or a device); an asynchronous one only starts there and answers
// from its own task.
void start_call(const Connection& c, Value id, std::string command, Value args) {
  // A stop is counted from its reading: the page's close right after it lets it finish.
  std::shared_ptr<void> stop = is_voice_stop(command, args) ? c.voice->stop_running() : nullptr;
  auto in_flight = c.in_flight;
  if (in_flight->fetch_add(1, std::memory_order_acq_rel) >= kMaxCallsInFlight) {
    in_flight->fetch_sub(1, std::memory_order_acq_rel);
    answer_call(c.link, id,
                std::unexpected("busy: " + std::to_string(kMaxCallsInFlight) +
                                " calls of this page are running; send the next one after an answer"));
    return;
  }
  auto windows = c.windows;
  windows->call_started();
  std::weak_ptr<SocketLink> weak = c.link;
  page_call_lane(c.app)->submit(
      c.app, [app = c.app, windows, weak, in_flight, stop = std::move(stop), label = c.label, page = c.page_id,
              id = std::move(id), command = std::move(command), args = std::move(args)]() mutable {
        auto& table = app.state<ipc::CommandTable>();
        table.dispatch(
            app, command, label, std::move(args),
            [windows, weak, in_flight, stop = std::move(stop), id](ipc::CommandReply reply) mutable {
              // Counted out first: a page that has its answer sees no call of its own left.
              windows->call_ended();
              in_flight->fetch_sub(1, std::memory_order_acq_rel);
              answer_call(weak, id, std::move(reply));
              stop.reset();
            },
            page);
      });
}

void handle_message(const Connection& c, std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) {
    Value out = Value::object();
    out["id"] = nullptr;
    out["error"] = "invalid message: expected a JSON object";
    send_text(*c.link, out);
    return;
  }
  Value& message = *parsed;
  if (auto command = message.find("command"); command != message.end()) {
    Value id = nullptr;
    if (auto it = message.find("id"); it != message.end()) id = std::move(*it);
    if (!command->is_string()) {
      Value out = Value::object();
      out["id"] = std::move(id);
      out["error"] = "invalid message: \"command\" must be a text";
      send_text(*c.link, out);
      return;
    }
    Value args = nullptr;
    if (auto it = message.find("args"); it != message.end()) args = std::move(*it);
    start_call(c, std::move(id), command->get<std::string>(), std::move(args));
    return;
  }
  if (auto event = message.find("event"); event != message.end() && event->is_string()) {
    Value payload = nullptr;
    if (auto it = message.find("payload"); it != message.end()) payload = std::move(*it);
    const auto name = event->get<std::string>();
    const std::size_t heard = floater::deliver_page_event(c.app, name, payload);
    kPageLog.debug("[Window] page {} sent {} ({} listeners)", c.label, name, heard);
    return;
  }
  if (auto change = message.find("window"); change != message.end() && *change == "close") {
    if (auto closing = c.app.try_state<WindowCloseHandling>()) {
      (void)closing->on_close_requested(c.app, c.label);
    } else if (auto closed = c.windows->request_close(c.label); !closed) {
      kPageLog.warn("[Window] close {}: {}", c.label, closed.error());
    }
    return;
  }
  Value out = Value::object();
  out["id"] = nullptr;
  out["error"] = "invalid message: expected a command call, an event or a close request";
  send_text(*c.link, out);
}

asio::awaitable<void> read_frames(std::shared_ptr<Connection> c) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    co_await c->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == websocket::error::message_too_big) kPageLog.warn("[Window] page {} sent an oversized message", c->label);
      if (ec == beast::error::timeout) kPageLog.info("[Window] page {} stopped answering pings: closing", c->label);
      co_return;
    }
    if (c->ws.got_text()) {
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      handle_message(*c, text);
    }
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> write_frames(std::shared_ptr<Connection> c) {
  asio::steady_timer bound(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<PageFrame> next = co_await c->outbox->recv();
    if (!next) {
      if (!c->outbox->overflowed()) break;
      next = PageFrame{PageFrame::Kind::close, std::string(kTooSlowReason), {}};
    }
    // A write still pending at the bound shuts the socket, which fails the write.
    bound.expires_after(kWriteBound);
    bound.async_wait([weak = std::weak_ptr<Connection>(c)](beast::error_code timer) {
      if (timer) return;
      if (auto held = weak.lock()) {
        kPageLog.warn("[Window] page {} took no data for {} s: closing", held->label, kWriteBound.count());
        beast::error_code ignored;
        beast::get_lowest_layer(held->ws).socket().close(ignored);
      }
    });
    beast::error_code ec;
    if (next->kind == PageFrame::Kind::close) {
      const auto code = c->outbox->overflowed() ? websocket::close_code::policy_error : websocket::close_code::normal;
      const websocket::close_reason reason(code, next->data);
      co_await c->ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      bound.cancel();
      break;
    }
    if (next->kind == PageFrame::Kind::binary) {
      c->ws.text(true);
      co_await c->ws.async_write(asio::buffer(next->header), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        c->ws.binary(true);
        co_await c->ws.async_write(asio::buffer(next->data), asio::redirect_error(asio::use_awaitable, ec));
      }
    } else {
      c->ws.text(true);
      co_await c->ws.async_write(asio::buffer(next->data), asio::redirect_error(asio::use_awaitable, ec));
    }
    bound.cancel();
    if (ec) break;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(c->ws).socket().close(ignored);
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, std::string message) {
  http::response<http::string_body> response{http::status::not_found, version};
  response.set(http::field::content_type, "application/json");
  Value body = Value::object();
  body["error"] = std::move(message);
  response.body() = base::json::write(body);
  response.keep_alive(false);
  response.prepare_payload();
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(5));
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

}  // namespace
}  // namespace page_socket

asio::awaitable<void> serve_window_socket(AppHandle app, beast::tcp_stream stream,
                                          http::request<http::string_body> upgrade, std::string label) {
  using namespace asio::experimental::awaitable_operators;
  namespace ps = page_socket;
  auto windows = window_host::page_windows(app);
  if (!windows || !windows->exists(label)) {
    co_await ps::refuse(stream, upgrade.version(), platform::window_not_found(label));
    co_return;
  }
  stream.expires_never();
  auto outbox = std::make_shared<ps::PageOutbox>(ps::kPageLimits);
  auto link = std::make_shared<ps::SocketLink>(outbox, label);
  auto connection = std::make_shared<ps::Connection>(app, windows, label, link, outbox, std::move(stream));
  connection->ws.read_message_max(kBodyLimit);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = ps::kPingBound;
  timeouts.keep_alive_pings = true;
  connection->ws.set_option(timeouts);
  beast::error_code ec;
  co_await connection->ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Attached only once the upgrade is answered, so nothing is queued for a refused peer.
  auto attached = windows->attach_page(label, link);
  if (!attached) {
    co_await connection->ws.async_close(websocket::close_reason(websocket::close_code::normal, attached.error()),
                                        asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  connection->page_id = *attached;
  ps::kPageLog.info("[Window] page for {} connected", label);
  co_await (ps::read_frames(connection) || ps::write_frames(connection));
  windows->detach_page(label, *attached);
  outbox->release();  // what is still queued for the page goes now; later sends are dropped
  beast::error_code ignored;
  beast::get_lowest_layer(connection->ws).socket().close(ignored);
  // A stop the page sent runs to its end and delivers; a session it left recording is
  // cancelled, unless a page came back for the window meanwhile.
  if (!windows->has_page(label)) {
    if (auto bus = app.try_state<transport::EventBus>()) {
      if (auto client = bus->ipc_client_for_window(label)) co_await connection->voice->left(client->client_id);
    }
  }
  ps::kPageLog.info("[Window] page for {} left ({} calls of pages running)", label, windows->pending_calls());
}

}  // namespace app_lib::local_api::detail
