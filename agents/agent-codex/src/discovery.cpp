// Codex CLI and Codex desktop discovery, and the executable a Codex child runs.
#include "kivo_tovik_agent_codex/discovery.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "kivo_tovik_core/tool_directories.h"

namespace kivo_tovik_agent_codex::discovery {

// The shared discovery steps.
using namespace kivo_tovik_core::agent_discovery;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCodexDiscoveryLog = "kivo_agent_codex::discovery";

kivo_tovik_protocol::AgentProvider codex() {
  return kivo_tovik_protocol::AgentProvider(kivo_tovik_protocol::AgentProvider::Kind::kCodex);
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

}  // namespace

CodexDiscoveryConfig CodexDiscoveryConfig::for_home(const std::optional<fs::path>& home) {
  CodexDiscoveryConfig config;
  search_from_home(config, home);
  config.desktop_app_paths = {"/Applications/Codex.app", "/Applications/ChatGPT.app"};
  if (home && !home->empty()) {
    config.desktop_app_paths.push_back(*home / "Applications" / "Codex.app");
    config.desktop_app_paths.push_back(*home / "Applications" / "ChatGPT.app");
  }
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
  const VersionProbe probe{.tool = "Codex", .log_target = kCodexDiscoveryLog, .timeout = timeout_};
  auto line = run_version_probe(candidate, runtime_path_for_executable(candidate, home_), probe);
  if (!line || !is_codex_version_line(*line)) return std::nullopt;
  CommandTarget target;
  target.descriptor.capabilities = command_capabilities();
  target.descriptor.version = std::move(*line);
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
  return join_search_path(dirs);
}

std::optional<fs::path> codex_bundle_executable(const fs::path& bundle) {
  for (const char* inside : {"Contents/Resources/codex", "Contents/MacOS/codex"}) {
    std::error_code error;
    auto candidate = bundle / inside;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

AgentTargetId target_id(std::string_view kind, const fs::path& path) { return agent_target_id("codex", kind, path); }

std::vector<AgentCapabilityKind> command_capabilities() {
  return {CapabilityKnown::kHeadlessProcess, CapabilityKnown::kAppServer,   CapabilityKnown::kConfigureHooks,
          CapabilityKnown::kObserveSessions, CapabilityKnown::kQueryQuota, CapabilityKnown::kResumeSession};
}

CodexSurfaceDiscovery::CodexSurfaceDiscovery(base::rt::Runtime& runtime, CodexDiscoveryConfig config,
                                             std::shared_ptr<const CommandProbe> probe)
    : CopyingSurfaceProvider(&runtime, "Codex"), config_(std::move(config)), probe_(std::move(probe)) {}

CodexSurfaceDiscovery::CodexSurfaceDiscovery(CodexDiscoveryConfig config, std::shared_ptr<const CommandProbe> probe)
    : CopyingSurfaceProvider(nullptr, "Codex"), config_(std::move(config)), probe_(std::move(probe)) {}

CodexSurfaceDiscovery::CodexSurfaceDiscovery(base::rt::Runtime& runtime, CodexDiscoveryConfig config)
    : CodexSurfaceDiscovery(runtime, config,
                            std::make_shared<ProcessCommandProbe>(config.home, config.verification_timeout)) {}

std::vector<CommandTarget> CodexSurfaceDiscovery::cli_command_targets() const {
  return verified_command_targets(config_, known_executable_directories(config_.home), "codex", "codex",
                                  [this](const fs::path& candidate) { return probe_->verify(candidate); });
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
  out.push_back(command_surface(codex(), "Codex CLI", cli_command_targets(), command_capabilities()));
  std::optional<AgentTargetDescriptor> bundle;
  if (const auto path = first_bundle(config_.desktop_app_paths)) {
    std::optional<CommandTarget> verified;
    if (const auto executable = codex_bundle_executable(*path)) verified = probe_->verify(*executable);
    bundle = desktop_target(*path, verified);
  }
  auto kinds = command_capabilities();
  kinds.emplace_back(CapabilityKnown::kDesktopNavigation);
  // A command kind the bundle lacks is one its executable did not verify for.
  out.push_back(desktop_surface(codex(), "Codex Desktop", std::move(bundle), std::move(kinds),
                                UnavailableKnown::kVerificationFailed));
  return out;
}

kivo_tovik_protocol::AgentProvider CodexSurfaceDiscovery::provider() const { return codex(); }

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
