// The agents' shared discovery steps.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_core/agent_discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "base/hash.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process/run.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "kivo_tovik_core/tool_directories.h"

namespace kivo_tovik_core::agent_discovery {
namespace {

namespace fs = std::filesystem;

// Output kept of each stream of a version probe.
constexpr std::size_t kProbeOutputCap = 65'536;

}  // namespace

void search_from_home(DiscoveryConfig& config, const std::optional<fs::path>& home) {
  config.home = home;
  if (const char* path = std::getenv("PATH")) {
    config.path_directories = tool_directories::search_path_directories(path);
  }
}

std::optional<fs::path> process_home() {
  auto paths = base::Paths::from_environment();
  if (!paths) return std::nullopt;
  return paths->home();
}

void push_unique(std::vector<fs::path>& dirs, fs::path dir) {
  if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
}

std::optional<std::string> join_search_path(const std::vector<fs::path>& dirs) {
  std::string joined;
  for (const auto& dir : dirs) {
    if (dir.native().find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined.push_back(':');
    joined.append(dir.native());
  }
  return joined;
}

AgentTargetId agent_target_id(std::string_view agent, std::string_view kind, const fs::path& path) {
  base::hash::Fnv1a64 hash;
  hash.write(agent);
  hash.write(std::string_view("\0", 1));
  hash.write(kind);
  hash.write(std::string_view("\0", 1));
  hash.write(base::text::from_utf8_lossy(path.native()));
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash.finish()));
  return AgentTargetId{std::string(agent) + ":" + std::string(kind) + ":" + digits};
}

std::optional<std::string> run_version_probe(const fs::path& candidate, const std::optional<std::string>& search_path,
                                             const VersionProbe& probe) {
  const base::log::Target log{probe.log_target};
  const auto shown = base::text::from_utf8_lossy(candidate.native());
  base::process::Command command{.program = candidate.string(), .args = {"--version"}};
  if (search_path) command.env.set("PATH", *search_path);
  const base::process::RunOptions options{
      .timeout = probe.timeout, .stdout_cap = kProbeOutputCap, .stderr_cap = kProbeOutputCap};
  auto output = base::process::run(command, options);
  if (!output) {
    if (output.error().find("timed out") != std::string::npos) {
      log.warn("{} executable verification timed out path={} timeout_ms={}", probe.tool, shown, probe.timeout.count());
    } else {
      log.debug("{} executable verification failed path={} error={}", probe.tool, shown, output.error());
    }
    return std::nullopt;
  }
  if (!output->status.success()) {
    log.debug("{} executable verification exited unsuccessfully path={} status={}", probe.tool, shown,
              output->status.describe());
    return std::nullopt;
  }
  const std::string text =
      base::text::from_utf8_lossy(output->stdout_data.empty() ? output->stderr_data : output->stdout_data);
  std::string_view line = text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(base::text::trim(line));
}

std::vector<CommandTarget> verified_command_targets(const DiscoveryConfig& config, const std::vector<fs::path>& known,
                                                    std::string_view program, std::string_view agent,
                                                    const VerifyCandidate& verify) {
  std::vector<std::pair<fs::path, AgentTargetProvenance>> candidates;
  if (config.cli_path) candidates.emplace_back(*config.cli_path, ProvenanceKnown::kExplicit);
  if (config.search_directories) {
    for (const auto& dir : *config.search_directories) candidates.emplace_back(dir / program, ProvenanceKnown::kSearchPath);
  } else {
    for (const auto& dir : known) candidates.emplace_back(dir / program, ProvenanceKnown::kKnownLocation);
    for (const auto& dir : tool_directories::searched_directories(known, config.path_directories, config.login_shell)) {
      candidates.emplace_back(dir / program, ProvenanceKnown::kSearchPath);
    }
  }
  std::vector<CommandTarget> out;
  std::set<std::string> accepted;
  for (const auto& [candidate, provenance] : candidates) {
    auto verified = verify(candidate);
    if (!verified) continue;
    std::error_code error;
    auto canonical = fs::canonical(candidate, error);
    if (error) canonical = candidate;
    const auto canonical_text = base::text::from_utf8_lossy(canonical.native());
    if (provenance != AgentTargetProvenance(ProvenanceKnown::kExplicit) &&
        canonical_text.find(".app/Contents/") != std::string::npos) {
      continue;
    }
    if (!accepted.insert(canonical_text).second) continue;
    verified->descriptor.id = agent_target_id(agent, "cli", canonical);
    verified->descriptor.provenance = provenance;
    verified->executable = candidate;
    out.push_back(std::move(*verified));
  }
  return out;
}

AgentCapabilityAvailability mark_shared_hooks(AgentCapabilityAvailability availability) {
  if (availability.kind == AgentCapabilityKind(CapabilityKnown::kConfigureHooks)) {
    availability.affected_surfaces = {SurfaceKnown::kCli, SurfaceKnown::kDesktop};
  } else {
    availability.affected_surfaces.clear();
  }
  return availability;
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

AgentSurfaceDescriptor command_surface(kivo_tovik_protocol::AgentProvider provider, std::string display_name,
                                       const std::vector<CommandTarget>& targets, std::vector<AgentCapabilityKind> kinds) {
  AgentSurfaceDescriptor out;
  out.provider = std::move(provider);
  out.kind = SurfaceKnown::kCli;
  out.display_name = std::move(display_name);
  out.installed = !targets.empty();
  for (const auto& target : targets) out.targets.push_back(target.descriptor);
  const AgentTargetDescriptor* first = targets.empty() ? nullptr : &targets.front().descriptor;
  for (auto& kind : kinds) out.capabilities.push_back(availability(std::move(kind), first, UnavailableKnown::kNotInstalled));
  return out;
}

std::optional<fs::path> first_bundle(const std::vector<fs::path>& bundles) {
  for (const auto& path : bundles) {
    std::error_code error;
    if (fs::is_directory(path, error)) return path;
  }
  return std::nullopt;
}

AgentSurfaceDescriptor desktop_surface(kivo_tovik_protocol::AgentProvider provider, std::string display_name,
                                       std::optional<AgentTargetDescriptor> bundle,
                                       std::vector<AgentCapabilityKind> kinds, UnavailableKnown lacking) {
  AgentSurfaceDescriptor out;
  out.provider = std::move(provider);
  out.kind = SurfaceKnown::kDesktop;
  out.display_name = std::move(display_name);
  out.installed = bundle.has_value();
  for (auto& kind : kinds) {
    const bool supported = bundle && bundle->supports(kind);
    out.capabilities.push_back(
        availability(std::move(kind), supported ? &*bundle : nullptr, bundle ? lacking : UnavailableKnown::kNotInstalled));
  }
  if (bundle) out.targets.push_back(std::move(*bundle));
  return out;
}

// The coroutines take what they need of the call by value: their frames get their copies
// at the call, on the caller's thread, so the discovery may go as soon as the caller
// holds the awaitable, before the coroutine first runs on a worker.
boost::asio::awaitable<std::expected<Surfaces, TovikError>> discover_in_job(base::rt::Runtime* runtime, DiscoverJob job,
                                                                           std::string agent) {
  // The probes block for up to the time-out each: off the async workers.
  if (runtime == nullptr) co_return job();
  auto found = co_await runtime->spawn_blocking(std::move(job));
  if (!found) {
    co_return std::unexpected(TovikError(TovikError::Kind::kOther, "discover " + agent + " surfaces: " + found.error()));
  }
  co_return std::move(*found);
}

boost::asio::awaitable<std::expected<AgentTargetDescriptor, TovikError>> first_supporting(
    boost::asio::awaitable<std::expected<Surfaces, TovikError>> discovering, AgentTargetId id,
    AgentCapabilityKind capability, std::string agent) {
  auto surfaces = co_await std::move(discovering);
  if (surfaces) {
    for (const auto& s : *surfaces) {
      for (const auto& target : s.targets) {
        if (target.id == id && target.supports(capability)) co_return target;
      }
    }
  }
  co_return std::unexpected(TovikError(TovikError::Kind::kOther, "stale " + agent + " target " + id.value));
}

}  // namespace kivo_tovik_core::agent_discovery
