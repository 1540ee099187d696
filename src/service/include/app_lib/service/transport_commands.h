// The IPC commands over the event bus and the module that creates the bus. The commands
// hand `rpc_call` to the JSON-RPC dispatcher, so they live with it, above the bus.
#pragma once

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::transport {

// "register_ipc_client", "touch_ipc_client", "unregister_ipc_client" and "rpc_call".
void register_transport_commands(ipc::CommandTable& table);

// Creates the bus as managed state and registers the commands. For main.cpp.
void register_transport_module(AppOptions& options);

}  // namespace app_lib::transport
