// The scripted Volcano server: the frame checks of its binary protocol over the
// shared scripted WebSocket server.
#include "kivo_voice_provider/testing/volcano_server.h"

#include <mutex>

#include <fmt/format.h>

#include "kivo_voice_provider/volcengine/asr_protocol.h"
#include "scripted_ws_server.h"

namespace kivo_voice_provider::testing {

namespace proto = kivo_voice_provider::volcengine::asr_protocol;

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
  mutable std::mutex mu;
  std::vector<Action> script;
  std::vector<ClientFrame> frames;
  std::vector<std::string> violations;
  // Declared last: destroyed first, so the server thread has stopped before the
  // records it writes go.
  std::unique_ptr<detail::ScriptedWsServer> server;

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

  // The frame checks of one connection.
  struct Connection final : detail::ConnectionProtocol {
    explicit Connection(Impl& server) : server(&server) {}
    void on_client_message(bool text, std::string data) override {
      if (text) server->violation("client sent a text message");
      server->check_frame(data, count, last);
      ++count;
    }
    Impl* server;
    std::size_t count = 0;
    bool last = false;
  };

  detail::ConnectionPlan plan() {
    auto connection = std::make_shared<Connection>(*this);
    struct WaitFor {
      std::shared_ptr<Connection> c;
      std::function<bool()> operator()(const WaitFrames& w) const {
        return [c = c, count = w.count] { return c->count >= count; };
      }
      std::function<bool()> operator()(const WaitLast&) const {
        return [c = c] { return c->last; };
      }
    };
    std::lock_guard lock(mu);
    return {connection, detail::connection_steps(script, WaitFor{connection})};
  }
};

ScriptedVolcanoServer::ScriptedVolcanoServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<ScriptedVolcanoServer>> ScriptedVolcanoServer::start(VolcanoServerOptions options) {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  auto server = detail::ScriptedWsServer::start({std::move(options.tls), options.refuse_status, "volcano server"},
                                                [raw] { return raw->plan(); });
  if (!server) return std::unexpected(std::move(server.error()));
  impl->server = std::move(*server);
  return std::unique_ptr<ScriptedVolcanoServer>(new ScriptedVolcanoServer(std::move(impl)));
}

ScriptedVolcanoServer::~ScriptedVolcanoServer() = default;

std::uint16_t ScriptedVolcanoServer::port() const { return impl_->server->port(); }

std::string ScriptedVolcanoServer::url(std::string_view path) const { return impl_->server->url("ws", "wss", path); }

void ScriptedVolcanoServer::set_script(std::vector<Action> script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

void ScriptedVolcanoServer::set_accept_delay(std::chrono::milliseconds delay) { impl_->server->set_accept_delay(delay); }

std::vector<RecordedHandshake> ScriptedVolcanoServer::handshakes() const { return impl_->server->handshakes(); }

std::vector<ClientFrame> ScriptedVolcanoServer::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<std::string> ScriptedVolcanoServer::violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}

std::size_t ScriptedVolcanoServer::messages_sent() const { return impl_->server->messages_sent(); }

bool ScriptedVolcanoServer::client_sent_close() const { return impl_->server->client_sent_close(); }

bool ScriptedVolcanoServer::wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->server->wait_for_ended(count, timeout);
}

}  // namespace kivo_voice_provider::testing
