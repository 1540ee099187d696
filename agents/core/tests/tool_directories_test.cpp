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
#include <iterator>
#include <optional>
#include <string>
#include <thread>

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
  std::ofstream(shell) << "#!/bin/sh\nPATH=/from/login:/bin; export PATH\n[ \"$1\" = -lic ] && exec /bin/sh -c \"$2\"\n";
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

// A home laid out as the distributions' skeletons leave it: the login files greet on
// standard output and put login-bin first in PATH, bash's ~/.profile sources ~/.bashrc,
// and the agents' relocation variables are exported only where an interactive shell reads
// them (after ~/.bashrc's "not interactive: return", in ~/.zshrc, behind fish's
// is-interactive); bash's ~/.bash_logout prints after the answer.
void write_shell_start_files(const fs::path& home) {
  const std::string bin = (home / "login-bin").string();
  const std::string claude = (home / "claude-elsewhere").string();
  const std::string codex = (home / "codex-elsewhere").string();
  fs::create_directories(home / ".config" / "fish");
  std::ofstream(home / ".profile") << "echo 'Welcome to bash'\nPATH=\"" << bin << ":$PATH\"\nexport PATH\n"
                                   << "if [ -n \"$BASH_VERSION\" ] && [ -f \"$HOME/.bashrc\" ]; then . \"$HOME/.bashrc\"; fi\n";
  std::ofstream(home / ".bashrc") << "case $- in\n  *i*) ;;\n  *) return;;\nesac\necho 'bash rc says hi'\n"
                                  << "export CLAUDE_CONFIG_DIR=\"" << claude << "\"\nexport CODEX_HOME=\"" << codex << "\"\n";
  std::ofstream(home / ".bash_logout") << "echo 'Bye from bash'\n";
  std::ofstream(home / ".zprofile") << "echo 'Welcome to zsh'\npath=(" << bin << " $path)\n";
  std::ofstream(home / ".zshrc") << "echo 'zsh rc says hi'\nexport CLAUDE_CONFIG_DIR=" << claude << "\n"
                                 << "export CODEX_HOME=" << codex << "\n";
  std::ofstream(home / ".config" / "fish" / "config.fish")
      << "echo 'Welcome to fish'\nset -gx PATH " << bin << " $PATH\n"
      << "if status is-interactive\n  set -gx CLAUDE_CONFIG_DIR " << claude << "\n  set -gx CODEX_HOME " << codex
      << "\nend\n";
}

// Each shell answers the same way, read as a terminal reads it: its exported PATH (the
// login file's directory first, the greetings not mixed in) and the relocation variables
// that only its interactive start files export.
TEST(ToolDirectories, BashZshAndFishAnswerTheirInteractiveLoginEnvironment) {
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
  // Output without both markers (a shell that ignored the command, an answer cut short)
  // is no answer; what is printed around them is ignored.
  const std::string begin = std::string(kLoginEnvironmentMarker) + "\n";
  const std::string end = std::string(kLoginEnvironmentEndMarker) + "\n";
  EXPECT_EQ(parse_login_shell_environment("PATH=/bin"), std::nullopt);
  EXPECT_EQ(parse_login_shell_environment("noise " + begin + end), std::nullopt);
  EXPECT_EQ(parse_login_shell_environment("hi\n" + begin + std::string("A=1\0B=x=", 8)), std::nullopt);
  EXPECT_EQ(parse_login_shell_environment("hi\n" + begin + std::string("A=1\0B=x=y\nz\0", 12) + end + "bye\nC=3"),
            (ShellEnvironment{{"A", "1"}, {"B", "x=y\nz"}}));
  EXPECT_EQ(parse_login_shell_environment(begin + end), ShellEnvironment{});
}

// Writes `body` as an executable shell script.
void write_executable(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms(0755));
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Up to 20 s for `path` to hold a pid.
pid_t wait_for_pid_file(const fs::path& path) {
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// Up to 20 s for `pid` to be gone.
bool wait_until_gone(pid_t pid) {
  for (int i = 0; i < 400 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !process_alive(pid);
}

// A start file that never returns costs the bound, not a hang: the shell and what it
// started are killed together, and the answer is none.
TEST(ToolDirectories, HangingStartFileIsKilledAtTheBound) {
  TempHome home;
  const ScopedEnv home_env("HOME", home.path.string());
  std::ofstream(home.path / ".profile") << ". \"$HOME/.bashrc\"\n";
  std::ofstream(home.path / ".bashrc") << "echo $$ > \"$HOME/shell.pid\"\nsleep 60 &\necho $! > \"$HOME/sleep.pid\"\nwait\n";
  EXPECT_EQ(read_login_shell_environment("/bin/bash", std::chrono::seconds(3)), std::nullopt);
  const pid_t shell = wait_for_pid_file(home.path / "shell.pid");
  const pid_t sleeper = wait_for_pid_file(home.path / "sleep.pid");
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(wait_until_gone(shell));
  EXPECT_TRUE(wait_until_gone(sleeper));
}

// The read is begun in the background and returns at once: here the start file waits
// for a file that the test writes only after begin_login_shell_read has returned. Every
// later ask shares that one read, and the shell runs once.
TEST(ToolDirectories, LoginShellIsReadOnceInTheBackground) {
  TempHome home;
  const ScopedEnv home_env("HOME", home.path.string());
  const fs::path shell = home.path / "shell";
  write_executable(shell, "echo run >> \"$HOME/runs\"\n"
                          "while [ ! -e \"$HOME/release\" ]; do sleep 0.02; done\n"
                          "CODEX_HOME=/from/rc; export CODEX_HOME\n"
                          "[ \"$1\" = -lic ] && exec /bin/sh -c \"$2\"\n");
  begin_login_shell_read(shell);
  // Had the call waited for the shell, the shell would have waited for this file until
  // its bound killed it, and the answer would be none.
  std::ofstream(home.path / "release") << "go\n";
  EXPECT_EQ(login_shell_variable(shell, "CODEX_HOME"), "/from/rc");
  EXPECT_EQ(login_shell_variable(shell, "CODEX_HOME"), "/from/rc");
  begin_login_shell_read(shell);
  std::ifstream runs(home.path / "runs");
  std::string all((std::istreambuf_iterator<char>(runs)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "run\n");
}

// A desktop-started process takes the agents' homes from the login shell where its own
// environment names none, hands them to the agents it starts, and says where each came
// from; its own values win, and its environment is never changed.
TEST(AgentHomes, LoginShellHomesAreFollowedWhereTheProcessHasNone) {
  TempHome home;
  write_shell_start_files(home.path);
  const ScopedEnv home_env("HOME", home.path.string());
  const ScopedEnv config_env("XDG_CONFIG_HOME", (home.path / ".config").string());
  const ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
  const ScopedEnv codex("CODEX_HOME", "/own/codex");
  agent_homes::follow_login_shell(fs::path("/bin/bash"));
  const auto adopted = agent_homes::adopted_homes(home.path);
  EXPECT_EQ(adopted.claude.dir, home.path / "claude-elsewhere");
  EXPECT_EQ(adopted.claude.source, "$CLAUDE_CONFIG_DIR of the login shell /bin/bash");
  EXPECT_EQ(agent_homes::claude_config_dir(home.path), home.path / "claude-elsewhere");
  EXPECT_EQ(std::getenv("CLAUDE_CONFIG_DIR"), nullptr);
  EXPECT_EQ(adopted.codex.dir, fs::path("/own/codex"));
  EXPECT_EQ(adopted.codex.source, "$CODEX_HOME");
  EXPECT_EQ(agent_homes::codex_home(home.path), fs::path("/own/codex"));
  EXPECT_NE(adopted.describe().find("Claude Code " + (home.path / "claude-elsewhere").string()), std::string::npos);
  auto child = base::process::Environment::inherit();
  agent_homes::export_login_shell_homes(child);
  EXPECT_EQ(child.get("CLAUDE_CONFIG_DIR", ::environ), (home.path / "claude-elsewhere").string());
  EXPECT_EQ(child.get("CODEX_HOME", ::environ), "/own/codex");

  // No shell followed: the defaults.
  const ScopedEnv no_codex("CODEX_HOME", std::nullopt);
  agent_homes::follow_login_shell(std::nullopt);
  const auto plain = agent_homes::adopted_homes(home.path);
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
