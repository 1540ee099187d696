// The scripted JSON WebSocket servers: one io_context thread, a reader coroutine per
// connection that checks each client message, and a runner that plays the script.
#include "kivo_voice_provider/testing/json_ws_server.h"

#include <condition_variable>
#include <mutex>
#include <set>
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
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/uuid.h"
#include "base/ws/any_stream.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo_voice_provider::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using base::ws::AnyStream;
using Json = nlohmann::json;  // std::map objects: dump() writes keys in ascending order

namespace {

bool is_v4(const std::string& text) {
  auto id = base::Uuid::parse(text);
  return id && id->version() == 4 && id->to_string() == text;
}

Json parse_json(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

std::string string_at(const Json& j, const char* a, const char* b = nullptr) {
  if (!j.is_object() || !j.contains(a)) return {};
  const Json& v = j.at(a);
  if (b == nullptr) return v.is_string() ? v.get<std::string>() : std::string{};
  if (!v.is_object() || !v.contains(b) || !v.at(b).is_string()) return {};
  return v.at(b).get<std::string>();
}

// The checks of one connection's client messages.
struct ConnectionCheck {
  JsonWsProtocol protocol;
  std::size_t count = 0;
  bool server_ready = false;  // "transcript.created" / "task-started" went out
  bool audio_end = false;
  bool commit_seen = false;
  bool last_was_commit = false;
  std::string task_id;
  std::set<std::string> event_ids;
  std::vector<std::string> violations;
  std::string audio;

  void violation(std::string text) { violations.push_back(fmt::format("message {}: {}", count, text)); }

  void note_server_text(std::string_view text) {
    const Json j = parse_json(text);
    if (protocol == JsonWsProtocol::Xai && string_at(j, "type") == "transcript.created") server_ready = true;
    if (protocol == JsonWsProtocol::DashScopeTask && string_at(j, "header", "event") == "task-started") {
      server_ready = true;
    }
  }

  // Parses and checks the compact, sorted form; discarded on failure.
  Json sorted_json(const std::string& data) {
    Json j = parse_json(data);
    if (j.is_discarded()) {
      violation("not JSON: " + data);
    } else if (j.dump() != data) {
      violation("not compact with ascending keys: " + data);
    }
    return j;
  }

  void check_event_id(const Json& j, std::string_view label) {
    const std::string id = string_at(j, "event_id");
    const std::string prefix = "event_" + std::string(label) + "_";
    if (!id.starts_with(prefix) || !is_v4(id.substr(prefix.size()))) violation("event id " + id);
    if (!event_ids.insert(id).second) violation("repeated event id " + id);
  }

  void on_message(bool text, const std::string& data) {
    if (audio_end) violation("sent after the end of the audio");
    switch (protocol) {
      case JsonWsProtocol::Xai: on_xai(text, data); break;
      case JsonWsProtocol::DashScopeTask: on_task(text, data); break;
      case JsonWsProtocol::QwenRealtime: on_qwen(text, data); break;
    }
    ++count;
  }

  void on_xai(bool text, const std::string& data) {
    if (!text) {
      if (!server_ready) violation("audio before transcript.created");
      if (data.size() % 2 != 0) violation("odd PCM length");
      audio += data;
      return;
    }
    if (data != R"({"type":"audio.done"})") return violation("unexpected text " + data);
    audio_end = true;
  }

  void on_task(bool text, const std::string& data) {
    if (count == 0) {
      if (!text) return violation("first message is binary");
      const Json j = sorted_json(data);
      task_id = string_at(j, "header", "task_id");
      if (!is_v4(task_id)) violation("task id " + task_id);
      const Json* rate = nullptr;
      if (j.contains("payload") && j["payload"].contains("parameters") && j["payload"]["parameters"].contains("sample_rate")) {
        rate = &j["payload"]["parameters"]["sample_rate"];
      }
      if (rate == nullptr || !rate->is_number_unsigned()) return violation("sample rate missing: " + data);
      const Json expected = {
          {"header", {{"action", "run-task"}, {"task_id", task_id}, {"streaming", "duplex"}}},
          {"payload",
           {{"task_group", "audio"}, {"task", "asr"}, {"function", "recognition"},
            {"model", string_at(j["payload"], "model")},
            {"parameters", {{"format", "pcm"}, {"sample_rate", *rate}}}, {"input", Json::object()}}}};
      if (j != expected || !j["payload"]["model"].is_string()) violation("run-task " + data);
      return;
    }
    if (!text) {
      if (!server_ready) violation("audio before task-started");
      if (data.empty()) violation("empty audio message");
      if (data.size() % 2 != 0) violation("odd PCM length");
      audio += data;
      return;
    }
    const Json j = sorted_json(data);
    const Json expected = {{"header", {{"action", "finish-task"}, {"task_id", task_id}, {"streaming", "duplex"}}},
                           {"payload", {{"input", Json::object()}}}};
    if (j != expected) return violation("unexpected text " + data);
    audio_end = true;
  }

  void on_qwen(bool text, const std::string& data) {
    if (!text) return violation("binary message");
    const Json j = sorted_json(data);
    const std::string type = string_at(j, "type");
    const bool after_commit = last_was_commit;
    last_was_commit = false;
    if (count == 0) {
      if (type != "session.update") return violation("first event " + type);
      check_event_id(j, "session_update");
      const Json* rate = j.contains("session") && j["session"].contains("sample_rate") ? &j["session"]["sample_rate"] : nullptr;
      if (rate == nullptr || !rate->is_number_unsigned()) return violation("sample rate missing: " + data);
      const Json expected = {{"event_id", j["event_id"]},
                             {"type", "session.update"},
                             {"session",
                              {{"modalities", {"text"}},
                               {"input_audio_format", "pcm"},
                               {"sample_rate", *rate},
                               {"turn_detection", nullptr}}}};
      if (j != expected) violation("session.update " + data);
      return;
    }
    if (type == "input_audio_buffer.append") {
      check_event_id(j, "audio_append");
      if (commit_seen) violation("append after commit");
      if (j.size() != 3 || !j.contains("audio") || !j["audio"].is_string()) return violation("append " + data);
      auto pcm = base::hash::base64_decode(j["audio"].get<std::string>());
      if (!pcm) return violation("audio is not Base64: " + pcm.error());
      if (pcm->empty()) violation("empty audio");
      if (pcm->size() % 2 != 0) violation("odd PCM length");
      audio.append(pcm->begin(), pcm->end());
    } else if (type == "input_audio_buffer.commit") {
      check_event_id(j, "audio_commit");
      if (j.size() != 2) violation("commit " + data);
      if (commit_seen) violation("second commit");
      commit_seen = true;
      last_was_commit = true;
    } else if (type == "session.finish") {
      check_event_id(j, "session_finish");
      if (j.size() != 2) violation("finish " + data);
      if (!after_commit) violation("finish without a commit right before it");
      audio_end = true;
    } else {
      violation("unexpected event " + data);
    }
  }
};

}  // namespace

struct ScriptedJsonWsServer::Impl {
  JsonWsServerOptions options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<WsAction> script;
  std::vector<RecordedHandshake> handshakes;
  std::vector<ClientMessage> messages;
  std::string audio;
  std::vector<std::string> violations;
  bool client_close = false;
  std::size_t ended = 0;

  // One connection, plain or TLS (after the TLS handshake).
  asio::awaitable<void> serve(websocket::stream<AnyStream> ws, beast::flat_buffer buffer) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    co_await http::async_read(ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return finish(false);
    RecordedHandshake hs;
    hs.target = std::string(request.target());
    for (const auto& field : request) hs.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    std::vector<WsAction> steps;
    {
      std::lock_guard lock(mu);
      handshakes.push_back(std::move(hs));
      steps = script;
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
      ConnectionCheck check;
      bool ended = false;
      bool closed = false;
    };
    auto shared = std::make_shared<Shared>();
    shared->check.protocol = options.protocol;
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
                 ClientMessage m{ws.got_text(), beast::buffers_to_string(message.data())};
                 const std::size_t before_violations = shared->check.violations.size();
                 const std::size_t before_audio = shared->check.audio.size();
                 shared->check.on_message(m.text, m.data);
                 {
                   std::lock_guard lock(mu);
                   for (std::size_t i = before_violations; i < shared->check.violations.size(); ++i) {
                     violations.push_back(shared->check.violations[i]);
                   }
                   audio += shared->check.audio.substr(before_audio);
                   messages.push_back(std::move(m));
                 }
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
      if (auto* w = std::get_if<WaitMessages>(&step)) {
        co_await wait_until([&] { return shared->check.count >= w->count; });
      } else if (std::holds_alternative<WaitAudioEnd>(step)) {
        co_await wait_until([&] { return shared->check.audio_end; });
      } else if (auto* bin = std::get_if<SendBinary>(&step)) {
        ws.binary(true);
        co_await ws.async_write(asio::buffer(bin->bytes), asio::redirect_error(asio::use_awaitable, ec));
      } else if (auto* text = std::get_if<SendText>(&step)) {
        shared->check.note_server_text(text->text);
        ws.text(true);
        co_await ws.async_write(asio::buffer(text->text), asio::redirect_error(asio::use_awaitable, ec));
      } else if (std::holds_alternative<SendClose>(step)) {
        co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) shared->closed = true;
      } else if (std::holds_alternative<DropConnection>(step)) {
        beast::get_lowest_layer(ws).socket().close(ec);
        dropped = true;
      }
    }
    co_await wait_until([] { return false; });
    finish(shared->closed);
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

ScriptedJsonWsServer::ScriptedJsonWsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<ScriptedJsonWsServer>> ScriptedJsonWsServer::start(JsonWsServerOptions options) {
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
    return base::fail("start JSON WebSocket server", e.what());
  }
  Impl* raw = impl.get();
  co_spawn(raw->io, raw->accept_loop(), asio::detached);
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<ScriptedJsonWsServer>(new ScriptedJsonWsServer(std::move(impl)));
}

ScriptedJsonWsServer::~ScriptedJsonWsServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ScriptedJsonWsServer::port() const { return impl_->port; }

std::string ScriptedJsonWsServer::http_url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", impl_->port, path);
}

std::string ScriptedJsonWsServer::ws_url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "wss" : "ws", impl_->port, path);
}

void ScriptedJsonWsServer::set_script(std::vector<WsAction> script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<RecordedHandshake> ScriptedJsonWsServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::vector<ClientMessage> ScriptedJsonWsServer::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::string ScriptedJsonWsServer::audio() const {
  std::lock_guard lock(impl_->mu);
  return impl_->audio;
}

std::vector<std::string> ScriptedJsonWsServer::violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}

bool ScriptedJsonWsServer::client_sent_close() const {
  std::lock_guard lock(impl_->mu);
  return impl_->client_close;
}

bool ScriptedJsonWsServer::wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended >= count; });
}

}  // namespace kivo_voice_provider::testing
