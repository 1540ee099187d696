// Scripted loopback servers for the JSON WebSocket recognition protocols (xAI
// speech-to-text, the DashScope task protocol and Qwen realtime), ws or wss: each
// checks what its client sends, records it, and replays scripted server messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/http/testing/scripted_server.h"
#include "kivo_voice_provider/testing/ws_script.h"

namespace kivo_voice_provider::testing {

enum class JsonWsProtocol : std::uint8_t { Xai, DashScopeTask, QwenRealtime };

// One client message as received.
struct ClientMessage {
  bool text = false;
  std::string data;
};

// Waits until this many client messages arrived on the connection.
struct WaitMessages {
  std::size_t count;
};
// Waits until the protocol's end of audio arrived: {"type":"audio.done"} (xAI),
// finish-task (task protocol) or session.finish (Qwen realtime).
struct WaitAudioEnd {};
// SendText, SendBinary, SendClose and DropConnection are in ws_script.h.
using WsAction = std::variant<WaitMessages, WaitAudioEnd, SendBinary, SendText, SendClose, DropConnection>;

struct JsonWsServerOptions {
  JsonWsProtocol protocol = JsonWsProtocol::Xai;
  std::optional<base::http::testing::ServerTls> tls;
  std::optional<int> refuse_status;  // answers the upgrade with this status instead of 101
};

// Serves any number of connections, each with the script set last, on one thread.
// Breaches of the protocol are kept in violations():
// - xAI: binary PCM (even length) only after the server sent "transcript.created";
//   exactly one text message, {"type":"audio.done"}, after the last audio; nothing after.
// - task protocol: first a run-task text (fields as the service expects, a v4 task id),
//   binary PCM (non-empty, even) only after "task-started" and before finish-task, then
//   one finish-task with the same task id; nothing after.
// - Qwen realtime: only text; first session.update, then append events (strict Base64
//   of non-empty, even PCM), then commit and finish in that order; every event id
//   "event_<label>_<uuid v4>" and distinct; nothing after finish.
// For the JSON protocols every client message must be compact with its keys in
// ascending order. Thread-safe; destruction stops the server and joins its thread.
class ScriptedJsonWsServer {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<ScriptedJsonWsServer>> start(JsonWsServerOptions options);
  ~ScriptedJsonWsServer();
  ScriptedJsonWsServer(const ScriptedJsonWsServer&) = delete;
  ScriptedJsonWsServer& operator=(const ScriptedJsonWsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" ("https://" with TLS), the form the providers'
  // base URLs take; ws_url gives the "ws://" ("wss://") form.
  [[nodiscard]] std::string http_url(std::string_view path = "") const;
  [[nodiscard]] std::string ws_url(std::string_view path = "") const;

  void set_script(std::vector<WsAction> script);

  [[nodiscard]] std::vector<RecordedHandshake> handshakes() const;
  // Every client message of every connection, in arrival order.
  [[nodiscard]] std::vector<ClientMessage> messages() const;
  // The PCM bytes the client sent, in order (Qwen: decoded from the append events).
  [[nodiscard]] std::string audio() const;
  [[nodiscard]] std::vector<std::string> violations() const;
  // Whether the client's close message arrived on the last connection.
  [[nodiscard]] bool client_sent_close() const;
  // Blocks until `count` connections have ended or `timeout` passed.
  [[nodiscard]] bool wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit ScriptedJsonWsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo_voice_provider::testing
