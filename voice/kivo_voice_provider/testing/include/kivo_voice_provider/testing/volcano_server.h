// A scripted Volcano recognition server on 127.0.0.1 (ws, or wss with a test
// certificate): it checks every client frame, records the handshakes and frames, and
// replays scripted server messages.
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

// One client frame as the server decoded it.
struct ClientFrame {
  std::uint8_t message_type = 0;
  std::uint8_t flags = 0;
  std::uint8_t serialization = 0;
  std::uint8_t compression = 0;
  std::int32_t sequence = 0;
  std::string payload;  // gunzipped
  std::chrono::steady_clock::time_point received{};  // when the server read it
};

// Script steps, run in order on each connection after the handshake; the sending
// steps are in ws_script.h.
struct WaitFrames {
  std::size_t count;  // until this many client frames (the full request included) arrived
};
struct WaitLast {};  // until the last audio packet arrived
using Action = std::variant<WaitFrames, WaitLast, Pause, SendBinary, SendText, SendClose, DropConnection>;

struct VolcanoServerOptions {
  std::optional<base::http::testing::ServerTls> tls;
  // Answers the upgrade with this HTTP status instead of 101.
  std::optional<int> refuse_status;
};

// Serves any number of connections, each with the script set last. Checks client
// frames: the first is a full request (11 11 11 00, sequence 1, gzip JSON), then
// audio-only frames (11 21 01 00, sequences 2, 3, ...; the last 11 23 01 00 with the
// negated next number), sizes matching, nothing after the last. Every breach is kept
// in violations(). Thread-safe; destruction stops the server and joins its thread.
class ScriptedVolcanoServer {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<ScriptedVolcanoServer>> start(VolcanoServerOptions options = {});
  ~ScriptedVolcanoServer();
  ScriptedVolcanoServer(const ScriptedVolcanoServer&) = delete;
  ScriptedVolcanoServer& operator=(const ScriptedVolcanoServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "ws://127.0.0.1:<port><path>" ("wss://" with TLS).
  [[nodiscard]] std::string url(std::string_view path = "/api/v3/sauc/bigmodel_async") const;

  void set_script(std::vector<Action> script);
  // Connections after this call wait `delay` before answering the upgrade (a slow
  // network or server); zero answers at once.
  void set_accept_delay(std::chrono::milliseconds delay);

  [[nodiscard]] std::vector<RecordedHandshake> handshakes() const;
  [[nodiscard]] std::vector<ClientFrame> frames() const;
  [[nodiscard]] std::vector<std::string> violations() const;
  // Binary and text messages written to clients, over every connection.
  [[nodiscard]] std::size_t messages_sent() const;
  // Whether the client's close message arrived on the last connection.
  [[nodiscard]] bool client_sent_close() const;
  // Blocks until `count` connections have ended or `timeout` passed.
  [[nodiscard]] bool wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit ScriptedVolcanoServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A full server response: 11 91 11 00, `sequence`, size, gzip(json).
[[nodiscard]] std::string full_response_frame(std::string_view json, std::int32_t sequence);
// A full server response with a given second header byte and raw (unzipped) payload.
[[nodiscard]] std::string raw_response_frame(std::uint8_t type_flags, std::string_view payload);
// An error frame: 11 F0 10 00, code, size, message.
[[nodiscard]] std::string error_frame(std::uint32_t code, std::string_view message);

}  // namespace kivo_voice_provider::testing
