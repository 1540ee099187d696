// Keeps the hook bridge program `kivo-hook-bridge` next to the application executable,
// where the agents' hook entries run it: copied from the first usable source when the
// copy there is missing, of another size or older, and marked 0755.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/env.h"
#include "base/error.h"

namespace base::rt {
class Runtime;
}  // namespace base::rt

namespace app_lib::session_store {

inline constexpr std::string_view kHookBridgeFileName = "kivo-hook-bridge";
inline constexpr std::string_view kHookBridgeNotFound =
    "kivo-hook-bridge not found next to the app executable. Reinstall Murmex or rebuild the app bundle with "
    "kivo-hook-bridge included.";

// Where the placement looks; the defaults read this process.
struct BridgePlacementEnv {
  // The running executable; null reads /proc/self/exe.
  std::function<base::Result<std::filesystem::path>()> current_exe{};
  // KIVO_HOOK_BRIDGE_PATH and PATH are read here.
  base::EnvLookup env = base::process_env();
  // Run with "-lc" 'printf %s "$PATH"' for the login shell's search path (bounded to
  // 5 s); a missing shell contributes nothing.
  std::filesystem::path login_shell = "/bin/zsh";
};

// The executable's directory joined with the bridge name. Errors: "resolve current
// executable: <e>", "current executable has no parent: <path>".
[[nodiscard]] base::Result<std::filesystem::path> current_exe_bridge_path(const BridgePlacementEnv& env);

// KIVO_HOOK_BRIDGE_PATH as given, then the first bridge file in the login shell's
// search path, else in PATH (never one inside /Applications/cmux.app/). Never fails.
[[nodiscard]] std::vector<std::filesystem::path> hook_bridge_source_candidates(const BridgePlacementEnv& env);

// Canonical paths compared when both resolve, else the paths as given.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the destination is missing, differs in size or is older than the source.
// Error: "read hook bridge source metadata: <e>".
[[nodiscard]] base::Result<bool> hook_bridge_needs_refresh(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination);

// Copies the source over the destination on the blocking pool and marks it 0755.
[[nodiscard]] boost::asio::awaitable<base::Status> copy_hook_bridge_binary(base::rt::Runtime& runtime,
                                                                           std::filesystem::path source,
                                                                           std::filesystem::path destination);

// The destination path after any refresh, or the error text of the failed step
// (kHookBridgeNotFound when there is neither a source nor a bridge in place).
[[nodiscard]] boost::asio::awaitable<base::Result<std::filesystem::path>> ensure_hook_bridge_available(
    base::rt::Runtime& runtime, BridgePlacementEnv env = {});

}  // namespace app_lib::session_store
