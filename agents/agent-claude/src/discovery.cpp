// Claude Code CLI and Claude Desktop discovery.
#include "kivo_tovik_agent_claude/discovery.h"

#include <system_error>

#include "base/text.h"
#include "kivo_tovik_core/tool_directories.h"

namespace kivo_tovik_agent_claude::discovery {

// The shared discovery steps.
using namespace kivo_tovik_core::agent_discovery;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClaudeDiscoveryLog = "kivo_agent_claude::discovery";

std::vector<AgentCapabilityKind> cli_capabilities() {
  return {CapabilityKnown::kHeadlessProcess, CapabilityKnown::kConfigureHooks, CapabilityKnown::kObserveSessions,
          CapabilityKnown::kQueryQuota, CapabilityKnown::kResumeSession};
}

std::vector<AgentCapabilityKind> desktop_capabilities() {
  return {CapabilityKnown::kDesktopNavigation, CapabilityKnown::kObserveSessions, CapabilityKnown::kConfigureHooks};
}

kivo_tovik_protocol::AgentProvider claude_code() {
  return kivo_tovik_protocol::AgentProvider(kivo_tovik_protocol::AgentProvider::Kind::kClaudeCode);
}

}  // namespace

ClaudeDiscoveryConfig ClaudeDiscoveryConfig::for_home(const std::optional<fs::path>& home) {
  ClaudeDiscoveryConfig config;
  search_from_home(config, home);
  config.desktop_app_paths.emplace_back("/Applications/Claude.app");
  if (home && !home->empty()) config.desktop_app_paths.push_back(*home / "Applications" / "Claude.app");
  return config;
}

std::vector<fs::path> known_executable_directories(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  for (auto& dir : kivo_tovik_core::tool_directories::agent_tool_directories(home)) push_unique(out, std::move(dir));
  if (home && !home->empty()) push_unique(out, *home / ".claude" / "local");
  return out;
}

std::optional<std::string> runtime_path_for_executable(const fs::path& executable, const std::optional<fs::path>& home) {
  std::vector<fs::path> dirs;
  if (executable.has_parent_path()) dirs.push_back(executable.parent_path());
  for (auto& dir : known_executable_directories(home)) push_unique(dirs, std::move(dir));
  return join_search_path(dirs);
}

AgentTargetId target_id(std::string_view kind, const fs::path& path) { return agent_target_id("claude", kind, path); }

std::vector<AgentCapabilityKind> all_capabilities() {
  // Ordered by variant name: AppServer, ConfigureHooks, DesktopNavigation,
  // HeadlessProcess, ObserveSessions, QueryQuota, ResumeSession.
  return {CapabilityKnown::kAppServer,       CapabilityKnown::kConfigureHooks, CapabilityKnown::kDesktopNavigation,
          CapabilityKnown::kHeadlessProcess, CapabilityKnown::kObserveSessions, CapabilityKnown::kQueryQuota,
          CapabilityKnown::kResumeSession};
}

AgentSurfaceDescriptor cli_surface(const std::vector<CommandTarget>& targets) {
  return command_surface(claude_code(), "Claude Code CLI", targets, cli_capabilities());
}

std::vector<CommandTarget> ClaudeSurfaceDiscovery::cli_command_targets() const {
  const VersionProbe probe{.tool = "Claude", .log_target = kClaudeDiscoveryLog, .timeout = config_.version_timeout};
  // Any claude that runs `--version` to exit 0 is one; its first line, when there is one,
  // is its version.
  const auto verify = [&](const fs::path& candidate) -> std::optional<CommandTarget> {
    std::error_code error;
    if (!fs::is_regular_file(candidate, error)) return std::nullopt;
    auto line = run_version_probe(candidate, runtime_path_for_executable(candidate, config_.home), probe);
    if (!line) return std::nullopt;
    CommandTarget target;
    target.descriptor.capabilities = cli_capabilities();
    if (!line->empty()) target.descriptor.version = std::move(*line);
    return target;
  };
  return verified_command_targets(config_, known_executable_directories(config_.home), "claude", "claude", verify);
}

std::vector<AgentSurfaceDescriptor> ClaudeSurfaceDiscovery::discover() const {
  std::vector<AgentSurfaceDescriptor> out;
  out.push_back(cli_surface(cli_command_targets()));
  std::optional<AgentTargetDescriptor> bundle;
  if (const auto path = first_bundle(config_.desktop_app_paths)) {
    bundle = AgentTargetDescriptor{target_id("desktop", *path), desktop_capabilities(), std::nullopt,
                                   ProvenanceKnown::kDesktopBundle};
  }
  // A kind the bundle does not offer is unsupported there.
  out.push_back(desktop_surface(provider(), "Claude Desktop", std::move(bundle), all_capabilities(),
                                UnavailableKnown::kUnsupported));
  return out;
}

kivo_tovik_protocol::AgentProvider ClaudeSurfaceDiscovery::provider() const { return claude_code(); }

}  // namespace kivo_tovik_agent_claude::discovery
