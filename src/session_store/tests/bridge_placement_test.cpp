// Hook bridge placement over real files in a temporary directory: the source
// candidates, the refresh rule and the copy next to the executable.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "../../tests/app_fixture.h"
#include "app_lib/session_store/bridge_placement.h"
#include "base/runtime/runtime.h"

namespace app_lib::session_store {
namespace {

namespace fs = std::filesystem;

class BridgePlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::rt::RuntimeOptions options;
    options.worker_threads = 1;
    runtime = std::make_unique<base::rt::Runtime>(options);
  }

  static void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void age(const fs::path& path, int seconds) {
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(seconds));
  }

  BridgePlacementEnv env(std::map<std::string, std::string, std::less<>> vars) const {
    BridgePlacementEnv e;
    const fs::path exe = dir() / "app" / "murmex";
    e.current_exe = [exe]() -> base::Result<fs::path> { return exe; };
    e.env = base::map_env(std::move(vars));
    e.login_shell = dir() / "no-shell";
    return e;
  }
  fs::path dir() const { return home.dir; }
  fs::path destination() const { return dir() / "app" / "kivo-hook-bridge"; }

  base::Result<fs::path> ensure(BridgePlacementEnv e) { return runtime->block_on(ensure_hook_bridge_available(*runtime, e)); }

  testing::TempHome home;
  std::unique_ptr<base::rt::Runtime> runtime;
};

TEST_F(BridgePlacementTest, CandidatesInOrder) {
  write(dir() / "cmux" / "Applications" / "cmux.app" / "bin" / "kivo-hook-bridge", "cmux");
  write(dir() / "b" / "kivo-hook-bridge", "b");
  write(dir() / "c" / "kivo-hook-bridge", "c");
  const std::string path = (dir() / "cmux" / "Applications" / "cmux.app" / "bin").string() + "::" +
                           (dir() / "a").string() + ":" + (dir() / "b").string() + ":" + (dir() / "c").string();
  // The explicit path is listed as given, even when missing; one search hit follows.
  EXPECT_EQ(hook_bridge_source_candidates(env({{"KIVO_HOOK_BRIDGE_PATH", "/nowhere/bridge"}, {"PATH", path}})),
            (std::vector<fs::path>{"/nowhere/bridge", dir() / "b" / "kivo-hook-bridge"}));
  EXPECT_TRUE(hook_bridge_source_candidates(env({})).empty());
}

// The user's real login shells, whose start files greet on standard output: the
// greeting is not taken for part of PATH, and the start files' directory comes first.
TEST_F(BridgePlacementTest, LoginShellSearchPathComesFirst) {
  write(dir() / "login" / "kivo-hook-bridge", "login");
  write(dir() / "plain" / "kivo-hook-bridge", "plain");
  const fs::path shell_home = dir() / "shell-home";
  const std::string login = (dir() / "login").string();
  write(shell_home / ".profile", "echo 'Welcome'\nPATH=\"" + login + ":$PATH\"\nexport PATH\n");
  write(shell_home / ".zprofile", "echo 'Welcome'\npath=(" + login + " $path)\n");
  write(shell_home / ".config" / "fish" / "config.fish", "echo 'Welcome'\nset -gx PATH " + login + " $PATH\n");
  const char* saved_home = std::getenv("HOME");
  const std::string restore = saved_home ? saved_home : "";
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> restore_config =
      saved_config ? std::optional<std::string>(saved_config) : std::nullopt;
  ::setenv("HOME", shell_home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (shell_home / ".config").c_str(), 1);
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"}) {
    SCOPED_TRACE(shell);
    EXPECT_TRUE(fs::exists(shell)) << shell << " is missing: tools/bootstrap.sh installs it";
    auto e = env({{"PATH", (dir() / "plain").string()}});
    e.login_shell = shell;
    EXPECT_EQ(hook_bridge_source_candidates(e), (std::vector<fs::path>{dir() / "login" / "kivo-hook-bridge"}));
  }
  if (restore_config) {
    ::setenv("XDG_CONFIG_HOME", restore_config->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ::setenv("HOME", restore.c_str(), 1);
}

TEST_F(BridgePlacementTest, RefreshCopiesOnlyWhenNeeded) {
  const fs::path source = dir() / "src" / "kivo-hook-bridge";
  write(source, "new bridge");
  auto e = env({{"KIVO_HOOK_BRIDGE_PATH", source.string()}});
  // Missing destination: copied and marked 0755.
  ASSERT_EQ(ensure(e), destination());
  EXPECT_EQ(read(destination()), "new bridge");
  struct stat info {};
  ASSERT_EQ(::stat(destination().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // Same size and newer destination: left alone.
  write(destination(), "old bridge");
  age(source, 100);
  ASSERT_EQ(ensure(e), destination());
  EXPECT_EQ(read(destination()), "old bridge");
  // Same size, older destination: copied again.
  age(destination(), 200);
  ASSERT_EQ(ensure(e), destination());
  EXPECT_EQ(read(destination()), "new bridge");
  // Another size: always copied, whatever the age.
  write(destination(), "a much longer bridge");
  age(source, 1000);
  ASSERT_EQ(ensure(e), destination());
  EXPECT_EQ(read(destination()), "new bridge");
}

// A bridge in use (an approval waits in it) is replaced by a rename: the running program
// keeps its file, and the new one is whole under the name.
TEST_F(BridgePlacementTest, ARunningBridgeIsReplacedBesideItself) {
  fs::create_directories(destination().parent_path());
  fs::copy_file("/bin/sleep", destination());
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::execl(destination().c_str(), "kivo-hook-bridge", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Running once its executable is the bridge file.
  const fs::path exe = "/proc/" + std::to_string(running) + "/exe";
  for (std::error_code ec; fs::read_symlink(exe, ec) != destination();) std::this_thread::yield();
  const fs::path source = dir() / "src" / "kivo-hook-bridge";
  write(source, "a newer bridge of another size");
  auto placed = ensure(env({{"KIVO_HOOK_BRIDGE_PATH", source.string()}}));
  ::kill(running, SIGKILL);
  int status = 0;
  ::waitpid(running, &status, 0);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(read(destination()), "a newer bridge of another size");
  struct stat info {};
  ASSERT_EQ(::stat(destination().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the running bridge was disturbed";
}

// Bridges that report their version are compared by it, never by size or age alone.
TEST_F(BridgePlacementTest, AnOlderBridgeNeverReplacesANewerOne) {
  const fs::path source = dir() / "src" / "kivo-hook-bridge";
  const auto bridge = [](const fs::path& path, std::string_view version) {
    write(path, "#!/bin/sh\n" + (version.empty() ? std::string("exit 1") : "echo 'kivo-hook-bridge " +
                                                                              std::string(version) + "'") + "\n");
    fs::permissions(path, fs::perms(0755));
  };
  const struct {
    const char* name;
    const char* source;
    const char* destination;
    bool replaced;
  } cases[] = {
      {"older source, newer in place", "0.2.0", "0.3.0", false},
      {"newer by number, not by text", "0.10.0", "0.9.0", true},
      {"source without a version", "", "0.1.0", false},
      {"in place without a version", "0.1.0", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge(source, c.source);
    bridge(destination(), c.destination);
    // The source looks newer by every other measure.
    write(source, read(source) + "# padding\n");
    age(destination(), 1000);
    EXPECT_EQ(hook_bridge_version(source).has_value(), *c.source != '\0');
    ASSERT_EQ(ensure(env({{"KIVO_HOOK_BRIDGE_PATH", source.string()}})), destination());
    EXPECT_EQ(read(destination()) == read(source), c.replaced);
  }
  EXPECT_EQ(hook_bridge_version(source), (std::vector<unsigned long>{0, 1, 0}));
}

// A bridge that an installed package put next to the executable belongs to the package:
// left as installed, whatever newer source is found, and the one the hooks call. Where
// none is in place, a directory of another user's is never written.
TEST_F(BridgePlacementTest, APackagesBridgeIsLeftAsInstalled) {
  const fs::path source = dir() / "src" / "kivo-hook-bridge";
  write(source, "the user's newer bridge of another size");
  write(destination(), "package bridge");
  age(destination(), 100000);
  auto e = env({{"KIVO_HOOK_BRIDGE_PATH", source.string()}});
  if (::geteuid() == 0) {
    // Really another user's file (nobody's), as a package's is root's.
    ASSERT_EQ(::chown(destination().c_str(), 65534, 65534), 0);
  } else {
    e.owned_by_user = [bridge = destination()](const fs::path& path) { return path != bridge; };
  }
  ASSERT_EQ(ensure(e), destination());
  EXPECT_EQ(read(destination()), "package bridge");
  EXPECT_EQ(hook_bridge_owner(destination(), e), HookBridgeOwner::kPackage);
  EXPECT_EQ(describe_hook_bridge(destination(), HookBridgeOwner::kPackage),
            destination().string() + " (installed by a package, used as it is)");

  // Nothing in place, in a directory another user owns: nothing is written there.
  fs::remove(destination());
  auto foreign = env({{"KIVO_HOOK_BRIDGE_PATH", source.string()}});
  foreign.owned_by_user = [app = destination().parent_path()](const fs::path& path) { return path != app; };
  auto refused = ensure(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "kivo-hook-bridge is missing next to the app executable in " +
                                 destination().parent_path().string() +
                                 ", which belongs to another user; reinstall the package that provides Murmex");
  EXPECT_FALSE(fs::exists(destination()));
  // The user's own directory: placed, and said to be.
  ASSERT_EQ(ensure(e), destination());
  EXPECT_EQ(read(destination()), "the user's newer bridge of another size");
  EXPECT_EQ(hook_bridge_owner(destination(), env({})), HookBridgeOwner::kUser);
}

TEST_F(BridgePlacementTest, WithoutASourceTheCopyInPlaceServes) {
  EXPECT_EQ(ensure(env({{"KIVO_HOOK_BRIDGE_PATH", "/nowhere/bridge"}})).error(), std::string(kHookBridgeNotFound));
  write(destination(), "in place");
  age(destination(), 100000);
  // A link to the destination is the same file, not a source.
  fs::create_symlink(destination(), dir() / "link");
  ASSERT_EQ(ensure(env({{"KIVO_HOOK_BRIDGE_PATH", (dir() / "link").string()}})), destination());
  EXPECT_EQ(read(destination()), "in place");
  EXPECT_EQ(hook_bridge_needs_refresh(dir() / "missing", destination()).error(),
            "read hook bridge source metadata: No such file or directory");
}

}  // namespace
}  // namespace app_lib::session_store
