// Codex CLI and Codex desktop discovery, and the executable a Codex child runs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_agent_codex/discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <system_error>

#include "base/hash.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process/run.h"
#include "base/text.h"
#include "kivo_tovik_core/tool_directories.h"

namespace kivo_tovik_agent_codex::discovery {
namespace {

namespace fs = std::filesystem;
using surface::CapabilityKnown;
using surface::ProvenanceKnown;
using surface::SurfaceKnown;
using surface::UnavailableKnown;

constexpr base::log::Target kCodexDiscoveryLog{"kivo_agent_codex::discovery"};
// Output kept of each stream of a version probe.
constexpr std::size_t kProbeOutputCap = 65'536;

kivo_tovik_protocol::AgentProvider codex() {
  return kivo_tovik_protocol::AgentProvider(kivo_tovik_protocol::AgentProvider::Kind::kCodex);
}

void push_unique(std::vector<fs::path>& out, fs::path dir) {
  if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
}

// The variant name of a kind, as error texts and the desktop capability order use it.
std::string debug_name(const AgentCapabilityKind& kind) {
  switch (kind.kind()) {
    case CapabilityKnown::kHeadlessProcess:
      return "HeadlessProcess";
    case CapabilityKnown::kAppServer:
      return "AppServer";
    case CapabilityKnown::kConfigureHooks:
      return "ConfigureHooks";
    case CapabilityKnown::kObserveSessions:
      return "ObserveSessions";
    case CapabilityKnown::kQueryQuota:
      return "QueryQuota";
    case CapabilityKnown::kDesktopNavigation:
      return "DesktopNavigation";
    case CapabilityKnown::kResumeSession:
      return "ResumeSession";
    case CapabilityKnown::kCustom:
      break;
  }
  return "Custom(" + std::string(kind.text()) + ")";
}

// The first line of the output, trimmed.
std::string version_line(const base::process::Output& output) {
  const std::string text =
      base::text::from_utf8_lossy(output.stdout_data.empty() ? output.stderr_data : output.stdout_data);
  std::string_view line = text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(base::text::trim(line));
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

// The desktop target of one bundle: its three own kinds, plus the command kinds when
// its executable verified; sorted by variant name.
AgentTargetDescriptor desktop_target(const fs::path& bundle, const std::optional<CommandTarget>& executable) {
  AgentTargetDescriptor target;
  target.id = target_id("desktop", bundle);
  target.capabilities = {CapabilityKnown::kDesktopNavigation, CapabilityKnown::kObserveSessions,
                         CapabilityKnown::kConfigureHooks};
  if (executable) {
    for (auto& kind : command_capabilities()) {
      if (!target.supports(kind)) target.capabilities.push_back(std::move(kind));
    }
    target.version = executable->descriptor.version;
  }
  std::sort(target.capabilities.begin(), target.capabilities.end(),
            [](const auto& a, const auto& b) { return debug_name(a) < debug_name(b); });
  target.provenance = ProvenanceKnown::kDesktopBundle;
  return target;
}

// Built outside the coroutines so that no lambda captures a coroutine parameter.
// The job owns a copy of the discovery: it may outlive the object at exit.
std::function<std::vector<AgentSurfaceDescriptor>()> discover_job(const CodexSurfaceDiscovery& discovery) {
  return [discovery] { return discovery.discover(); };
}

}  // namespace

CodexDiscoveryConfig CodexDiscoveryConfig::for_home(const std::optional<fs::path>& home) {
  CodexDiscoveryConfig config;
  config.home = home;
  if (const char* path = std::getenv("PATH")) {
    config.path_directories = kivo_tovik_core::tool_directories::search_path_directories(path);
  }
  config.desktop_app_paths = {"/Applications/Codex.app", "/Applications/ChatGPT.app"};
  if (home && !home->empty()) {
    config.desktop_app_paths.push_back(*home / "Applications" / "Codex.app");
    config.desktop_app_paths.push_back(*home / "Applications" / "ChatGPT.app");
  }
  return config;
}

CodexDiscoveryConfig CodexDiscoveryConfig::make_default() {
  auto paths = base::Paths::from_environment();
  auto config = for_home(paths ? std::optional<fs::path>(paths->home()) : std::nullopt);
  config.login_shell = kivo_tovik_core::tool_directories::default_login_shell();
  return config;
}

bool is_codex_version_line(std::string_view line) {
  const std::string lower = base::text::to_ascii_lower(line);
  if (!lower.starts_with("codex-cli ") && !lower.starts_with("codex ")) return false;
  return std::any_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<CommandTarget> ProcessCommandProbe::verify(const fs::path& candidate) const {
  std::error_code error;
  if (!fs::is_regular_file(candidate, error)) return std::nullopt;
  const auto shown = base::text::from_utf8_lossy(candidate.native());
  base::process::Command command{.program = candidate.string(), .args = {"--version"}};
  if (auto path = runtime_path_for_executable(candidate, home_)) command.env.set("PATH", *path);
  const base::process::RunOptions options{
      .timeout = timeout_, .stdout_cap = kProbeOutputCap, .stderr_cap = kProbeOutputCap};
  auto output = base::process::run(command, options);
  if (!output) {
    if (output.error().find("timed out") != std::string::npos) {
      kCodexDiscoveryLog.warn("Codex executable verification timed out path={} timeout_ms={}", shown, timeout_.count());
    } else {
      kCodexDiscoveryLog.debug("Codex executable verification failed path={} error={}", shown, output.error());
    }
    return std::nullopt;
  }
  if (!output->status.success()) {
    kCodexDiscoveryLog.debug("Codex executable verification exited unsuccessfully path={} status={}", shown,
               output->status.describe());
    return std::nullopt;
  }
  std::string line = version_line(*output);
  if (!is_codex_version_line(line)) return std::nullopt;
  CommandTarget target;
  target.descriptor.capabilities = command_capabilities();
  target.descriptor.version = std::move(line);
  target.executable = candidate;
  return target;
}

std::vector<fs::path> known_executable_directories(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  for (auto& dir : kivo_tovik_core::tool_directories::agent_tool_directories(home)) push_unique(out, std::move(dir));
  return out;
}

std::optional<std::string> runtime_path_for_executable(const fs::path& executable, const std::optional<fs::path>& home) {
  std::vector<fs::path> dirs;
  if (executable.has_parent_path()) dirs.push_back(executable.parent_path());
  // The user's own PATH next: an npm-installed codex runs the `node` the user has, which may
  // live anywhere (~/.nix-profile/bin, /snap/bin, an nvm outside ~/.nvm).
  if (const char* path = std::getenv("PATH")) {
    for (auto& dir : kivo_tovik_core::tool_directories::search_path_directories(path)) push_unique(dirs, std::move(dir));
  }
  for (auto& dir : known_executable_directories(home)) push_unique(dirs, std::move(dir));
  std::string joined;
  for (const auto& dir : dirs) {
    if (dir.native().find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined.push_back(':');
    joined.append(dir.native());
  }
  return joined;
}

std::optional<fs::path> codex_bundle_executable(const fs::path& bundle) {
  for (const char* inside : {"Contents/Resources/codex", "Contents/MacOS/codex"}) {
    std::error_code error;
    auto candidate = bundle / inside;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

AgentTargetId target_id(std::string_view kind, const fs::path& path) {
  base::hash::Fnv1a64 hash;
  hash.write(std::string_view("codex\0", 6));
  hash.write(kind);
  hash.write(std::string_view("\0", 1));
  hash.write(base::text::from_utf8_lossy(path.native()));
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash.finish()));
  return AgentTargetId{"codex:" + std::string(kind) + ":" + digits};
}

std::vector<AgentCapabilityKind> command_capabilities() {
  return {CapabilityKnown::kHeadlessProcess, CapabilityKnown::kAppServer,   CapabilityKnown::kConfigureHooks,
          CapabilityKnown::kObserveSessions, CapabilityKnown::kQueryQuota, CapabilityKnown::kResumeSession};
}

AgentCapabilityAvailability mark_shared_hooks(AgentCapabilityAvailability availability) {
  if (availability.kind == AgentCapabilityKind(CapabilityKnown::kConfigureHooks)) {
    availability.affected_surfaces = {SurfaceKnown::kCli, SurfaceKnown::kDesktop};
  } else {
    availability.affected_surfaces.clear();
  }
  return availability;
}

CodexSurfaceDiscovery::CodexSurfaceDiscovery(base::rt::Runtime& runtime, CodexDiscoveryConfig config,
                                             std::shared_ptr<const CommandProbe> probe)
    : runtime_(&runtime), config_(std::move(config)), probe_(std::move(probe)) {}

CodexSurfaceDiscovery::CodexSurfaceDiscovery(CodexDiscoveryConfig config, std::shared_ptr<const CommandProbe> probe)
    : runtime_(nullptr), config_(std::move(config)), probe_(std::move(probe)) {}

CodexSurfaceDiscovery::CodexSurfaceDiscovery(base::rt::Runtime& runtime, CodexDiscoveryConfig config)
    : CodexSurfaceDiscovery(runtime, config,
                            std::make_shared<ProcessCommandProbe>(config.home, config.verification_timeout)) {}

std::vector<CommandTarget> CodexSurfaceDiscovery::cli_command_targets() const {
  std::vector<std::pair<fs::path, AgentTargetProvenance>> candidates;
  if (config_.cli_path) candidates.emplace_back(*config_.cli_path, ProvenanceKnown::kExplicit);
  if (config_.search_directories) {
    for (const auto& dir : *config_.search_directories) candidates.emplace_back(dir / "codex", ProvenanceKnown::kSearchPath);
  } else {
    const std::vector<fs::path> known = known_executable_directories(config_.home);
    for (const auto& dir : known) candidates.emplace_back(dir / "codex", ProvenanceKnown::kKnownLocation);
    for (const auto& dir :
         kivo_tovik_core::tool_directories::searched_directories(known, config_.path_directories, config_.login_shell)) {
      candidates.emplace_back(dir / "codex", ProvenanceKnown::kSearchPath);
    }
  }
  std::vector<CommandTarget> out;
  std::set<std::string> accepted;
  for (const auto& [candidate, provenance] : candidates) {
    auto verified = probe_->verify(candidate);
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
    verified->descriptor.id = target_id("cli", canonical);
    verified->descriptor.provenance = provenance;
    verified->executable = candidate;
    out.push_back(std::move(*verified));
  }
  return out;
}

std::vector<CommandTarget> CodexSurfaceDiscovery::command_targets() const {
  auto out = cli_command_targets();
  for (const auto& bundle : config_.desktop_app_paths) {
    std::error_code error;
    if (!fs::is_directory(bundle, error)) continue;
    const auto executable = codex_bundle_executable(bundle);
    if (!executable) continue;
    auto verified = probe_->verify(*executable);
    if (!verified) continue;
    // The command capabilities only: the bundle's own kinds belong to its surface.
    verified->descriptor.id = target_id("desktop", bundle);
    verified->descriptor.provenance = ProvenanceKnown::kDesktopBundle;
    verified->executable = *executable;
    out.push_back(std::move(*verified));
    break;
  }
  return out;
}

base::Result<fs::path> CodexSurfaceDiscovery::preferred_executable(const AgentCapabilityKind& kind) const {
  for (const auto& target : command_targets()) {
    if (target.descriptor.supports(kind)) return target.executable;
  }
  return base::fail("Codex capability " + debug_name(kind) + " has no verified command target");
}

std::vector<AgentSurfaceDescriptor> CodexSurfaceDiscovery::discover() const {
  std::vector<AgentSurfaceDescriptor> out;
  const auto targets = cli_command_targets();
  AgentSurfaceDescriptor cli;
  cli.provider = codex();
  cli.kind = SurfaceKnown::kCli;
  cli.display_name = "Codex CLI";
  cli.installed = !targets.empty();
  for (const auto& target : targets) cli.targets.push_back(target.descriptor);
  const AgentTargetDescriptor* first = targets.empty() ? nullptr : &targets.front().descriptor;
  for (auto& kind : command_capabilities()) {
    cli.capabilities.push_back(availability(std::move(kind), first, UnavailableKnown::kNotInstalled));
  }
  out.push_back(std::move(cli));

  AgentSurfaceDescriptor desktop;
  desktop.provider = codex();
  desktop.kind = SurfaceKnown::kDesktop;
  desktop.display_name = "Codex Desktop";
  std::optional<AgentTargetDescriptor> bundle;
  for (const auto& path : config_.desktop_app_paths) {
    std::error_code error;
    if (!fs::is_directory(path, error)) continue;
    std::optional<CommandTarget> verified;
    if (const auto executable = codex_bundle_executable(path)) verified = probe_->verify(*executable);
    bundle = desktop_target(path, verified);
    break;
  }
  desktop.installed = bundle.has_value();
  auto kinds = command_capabilities();
  kinds.emplace_back(CapabilityKnown::kDesktopNavigation);
  for (auto& kind : kinds) {
    const bool supported = bundle && bundle->supports(kind);
    desktop.capabilities.push_back(availability(std::move(kind), supported ? &*bundle : nullptr,
                                                bundle ? UnavailableKnown::kVerificationFailed
                                                       : UnavailableKnown::kNotInstalled));
  }
  if (bundle) desktop.targets.push_back(std::move(*bundle));
  out.push_back(std::move(desktop));
  return out;
}

kivo_tovik_protocol::AgentProvider CodexSurfaceDiscovery::provider() const { return codex(); }

namespace {

// The coroutines take the discovery (and what they need of the call) by value: their
// frames get their copies at the call, on the caller's thread, so the object may go as
// soon as the caller holds the awaitable, before the coroutine first runs on a worker.
boost::asio::awaitable<std::expected<std::vector<AgentSurfaceDescriptor>, TovikError>> discover_in_job(
    base::rt::Runtime* runtime, CodexSurfaceDiscovery discovery) {
  // The probes block for up to the time-out each: off the async workers.
  if (runtime == nullptr) co_return discovery.discover();
  auto job = discover_job(discovery);
  auto found = co_await runtime->spawn_blocking(job);
  if (!found) co_return std::unexpected(TovikError(TovikError::Kind::kOther, "discover Codex surfaces: " + found.error()));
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
  co_return std::unexpected(TovikError(TovikError::Kind::kOther, "stale Codex target " + id.value));
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<AgentSurfaceDescriptor>, TovikError>>
CodexSurfaceDiscovery::discover_surfaces() {
  return discover_in_job(runtime_, *this);
}

boost::asio::awaitable<std::expected<AgentTargetDescriptor, TovikError>> CodexSurfaceDiscovery::validate_target(
    AgentTargetId id, AgentCapabilityKind capability) {
  return first_supporting(discover_surfaces(), std::move(id), std::move(capability));
}

base::Result<std::string> resolve_codex_executable(const std::optional<std::string>& configured,
                                                   const AgentCapabilityKind& kind,
                                                   const CodexDiscoveryConfig& config) {
  if (configured) {
    const auto trimmed = base::text::trim(*configured);
    if (!trimmed.empty() && trimmed != "auto" && trimmed != "codex") return std::string(trimmed);
  }
  const CodexSurfaceDiscovery discovery(config,
                                        std::make_shared<ProcessCommandProbe>(config.home, config.verification_timeout));
  auto executable = discovery.preferred_executable(kind);
  if (!executable) return std::unexpected(executable.error());
  return base::text::from_utf8_lossy(executable->native());
}

}  // namespace kivo_tovik_agent_codex::discovery
