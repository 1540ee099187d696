// The JSON-RPC dispatcher: one request of the `rpc_call` command or of a JSON-RPC socket
// client, run to completion against the fixed table of methods.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "app_lib/service/jsonrpc.h"

namespace app_lib::transport {
class EventBus;
}  // namespace app_lib::transport

namespace app_lib::service::rpc {

struct RpcState {
  AppHandle app;
  std::shared_ptr<transport::EventBus> bus;
};

// Who calls: the methods read `client_id` (the voice session's owner) and `connected`.
struct ClientContext {
  std::string client_id;
  std::optional<std::string> source_window{};
  std::optional<std::string> origin{};
  std::optional<std::string> user_agent{};
  // Whether the connection the call came over is still there, where the client id alone
  // does not tell (a page window's client outlives its page); empty otherwise.
  std::function<bool()> connected{};
};

using RpcResult = std::expected<base::json::Value, protocol::RpcError>;

// The method names, in table order.
inline constexpr std::string_view kMethods[] = {
    "voice.init", "voice.start", "voice.stop", "voice.interrupt", "voice.interaction.update",
    "voice.policy.configure", "llm.polish", "system.info", "pet.companion_feed", "pet.activity_context",
    "pet.active_sessions", "hook.resolve_approval"};

// Runs one method: -32601 "Unknown method: <name>" outside the table, -32602 only for an
// interrupt without a session id, -32603 for every other failure. Runs on the caller's
// strand of the application's runtime; blocking work goes to the blocking pool.
[[nodiscard]] boost::asio::awaitable<RpcResult> dispatch_jsonrpc(RpcState state, ClientContext client,
                                                                 protocol::JsonRpcRequest request);

}  // namespace app_lib::service::rpc
