// CodexSurfaceDiscovery: the Codex command-line tool (found in known directories only
// and verified with `codex --version`) and the Codex or ChatGPT desktop application
// (its bundle, and the codex executable inside it), as agent surfaces with targets and
// capabilities; and which codex executable, with which PATH, a Codex child runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/runtime.h"
#include "kivo_tovik_core/agent_discovery.h"
#include "kivo_tovik_core/agent_surface.h"

namespace kivo_tovik_agent_codex::discovery {

// The surface vocabulary, and what both agents' discoveries share.
using namespace kivo_tovik_core::agent_discovery::for_agents;

struct CodexDiscoveryConfig : AgentDiscoveryConfig<CodexDiscoveryConfig> {
  // How long a candidate's "--version" may take before it counts as no codex.
  std::chrono::milliseconds verification_timeout{3000};

  // /Applications/Codex.app, /Applications/ChatGPT.app, then the same two below
  // `home`/Applications, and this process's PATH; nothing else set.
  [[nodiscard]] static CodexDiscoveryConfig for_home(const std::optional<std::filesystem::path>& home);
};

// Proves that a file is a working codex executable. Shared read-only; any thread.
class CommandProbe {
 public:
  virtual ~CommandProbe() = default;
  // Nothing when the file is no codex; the descriptor's id and provenance are left for
  // the caller.
  [[nodiscard]] virtual std::optional<CommandTarget> verify(const std::filesystem::path& candidate) const = 0;
  [[nodiscard]] virtual std::string debug_text() const = 0;
};

// Runs the candidate with "--version" (PATH from runtime_path_for_executable), waits
// up to the time-out for it to exit 0 and accepts a first output line starting with
// "codex-cli " or "codex " (ASCII case ignored) that holds a digit. Blocks.
class ProcessCommandProbe final : public CommandProbe {
 public:
  explicit ProcessCommandProbe(std::optional<std::filesystem::path> home,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
      : home_(std::move(home)), timeout_(timeout) {}
  [[nodiscard]] std::optional<CommandTarget> verify(const std::filesystem::path& candidate) const override;
  [[nodiscard]] std::string debug_text() const override { return "ProcessCommandProbe"; }

 private:
  std::optional<std::filesystem::path> home_;
  std::chrono::milliseconds timeout_;
};

// Whether a version line passes the probe's test.
[[nodiscard]] bool is_codex_version_line(std::string_view line);

// The agent tool directories of kivo_tovik_core::tool_directories (system, Homebrew,
// the user's Node and tool managers); the first of duplicates kept. The search paths come after
// these (see the discovery's config).
[[nodiscard]] std::vector<std::filesystem::path> known_executable_directories(
    const std::optional<std::filesystem::path>& home);
// The executable's directory, then the absolute directories of this process's PATH, then
// the known directories, the first of duplicates kept, ":"-joined; nothing when a
// directory holds ":".
[[nodiscard]] std::optional<std::string> runtime_path_for_executable(const std::filesystem::path& executable,
                                                                     const std::optional<std::filesystem::path>& home);
// `bundle`/Contents/Resources/codex, else `bundle`/Contents/MacOS/codex, when a
// regular file; else nothing.
[[nodiscard]] std::optional<std::filesystem::path> codex_bundle_executable(const std::filesystem::path& bundle);
// "codex:<kind>:" and 16 hex digits of FNV-1a 64 over "codex\0<kind>\0<path>".
[[nodiscard]] AgentTargetId target_id(std::string_view kind, const std::filesystem::path& path);
// headless_process, app_server, configure_hooks, observe_sessions, query_quota,
// resume_session.
[[nodiscard]] std::vector<AgentCapabilityKind> command_capabilities();

// Holds its configuration and probe only; calls may run concurrently. Its surfaces come
// from discover() on the blocking pool; a stale target is "stale Codex target <id>".
class CodexSurfaceDiscovery final : public CopyingSurfaceProvider<CodexSurfaceDiscovery> {
 public:
  CodexSurfaceDiscovery(base::rt::Runtime& runtime, CodexDiscoveryConfig config,
                        std::shared_ptr<const CommandProbe> probe);
  // The default probe for the configuration's home.
  CodexSurfaceDiscovery(base::rt::Runtime& runtime, CodexDiscoveryConfig config);
  // Without a runtime: discover_surfaces then probes on the calling thread.
  CodexSurfaceDiscovery(CodexDiscoveryConfig config, std::shared_ptr<const CommandProbe> probe);

  // The verified candidates in order (explicit, then the search or known directories);
  // outside the explicit path none inside an application bundle; one per canonical
  // path. Blocks for the probes.
  [[nodiscard]] std::vector<CommandTarget> cli_command_targets() const;
  // The command-line targets, then the first bundle whose executable verifies.
  [[nodiscard]] std::vector<CommandTarget> command_targets() const;
  // The executable of the first command target supporting `kind`; else "Codex
  // capability <Kind> has no verified command target". Blocks.
  [[nodiscard]] base::Result<std::filesystem::path> preferred_executable(const AgentCapabilityKind& kind) const;
  // The CLI and the Desktop surface. Blocks for the probes.
  [[nodiscard]] std::vector<AgentSurfaceDescriptor> discover() const;

  [[nodiscard]] kivo_tovik_protocol::AgentProvider provider() const override;

  [[nodiscard]] const CodexDiscoveryConfig& config() const noexcept { return config_; }

 private:
  CodexDiscoveryConfig config_;
  std::shared_ptr<const CommandProbe> probe_;
};

// The configured text trimmed when it is set, not blank and neither "auto" nor
// "codex" (unchecked); else the preferred executable of a discovery with `config` and
// the process probe. Blocks: run it on the blocking pool.
[[nodiscard]] base::Result<std::string> resolve_codex_executable(const std::optional<std::string>& configured,
                                                                 const AgentCapabilityKind& kind,
                                                                 const CodexDiscoveryConfig& config);

}  // namespace kivo_tovik_agent_codex::discovery
