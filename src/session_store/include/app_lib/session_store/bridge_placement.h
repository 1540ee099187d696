// Keeps the hook bridge program `kivo-hook-bridge` next to the application executable,
// where the agents' hook entries run it: copied from the first usable source when the
// copy there is missing or older (by the version each reports, else by size and age),
// through a file beside it renamed over it (a bridge that runs meanwhile keeps its
// file), and marked 0755.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/env.h"
#include "base/error.h"
#include "kivo_tovik_core/tool_directories.h"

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
  // Asked for its environment for the login shell's search path (bounded to 5 s); a
  // missing shell contributes nothing.
  // The user's login shell: the password database's entry, else $SHELL, else /bin/sh.
  std::filesystem::path login_shell = kivo_tovik_core::tool_directories::default_login_shell();
  // Whether this user owns `path` (a file or a directory); null: its owner is this
  // process's effective user. A bridge, or a directory, that another user owns (a
  // package's, root's) is never written.
  std::function<bool(const std::filesystem::path&)> owned_by_user{};
};

// Whose the bridge the hooks call is.
enum class HookBridgeOwner {
  kUser,     // this user's: placed (or refreshed) next to the executable
  kPackage,  // another user's (an installed package's): used as it is, never replaced
};

// "<path> (placed next to Murmex)" or "<path> (installed by a package, used as it is)".
[[nodiscard]] std::string describe_hook_bridge(const std::filesystem::path& bridge, HookBridgeOwner owner);

// The owner of `bridge` as the placement sees it (see BridgePlacementEnv::owned_by_user).
[[nodiscard]] HookBridgeOwner hook_bridge_owner(const std::filesystem::path& bridge, const BridgePlacementEnv& env);

// The executable's directory joined with the bridge name. Errors: "resolve current
// executable: <e>", "current executable has no parent: <path>".
[[nodiscard]] base::Result<std::filesystem::path> current_exe_bridge_path(const BridgePlacementEnv& env);

// KIVO_HOOK_BRIDGE_PATH as given, then the first bridge file in the login shell's
// search path, else in PATH (never one inside /Applications/cmux.app/). Never fails.
[[nodiscard]] std::vector<std::filesystem::path> hook_bridge_source_candidates(const BridgePlacementEnv& env);

// Canonical paths compared when both resolve, else the paths as given.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The version a bridge reports for "--version" ("kivo-hook-bridge 1.2.3"), as its
// numbers; nothing when it does not run, answer within 5 s or answer in that form.
// Blocks.
[[nodiscard]] std::optional<std::vector<unsigned long>> hook_bridge_version(const std::filesystem::path& bridge);

// True when the destination is missing or older than the source: by their versions
// when both report one (a newer bridge is never replaced by an older one, nor one that
// reports a version by one that does not); else when they differ in size or the
// destination's modification time is older. Blocks (runs both bridges). Error: "read
// hook bridge source metadata: <e>".
[[nodiscard]] base::Result<bool> hook_bridge_needs_refresh(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination);

// Writes the source's bytes to a temporary file beside the destination and renames it
// over (on the blocking pool), then marks it 0755.
[[nodiscard]] boost::asio::awaitable<base::Status> copy_hook_bridge_binary(base::rt::Runtime& runtime,
                                                                           std::filesystem::path source,
                                                                           std::filesystem::path destination);

// The destination path after any refresh, or the error text of the failed step
// (kHookBridgeNotFound when there is neither a source nor a bridge in place). A bridge
// in place that another user owns (a package's /usr/bin/kivo-hook-bridge) is the one the
// hooks call: it is left as installed, whatever source is found. Where no bridge is in
// place and another user owns the executable's directory, nothing is written there:
// "kivo-hook-bridge is missing next to the app executable in <dir>, which belongs to
// another user; reinstall the package that provides Murmex".
[[nodiscard]] boost::asio::awaitable<base::Result<std::filesystem::path>> ensure_hook_bridge_available(
    base::rt::Runtime& runtime, BridgePlacementEnv env = {});

}  // namespace app_lib::session_store
