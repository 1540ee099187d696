// The IPC commands over the event bus and the module that creates the bus. The commands
// hand `rpc_call` to the JSON-RPC dispatcher, so they live with it, above the bus.
#pragma once

#include "app_lib/ipc/command_table.h"
#include "app_lib/service/rpc.h"

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::transport {

// Who an `rpc_call` of `context` speaks for: the client of its window (registered by the
// window's first call, and touched), and for a call a page made, whether a page is still
// connected: a page that came back for the window owns what the call left running, and a
// call whose page had already gone when it ran speaks for nobody (`connected` answers
// false). `source_window` names the window the client is registered for.
[[nodiscard]] service::rpc::ClientContext rpc_caller(const ipc::CommandContext& context,
                                                     const std::string& source_window);

// "register_ipc_client", "touch_ipc_client", "unregister_ipc_client" and "rpc_call".
void register_transport_commands(ipc::CommandTable& table);

// Creates the bus as managed state and registers the commands. For main.cpp.
void register_transport_module(AppOptions& options);

}  // namespace app_lib::transport
