// The shell's own IPC commands: frontend logging, start-up status, permissions, the
// local data reset, the main window and system information.
#pragma once

#include "base/json/codec.h"

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::commands {

// frontend_log {level, message, source?}: logs "[Frontend:<source>] <message>" (source
//   defaults to the calling window's label) at the page's level (unknown: info).
// get_startup_services: the start-up service snapshots in report order.
// get_permissions_status: {"microphone": status, "accessibility": ..., "inputMonitoring":
//   ..., "screenCapture": ...}; request_permission {permission}: the status afterwards.
//   Without a permission backend: "permissions: no permission backend".
// clear_local_data: the local data reset (async).
// open_main_window: shows, unminimises and focuses the window "main".
// get_system_info: {"time": "%H:%M", "cpu_percent": f32, "battery_percent": f32|null}
//   (async; waits 200 ms between its two processor samples).
void register_commands(ipc::CommandTable& table);

// The system information record of get_system_info as JSON. Blocks 200 ms; never fails.
[[nodiscard]] base::json::Value get_system_info();

}  // namespace app_lib::commands
