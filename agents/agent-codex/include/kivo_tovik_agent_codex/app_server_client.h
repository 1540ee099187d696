// CodexAppServerClient: the JSON-RPC 2.0 client of a running `codex app-server` on a
// WebSocket. A host task owns the sending side (commands one at a time, thread reads
// and hydrations for the snapshot source); a reader task routes answers, records
// server requests and publishes notifications on four broadcast channels of 512.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/runtime/broadcast.h"
#include "kivo_tovik_agent_codex/monitor.h"
#include "kivo_tovik_core/traits/process.h"
#include "kivo_tovik_protocol/approval.h"
#include "kivo_tovik_protocol/error.h"
#include "kivo_tovik_protocol/event.h"
#include "kivo_tovik_protocol/stream.h"

namespace base::rt {
class Runtime;
}  // namespace base::rt

namespace kivo_tovik_agent_codex::app_server_client {

using kivo_tovik_core::traits::process::SendMessageRequest;
using kivo_tovik_protocol::ApprovalResponse;
using kivo_tovik_protocol::StreamEvent;
using kivo_tovik_protocol::TovikError;
using kivo_tovik_protocol::TovikEvent;

inline constexpr std::size_t kCommandQueue = 128;
inline constexpr std::size_t kBroadcastCapacity = 512;
inline constexpr std::size_t kReadRequestQueue = 32;
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kDefaultConnectTimeout{5};
// A "thread/read" with every turn of a long session is large; beyond this one message
// ends the connection as a read error.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

struct CodexAppServerClientConfig {
  std::string listen_url;
  std::string approval_policy;
  std::string sandbox_mode;
  std::uint64_t thread_list_limit = 30;
  // Sent as "Authorization: Bearer <token>" in the upgrade; never logged or shown.
  std::optional<std::string> bearer_token;
  // TCP connect and upgrade each; a listener that stays silent fails the start.
  std::chrono::milliseconds connect_timeout{kDefaultConnectTimeout};
  // Called with the connected socket before the upgrade is sent; its failure is the
  // start's error.
  std::function<base::Status(int socket)> check_listener;
};

namespace commands {
struct ListThreads {};
struct ReadThread {
  std::string thread_id;
};
struct ReadRateLimits {};
struct ReadAccount {};
struct StartSession {
  SendMessageRequest message;
};
struct ResumeSession {
  std::string thread_id;
  std::optional<SendMessageRequest> message;
};
struct SendTurn {
  std::string thread_id;
  SendMessageRequest message;
};
struct InterruptTurn {
  std::string thread_id;
};
struct RespondApproval {
  ApprovalResponse response;
};
struct Shutdown {};
}  // namespace commands

using HostCommandKind =
    std::variant<commands::ListThreads, commands::ReadThread, commands::ReadRateLimits, commands::ReadAccount,
                 commands::StartSession, commands::ResumeSession, commands::SendTurn, commands::InterruptTurn,
                 commands::RespondApproval, commands::Shutdown>;

using CommandResult = std::expected<base::json::Value, TovikError>;

// One notification or server request exactly as received.
struct CodexAppServerRawEvent {
  base::json::Value message;
};

namespace detail {
struct ClientChannels;
}  // namespace detail

// Owned by its creator; calls may come from any task. Dropping the client closes the
// command queue, after which the host task stops by itself.
class CodexAppServerClient {
 public:
  // Connects (bounded by the config's connect time-out), performs the handshake
  // ("initialize" within 30 s, then "initialized") and starts the tasks on `runtime`.
  // Errors: "connect codex app-server client <url>: <cause>", the handshake's request
  // error, "codex app-server client failed before connection".
  [[nodiscard]] static boost::asio::awaitable<std::expected<std::unique_ptr<CodexAppServerClient>, TovikError>>
  start(base::rt::Runtime& runtime, CodexAppServerClientConfig config);

  ~CodexAppServerClient();
  CodexAppServerClient(const CodexAppServerClient&) = delete;
  CodexAppServerClient& operator=(const CodexAppServerClient&) = delete;

  // Queues the command (waiting while 128 are queued) and awaits its reply. Errors:
  // "codex app-server client stopped", "codex app-server client response dropped",
  // or the command's own.
  [[nodiscard]] boost::asio::awaitable<CommandResult> call(HostCommandKind kind);
  // False once the connection ended (closed, dropped, a message over the size bound):
  // requests then fail at once with "codex app-server client <method>: connection
  // closed", as do those that were waiting; the owner replaces the client.
  [[nodiscard]] bool connected() const noexcept;
  // False from a request that went unanswered for its whole bound (a wedged server: the
  // connection open, no answers) until an answer comes again.
  [[nodiscard]] bool answering() const noexcept;
  [[nodiscard]] boost::asio::awaitable<CommandResult> list_threads();
  [[nodiscard]] boost::asio::awaitable<CommandResult> read_thread(std::string thread_id);
  // Tells the host task to stop and waits for it; answers every request still waiting.
  boost::asio::awaitable<void> shutdown();

  [[nodiscard]] base::rt::BroadcastReceiver<CodexAppServerRawEvent> subscribe_raw() const;
  [[nodiscard]] base::rt::BroadcastReceiver<StreamEvent> subscribe_stream() const;
  [[nodiscard]] base::rt::BroadcastReceiver<TovikEvent> subscribe_tovik() const;
  [[nodiscard]] monitor::CodexAppServerSnapshotSource& snapshot_source();

 private:
  explicit CodexAppServerClient(std::unique_ptr<detail::ClientChannels> channels);
  std::unique_ptr<detail::ClientChannels> channels_;
};

}  // namespace kivo_tovik_agent_codex::app_server_client
