// ClaudeSurfaceDiscovery: the Claude Code command-line tool (found in known
// directories only and verified with `claude --version`) and the Claude Desktop
// application (its bundle), as agent surfaces with targets and capabilities.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/runtime.h"
#include "kivo_tovik_core/agent_discovery.h"
#include "kivo_tovik_core/agent_surface.h"

namespace kivo_tovik_agent_claude::discovery {

// The surface vocabulary, and what both agents' discoveries share.
using namespace kivo_tovik_core::agent_discovery::for_agents;

struct ClaudeDiscoveryConfig : AgentDiscoveryConfig<ClaudeDiscoveryConfig> {
  // How long one `--version` may run.
  std::chrono::milliseconds version_timeout{3000};

  // /Applications/Claude.app, then ~/Applications/Claude.app, and this process's PATH;
  // nothing else set.
  [[nodiscard]] static ClaudeDiscoveryConfig for_home(const std::optional<std::filesystem::path>& home);
};

// The agent tool directories of kivo_tovik_core::tool_directories (system, Homebrew,
// the user's Node and tool managers), then `home`/.claude/local (where Claude
// Code's own installer puts it); the first of duplicates kept. The search paths come after
// these (see the discovery's config).
[[nodiscard]] std::vector<std::filesystem::path> known_executable_directories(
    const std::optional<std::filesystem::path>& home);
// The executable's directory then the known directories, ":"-joined; nothing when a
// directory holds ":".
[[nodiscard]] std::optional<std::string> runtime_path_for_executable(const std::filesystem::path& executable,
                                                                     const std::optional<std::filesystem::path>& home);
// "claude:<kind>:" and 16 hex digits of FNV-1a 64 over "claude\0<kind>\0<path>".
[[nodiscard]] AgentTargetId target_id(std::string_view kind, const std::filesystem::path& path);
// The seven kinds ordered by their variant names.
[[nodiscard]] std::vector<AgentCapabilityKind> all_capabilities();
// The CLI surface of these targets (copies of their descriptors).
[[nodiscard]] AgentSurfaceDescriptor cli_surface(const std::vector<CommandTarget>& targets);

// Holds its configuration only; calls may run concurrently. Its surfaces come from
// discover() on the blocking pool; a stale target is "stale Claude target <id>".
class ClaudeSurfaceDiscovery final : public CopyingSurfaceProvider<ClaudeSurfaceDiscovery> {
 public:
  ClaudeSurfaceDiscovery(base::rt::Runtime& runtime, ClaudeDiscoveryConfig config)
      : CopyingSurfaceProvider(&runtime, "Claude"), config_(std::move(config)) {}

  // The candidates in order (explicit, then the search or known directories), each an
  // existing regular file that ran `--version` to exit 0 within the time-out; outside
  // the explicit path none inside an application bundle; one per canonical path.
  // Blocks for the probes.
  [[nodiscard]] std::vector<CommandTarget> cli_command_targets() const;
  // The CLI and the Desktop surface. Blocks for the probes.
  [[nodiscard]] std::vector<AgentSurfaceDescriptor> discover() const;

  [[nodiscard]] kivo_tovik_protocol::AgentProvider provider() const override;

 private:
  ClaudeDiscoveryConfig config_;
};

}  // namespace kivo_tovik_agent_claude::discovery
