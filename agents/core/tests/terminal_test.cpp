// Terminal integrations and navigation links from a table of contexts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kivo_tovik_core/hooks/agent_navigation.h"
#include "kivo_tovik_core/hooks/terminal.h"

namespace {

using namespace kivo_tovik_core::hooks;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::NavigationStability;
using kivo_tovik_protocol::TerminalContext;

TEST(TerminalIntegrations, ResolveFromContexts) {
  const auto with = [](auto fill) {
    TerminalContext c;
    fill(c);
    return base::json::encode(terminal::resolve_terminal_integrations(c));
  };
  EXPECT_EQ(with([](TerminalContext& c) { c.cmux_surface_id = "s"; }),
            R"([{"id":"cmux","capabilities":["deep_link","api_integration"]}])");
  EXPECT_EQ(with([](TerminalContext& c) {
              c.terminal_program = "iTerm.app";
              c.iterm_session_id = "w0t0p0:ABC";
              c.tmux_pane = "%1";
            }),
            R"([{"id":"iterm2","capabilities":["deep_link","api_integration"],"deep_link":"iterm2:///reveal?sessionid=w0t0p0%3AABC"},{"id":"tmux","capabilities":["api_integration"]}])");
  EXPECT_EQ(with([](TerminalContext& c) {
              c.cmux_workspace_id = "w 1";
              c.cmux_surface_id = "s";
              c.iterm_session_id = "x";
            }),
            R"([{"id":"cmux","capabilities":["deep_link","api_integration"],"deep_link":"cmux://workspace/w%201/surface/s"}])");
  EXPECT_EQ(with([](TerminalContext& c) { c.terminal_bundle_id = "COM.APPLE.TERMINAL"; }),
            R"([{"id":"apple_terminal","capabilities":["api_integration"]}])");
  EXPECT_EQ(with([](TerminalContext& c) { c.terminal_program = "ConEmu"; }),
            R"([{"id":"conemu","capabilities":["api_integration"]}])");
  EXPECT_EQ(with([](TerminalContext& c) { c.terminal_program = "xterm"; }), "[]");
}

// Linux terminals that set no TERM_PROGRAM are known by their own variables, and each
// program name (TERM_PROGRAM's "vscode" included) gives its integration.
TEST(TerminalIntegrations, LinuxTerminalsByWhatTheySet) {
  using Env = std::map<std::string, std::string, std::less<>>;
  const struct {
    Env env;
    const char* program;  // nullptr: none
  } cases[] = {
      {{{"VTE_VERSION", "7006"}, {"GNOME_TERMINAL_SCREEN", "/org/gnome/Terminal/screen/1"}}, "gnome-terminal"},
      {{{"VTE_VERSION", "7006"}}, "vte"},
      {{{"VTE_VERSION", "7006"}, {"TILIX_ID", "x"}}, "tilix"},
      {{{"KONSOLE_VERSION", "230804"}, {"TERM", "xterm-256color"}}, "konsole"},
      {{{"KITTY_WINDOW_ID", "1"}}, "kitty"},
      {{{"TERM", "xterm-kitty"}}, "kitty"},
      {{{"ALACRITTY_WINDOW_ID", "94"}}, "alacritty"},
      {{{"TERM", "foot"}}, "foot"},
      {{{"TERM", "foot-extra"}}, "foot"},
      // A terminal started from kitty inherits its variable; its own TERM wins.
      {{{"KITTY_WINDOW_ID", "1"}, {"TERM", "alacritty"}}, "alacritty"},
      {{{"TERM", "xterm-256color"}}, nullptr},
      {{{"VTE_VERSION", "  "}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    const auto program = terminal::linux_terminal_program(base::map_env(c.env));
    SCOPED_TRACE(c.program ? c.program : "(none)");
    EXPECT_EQ(program, c.program ? std::optional<std::string>(c.program) : std::nullopt);
  }
  const auto ids = [](std::string program) {
    TerminalContext c;
    c.terminal_program = std::move(program);
    c.tmux_pane = "%1";
    std::string out;
    for (const auto& i : terminal::resolve_terminal_integrations(c)) out += i.id + " ";
    return out;
  };
  EXPECT_EQ(ids("vscode"), "vscode tmux ");
  EXPECT_EQ(ids("gnome-terminal"), "gnome_terminal tmux ");
  EXPECT_EQ(ids("Konsole"), "konsole tmux ");
  EXPECT_EQ(ids("kitty"), "kitty tmux ");
  EXPECT_EQ(ids("alacritty"), "alacritty tmux ");
  EXPECT_EQ(ids("foot"), "foot tmux ");
  EXPECT_EQ(ids("vte"), "vte tmux ");
  EXPECT_EQ(ids("xterm"), "tmux ");
}

// The controlling terminal comes from /proc: a process that holds a pseudo terminal as
// its controlling terminal names it, one without names none, a gone one none.
TEST(TerminalIntegrations, ControllingTerminalFromProc) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t with_tty = ::fork();
  ASSERT_GE(with_tty, 0);
  if (with_tty == 0) {
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);  // the first terminal a session leader opens
    (void)::ioctl(fd, TIOCSCTTY, 0);
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  const pid_t without = ::fork();
  ASSERT_GE(without, 0);
  if (without == 0) {
    ::setsid();
    (void)::write(ready[1], "y", 1);
    ::pause();
    ::_exit(0);
  }
  char byte[2];
  ASSERT_EQ(::read(ready[0], byte, 1), 1);
  ASSERT_EQ(::read(ready[0], byte + 1, 1), 1);
  EXPECT_EQ(terminal::controlling_terminal(static_cast<std::uint32_t>(with_tty)), slave);
  EXPECT_EQ(terminal::controlling_terminal(static_cast<std::uint32_t>(without)), std::nullopt);
  for (const pid_t child : {with_tty, without}) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(terminal::controlling_terminal(static_cast<std::uint32_t>(with_tty)), std::nullopt);
  ::close(master);
  ::close(ready[0]);
  ::close(ready[1]);

  // A command name with spaces and ")" is no field; pts numbers above 255 and consoles.
  char dir[] = "/tmp/kvproc-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(dir);
  const auto stat_of = [&](int pid, const std::string& line) {
    std::filesystem::create_directories(root / std::to_string(pid));
    std::ofstream(root / std::to_string(pid) / "stat") << line;
  };
  stat_of(1, "1 (a b) c) S 1 1 1 1083436 1 0");
  stat_of(2, "2 (agetty) S 1 2 2 1026 2 0");
  stat_of(3, "3 (x) S 1 3 3 0 -1 0");
  EXPECT_EQ(terminal::controlling_terminal(1, root), "/dev/pts/300");
  EXPECT_EQ(terminal::controlling_terminal(2, root), "/dev/tty2");
  EXPECT_EQ(terminal::controlling_terminal(3, root), std::nullopt);
  std::filesystem::remove_all(root);
}

TEST(TerminalIntegrations, PercentEncodesBytes) {
  EXPECT_EQ(terminal::percent_encode_component("a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(terminal::percent_encode_component("a b\xC3\xA9"), "a%20b%C3%A9");
  std::vector<kivo_tovik_protocol::TerminalIntegration> list;
  terminal::push_unique(list, terminal::integration("tmux", false, std::nullopt));
  terminal::push_unique(list, terminal::integration("tmux", true, "x"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].deep_link.has_value());
}

TEST(AgentNavigation, LinksForSessions) {
  using K = AgentProvider::Kind;
  const auto link = [](K kind, std::string_view id) {
    auto nav = agent_navigation::resolve_agent_navigation(kind, id);
    return nav ? nav->deep_link + (nav->stability == NavigationStability::kStable ? " stable" : " best_effort")
               : std::string("none");
  };
  EXPECT_EQ(link(K::kClaudeCode, "  unknown "), "none");
  EXPECT_EQ(link(K::kClaudeCode, "session_01ab"), "claude://code/session_01ab stable");
  for (const char* id : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                         "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_EQ(link(K::kClaudeCode, id), "claude://resume?session=67e55044-10b1-426f-9247-bb680e5fe0c8 best_effort")
        << id;
  }
  EXPECT_EQ(link(K::kClaudeCode, "{67e55044-10b1-426f-9247-bb680e5fe0c8"), "none");
  EXPECT_EQ(link(K::kClaudeCode, "abc"), "none");
  EXPECT_EQ(link(K::kCodex, "abc"), "codex://threads/abc stable");
  EXPECT_EQ(link(K::kHermes, "abc"), "none");

  EXPECT_EQ(agent_navigation::resolve_new_agent_navigation(K::kCodex, "fix the build")->deep_link,
            "codex://threads/new?prompt=fix%20the%20build");
  EXPECT_EQ(agent_navigation::resolve_new_agent_navigation(K::kCodex, "  ")->deep_link, "codex://threads/new");
  EXPECT_EQ(agent_navigation::resolve_new_agent_navigation(K::kClaudeCode, "a-b")->deep_link,
            "claude://claude.ai/new?q=a%2Db");
  EXPECT_FALSE(agent_navigation::resolve_new_agent_navigation(K::kOpenCode, std::nullopt).has_value());
}

}  // namespace
