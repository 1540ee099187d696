// The IPC commands over the event bus: "register_ipc_client", "touch_ipc_client",
// "unregister_ipc_client" and "rpc_call", the page windows' way into the dispatcher.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/service/transport_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "app_lib/ipc/command_table.h"
#include "app_lib/run.h"
#include "app_lib/service/rpc.h"
#include "app_lib/transport/event_bus.h"
#include "app_lib/window_host/host.h"

namespace app_lib::transport {

namespace {

struct RegisterArgs {
  std::optional<std::string> source_window{};
};
constexpr auto json_record(base::json::Tag<RegisterArgs>) {
  using namespace base::json;
  return record<RegisterArgs>("RegisterIpcClientArgs", field("sourceWindow", &RegisterArgs::source_window));
}
struct ClientIdArgs {
  std::string client_id;
};
constexpr auto json_record(base::json::Tag<ClientIdArgs>) {
  using namespace base::json;
  return record<ClientIdArgs>("IpcClientIdArgs", field("clientId", &ClientIdArgs::client_id));
}

// The window `rpc_call` speaks for: a `source_window` key decides alone (its string, else
// the caller's label); else a `sourceWindow` string; else the caller's label.
std::string call_source_window(const base::json::Value& params, const std::string& label) {
  if (params.is_object()) {
    if (auto it = params.find("source_window"); it != params.end()) {
      return it->is_string() ? it->get<std::string>() : label;
    }
    if (auto it = params.find("sourceWindow"); it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return label;
}

boost::asio::awaitable<ipc::CommandReply> rpc_call(ipc::CommandContext context, base::json::Value args) {
  auto bus = context.app.state_ptr<EventBus>();
  if (!args.is_object()) co_return std::unexpected(base::json::invalid_type(args, "struct RpcCallArgs"));
  auto method = args.find("method");
  if (method == args.end()) co_return std::unexpected(std::string("missing field `method`"));
  if (!method->is_string()) co_return std::unexpected(base::json::invalid_type(*method, "a string"));
  auto params_it = args.find("params");
  if (params_it == args.end()) co_return std::unexpected(std::string("missing field `params`"));
  base::json::Value params = *params_it;

  auto caller = rpc_caller(context, call_source_window(params, context.window_label));
  protocol::JsonRpcRequest request{.jsonrpc = "2.0", .method = method->get<std::string>(), .params = std::move(params)};
  service::rpc::RpcState state{context.app, std::move(bus)};
  auto answered = co_await service::rpc::dispatch_jsonrpc(std::move(state), std::move(caller), std::move(request));
  if (!answered) co_return std::unexpected(std::move(answered.error().message));
  co_return std::move(*answered);
}

}  // namespace

service::rpc::ClientContext rpc_caller(const ipc::CommandContext& context, const std::string& source_window) {
  auto& bus = context.app.state<EventBus>();
  auto client = bus.ipc_client_for_window(context.window_label);
  if (!client) client = bus.register_ipc_window(context.window_label, source_window);
  (void)bus.touch_ipc(client->client_id);

  service::rpc::ClientContext caller{.client_id = client->client_id, .source_window = client->source_window};
  // The window's client stays registered after its page has gone, so what a page's call
  // leaves running asks whether a page is still connected (its leaving ends what it left;
  // one that came back for the window owns it again). A page that left before its call
  // ran has had its leaving already: nothing is there to end what the call would start.
  auto windows = window_host::page_windows(context.app);
  if (!windows) return caller;
  if (context.page && !windows->has_page(context.window_label, *context.page)) {
    caller.connected = [] { return false; };
  } else if (windows->has_page(context.window_label)) {
    caller.connected = [windows, label = context.window_label] { return windows->has_page(label); };
  }
  return caller;
}

void register_transport_commands(ipc::CommandTable& table) {
  table.add_sync<RegisterArgs>("register_ipc_client", [](const ipc::CommandContext& c, RegisterArgs args) {
    return base::Result<IpcClientInfo>(
        c.app.state<EventBus>().register_ipc_window(c.window_label, std::move(args.source_window)));
  });
  table.add_sync<ClientIdArgs>("touch_ipc_client", [](const ipc::CommandContext& c, ClientIdArgs args) {
    return base::Result<bool>(c.app.state<EventBus>().touch_ipc(args.client_id));
  });
  table.add_sync<ClientIdArgs>("unregister_ipc_client", [](const ipc::CommandContext& c, ClientIdArgs args) {
    return base::Result<bool>(c.app.state<EventBus>().ipc().unregister(args.client_id));
  });
  table.add_async_raw("rpc_call", rpc_call);
}

void register_transport_module(AppOptions& options) {
  options.modules.emplace_back([](const AppHandle& app) {
    (void)event_bus(app);
    if (auto table = app.try_state<ipc::CommandTable>()) register_transport_commands(*table);
  });
}

}  // namespace app_lib::transport
