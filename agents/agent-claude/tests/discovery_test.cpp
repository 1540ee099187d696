// Claude surface discovery over fake claude executables (scripts) and fake bundles in
// a temporary tree: which candidates are verified, their versions, de-duplication, the
// bundle rule, capability tables, ids and target validation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "kivo_tovik_agent_claude/discovery.h"

namespace kivo_tovik_agent_claude::discovery {
namespace {

namespace fs = std::filesystem;
using surface::CapabilityKnown;
using surface::ProvenanceKnown;
using surface::UnavailableKnown;

class ClaudeDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "claude-disc-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A claude in `dir` running `body` as a shell script.
  fs::path fake(const fs::path& dir, std::string_view body) {
    fs::create_directories(dir);
    const auto path = dir / "claude";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  ClaudeDiscoveryConfig config(std::vector<fs::path> dirs) {
    ClaudeDiscoveryConfig c = ClaudeDiscoveryConfig::for_home(std::nullopt);
    c.desktop_app_paths = {root_ / "none/Claude.app"};
    c.search_directories = std::move(dirs);
    c.version_timeout = std::chrono::milliseconds(500);
    return c;
  }

  fs::path root_;
  base::rt::Runtime runtime_;
};

TEST_F(ClaudeDiscovery, VerifiesCandidatesAndReadsTheirVersions) {
  struct Case {
    const char* name;
    std::string body;
    bool listed;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"stdout", "echo ' 2.1.0 (Claude Code) '; echo second", true, "2.1.0 (Claude Code)"},
      {"stderr only", "echo 1.9.9 >&2", true, "1.9.9"},
      {"blank first line", "echo; echo 3.0.0", true, std::nullopt},
      {"no output", "exit 0", true, std::nullopt},
      {"exit status 1", "echo 2.0.0; exit 1", false, std::nullopt},
      {"hangs", "exec sleep 30", false, std::nullopt},
      {"endless output", "yes 4.0.0", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root_ / c.name;
    const auto path = fake(dir, c.body);
    const ClaudeSurfaceDiscovery discovery(runtime_, config({dir}));
    const auto targets = discovery.cli_command_targets();
    ASSERT_EQ(targets.size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    EXPECT_EQ(targets[0].executable, path);
    EXPECT_EQ(targets[0].descriptor.version, c.version);
    EXPECT_EQ(targets[0].descriptor.provenance, AgentTargetProvenance(ProvenanceKnown::kSearchPath));
    EXPECT_EQ(targets[0].descriptor.id, target_id("cli", fs::canonical(path)));
  }
}

TEST_F(ClaudeDiscovery, OneTargetPerFileAndNoneFromInsideABundleUnlessExplicit) {
  const auto real = fake(root_ / "opt/bin", "echo 1.0.0");
  fs::create_directories(root_ / "usr/local/bin");
  fs::create_symlink(real, root_ / "usr/local/bin/claude");
  const auto bundled = fake(root_ / "Claude.app/Contents/MacOS", "echo 2.0.0");

  auto c = config({root_ / "usr/local/bin", root_ / "opt/bin", root_ / "Claude.app/Contents/MacOS"});
  auto targets = ClaudeSurfaceDiscovery(runtime_, c).cli_command_targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].executable, root_ / "usr/local/bin/claude");  // the first place it was found
  EXPECT_EQ(targets[0].descriptor.id, target_id("cli", fs::canonical(real)));

  c.cli_path = bundled;
  targets = ClaudeSurfaceDiscovery(runtime_, c).cli_command_targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].executable, bundled);
  EXPECT_EQ(targets[0].descriptor.provenance, AgentTargetProvenance(ProvenanceKnown::kExplicit));
}

TEST_F(ClaudeDiscovery, NothingInstalledStillDescribesBothSurfaces) {
  const auto surfaces = ClaudeSurfaceDiscovery(runtime_, config({})).discover();
  ASSERT_EQ(surfaces.size(), 2u);
  const auto& cli = surfaces[0];
  const auto& desktop = surfaces[1];
  EXPECT_EQ(cli.display_name, "Claude Code CLI");
  EXPECT_EQ(desktop.display_name, "Claude Desktop");
  EXPECT_FALSE(cli.installed);
  EXPECT_FALSE(desktop.installed);
  ASSERT_EQ(cli.capabilities.size(), 5u);
  ASSERT_EQ(desktop.capabilities.size(), 7u);
  for (const auto* s : {&cli, &desktop}) {
    for (const auto& a : s->capabilities) {
      SCOPED_TRACE(std::string(a.kind.text()));
      EXPECT_FALSE(a.available);
      EXPECT_EQ(a.unavailable_reason, surface::AgentUnavailableReason(UnavailableKnown::kNotInstalled));
      const bool hooks = a.kind == AgentCapabilityKind(CapabilityKnown::kConfigureHooks);
      EXPECT_EQ(a.affected_surfaces.size(), hooks ? 2u : 0u);
    }
  }
  std::vector<std::string> order;
  for (const auto& a : desktop.capabilities) order.emplace_back(a.kind.text());
  EXPECT_EQ(order, (std::vector<std::string>{"app_server", "configure_hooks", "desktop_navigation", "headless_process",
                                             "observe_sessions", "query_quota", "resume_session"}));
}

TEST_F(ClaudeDiscovery, InstalledSurfacesAndTargetValidation) {
  const auto dir = root_ / "bin";
  const auto cli_path = fake(dir, "echo 2.1.347");
  fs::create_directories(root_ / "Applications/Claude.app");
  fs::create_directories(root_ / "home/Applications/Claude.app");
  auto c = config({dir});
  c.desktop_app_paths = {root_ / "Applications/Claude.app", root_ / "home/Applications/Claude.app"};
  ClaudeSurfaceDiscovery discovery(runtime_, c);
  auto surfaces = runtime_.block_on(discovery.discover_surfaces());
  ASSERT_TRUE(surfaces);
  const auto& cli = (*surfaces)[0];
  const auto& desktop = (*surfaces)[1];
  ASSERT_EQ(cli.targets.size(), 1u);
  const auto cli_id = cli.targets[0].id;
  for (const auto& a : cli.capabilities) {
    EXPECT_TRUE(a.available);
    EXPECT_EQ(a.preferred_target, cli_id);
  }
  ASSERT_EQ(desktop.targets.size(), 1u);  // only the first bundle
  EXPECT_EQ(desktop.targets[0].id, target_id("desktop", root_ / "Applications/Claude.app"));
  const auto* nav = desktop.capability(CapabilityKnown::kDesktopNavigation);
  ASSERT_NE(nav, nullptr);
  EXPECT_TRUE(nav->available);
  const auto* server = desktop.capability(CapabilityKnown::kAppServer);
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(server->available);
  EXPECT_EQ(server->unavailable_reason, surface::AgentUnavailableReason(UnavailableKnown::kUnsupported));

  auto valid = runtime_.block_on(discovery.validate_target(cli_id, CapabilityKnown::kConfigureHooks));
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->version, "2.1.347");
  auto stale = runtime_.block_on(discovery.validate_target(cli_id, CapabilityKnown::kDesktopNavigation));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "stale Claude target " + cli_id.value);
  fs::remove(cli_path);
  stale = runtime_.block_on(discovery.validate_target(cli_id, CapabilityKnown::kConfigureHooks));
  EXPECT_FALSE(stale);
}

// The discovery goes (the application exits) while its probes run on the blocking pool:
// the job works on what it owns, so the run ends with its answer, not a read of freed
// memory (which the address sanitizer reports).
TEST_F(ClaudeDiscovery, TheDiscoveryMayGoWhileItsJobRuns) {
  const auto dir = root_ / "bin";
  const auto started = root_ / "started";
  const auto go = root_ / "go";
  // Tells that it runs, then answers once the test lets it (bounded: at most 10 s).
  fake(dir, "touch '" + started.string() + "'\ni=0\nwhile [ ! -e '" + go.string() +
                "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\necho 2.1.347");
  auto c = config({dir});
  c.version_timeout = std::chrono::seconds(20);
  auto discovery = std::make_unique<ClaudeSurfaceDiscovery>(runtime_, c);
  auto task = runtime_.spawn(discovery->discover_surfaces());
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started));
  discovery.reset();
  std::ofstream(go).put('\n');
  auto surfaces = task.blocking_join();
  ASSERT_TRUE(surfaces && *surfaces);
  ASSERT_EQ((**surfaces)[0].targets.size(), 1u);
  EXPECT_EQ((**surfaces)[0].targets[0].version, "2.1.347");
}

TEST(ClaudeDiscoveryHelpers, IdsDirectoriesAndPath) {
  const auto a = target_id("cli", "/usr/local/bin/claude");
  EXPECT_EQ(a, target_id("cli", "/usr/local/bin/claude"));
  EXPECT_NE(a, target_id("desktop", "/usr/local/bin/claude"));
  EXPECT_TRUE(a.value.starts_with("claude:cli:"));
  EXPECT_EQ(a.value.size(), std::string("claude:cli:").size() + 16);
  EXPECT_EQ(known_executable_directories(std::nullopt).size(), 5u);
  const auto dirs = known_executable_directories(fs::path("/h"));
  ASSERT_EQ(dirs.size(), 16u);
  EXPECT_EQ(dirs[6], "/h/.local/bin");
  EXPECT_EQ(dirs.back(), "/h/.claude/local");
  EXPECT_EQ(runtime_path_for_executable("/usr/bin/claude", std::nullopt),
            "/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/home/linuxbrew/.linuxbrew/bin");
  EXPECT_EQ(runtime_path_for_executable("/a:b/claude", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kivo_tovik_agent_claude::discovery
