#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/testing/fake_codex.h"
#include "kivo_tovik_agent_codex/discovery.h"

namespace {

namespace fs = std::filesystem;
namespace discovery = kivo_tovik_agent_codex::discovery;
using discovery::CodexDiscoveryConfig;
using discovery::CodexSurfaceDiscovery;
using kivo_tovik_protocol::agent_surface::CapabilityKnown;
using kivo_tovik_protocol::agent_surface::ProvenanceKnown;
using kivo_tovik_protocol::agent_surface::SurfaceKnown;
using kivo_tovik_protocol::agent_surface::UnavailableKnown;

void write_version_script(const fs::path& path, const std::string& output, int status = 0) {
  codex_test::write_executable(path, "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(status) + "\n");
}

// Nothing known, only the directories and bundles the test names.
CodexDiscoveryConfig config_in(const fs::path& root) {
  CodexDiscoveryConfig config;
  config.home = root / "home";
  config.search_directories = std::vector<fs::path>{root / "a", root / "b"};
  config.desktop_app_paths = {root / "Codex.app", root / "ChatGPT.app"};
  return config;
}

std::vector<std::string> kinds_of(const discovery::AgentTargetDescriptor& target) {
  std::vector<std::string> out;
  for (const auto& kind : target.capabilities) out.emplace_back(kind.text());
  return out;
}

TEST(CodexDiscovery, VersionLines) {
  const struct {
    const char* line;
    bool accepted;
  } cases[] = {{"codex-cli 0.50.1", true}, {"Codex 2", true},   {"CODEX-CLI 1.0", true}, {"codex-cli", false},
               {"codex", false},           {"claude 1.0", false}, {"codex-cli x", false}};
  for (const auto& c : cases) EXPECT_EQ(discovery::is_codex_version_line(c.line), c.accepted) << c.line;

  codex_test::TempDir dir;
  write_version_script(dir.path() / "a/codex", "codex-cli 0.50.1");
  write_version_script(dir.path() / "b/codex", "codex");  // exits 0 but is no codex
  const discovery::ProcessCommandProbe probe(std::nullopt);
  auto accepted = probe.verify(dir.path() / "a/codex");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->descriptor.version, "codex-cli 0.50.1");
  EXPECT_FALSE(probe.verify(dir.path() / "b/codex").has_value());
  write_version_script(dir.path() / "c/codex", "codex-cli 1.0", 1);
  EXPECT_FALSE(probe.verify(dir.path() / "c/codex").has_value());
  EXPECT_FALSE(probe.verify(dir.path() / "a").has_value());
}

TEST(CodexDiscovery, NothingInstalled) {
  codex_test::TempDir dir;
  const CodexSurfaceDiscovery discovery(config_in(dir.path()), std::make_shared<discovery::ProcessCommandProbe>(std::nullopt));
  const auto surfaces = discovery.discover();
  ASSERT_EQ(surfaces.size(), 2u);
  EXPECT_FALSE(surfaces[0].installed);
  EXPECT_FALSE(surfaces[1].installed);
  ASSERT_EQ(surfaces[0].capabilities.size(), 6u);
  ASSERT_EQ(surfaces[1].capabilities.size(), 7u);
  for (const auto& s : surfaces) {
    for (const auto& c : s.capabilities) {
      EXPECT_FALSE(c.available);
      EXPECT_EQ(c.unavailable_reason, discovery::surface::AgentUnavailableReason(UnavailableKnown::kNotInstalled));
      const bool hooks = c.kind == discovery::AgentCapabilityKind(CapabilityKnown::kConfigureHooks);
      EXPECT_EQ(c.affected_surfaces.size(), hooks ? 2u : 0u);
    }
  }
  EXPECT_EQ(surfaces[1].capabilities.back().kind, discovery::AgentCapabilityKind(CapabilityKnown::kDesktopNavigation));
  auto preferred = discovery.preferred_executable(CapabilityKnown::kAppServer);
  ASSERT_FALSE(preferred.has_value());
  EXPECT_EQ(preferred.error(), "Codex capability AppServer has no verified command target");
}

TEST(CodexDiscovery, CandidatesBundlesAndTargets) {
  codex_test::TempDir dir;
  const fs::path root = dir.path();
  write_version_script(root / "a/codex", "codex-cli 0.50.1");
  fs::create_directories(root / "b");
  fs::create_symlink(root / "a/codex", root / "b/codex");  // the same file again
  // A codex reached through a search directory that is inside a bundle is skipped.
  write_version_script(root / "Other.app/Contents/MacOS/codex", "codex-cli 9");
  auto config = config_in(root);
  config.search_directories->push_back(root / "Other.app/Contents/MacOS");
  // The first bundle holds no executable: the desktop surface is installed but limited,
  // and ChatGPT.app is not looked at.
  fs::create_directories(root / "Codex.app/Contents");
  write_version_script(root / "ChatGPT.app/Contents/MacOS/codex", "codex-cli 2.0");
  base::rt::Runtime runtime;
  CodexSurfaceDiscovery discovery(runtime, config);

  const auto targets = discovery.cli_command_targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].executable, root / "a/codex");
  EXPECT_EQ(targets[0].descriptor.provenance, discovery::AgentTargetProvenance(ProvenanceKnown::kSearchPath));
  EXPECT_EQ(targets[0].descriptor.id, discovery::target_id("cli", fs::canonical(root / "a/codex")));

  auto surfaces = runtime.block_on(discovery.discover_surfaces());
  ASSERT_TRUE(surfaces.has_value());
  const auto& desktop = (*surfaces)[1];
  EXPECT_TRUE(desktop.installed);
  ASSERT_EQ(desktop.targets.size(), 1u);
  EXPECT_EQ(kinds_of(desktop.targets[0]),
            (std::vector<std::string>{"configure_hooks", "desktop_navigation", "observe_sessions"}));
  EXPECT_EQ(desktop.targets[0].id, discovery::target_id("desktop", root / "Codex.app"));
  const auto* app_server = desktop.capability(CapabilityKnown::kAppServer);
  ASSERT_NE(app_server, nullptr);
  EXPECT_FALSE(app_server->available);
  EXPECT_EQ(app_server->unavailable_reason,
            discovery::surface::AgentUnavailableReason(UnavailableKnown::kVerificationFailed));
  EXPECT_TRUE((*surfaces)[0].capability(CapabilityKnown::kAppServer)->available);

  // The explicit path may point into a bundle.
  config.cli_path = root / "Other.app/Contents/MacOS/codex";
  EXPECT_EQ(CodexSurfaceDiscovery(runtime, config).cli_command_targets().size(), 2u);

  const auto cli_id = targets[0].descriptor.id;
  auto stale = runtime.block_on(discovery.validate_target(cli_id, CapabilityKnown::kDesktopNavigation));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().display(), "stale Codex target " + cli_id.value);
  EXPECT_TRUE(runtime.block_on(discovery.validate_target(cli_id, CapabilityKnown::kAppServer)).has_value());
  EXPECT_NE(discovery::target_id("cli", root), discovery::target_id("desktop", root));
  EXPECT_EQ(discovery::target_id("cli", root).value.size(), std::string("codex:cli:").size() + 16);
}

// The discovery goes (the application exits) while its probes run on the blocking pool:
// the job works on its own copy, so the run ends with its answer instead of reading freed
// memory (which the address sanitizer reports).
TEST(CodexDiscovery, TheDiscoveryMayGoWhileItsJobRuns) {
  codex_test::TempDir dir;
  const fs::path root = dir.path();
  const auto started = root / "started";
  const auto go = root / "go";
  // Tells that it runs, then answers once the test lets it (bounded: at most 10 s).
  codex_test::write_executable(root / "a/codex", "#!/bin/sh\ntouch '" + started.string() + "'\ni=0\nwhile [ ! -e '" +
                                                     go.string() + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); "
                                                     "done\necho 'codex-cli 0.50.1'\n");
  auto config = config_in(root);
  config.verification_timeout = std::chrono::seconds(20);
  base::rt::Runtime runtime;
  auto discovery = std::make_unique<CodexSurfaceDiscovery>(runtime, config);
  auto task = runtime.spawn(discovery->discover_surfaces());
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started));
  discovery.reset();
  std::ofstream(go).put('\n');
  auto surfaces = task.blocking_join();
  ASSERT_TRUE(surfaces && *surfaces);
  ASSERT_EQ((**surfaces)[0].targets.size(), 1u);
  EXPECT_EQ((**surfaces)[0].targets[0].version, "codex-cli 0.50.1");
}

TEST(CodexDiscovery, OnlyAChatGptBundle) {
  codex_test::TempDir dir;
  const fs::path root = dir.path();
  write_version_script(root / "ChatGPT.app/Contents/MacOS/codex", "codex-cli 2.0");
  const auto config = config_in(root);
  const CodexSurfaceDiscovery discovery(config, std::make_shared<discovery::ProcessCommandProbe>(config.home));
  const auto desktop = discovery.discover()[1];
  ASSERT_EQ(desktop.targets.size(), 1u);
  EXPECT_EQ(kinds_of(desktop.targets[0]),
            (std::vector<std::string>{"app_server", "configure_hooks", "desktop_navigation", "headless_process",
                                      "observe_sessions", "query_quota", "resume_session"}));
  EXPECT_EQ(desktop.targets[0].version, "codex-cli 2.0");
  auto resolved = discovery::resolve_codex_executable("auto", CapabilityKnown::kAppServer, config);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(*resolved, (root / "ChatGPT.app/Contents/MacOS/codex").string());
  EXPECT_EQ(discovery::resolve_codex_executable("  /opt/x/codex  ", CapabilityKnown::kAppServer, config), "/opt/x/codex");
  EXPECT_FALSE(discovery::resolve_codex_executable(std::nullopt, CapabilityKnown::kDesktopNavigation, config).has_value());
}

TEST(CodexDiscovery, RuntimePathAndDirectories) {
  const auto dirs = discovery::known_executable_directories(fs::path("/h"));
  ASSERT_EQ(dirs.size(), 15u);
  EXPECT_EQ(dirs.front(), "/opt/homebrew/bin");
  EXPECT_EQ(dirs.back(), "/h/.local/share/fnm/aliases/default/bin");
  EXPECT_EQ(discovery::known_executable_directories(std::nullopt).size(), 5u);
  const char* before = std::getenv("PATH");
  const std::string saved = before ? before : "";
  ::setenv("PATH", "/snap/bin:relative::/usr/bin:/home/u/.nix-profile/bin", 1);
  // The user's PATH after the executable's own directory, then the known directories.
  EXPECT_EQ(discovery::runtime_path_for_executable("/usr/bin/codex", std::nullopt),
            "/usr/bin:/snap/bin:/home/u/.nix-profile/bin:/opt/homebrew/bin:/usr/local/bin:/bin:"
            "/home/linuxbrew/.linuxbrew/bin");
  ::unsetenv("PATH");
  EXPECT_EQ(discovery::runtime_path_for_executable("/usr/bin/codex", std::nullopt),
            "/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/home/linuxbrew/.linuxbrew/bin");
  EXPECT_EQ(discovery::runtime_path_for_executable("/a:b/codex", std::nullopt), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
}

// An npm-installed codex is a script that runs the user's `node`; a node found only on the
// user's PATH (outside every known directory) still answers the version probe.
TEST(CodexDiscovery, TheProbeKeepsTheUsersPath) {
  codex_test::TempDir dir;
  const fs::path node_dir = dir.path() / "elsewhere" / "bin";
  codex_test::write_executable(node_dir / "murmex-test-node", "#!/bin/sh\nprintf 'codex-cli 1.2.3\\n'\n");
  const fs::path codex = dir.path() / "npm" / "bin" / "codex";
  codex_test::write_executable(codex, "#!/bin/sh\nexec murmex-test-node \"$@\"\n");
  const char* before = std::getenv("PATH");
  const std::string saved = before ? before : "";
  ::setenv("PATH", (node_dir.string() + ":" + saved).c_str(), 1);
  const discovery::ProcessCommandProbe probe(dir.path() / "home");
  const auto target = probe.verify(codex);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->descriptor.version, "codex-cli 1.2.3");
}

}  // namespace
