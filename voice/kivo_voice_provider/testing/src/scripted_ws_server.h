// The scripted WebSocket server both recognition servers run on: a loopback listener
// (ws, or wss with a test certificate) on one io_context thread, the upgrade (or its
// refusal), a reader per connection that hands each client message to the protocol's
// checker, and a runner that plays the connection's steps. What a protocol checks and
// what its waits wait for stays with the protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/http/testing/scripted_server.h"
#include "kivo_voice_provider/testing/ws_script.h"

namespace kivo_voice_provider::testing::detail {

// Holds the connection's steps until `reached` is true or the client went away.
struct Wait {
  std::function<bool()> reached;
};
using ConnectionStep = std::variant<Wait, Pause, SendBinary, SendText, SendClose, DropConnection>;

// One protocol's side of one connection. Called on the server thread only.
class ConnectionProtocol {
 public:
  virtual ~ConnectionProtocol() = default;
  // Each client message, in arrival order.
  virtual void on_client_message(bool text, std::string data) = 0;
  // A scripted text message, just before it is written.
  virtual void on_server_text(std::string_view text) { (void)text; }
};

// What one connection runs: the protocol's checker and the steps after the handshake.
struct ConnectionPlan {
  std::shared_ptr<ConnectionProtocol> protocol;
  std::vector<ConnectionStep> steps;
};

// A protocol's script as connection steps: the sending steps as they are, each wait
// through `wait_for` (called with the wait step, returning its condition).
template <class Action, class WaitFor>
[[nodiscard]] std::vector<ConnectionStep> connection_steps(const std::vector<Action>& script, const WaitFor& wait_for) {
  std::vector<ConnectionStep> steps;
  steps.reserve(script.size());
  for (const Action& action : script) {
    std::visit(
        [&](const auto& step) {
          if constexpr (std::is_constructible_v<ConnectionStep, decltype(step)>) {
            steps.emplace_back(step);
          } else {
            steps.emplace_back(Wait{wait_for(step)});
          }
        },
        action);
  }
  return steps;
}

struct ScriptedWsServerOptions {
  std::optional<base::http::testing::ServerTls> tls;
  std::optional<int> refuse_status;  // answers the upgrade with this status instead of 101
  std::string what;                  // names the server in a start failure: "start <what>: ..."
};

// Serves any number of connections. `plan` is called on the server thread once per
// connection, when its upgrade request was read and before handshakes() shows it, so
// a caller that saw the handshake knows the connection's script is fixed.
class ScriptedWsServer {
 public:
  using PlanConnection = std::function<ConnectionPlan()>;

  [[nodiscard]] static base::Result<std::unique_ptr<ScriptedWsServer>> start(ScriptedWsServerOptions options,
                                                                            PlanConnection plan);
  // Stops the server and joins its thread.
  ~ScriptedWsServer();
  ScriptedWsServer(const ScriptedWsServer&) = delete;
  ScriptedWsServer& operator=(const ScriptedWsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "<scheme>://127.0.0.1:<port><path>", the scheme `plain` or, with TLS, `secure`.
  [[nodiscard]] std::string url(std::string_view plain, std::string_view secure, std::string_view path) const;

  // Connections after this call wait `delay` before answering the upgrade.
  void set_accept_delay(std::chrono::milliseconds delay);

  [[nodiscard]] std::vector<RecordedHandshake> handshakes() const;
  // Binary and text messages written to clients, over every connection.
  [[nodiscard]] std::size_t messages_sent() const;
  // Whether the client's close message arrived on the last connection.
  [[nodiscard]] bool client_sent_close() const;
  // Blocks until `count` connections have ended or `timeout` passed.
  [[nodiscard]] bool wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit ScriptedWsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo_voice_provider::testing::detail
