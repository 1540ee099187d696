// A scripted `codex app-server` on a loopback WebSocket (Beast, its own thread): it
// checks the upgrade (bearer token, Origin), records every client frame, answers
// "initialize" unless told to stay silent, and replays what a test's handler returns
// for each client message: answers, notifications, server requests, pings, a close or
// a dropped connection. Tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/codec.h"

namespace kivo_tovik_agent_codex::testing {

struct SendText {
  std::string text;
};
struct SendJson {
  base::json::Value value;
};
struct SendPing {
  std::string payload;
};
struct SendClose {};
// Closes the TCP connection without a close message.
struct DropConnection {};
using ServerFrame = std::variant<SendText, SendJson, SendPing, SendClose, DropConnection>;

struct RecordedUpgrade {
  std::string target;
  std::optional<std::string> authorization;
  std::optional<std::string> origin;
  bool accepted = false;
};

struct ScriptedAppServerOptions {
  // When set, an upgrade without "Authorization: Bearer <token>" is refused with 401.
  std::optional<std::string> bearer_token;
  // An upgrade carrying Origin is refused with 403 (as the real server does).
  bool refuse_origin = true;
  // Reads the upgrade request and never answers it.
  bool silent_upgrade = false;
  // Leaves "initialize" unanswered.
  bool silent_initialize = false;

  [[nodiscard]] static ScriptedAppServerOptions with_token(std::string token) {
    ScriptedAppServerOptions options;
    options.bearer_token = std::move(token);
    return options;
  }
  [[nodiscard]] static ScriptedAppServerOptions silent(bool upgrade, bool initialize) {
    ScriptedAppServerOptions options;
    options.silent_upgrade = upgrade;
    options.silent_initialize = initialize;
    return options;
  }
};

class ScriptedAppServer {
 public:
  // Frames for one client message (parsed); the default answers only "initialize".
  using Handler = std::function<std::vector<ServerFrame>(const base::json::Value& message)>;

  [[nodiscard]] static base::Result<std::unique_ptr<ScriptedAppServer>> start(ScriptedAppServerOptions options = {});
  ~ScriptedAppServer();
  ScriptedAppServer(const ScriptedAppServer&) = delete;
  ScriptedAppServer& operator=(const ScriptedAppServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string url() const;  // ws://127.0.0.1:<port>

  void set_handler(Handler handler);
  // Client text frames of every connection in arrival order, as JSON (unparsable ones
  // as strings).
  [[nodiscard]] std::vector<base::json::Value> received() const;
  [[nodiscard]] std::vector<std::string> received_texts() const;
  // Pong payloads the client sent.
  [[nodiscard]] std::vector<std::string> pongs() const;
  [[nodiscard]] std::vector<RecordedUpgrade> upgrades() const;
  // Blocks until `count` client text frames arrived (or `limit` passed); false on time-out.
  [[nodiscard]] bool wait_received(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  [[nodiscard]] bool wait_pongs(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // A result answer {"id", "result"} and an error answer {"id", "error"}.
  [[nodiscard]] static base::json::Value answer(const base::json::Value& request, base::json::Value result);
  [[nodiscard]] static base::json::Value error_answer(const base::json::Value& request, base::json::Value error);

 private:
  struct Impl;
  explicit ScriptedAppServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo_tovik_agent_codex::testing
