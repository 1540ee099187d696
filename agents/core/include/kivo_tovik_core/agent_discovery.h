// What the agents' surface discoveries share: where a command-line tool is looked for,
// how a candidate is run for its version and accepted as a target, the target ids, the
// capability entries of the surfaces, and the discovery job on the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kivo_tovik_core/agent_surface.h"
#include "kivo_tovik_core/tool_directories.h"
#include "kivo_tovik_protocol/agent_surface.h"
#include "kivo_tovik_protocol/error.h"

namespace base::rt {
class Runtime;
}  // namespace base::rt

namespace kivo_tovik_core::agent_discovery {

// The surface vocabulary the discoveries speak; an agent's discovery takes it in whole.
namespace vocabulary {
namespace surface = kivo_tovik_protocol::agent_surface;
using kivo_tovik_protocol::TovikError;
using surface::AgentCapabilityAvailability;
using surface::AgentCapabilityKind;
using surface::AgentSurfaceDescriptor;
using surface::AgentTargetDescriptor;
using surface::AgentTargetId;
using surface::AgentTargetProvenance;
using surface::CapabilityKnown;
using surface::ProvenanceKnown;
using surface::SurfaceKnown;
using surface::UnavailableKnown;
}  // namespace vocabulary
using namespace vocabulary;

// Where one agent's tool and desktop application are looked for.
struct DiscoveryConfig {
  // The home whose directories are searched; none leaves them out.
  std::optional<std::filesystem::path> home;
  // Desktop bundles, probed in order.
  std::vector<std::filesystem::path> desktop_app_paths;
  // An explicit executable, tried first.
  std::optional<std::filesystem::path> cli_path;
  // Searched after the known directories, in order: this process's PATH (the agents'
  // for_home fills it in), then the login shell's PATH when `login_shell` is set.
  std::vector<std::filesystem::path> path_directories;
  std::optional<std::filesystem::path> login_shell;
  // When set, the only directories searched for the tool.
  std::optional<std::vector<std::filesystem::path>> search_directories;
};

// Sets `home`, and `path_directories` to the absolute directories of this process's PATH.
void search_from_home(DiscoveryConfig& config, const std::optional<std::filesystem::path>& home);
// This process's home, if known.
[[nodiscard]] std::optional<std::filesystem::path> process_home();

// An agent's discovery configuration `Config`, with its own for_home(home): make_default
// is for_home of this process's home, with the user's login shell.
template <class Config>
struct AgentDiscoveryConfig : DiscoveryConfig {
  [[nodiscard]] static Config make_default() {
    Config config = Config::for_home(process_home());
    config.login_shell = tool_directories::default_login_shell();
    return config;
  }
};

// One verified candidate: its descriptor and the path under which it was found.
struct CommandTarget {
  AgentTargetDescriptor descriptor;
  std::filesystem::path executable;
};

// Appends `dir` unless `dirs` holds it already.
void push_unique(std::vector<std::filesystem::path>& dirs, std::filesystem::path dir);
// The directories ":"-joined; nothing when one holds ":".
[[nodiscard]] std::optional<std::string> join_search_path(const std::vector<std::filesystem::path>& dirs);

// "<agent>:<kind>:" and 16 hex digits of FNV-1a 64 over "<agent>\0<kind>\0<path>".
[[nodiscard]] AgentTargetId agent_target_id(std::string_view agent, std::string_view kind,
                                            const std::filesystem::path& path);

// How a tool is run for its version and how the logs name it.
struct VersionProbe {
  std::string_view tool;        // "Claude", "Codex"
  std::string_view log_target;  // the logger the verification is told to
  std::chrono::milliseconds timeout;
};

// Runs `candidate --version` (PATH set to `search_path` when given) for up to the
// probe's time-out, keeping 64 KiB of each stream and draining the rest: the first line
// of its stdout (of its stderr when stdout is empty), trimmed, when it exited 0; else
// nothing, with a warning for a time-out and a debug line otherwise. The caller checks
// that the candidate is a regular file. Blocks.
[[nodiscard]] std::optional<std::string> run_version_probe(const std::filesystem::path& candidate,
                                                           const std::optional<std::string>& search_path,
                                                           const VersionProbe& probe);

// The verified target of a candidate (capabilities and version filled in), or nothing.
using VerifyCandidate = std::function<std::optional<CommandTarget>(const std::filesystem::path&)>;

// The candidates for `program`, each verified in order: the explicit path, then each of
// the search directories when they are set, else each of `known` then the searched
// directories (tool_directories::searched_directories). Outside the explicit path none
// inside an application bundle; one per canonical path. Each gets the id
// agent_target_id(agent, "cli", canonical), its provenance and the path as found.
// Blocks for the probes and the login shell.
[[nodiscard]] std::vector<CommandTarget> verified_command_targets(const DiscoveryConfig& config,
                                                                  const std::vector<std::filesystem::path>& known,
                                                                  std::string_view program, std::string_view agent,
                                                                  const VerifyCandidate& verify);

// configure_hooks affects both surfaces (one file of the agent's holds the hooks of
// both); others none.
[[nodiscard]] AgentCapabilityAvailability mark_shared_hooks(AgentCapabilityAvailability availability);
// Available with `target` preferred when there is one, else unavailable for `missing`;
// marked by mark_shared_hooks.
[[nodiscard]] AgentCapabilityAvailability availability(AgentCapabilityKind kind, const AgentTargetDescriptor* target,
                                                       surface::UnavailableKnown missing);

// The CLI surface of these targets (copies of their descriptors): installed when there is
// one, and each of `kinds` available with the first preferred, else not installed.
[[nodiscard]] AgentSurfaceDescriptor command_surface(kivo_tovik_protocol::AgentProvider provider,
                                                     std::string display_name, const std::vector<CommandTarget>& targets,
                                                     std::vector<AgentCapabilityKind> kinds);
// The first of the bundles that is a directory.
[[nodiscard]] std::optional<std::filesystem::path> first_bundle(const std::vector<std::filesystem::path>& bundles);
// The desktop surface of the bundle's target: installed when there is one, and each of
// `kinds` available when the target supports it, else unavailable for `lacking` (a
// bundle that lacks it) or not installed.
[[nodiscard]] AgentSurfaceDescriptor desktop_surface(kivo_tovik_protocol::AgentProvider provider,
                                                     std::string display_name,
                                                     std::optional<AgentTargetDescriptor> bundle,
                                                     std::vector<AgentCapabilityKind> kinds,
                                                     surface::UnavailableKnown lacking);

using Surfaces = std::vector<AgentSurfaceDescriptor>;
// A discovery's blocking run; it owns what it reads (a copy of the discovery), so the
// discovery may go while it runs.
using DiscoverJob = std::function<Surfaces()>;

// The job on the runtime's blocking pool (on the awaiting thread without a runtime); a
// job that fails to run gives "discover <agent> surfaces: <cause>". The job is in the
// coroutine's frame from the call on: the caller may go once it holds the awaitable.
[[nodiscard]] boost::asio::awaitable<std::expected<Surfaces, TovikError>> discover_in_job(base::rt::Runtime* runtime,
                                                                                         DiscoverJob job,
                                                                                         std::string agent);
// discover_in_job of `discovery.discover()` on a copy of the discovery taken at the
// call, on the caller's thread: the job owns what it reads, so the discovery may go
// while it runs (the application exits). Not a coroutine, so that no lambda captures a
// coroutine parameter.
template <class Discovery>
[[nodiscard]] boost::asio::awaitable<std::expected<Surfaces, TovikError>> discover_copy_in_job(
    base::rt::Runtime* runtime, const Discovery& discovery, std::string agent) {
  return discover_in_job(runtime, DiscoverJob([discovery] { return discovery.discover(); }), std::move(agent));
}
// The first target across the discovered surfaces with this id that supports
// `capability`; else (a failed discovery too) "stale <agent> target <id>".
[[nodiscard]] boost::asio::awaitable<std::expected<AgentTargetDescriptor, TovikError>> first_supporting(
    boost::asio::awaitable<std::expected<Surfaces, TovikError>> discovering, AgentTargetId id,
    AgentCapabilityKind capability, std::string agent);

// An agent's surface provider over its `Discovery::discover()`: discover_surfaces is
// discover_copy_in_job of it, so the discovery may go while it runs, and never fails;
// validate_target is first_supporting of a fresh discover_surfaces ("stale <agent>
// target <id>").
template <class Discovery>
class CopyingSurfaceProvider : public kivo_tovik_core::agent_surface::AgentSurfaceProvider {
 public:
  [[nodiscard]] boost::asio::awaitable<std::expected<Surfaces, TovikError>> discover_surfaces() override {
    return discover_copy_in_job(runtime_, static_cast<const Discovery&>(*this), std::string(agent_));
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<AgentTargetDescriptor, TovikError>> validate_target(
      AgentTargetId id, AgentCapabilityKind capability) override {
    return first_supporting(discover_surfaces(), std::move(id), std::move(capability), std::string(agent_));
  }

 protected:
  // `agent`: the name the discovery's errors give ("Claude", "Codex"); `runtime` may be
  // null, and the discovery then runs on the awaiting thread.
  CopyingSurfaceProvider(base::rt::Runtime* runtime, std::string_view agent) : runtime_(runtime), agent_(agent) {}

 private:
  base::rt::Runtime* runtime_;
  std::string_view agent_;
};

// What an agent's discovery takes in whole: the surface vocabulary and the shared
// pieces its own declarations name.
namespace for_agents {
using namespace vocabulary;
using agent_discovery::AgentDiscoveryConfig;
using agent_discovery::CommandTarget;
using agent_discovery::CopyingSurfaceProvider;
using agent_discovery::DiscoveryConfig;
using agent_discovery::mark_shared_hooks;
}  // namespace for_agents

}  // namespace kivo_tovik_core::agent_discovery
