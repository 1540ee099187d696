// Where agent tools are looked for, over a temporary home laid out as the Node and tool
// managers leave it.
#include "kivo_tovik_core/tool_directories.h"

#include "kivo_tovik_core/agent_homes.h"
#include "kivo_tovik_core/usage/scanner.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace kivo_tovik_core::tool_directories {
namespace {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    char dir[] = "/tmp/kvtools-XXXXXX";
    path = ::mkdtemp(dir);
  }
  ~TempHome() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

std::ptrdiff_t position(const std::vector<fs::path>& dirs, const fs::path& dir) {
  const auto it = std::find(dirs.begin(), dirs.end(), dir);
  return it == dirs.end() ? -1 : it - dirs.begin();
}

TEST(ToolDirectories, LinuxLayoutsInTheirOrder) {
  TempHome home;
  const fs::path& h = home.path;
  for (const char* version : {"v9.11.2", "v20.11.1", "v18.19.0"}) fs::create_directories(h / ".nvm/versions/node" / version / "bin");
  for (const char* version : {"v18.0.0", "v22.1.0"}) {
    fs::create_directories(h / ".local/share/fnm/node-versions" / version / "installation/bin");
  }
  std::ofstream(h / ".npmrc") << "registry=https://registry.npmjs.org/\n prefix = \"~/npm-prefix\"\n";
  const auto dirs = agent_tool_directories(h);

  // Each layout is listed, in the documented order.
  const std::vector<fs::path> expected = {
      "/usr/local/bin",
      "/usr/bin",
      "/home/linuxbrew/.linuxbrew/bin",
      h / ".linuxbrew/bin",
      h / ".local/bin",
      h / ".volta/bin",
      h / ".npm-global/bin",
      h / "npm-prefix/bin",
      h / ".nvm/versions/node/v20.11.1/bin",
      h / ".nvm/versions/node/v18.19.0/bin",
      h / ".nvm/versions/node/v9.11.2/bin",
      h / ".local/share/fnm/aliases/default/bin",
      h / ".local/share/fnm/node-versions/v22.1.0/installation/bin",
      h / ".local/share/fnm/node-versions/v18.0.0/installation/bin",
  };
  std::ptrdiff_t last = -1;
  for (const auto& dir : expected) {
    SCOPED_TRACE(dir.string());
    const auto at = position(dirs, dir);
    ASSERT_GE(at, 0);
    EXPECT_GT(at, last);
    last = at;
  }
  // Without a home, only the system's directories.
  EXPECT_EQ(agent_tool_directories(std::nullopt).size(), 5u);
}

TEST(ToolDirectories, SearchPathsAndTheLoginShell) {
  EXPECT_EQ(search_path_directories("/a::relative:/b:/a:"), (std::vector<fs::path>{"/a", "/b"}));
  EXPECT_TRUE(search_path_directories("").empty());

  TempHome home;
  const fs::path shell = home.path / "shell";
  std::ofstream(shell) << "#!/bin/sh\nPATH=/from/login:/bin; export PATH\n[ \"$1\" = -lc ] && exec /bin/sh -c \"$2\"\n";
  fs::permissions(shell, fs::perms(0755));
  EXPECT_EQ(login_shell_search_path(shell), "/from/login:/bin");
  EXPECT_EQ(login_shell_search_path(home.path / "missing"), std::nullopt);

  // The user's shell is the one the password database names; $SHELL stands in only where
  // it names none, and /bin/sh where neither does.
  const char* before = std::getenv("SHELL");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("SHELL", "/from/the/environment", 1);
  const passwd* entry = ::getpwuid(::getuid());
  const bool listed = entry != nullptr && entry->pw_shell != nullptr && entry->pw_shell[0] == '/';
  EXPECT_EQ(default_login_shell(), listed ? fs::path(entry->pw_shell) : fs::path("/from/the/environment"));
  if (saved) {
    ::setenv("SHELL", saved->c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
}

// Restores an environment variable at the end of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* before = std::getenv(name)) saved_ = before;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A home whose start files for bash, zsh and fish each greet on standard output, put
// login-bin first in PATH and export the agents' relocation variables.
void write_shell_start_files(const fs::path& home) {
  const std::string bin = (home / "login-bin").string();
  fs::create_directories(home / ".config" / "fish");
  std::ofstream(home / ".profile") << "echo 'Welcome to bash'\nPATH=\"" << bin << ":$PATH\"\nexport PATH\n"
                                   << "export CLAUDE_CONFIG_DIR=\"" << (home / "claude-elsewhere").string() << "\"\n"
                                   << "export CODEX_HOME=\"" << (home / "codex-elsewhere").string() << "\"\n";
  std::ofstream(home / ".zprofile") << "echo 'Welcome to zsh'\npath=(" << bin << " $path)\n"
                                    << "export CLAUDE_CONFIG_DIR=" << (home / "claude-elsewhere").string() << "\n"
                                    << "export CODEX_HOME=" << (home / "codex-elsewhere").string() << "\n";
  std::ofstream(home / ".config" / "fish" / "config.fish")
      << "echo 'Welcome to fish'\nset -gx PATH " << bin << " $PATH\n"
      << "set -gx CLAUDE_CONFIG_DIR " << (home / "claude-elsewhere").string() << "\n"
      << "set -gx CODEX_HOME " << (home / "codex-elsewhere").string() << "\n";
}

// Each shell answers the same way: its exported PATH (the start file's directory first,
// the greeting not mixed in) and the relocation variables its start files export.
TEST(ToolDirectories, BashZshAndFishAnswerTheirLoginEnvironment) {
  TempHome home;
  write_shell_start_files(home.path);
  const ScopedEnv home_env("HOME", home.path.string());
  const ScopedEnv config_env("XDG_CONFIG_HOME", (home.path / ".config").string());
  const ScopedEnv zdotdir("ZDOTDIR", std::nullopt);
  const ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
  const ScopedEnv codex("CODEX_HOME", std::nullopt);
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"}) {
    SCOPED_TRACE(shell);
    ASSERT_TRUE(fs::exists(shell)) << shell << " is missing: tools/bootstrap.sh installs it";
    const auto environment = read_login_shell_environment(shell);
    ASSERT_TRUE(environment.has_value());
    ASSERT_TRUE(environment->contains("PATH"));
    const auto dirs = search_path_directories(environment->at("PATH"));
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs.front(), home.path / "login-bin");
    EXPECT_GE(position(dirs, "/usr/bin"), 0);
    EXPECT_EQ(environment->at("CLAUDE_CONFIG_DIR"), (home.path / "claude-elsewhere").string());
    EXPECT_EQ(environment->at("CODEX_HOME"), (home.path / "codex-elsewhere").string());
  }
  // Output without the marker (a shell that ignored the command) is no answer.
  EXPECT_EQ(parse_login_shell_environment("PATH=/bin"), std::nullopt);
  EXPECT_EQ(parse_login_shell_environment(std::string("noise ") + std::string(kLoginEnvironmentMarker) + "\n"),
            std::nullopt);
  EXPECT_EQ(parse_login_shell_environment(std::string("hi\n") + std::string(kLoginEnvironmentMarker) +
                                          std::string("\nA=1\0B=x=y\nz\0", 13)),
            (ShellEnvironment{{"A", "1"}, {"B", "x=y\nz"}}));
}

// A desktop-started process takes the agents' homes from the login shell where its own
// environment names none, exports them for the agents it starts, and says where each
// came from; its own values win.
TEST(AgentHomes, LoginShellHomesAreAdoptedWhereTheProcessHasNone) {
  TempHome home;
  write_shell_start_files(home.path);
  const ScopedEnv home_env("HOME", home.path.string());
  const ScopedEnv config_env("XDG_CONFIG_HOME", (home.path / ".config").string());
  const ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
  const ScopedEnv codex("CODEX_HOME", "/own/codex");
  const auto adopted = agent_homes::adopt_login_shell_homes(home.path, "/usr/bin/fish");
  EXPECT_EQ(adopted.claude.dir, home.path / "claude-elsewhere");
  EXPECT_EQ(adopted.claude.source, "$CLAUDE_CONFIG_DIR of the login shell /usr/bin/fish");
  EXPECT_EQ(agent_homes::claude_config_dir(home.path), home.path / "claude-elsewhere");
  EXPECT_EQ(std::getenv("CLAUDE_CONFIG_DIR"), (home.path / "claude-elsewhere").string());
  EXPECT_EQ(adopted.codex.dir, fs::path("/own/codex"));
  EXPECT_EQ(adopted.codex.source, "$CODEX_HOME");
  EXPECT_EQ(agent_homes::codex_home(home.path), fs::path("/own/codex"));
  EXPECT_NE(adopted.describe().find("Claude Code " + (home.path / "claude-elsewhere").string()), std::string::npos);

  // No shell: the defaults.
  const ScopedEnv no_claude("CLAUDE_CONFIG_DIR", std::nullopt);
  const ScopedEnv no_codex("CODEX_HOME", std::nullopt);
  const auto plain = agent_homes::adopt_login_shell_homes(home.path, home.path / "no-shell");
  EXPECT_EQ(plain.claude.dir, home.path / ".claude");
  EXPECT_EQ(plain.codex.dir, home.path / ".codex");
  EXPECT_EQ(plain.codex.source, "default");
}

// The agents' relocation variables move their directories, and with them every file we
// read or write there; a relative value is ignored, as an unset one.
TEST(AgentHomes, RelocationVariablesMoveTheAgentsDirectories) {
  const struct {
    const char* variable;
    const char* value;
    fs::path (*dir)(const fs::path&);
    fs::path expected;
  } cases[] = {
      {"CLAUDE_CONFIG_DIR", "/elsewhere/claude", agent_homes::claude_config_dir, "/elsewhere/claude"},
      {"CLAUDE_CONFIG_DIR", "relative", agent_homes::claude_config_dir, "/h/.claude"},
      {"CLAUDE_CONFIG_DIR", nullptr, agent_homes::claude_config_dir, "/h/.claude"},
      {"CODEX_HOME", "/elsewhere/codex", agent_homes::codex_home, "/elsewhere/codex"},
      {"CODEX_HOME", nullptr, agent_homes::codex_home, "/h/.codex"},
      {"XDG_CONFIG_HOME", "/elsewhere/config", agent_homes::xdg_config_home, "/elsewhere/config"},
      {"XDG_CONFIG_HOME", nullptr, agent_homes::xdg_config_home, "/h/.config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
    const char* before = std::getenv(c.variable);
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    if (c.value) {
      ::setenv(c.variable, c.value, 1);
    } else {
      ::unsetenv(c.variable);
    }
    EXPECT_EQ(c.dir("/h"), c.expected);
    if (c.value && c.expected != fs::path("/h/.claude")) {
      const auto roots = usage::GlobalUsageCollector::default_roots(fs::path("/h"));
      EXPECT_TRUE(std::any_of(roots.begin(), roots.end(), [&](const auto& root) {
        return root.path.native().starts_with(c.expected.native());
      }));
    }
    if (saved) {
      ::setenv(c.variable, saved->c_str(), 1);
    } else {
      ::unsetenv(c.variable);
    }
  }
}

}  // namespace
}  // namespace kivo_tovik_core::tool_directories
