// The hook host of a test application living in a temporary home: the daemon listens in
// the home's .kivo-hooks (or on `socket`), and the bridge it places is the built one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_lib/session_store/host.h"
#include "base/env.h"

namespace app_lib::testing {

inline std::shared_ptr<session_store::HookHostConfig> hook_host_in(
    const std::filesystem::path& home, std::string bridge, std::optional<std::filesystem::path> socket = std::nullopt) {
  auto config = std::make_shared<session_store::HookHostConfig>();
  kivo_tovik_core::hooks::DaemonConfig daemon;
  daemon.socket_path = socket.value_or(home / ".kivo-hooks" / "kivo.sock");
  daemon.home = home;
  daemon.env = base::map_env({});
  config->daemon = daemon;
  config->placement.current_exe = [home]() -> base::Result<std::filesystem::path> { return home / "bin" / "murmex"; };
  config->placement.env = base::map_env({{"KIVO_HOOK_BRIDGE_PATH", std::move(bridge)}});
  config->placement.login_shell = home / "no-shell";
  return config;
}

}  // namespace app_lib::testing
