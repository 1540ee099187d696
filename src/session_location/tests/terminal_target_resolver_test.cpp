// Terminal target resolvers: the terminal window table, cmux surface matching, the cmux
// discovery order against a fake cmux, tmux panes of a real private server, the iTerm2
// and WezTerm identities and a session's target through its route.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app_lib/session_location/terminal_target_resolver.h"
#include "base/log/testing/capture_sink.h"
#include "kivo_tovik_core/tool_directories.h"
#include "murmex_text_injection/tmux.h"
#include "location_fixture.h"

namespace app_lib::session_location::test {
namespace {

namespace mti = murmex_text_injection;
using terminal_target_resolver::cmux_surface_matches_context;
using terminal_target_resolver::resolve_terminal_api_target;
using terminal_target_resolver::resolve_terminal_target;
using terminal_target_resolver::terminal_app_target_by_context;

// Resolved without error and without a target.
bool is_none(const TargetResult& result) { return result && !*result; }

const mti::types::TerminalWindowBackend& window_of(const TuiTarget& target) {
  return std::get<mti::types::TerminalWindowBackend>(target.backend);
}

// The macOS terminals keep their bundles; a Linux terminal, or any other program, goes by
// its own names (no ".app", no macOS bundle).
TEST(TerminalWindowTarget, CarrierFromProgramAndBundle) {
  struct Case {
    std::optional<std::string> program;
    std::optional<std::string> bundle;
    std::optional<std::string> want_bundle;
    std::string want_app, want_display;
    std::optional<std::string> want_exe;
  };
  const Case cases[] = {
      {"iTerm2", {}, "com.googlecode.iterm2", "iTerm", "iTerm.app", {}},
      {"iTerm.app", {}, "com.googlecode.iterm2", "iTerm.app", "iTerm.app", {}},
      {"ghostty", {}, "com.mitchellh.ghostty", "ghostty", "ghostty.app", {}},
      {"Apple_Terminal", {}, "com.apple.Terminal", "Terminal", "Terminal.app", {}},
      {std::nullopt, " com.mitchellh.ghostty ", "com.mitchellh.ghostty", "Terminal", "Terminal.app", {}},
      {"gnome-terminal", {}, "org.gnome.Terminal", "gnome-terminal", "GNOME Terminal", "gnome-terminal-server"},
      {"konsole", {}, "org.kde.konsole", "konsole", "Konsole", "konsole"},
      {"kitty", {}, "kitty", "kitty", "kitty", "kitty"},
      {"vscode", {}, "code", "vscode", "Visual Studio Code", "code"},
      {"foo", {}, {}, "foo", "foo", "foo"},
      {"  ", "  ", {}, "Terminal", "Terminal", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.value_or("<none>"));
    TerminalContext context;
    context.terminal_program = c.program;
    context.terminal_bundle_id = c.bundle;
    context.tty = "/dev/ttys004";
    context.current_directory = "/work/p";
    auto target = terminal_app_target_by_context(context);
    ASSERT_TRUE(target && *target);
    const auto& window = window_of(**target);
    EXPECT_EQ((*target)->id, "session-location-terminal-app");
    EXPECT_EQ((*target)->name, c.want_display);
    EXPECT_EQ(window.carrier_app.macos_bundle_id, c.want_bundle);
    EXPECT_EQ(window.carrier_app.macos_app_name, c.want_app);
    EXPECT_EQ(window.carrier_app.display_name, c.want_display);
    EXPECT_EQ(window.carrier_app.windows_exe, c.want_exe);
    EXPECT_EQ(window.tty, "/dev/ttys004");
    EXPECT_EQ((*target)->current_directory, "/work/p");
  }
  TerminalContext nowhere;
  nowhere.terminal_program = "iTerm2";
  EXPECT_TRUE(is_none(terminal_app_target_by_context(nowhere)));
}

// A terminal that names nothing is named by the program that drives the agent's terminal:
// a process on a pseudo terminal of ours is driven by this test's program.
TEST(TerminalWindowTarget, UnnamedTerminalIsNamedByItsProgram) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The shell stands for the terminal's shell, the sleep for the agent.
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);
    (void)::ioctl(fd, TIOCSCTTY, 0);
    const pid_t agent = ::fork();
    if (agent == 0) {
      ::pause();
      ::_exit(0);
    }
    (void)::write(ready[1], &agent, sizeof agent);
    ::pause();
    ::_exit(0);
  }
  pid_t agent = 0;
  ASSERT_EQ(::read(ready[0], &agent, sizeof agent), static_cast<ssize_t>(sizeof agent));
  TerminalContext context;
  context.process_id = static_cast<std::uint32_t>(agent);
  auto target = terminal_app_target_by_context(context);
  ::kill(agent, SIGKILL);
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  ::close(master);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(target && *target);
  const std::string own = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ((*target)->name, own);
  EXPECT_EQ(window_of(**target).carrier_app.windows_exe, own);
  EXPECT_FALSE(window_of(**target).carrier_app.macos_bundle_id);
}

TEST(CmuxSurfaceMatching, EachRuleAndTheTtyForms) {
  auto surface = [](std::string ref, std::string raw, std::optional<std::uint32_t> pid, std::optional<std::string> tty) {
    mti::types::CmuxSurfaceInfo s;
    s.workspace_ref = "ws-1";
    s.surface_ref = std::move(ref);
    s.raw_json = std::move(raw);
    s.pid = pid;
    s.tty = std::move(tty);
    return s;
  };
  struct Case {
    const char* name;
    mti::types::CmuxSurfaceInfo surface;
    TerminalContext context;
    bool matches;
  };
  TerminalContext by_id;
  by_id.cmux_surface_id = "S-1";
  TerminalContext by_panel;
  by_panel.cmux_workspace_id = "ws-1";
  by_panel.cmux_panel_id = "P-1";
  TerminalContext by_pid;
  by_pid.process_id = 77;
  TerminalContext by_tty;
  by_tty.tty = " ttys004";
  TerminalContext other_tty;
  other_tty.tty = "/dev/ttys005";
  const Case cases[] = {
      {"surface id", surface("S-1", "{}", {}, {}), by_id, true},
      {"uuid in raw json", surface("surface:2", R"({"uuid":"S-1"})", {}, {}), by_id, true},
      {"raw json unreadable", surface("surface:2", "{not json", {}, {}), by_id, false},
      {"panel and workspace", surface("x", R"({"panel_id":"P-1"})", {}, {}), by_panel, true},
      {"panel of another workspace", surface("x", R"({"panel_id":"P-2"})", {}, {}), by_panel, false},
      {"process", surface("x", "{}", 77u, {}), by_pid, true},
      {"tty with and without /dev/", surface("x", "{}", {}, "/dev/ttys004"), by_tty, true},
      {"another tty", surface("x", "{}", {}, "/dev/ttys004"), other_tty, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cmux_surface_matches_context(c.surface, c.context), c.matches);
  }
}

class Resolvers : public LocationTest {};

constexpr const char* kTree = R"({"windows":[{"ref":"w1","workspaces":[{"ref":"ws-1","panes":[{"ref":"pane-1",
  "surfaces":[{"type":"terminal","ref":"S-1","title":"agent","tty":"/dev/ttys004","pid":700,"panel_id":"P-1"}]}]}]}]})";

TEST_F(Resolvers, CmuxDiscoveryOrderAndFallbacks) {
  write_cmux(kTree);
  const mti::Host& host = services->injection_host;

  // Concerns cmux, but its process is not listed: discovery twice, then the window.
  TerminalContext unlisted;
  unlisted.is_cmux = true;
  unlisted.process_id = 999;
  auto window = resolve_terminal_target(unlisted, host);
  ASSERT_TRUE(window && *window) << (window ? "" : window.error());
  EXPECT_EQ((*window)->id, "session-location-terminal-app");
  EXPECT_EQ(cmux_calls().size(), 2u);

  // The context's own socket fails; the default socket lists the surface.
  TerminalContext on_bad_socket;
  on_bad_socket.cmux_socket_path = " /bad ";
  on_bad_socket.tty = "ttys004";
  on_bad_socket.current_directory = "/work/a";
  auto surface = resolve_terminal_target(on_bad_socket, host);
  ASSERT_TRUE(surface && *surface);
  EXPECT_EQ((*surface)->id, "session-location-cmux-S-1");
  EXPECT_EQ((*surface)->name, "agent");
  EXPECT_EQ((*surface)->current_directory, "/work/a");
  EXPECT_EQ(std::get<mti::types::CmuxBackend>((*surface)->backend),
            (mti::types::CmuxBackend{.workspace_id = "ws-1", .surface_id = "S-1", .panel_id = "P-1",
                                     .socket_path = std::nullopt}));

  // A surface id nothing lists: the context's own target.
  TerminalContext unmatched;
  unmatched.cmux_surface_id = " S-9 ";
  unmatched.cmux_workspace_id = "ws-9";
  auto own = resolve_terminal_api_target(unmatched, "cmux", host);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->id, "session-location-cmux-S-9");
  EXPECT_EQ((*own)->name, "cmux S-9");
  EXPECT_EQ(std::get<mti::types::CmuxBackend>((*own)->backend).workspace_id, "ws-9");

  EXPECT_TRUE(is_none(resolve_terminal_api_target(unmatched, "wezterm", host)));
}

TEST_F(Resolvers, CmuxDiscoveryFailureEndsTheResolution) {
  write_cmux(kTree, 3);
  TerminalContext context;
  context.cmux_surface_id = "S-1";
  context.tmux_pane = "%0";  // tmux is never asked
  context.process_id = 5;
  auto failed = resolve_terminal_target(context, services->injection_host);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

TEST_F(Resolvers, TmuxPaneListedOrGone) {
  const auto pane = new_session("agent", dir_ / "typed");
  ASSERT_FALSE(pane.empty());
  TerminalContext context = tmux_context(pane);
  context.current_directory = "/work/t";
  auto found = resolve_terminal_target(context, services->injection_host);
  ASSERT_TRUE(found && *found) << (found ? "" : found.error());
  EXPECT_EQ((*found)->id, "session-location-tmux-" + pane);
  EXPECT_EQ((*found)->name, "tmux " + pane);
  EXPECT_EQ(std::get<mti::types::TmuxBackend>((*found)->backend).pane_id, pane);
  EXPECT_EQ((*found)->current_directory, "/work/t");

  // The pane is gone: tmux answers none and the window resolver is asked.
  context.tmux_pane = "%99";
  context.tmux_session = std::nullopt;
  context.process_id = 4321;
  auto window = resolve_terminal_target(context, services->injection_host);
  ASSERT_TRUE(window && *window) << (window ? "" : window.error());
  EXPECT_EQ((*window)->id, "session-location-terminal-app");
}

// A tmux that only the user's shell start files put on PATH (~/.bashrc adds a directory
// under the home, as for a tmux in ~/.local/bin or a Homebrew prefix): found through the
// login shell's PATH, read as a terminal reads it. Found nowhere, the error names what
// was searched.
TEST_F(Resolvers, TmuxOnlyOnTheLoginShellsPath) {
  const auto home = dir_ / "home";
  const auto tools = home / "tools";
  std::filesystem::create_directories(tools);
  std::ofstream(home / ".profile") << "if [ -n \"$BASH_VERSION\" ] && [ -f \"$HOME/.bashrc\" ]; then . \"$HOME/.bashrc\"; fi\n";
  std::ofstream(home / ".bashrc") << "case $- in\n  *i*) ;;\n  *) return;;\nesac\nPATH=\"$HOME/tools:$PATH\"\n";
  write_script(tools / "tmux", "echo \"$*\" >> '" + (dir_ / "tmux-wrapper.log").string() + "'\nexec /usr/bin/tmux \"$@\"\n");
  const char* saved_home = std::getenv("HOME");
  const std::string restore = saved_home ? saved_home : "";
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);

  mti::Host host = services->injection_host;
  host.env = base::process::Environment::inherit().remove("TMUX").set("TMUX_TMPDIR", dir_.string()).set(
      "PATH", (dir_ / "no-tmux-here").string());
  host.tmux_paths = {};
  host.login_shell_path = [] { return kivo_tovik_core::tool_directories::login_shell_search_path("/bin/bash"); };
  auto version = mti::tmux::run_tmux({"-V"}, host);
  ::setenv("HOME", restore.c_str(), 1);
  ASSERT_TRUE(version) << version.error();
  EXPECT_TRUE(version->starts_with("tmux ")) << *version;
  EXPECT_EQ(read_file(dir_ / "tmux-wrapper.log"), "-V\n");

  host.login_shell_path = [] { return std::optional<std::string>("/nowhere:/neither"); };
  host.tmux_paths = {"/opt/none/tmux"};
  auto missing = mti::tmux::run_tmux({"-V"}, host);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Command: tmux -V\nError: tmux was not found on PATH " + (dir_ / "no-tmux-here").string() +
                                 ", the login shell's PATH /nowhere:/neither, nor at /opt/none/tmux");
}

TEST_F(Resolvers, SessionTargetsThroughTheRoute) {
  const auto pane = new_session("agent", dir_ / "typed");
  const auto claude = unique_session("resolve");
  route("claude", claude, tmux_context(pane));
  auto target = resolve_session_location_target(" Claude ", "claude:" + claude + " ", services->injection_host);
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->id, "session-location-tmux-" + pane);

  // A Codex session in the Codex desktop application has no terminal target.
  const auto codex = unique_session("desktop");
  TerminalContext desktop;
  desktop.terminal_bundle_id = "com.openai.codex";
  desktop.process_id = 10;
  route("codex", codex, desktop);
  EXPECT_TRUE(is_none(resolve_session_location_target("codex", codex, services->injection_host)));
  EXPECT_TRUE(is_none(resolve_session_location_target("opencode", claude, services->injection_host)));
  EXPECT_TRUE(is_none(resolve_session_location_target("claude", "   ", services->injection_host)));
}

TEST(TerminalIdentities, ITerm2AndWezTerm) {
  TerminalContext iterm;
  iterm.iterm_session_id = "  w0t0p0:ABC  ";
  EXPECT_EQ(iterm2::context_session_identity(iterm), std::nullopt);
  iterm.integrations = {{"ITERM2", {kivo_tovik_protocol::TerminalIntegrationCapability::kDeepLink}, std::nullopt}};
  EXPECT_EQ(iterm2::context_session_identity(iterm), std::nullopt);
  iterm.integrations.push_back(
      {"ITERM2", {kivo_tovik_protocol::TerminalIntegrationCapability::kApiIntegration}, std::nullopt});
  EXPECT_EQ(iterm2::context_session_identity(iterm), "w0t0p0:ABC");

  TerminalContext wez;
  wez.wezterm_pane_id = "   ";
  EXPECT_EQ(wezterm::context_identity(wez), std::nullopt);
  wez.wezterm_pane_id = " 12 ";
  wez.wezterm_unix_socket = "  ";
  auto identity = wezterm::context_identity(wez);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (delivery::WezTermIdentity{"12", std::nullopt}));
  EXPECT_EQ(wezterm::identity_generation_value(*identity), "pane=12;socket=");
  EXPECT_EQ(wezterm::identity_generation_value({"3", "/tmp/w.sock"}), "pane=3;socket=/tmp/w.sock");
}

}  // namespace
}  // namespace app_lib::session_location::test
