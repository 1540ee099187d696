// Claude Code CLI and Claude Desktop discovery.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_agent_claude/discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/hash.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process/run.h"
#include "base/text.h"
#include "kivo_tovik_core/tool_directories.h"

namespace kivo_tovik_agent_claude::discovery {
namespace {

namespace fs = std::filesystem;
using surface::CapabilityKnown;
using surface::ProvenanceKnown;
using surface::SurfaceKnown;
using surface::UnavailableKnown;

constexpr base::log::Target kClaudeDiscoveryLog{"kivo_agent_claude::discovery"};
// Output kept of each stream of a version probe.
constexpr std::size_t kProbeOutputCap = 65'536;

std::vector<AgentCapabilityKind> cli_capabilities() {
  return {CapabilityKnown::kHeadlessProcess, CapabilityKnown::kConfigureHooks, CapabilityKnown::kObserveSessions,
          CapabilityKnown::kQueryQuota, CapabilityKnown::kResumeSession};
}

std::vector<AgentCapabilityKind> desktop_capabilities() {
  return {CapabilityKnown::kDesktopNavigation, CapabilityKnown::kObserveSessions, CapabilityKnown::kConfigureHooks};
}

void push_unique(std::vector<fs::path>& out, fs::path dir) {
  if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
}

// The first line of the output, trimmed; nothing when that is empty.
std::optional<std::string> version_of(const base::process::Output& output) {
  const std::string text = base::text::from_utf8_lossy(output.stdout_data.empty() ? output.stderr_data
                                                                                   : output.stdout_data);
  std::string_view line = text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::text::trim(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

AgentCapabilityAvailability availability(AgentCapabilityKind kind, const AgentTargetDescriptor* target,
                                         UnavailableKnown missing) {
  AgentCapabilityAvailability out;
  out.kind = std::move(kind);
  if (target != nullptr) {
    out.available = true;
    out.preferred_target = target->id;
  } else {
    out.unavailable_reason = missing;
  }
  return mark_shared_hooks(std::move(out));
}

// Built outside the coroutines so that no lambda captures a coroutine parameter.
// The job owns a copy of the discovery: it may outlive the object at exit.
auto discover_job(const ClaudeSurfaceDiscovery& discovery) {
  return [discovery] { return discovery.discover(); };
}

}  // namespace

ClaudeDiscoveryConfig ClaudeDiscoveryConfig::for_home(const std::optional<fs::path>& home) {
  ClaudeDiscoveryConfig config;
  config.home = home;
  if (const char* path = std::getenv("PATH")) {
    config.path_directories = kivo_tovik_core::tool_directories::search_path_directories(path);
  }
  config.desktop_app_paths.emplace_back("/Applications/Claude.app");
  if (home && !home->empty()) config.desktop_app_paths.push_back(*home / "Applications" / "Claude.app");
  return config;
}

ClaudeDiscoveryConfig ClaudeDiscoveryConfig::make_default() {
  auto paths = base::Paths::from_environment();
  auto config = for_home(paths ? std::optional<fs::path>(paths->home()) : std::nullopt);
  config.login_shell = kivo_tovik_core::tool_directories::default_login_shell();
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
  std::string joined;
  for (const auto& dir : dirs) {
    if (dir.native().find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined.push_back(':');
    joined.append(dir.native());
  }
  return joined;
}

AgentTargetId target_id(std::string_view kind, const fs::path& path) {
  base::hash::Fnv1a64 hash;
  hash.write(std::string_view("claude\0", 7));
  hash.write(kind);
  hash.write(std::string_view("\0", 1));
  hash.write(base::text::from_utf8_lossy(path.native()));
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash.finish()));
  return AgentTargetId{"claude:" + std::string(kind) + ":" + digits};
}

std::vector<AgentCapabilityKind> all_capabilities() {
  // Ordered by variant name: AppServer, ConfigureHooks, DesktopNavigation,
  // HeadlessProcess, ObserveSessions, QueryQuota, ResumeSession.
  return {CapabilityKnown::kAppServer,       CapabilityKnown::kConfigureHooks, CapabilityKnown::kDesktopNavigation,
          CapabilityKnown::kHeadlessProcess, CapabilityKnown::kObserveSessions, CapabilityKnown::kQueryQuota,
          CapabilityKnown::kResumeSession};
}

AgentCapabilityAvailability mark_shared_hooks(AgentCapabilityAvailability availability) {
  if (availability.kind == AgentCapabilityKind(CapabilityKnown::kConfigureHooks)) {
    availability.affected_surfaces = {SurfaceKnown::kCli, SurfaceKnown::kDesktop};
  } else {
    availability.affected_surfaces.clear();
  }
  return availability;
}

AgentSurfaceDescriptor cli_surface(const std::vector<CommandTarget>& targets) {
  AgentSurfaceDescriptor out;
  out.provider = kivo_tovik_protocol::AgentProvider(kivo_tovik_protocol::AgentProvider::Kind::kClaudeCode);
  out.kind = SurfaceKnown::kCli;
  out.display_name = "Claude Code CLI";
  out.installed = !targets.empty();
  for (const auto& target : targets) out.targets.push_back(target.descriptor);
  const AgentTargetDescriptor* first = targets.empty() ? nullptr : &targets.front().descriptor;
  for (auto& kind : cli_capabilities()) {
    out.capabilities.push_back(availability(std::move(kind), first, UnavailableKnown::kNotInstalled));
  }
  return out;
}

std::vector<CommandTarget> ClaudeSurfaceDiscovery::cli_command_targets() const {
  std::vector<std::pair<fs::path, AgentTargetProvenance>> candidates;
  if (config_.cli_path) candidates.emplace_back(*config_.cli_path, ProvenanceKnown::kExplicit);
  if (config_.search_directories) {
    for (const auto& dir : *config_.search_directories) candidates.emplace_back(dir / "claude", ProvenanceKnown::kSearchPath);
  } else {
    const std::vector<fs::path> known = known_executable_directories(config_.home);
    for (const auto& dir : known) candidates.emplace_back(dir / "claude", ProvenanceKnown::kKnownLocation);
    for (const auto& dir :
         kivo_tovik_core::tool_directories::searched_directories(known, config_.path_directories, config_.login_shell)) {
      candidates.emplace_back(dir / "claude", ProvenanceKnown::kSearchPath);
    }
  }
  std::vector<CommandTarget> out;
  std::set<std::string> accepted;
  for (const auto& [candidate, provenance] : candidates) {
    std::error_code error;
    if (!fs::is_regular_file(candidate, error)) continue;
    const auto shown = base::text::from_utf8_lossy(candidate.native());
    base::process::Command command{.program = candidate.string(), .args = {"--version"}};
    if (auto path = runtime_path_for_executable(candidate, config_.home)) command.env.set("PATH", *path);
    const base::process::RunOptions options{
        .timeout = config_.version_timeout, .stdout_cap = kProbeOutputCap, .stderr_cap = kProbeOutputCap};
    auto output = base::process::run(command, options);
    if (!output) {
      if (output.error().find("timed out") != std::string::npos) {
        kClaudeDiscoveryLog.warn("Claude executable verification timed out path={} timeout_ms={}", shown,
                  config_.version_timeout.count());
      } else {
        kClaudeDiscoveryLog.debug("Claude executable verification failed path={} error={}", shown, output.error());
      }
      continue;
    }
    if (!output->status.success()) {
      kClaudeDiscoveryLog.debug("Claude executable verification exited unsuccessfully path={} status={}", shown,
                 output->status.describe());
      continue;
    }
    auto canonical = fs::canonical(candidate, error);
    if (error) canonical = candidate;
    const auto canonical_text = base::text::from_utf8_lossy(canonical.native());
    if (provenance != AgentTargetProvenance(ProvenanceKnown::kExplicit) &&
        canonical_text.find(".app/Contents/") != std::string::npos) {
      continue;
    }
    if (!accepted.insert(canonical_text).second) continue;
    CommandTarget target;
    target.descriptor.id = target_id("cli", canonical);
    target.descriptor.capabilities = cli_capabilities();
    target.descriptor.version = version_of(*output);
    target.descriptor.provenance = provenance;
    target.executable = candidate;
    out.push_back(std::move(target));
  }
  return out;
}

std::vector<AgentSurfaceDescriptor> ClaudeSurfaceDiscovery::discover() const {
  std::vector<AgentSurfaceDescriptor> out;
  out.push_back(cli_surface(cli_command_targets()));

  AgentSurfaceDescriptor desktop;
  desktop.provider = provider();
  desktop.kind = SurfaceKnown::kDesktop;
  desktop.display_name = "Claude Desktop";
  std::optional<AgentTargetDescriptor> bundle;
  for (const auto& path : config_.desktop_app_paths) {
    std::error_code error;
    if (!fs::is_directory(path, error)) continue;
    bundle = AgentTargetDescriptor{target_id("desktop", path), desktop_capabilities(), std::nullopt,
                                   ProvenanceKnown::kDesktopBundle};
    break;
  }
  desktop.installed = bundle.has_value();
  for (auto& kind : all_capabilities()) {
    const bool supported = bundle && bundle->supports(kind);
    desktop.capabilities.push_back(availability(std::move(kind), supported ? &*bundle : nullptr,
                                                bundle ? UnavailableKnown::kUnsupported : UnavailableKnown::kNotInstalled));
  }
  if (bundle) desktop.targets.push_back(std::move(*bundle));
  out.push_back(std::move(desktop));
  return out;
}

kivo_tovik_protocol::AgentProvider ClaudeSurfaceDiscovery::provider() const {
  return kivo_tovik_protocol::AgentProvider(kivo_tovik_protocol::AgentProvider::Kind::kClaudeCode);
}

namespace {

// The coroutines take the discovery (and what they need of the call) by value: their
// frames get their copies at the call, on the caller's thread, so the object may go as
// soon as the caller holds the awaitable, before the coroutine first runs on a worker.
boost::asio::awaitable<std::expected<std::vector<AgentSurfaceDescriptor>, TovikError>> discover_in_job(
    base::rt::Runtime& runtime, ClaudeSurfaceDiscovery discovery) {
  // The probes block for up to the time-out each: off the async workers.
  auto found = co_await runtime.spawn_blocking(discover_job(discovery));
  if (!found) co_return std::unexpected(TovikError(TovikError::Kind::kOther, "discover Claude surfaces: " + found.error()));
  co_return std::move(*found);
}

boost::asio::awaitable<std::expected<AgentTargetDescriptor, TovikError>> first_supporting(
    boost::asio::awaitable<std::expected<std::vector<AgentSurfaceDescriptor>, TovikError>> discovering,
    AgentTargetId id, AgentCapabilityKind capability) {
  auto surfaces = co_await std::move(discovering);
  if (surfaces) {
    for (const auto& s : *surfaces) {
      for (const auto& target : s.targets) {
        if (target.id == id && target.supports(capability)) co_return target;
      }
    }
  }
  co_return std::unexpected(TovikError(TovikError::Kind::kOther, "stale Claude target " + id.value));
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<AgentSurfaceDescriptor>, TovikError>>
ClaudeSurfaceDiscovery::discover_surfaces() {
  return discover_in_job(runtime_, *this);
}

boost::asio::awaitable<std::expected<AgentTargetDescriptor, TovikError>> ClaudeSurfaceDiscovery::validate_target(
    AgentTargetId id, AgentCapabilityKind capability) {
  return first_supporting(discover_surfaces(), std::move(id), std::move(capability));
}

}  // namespace kivo_tovik_agent_claude::discovery
