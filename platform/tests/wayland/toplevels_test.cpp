// The foreign-toplevel families against a real headless sway with two foot windows: the
// frontmost application and its identity, title and toplevel, a focus change between two
// reads, activation through the protocol, the front checks, the window list, the
// paste chord by app id and this program's own toplevels known by theirs; and against a scripted compositor: the protocol not offered,
// then withdrawn mid-run, and the desktop serving or naming both families.
#include "wayland/toplevels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "platform/wayland/desktop.h"
#include "platform/x11/terminals.h"
#include "scripted_compositor.h"
#include "sway_fixture.h"
#include "wayland/connection.h"

namespace platform::wayland {
namespace {

using namespace std::chrono_literals;
using detail::Connection;
using testing::Sway;

// Waits (bounded) until the frontmost application is `app_id`; the last answer.
FocusResult<FocusedApp> front_until(DesktopFocus& focus, const std::string& app_id) {
  auto app = focus.current_app();
  for (int i = 0; i < 500 && (!app || app->bundle_id != app_id); ++i) {
    std::this_thread::sleep_for(20ms);
    app = focus.current_app();
  }
  return app;
}

DesktopAppIdentity identity(std::string name) {
  DesktopAppIdentity id;
  id.macos_bundle_ids = {std::move(name)};
  return id;
}

TEST(WaylandToplevels, ReportsTheActivatedToplevelAndFollowsFocusAndActivation) {
  auto sway = Sway::start();
  if (!sway) {
    if (testing::skip_without_sway()) GTEST_SKIP() << "sway is not available";
    FAIL() << sway.error();
  }
  ASSERT_TRUE((*sway)->spawn({"foot", "--app-id=murmex-left", "--title=Left notes", "sleep", "600"}));
  ASSERT_TRUE((*sway)->wait_focused("murmex-left"));
  ASSERT_TRUE((*sway)->spawn({"foot", "--app-id=foot", "--title=Agent shell", "sleep", "600"}));
  ASSERT_TRUE((*sway)->wait_focused("foot"));

  auto connection = Connection::open((*sway)->display());
  ASSERT_TRUE(connection) << connection.error();
  auto toplevels = detail::open_toplevels(*connection, 2s);
  ASSERT_TRUE(toplevels) << toplevels.error();
  auto& focus = *toplevels->focus;

  auto front = focus.current_app();
  ASSERT_TRUE(front) << front.error().message;
  EXPECT_EQ(front->platform_name, "Linux");
  EXPECT_EQ(front->bundle_id, "foot");
  EXPECT_EQ(front->display_name, "foot");
  EXPECT_EQ(front->window_title, "Agent shell");
  EXPECT_FALSE(front->process_id);
  ASSERT_TRUE(front->window_id);
  ASSERT_TRUE(front->paste_chord);
  // foot is a terminal of the chord table: Control+Shift+V.
  const auto terminal = x11::chords_for_app_id("foot");
  ASSERT_TRUE(terminal.terminal);
  EXPECT_EQ(front->paste_chord->keys, terminal.paste);

  // The user moves the focus between two reads: the second names the other toplevel.
  ASSERT_TRUE((*sway)->swaymsg({"[app_id=murmex-left] focus"}));
  auto moved = front_until(focus, "murmex-left");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->bundle_id, "murmex-left");
  EXPECT_EQ(moved->window_title, "Left notes");
  EXPECT_NE(moved->window_id, front->window_id);
  auto external = focus.current_app_excluding_current_process();
  ASSERT_TRUE(external) << external.error().message;
  EXPECT_EQ(*external, *moved);

  auto mismatch = focus.frontmost_matches(identity("foot"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "Frontmost app mismatch: expected foot, got murmex-left");
  auto matches = focus.frontmost_matches(identity("Murmex-Left"));
  ASSERT_TRUE(matches) << matches.error().message;
  EXPECT_EQ(matches->identity, "Murmex-Left");

  // The window list: front first, then the one activated before it.
  auto windows = toplevels->windows->on_screen_windows();
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0].owner_name, "murmex-left");
  EXPECT_EQ((*windows)[0].title, "Left notes");
  EXPECT_EQ((*windows)[1].owner_name, "foot");
  EXPECT_EQ((*windows)[1].window_number, static_cast<std::int32_t>(*front->window_id));

  // Activation through the protocol brings the agent's terminal back; sway agrees.
  auto activated = focus.activate_app(identity("foot"));
  ASSERT_TRUE(activated) << activated.error().message;
  EXPECT_EQ(activated->identity, "foot");
  EXPECT_EQ((*sway)->focused_app_id(), "foot");
  auto back = focus.current_app();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->window_id, front->window_id);

  // Not running, but an installed desktop entry has its app id: started, then activated.
  const auto data = (*sway)->make_dir("data");
  ASSERT_TRUE(data) << data.error();
  std::filesystem::create_directories(*data + "/applications");
  std::ofstream(*data + "/applications/murmex-launched.desktop")
      << "[Desktop Entry]\nType=Application\nName=Launched\nExec=foot --app-id=murmex-launched sleep 600\n";
  ::setenv("XDG_DATA_HOME", data->c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (*data + "/none").c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", (*sway)->display().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (*sway)->runtime_dir().c_str(), 1);
  auto launched = focus.activate_app(identity("murmex-launched"));
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_EQ((*sway)->focused_app_id(), "murmex-launched");

  for (const auto& [name, wanted] : std::vector<std::pair<std::string, std::string>>{
           {"org.gnome.Ptyxis", "Org.Gnome.Ptyxis is not running (org.gnome.Ptyxis)"},
           {"  ", "Desktop app target Target app has no Linux identity"}}) {
    auto id = identity(name);
    if (!base::text::is_blank(name)) id.display_name = "Org.Gnome.Ptyxis";
    auto refused = focus.activate_app(id);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, wanted);
    auto checked = focus.frontmost_matches(id);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().message, wanted);
  }
}

// A toplevel carrying one of this program's app ids (in any ASCII case) is never the
// frontmost application other than this program; another application's in front is.
TEST(WaylandToplevels, ThisProgramsOwnToplevelIsNotAnotherApplication) {
  auto sway = Sway::start();
  if (!sway) {
    if (testing::skip_without_sway()) GTEST_SKIP() << "sway is not available";
    FAIL() << sway.error();
  }
  auto desktop = open_desktop({.display = (*sway)->display(), .own_app_ids = {"murmex", "com.murmex.app"}});
  ASSERT_TRUE(desktop) << desktop.error();
  ASSERT_TRUE(desktop->focus);
  auto& focus = *desktop->focus;
  ASSERT_TRUE((*sway)->spawn({"foot", "--app-id=foot", "--title=Agent shell", "sleep", "600"}));
  ASSERT_TRUE((*sway)->wait_focused("foot"));
  for (const std::string own : {"Murmex", "com.murmex.app"}) {
    SCOPED_TRACE(own);
    ASSERT_TRUE((*sway)->spawn({"foot", "--app-id=" + own, "--title=Murmex", "sleep", "600"}));
    ASSERT_TRUE((*sway)->wait_focused(own));
    auto front = front_until(focus, own);
    ASSERT_TRUE(front) << front.error().message;
    auto external = focus.current_app_excluding_current_process();
    ASSERT_FALSE(external) << *external->bundle_id;
    EXPECT_EQ(external.error().message, "Current frontmost app is unavailable");
  }

  ASSERT_TRUE((*sway)->swaymsg({"[app_id=^foot$] focus"}));
  ASSERT_TRUE(front_until(focus, "foot"));
  auto external = focus.current_app_excluding_current_process();
  ASSERT_TRUE(external) << external.error().message;
  EXPECT_EQ(external->bundle_id, "foot");
  EXPECT_EQ(external->window_title, "Agent shell");
}

// No toplevel is named after a terminal multiplexer: the terminal that runs its client
// is raised for it, as the X11 desktop does by the windows' processes.
TEST(WaylandToplevels, TheTerminalRunningATmuxClientIsRaisedForTmux) {
  auto sway = Sway::start();
  if (!sway) {
    if (testing::skip_without_sway()) GTEST_SKIP() << "sway is not available";
    FAIL() << sway.error();
  }
  const auto dir = (*sway)->make_dir("tmux");
  ASSERT_TRUE(dir) << dir.error();
  const std::string socket = *dir + "/s";
  // The session's user has no login shell, and tmux runs the pane's command with the
  // shell: without one the session ends at once and the client with it.
  ASSERT_TRUE((*sway)->spawn({"foot", "--app-id=foot", "--title=Agent", "env", "TERM=xterm-256color", "SHELL=/bin/sh",
                              "/usr/bin/tmux", "-S", socket, "-f", "/dev/null", "new-session", "sleep 600"}));
  // The tmux server leaves the terminal's process group: it is ended here.
  struct KillServer {
    Sway& sway;
    std::string socket;
    ~KillServer() { (void)sway.run({"/usr/bin/tmux", "-S", socket, "kill-server"}); }
  } kill_server{**sway, socket};
  ASSERT_TRUE((*sway)->wait_focused("foot"));
  ASSERT_TRUE((*sway)->spawn({"foot", "--app-id=murmex-left", "--title=Left notes", "sleep", "600"}));
  ASSERT_TRUE((*sway)->wait_focused("murmex-left"));

  auto connection = Connection::open((*sway)->display());
  ASSERT_TRUE(connection) << connection.error();
  auto toplevels = detail::open_toplevels(*connection, 2s);
  ASSERT_TRUE(toplevels) << toplevels.error();
  ASSERT_TRUE(front_until(*toplevels->focus, "murmex-left"));
  DesktopAppIdentity carrier;
  carrier.windows_exes = {"tmux"};
  carrier.display_name = "tmux";
  // The tmux client comes up in its terminal after the terminal's window shows.
  auto raised = toplevels->focus->activate_app(carrier);
  for (int i = 0; i < 500 && !raised; ++i) {
    std::this_thread::sleep_for(20ms);
    raised = toplevels->focus->activate_app(carrier);
  }
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_EQ(raised->identity, "tmux");
  EXPECT_EQ((*sway)->focused_app_id(), "foot");

  // Nothing runs a program of that name: not running, as before.
  DesktopAppIdentity absent;
  absent.windows_exes = {"murmex-absent-mux"};
  absent.display_name = "murmex-absent-mux";
  auto refused = toplevels->focus->activate_app(absent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "murmex-absent-mux is not running (murmex-absent-mux)");
}

TEST(WaylandToplevels, NamesTheMissingProtocolAndFailsOnceWithdrawn) {
  auto bare = testing::ScriptedCompositor::start({});
  ASSERT_TRUE(bare) << bare.error();
  auto plain = Connection::open((*bare)->socket_path());
  ASSERT_TRUE(plain) << plain.error();
  auto none = detail::open_toplevels(*plain, 1s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "frontmost window: the compositor offers no zwlr_foreign_toplevel_manager_v1 "
            "(wlr-foreign-toplevel-management-unstable-v1)");

  auto scripted = testing::ScriptedCompositor::start({.toplevels = true});
  ASSERT_TRUE(scripted) << scripted.error();
  auto connection = Connection::open((*scripted)->socket_path());
  ASSERT_TRUE(connection) << connection.error();
  auto toplevels = detail::open_toplevels(*connection, 1s);
  ASSERT_TRUE(toplevels) << toplevels.error();
  auto front = toplevels->focus->current_app();
  ASSERT_TRUE(front) << front.error().message;
  EXPECT_EQ(front->bundle_id, "scripted");
  EXPECT_EQ(front->window_title, "Scripted window");

  (*scripted)->withdraw_toplevels();
  auto after = toplevels->focus->current_app();
  for (int i = 0; i < 500 && after; ++i) {
    std::this_thread::sleep_for(20ms);
    after = toplevels->focus->current_app();
  }
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message,
            "Current frontmost app is unavailable: the compositor withdrew zwlr_foreign_toplevel_manager_v1");
  auto windows = toplevels->windows->on_screen_windows();
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error(), "window list: the compositor withdrew zwlr_foreign_toplevel_manager_v1");
  auto activate = toplevels->focus->activate_app(identity("scripted"));
  ASSERT_FALSE(activate);
  EXPECT_EQ(activate.error().message, "Failed to activate scripted: the compositor withdrew zwlr_foreign_toplevel_manager_v1");
}

// The desktop opens the clipboard and the frontmost window where the compositor offers
// their protocols and names the missing ones where not.
TEST(WaylandToplevels, TheDesktopServesOrNamesTheClipboardAndFrontmostWindow) {
  auto bare = testing::ScriptedCompositor::start({});
  ASSERT_TRUE(bare) << bare.error();
  auto lacking = open_desktop({.display = (*bare)->socket_path()});
  ASSERT_TRUE(lacking) << lacking.error();
  EXPECT_FALSE(lacking->clipboard);
  EXPECT_FALSE(lacking->focus);
  EXPECT_FALSE(lacking->windows);
  EXPECT_EQ(lacking->unavailable[std::string(kClipboardFamily)],
            "clipboard: the compositor offers neither ext_data_control_manager_v1 (ext-data-control-v1) nor "
            "zwlr_data_control_manager_v1 (wlr-data-control-unstable-v1)");
  EXPECT_EQ(lacking->unavailable[std::string(kFocusFamily)],
            "frontmost window: the compositor offers no zwlr_foreign_toplevel_manager_v1 "
            "(wlr-foreign-toplevel-management-unstable-v1)");

  auto full = testing::ScriptedCompositor::start({.data_control = true, .toplevels = true});
  ASSERT_TRUE(full) << full.error();
  auto serving = open_desktop({.display = (*full)->socket_path()});
  ASSERT_TRUE(serving) << serving.error();
  EXPECT_TRUE(serving->clipboard);
  EXPECT_TRUE(serving->focus);
  EXPECT_TRUE(serving->windows);
  EXPECT_FALSE(serving->unavailable.count(std::string(kClipboardFamily)));
  EXPECT_FALSE(serving->unavailable.count(std::string(kFocusFamily)));
}

}  // namespace
}  // namespace platform::wayland
