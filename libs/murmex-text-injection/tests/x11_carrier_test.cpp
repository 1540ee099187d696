// Carriers on a real X11 session (Xvfb, a window manager, x11_peer clients): WezTerm
// found by its Linux class, and the front window's title checked through the desktop
// layer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "murmex_text_injection/host.h"
#include "murmex_text_injection/inject.h"
#include "murmex_text_injection/platform.h"
#include "murmex_text_injection/wezterm.h"
#include "platform/x11/desktop.h"
#include "xvfb_fixture.h"

namespace {

namespace mti = murmex_text_injection;
namespace xt = platform::x11::testing;
using namespace std::chrono_literals;

class X11Carriers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = xt::Xvfb::start();
    if (!server) {
      if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
      FAIL() << server.error();
    }
    xvfb = std::move(*server);
    auto opened = platform::x11::open_desktop({.display = xvfb->display()});
    ASSERT_TRUE(opened) << opened.error();
    desktop = std::move(*opened);
    auto manager = xt::start_window_manager(xvfb->display());
    ASSERT_TRUE(manager) << manager.error();
    wm = std::move(*manager);
    auto keys = xt::Keyboard::open(xvfb->display());
    ASSERT_TRUE(keys) << keys.error();
    keyboard = std::move(*keys);
    host = mti::with_desktop_focus(mti::default_host(), desktop.focus);
  }
  // A client window of the class, and its window id.
  std::pair<std::unique_ptr<xt::Peer>, xcb_window_t> client(const std::string& window_class) {
    auto peer = xt::start_client(xvfb->display(), window_class);
    EXPECT_TRUE(peer) << peer.error();
    if (!peer) return {};
    auto window = (*peer)->expect_value("window ");
    EXPECT_TRUE(window);
    return {std::move(*peer), static_cast<xcb_window_t>(std::stoul(window.value_or("0")))};
  }

  std::unique_ptr<xt::Xvfb> xvfb;
  platform::x11::Desktop desktop;
  std::unique_ptr<xt::Peer> wm;
  std::unique_ptr<xt::Keyboard> keyboard;
  mti::Host host;
};

TEST_F(X11Carriers, WezTermIsFoundByItsLinuxClassAndTheTitleDecidesTheCheck) {
  auto [wezterm, window] = client("org.wezfurlong.wezterm");
  ASSERT_TRUE(wezterm);
  auto [other, other_window] = client("OtherPeer");
  ASSERT_TRUE(other);
  ASSERT_TRUE(keyboard->activate(other_window));

  const auto carrier = mti::wezterm::wezterm_carrier();
  ASSERT_TRUE(mti::platform::wake_carrier_app(carrier, host));
  EXPECT_TRUE(mti::platform::platform_verify_frontmost(carrier, {}, host));

  keyboard->set_titles(window, "claude \xE2\x80\x94 ~/src/murmex", "");
  EXPECT_TRUE(mti::platform::platform_verify_frontmost(carrier, {"zzz", "MURMEX"}, host));
  EXPECT_EQ(mti::platform::platform_verify_frontmost(carrier, {"codex"}, host).error(),
            "Front window title did not match target: claude \xE2\x80\x94 ~/src/murmex");
  keyboard->set_titles(window, "", "");
  EXPECT_EQ(mti::platform::platform_verify_frontmost(carrier, {"codex"}, host).error(), "The front window has no title");
}

// A session in a plain terminal is reached through its process or its terminal device:
// the window of the nearest process up its process tree (here the xterm over the shell).
TEST_F(X11Carriers, ATerminalWindowIsFoundUpTheProcessTreeOfItsSession) {
  char pattern[] = "/tmp/murmex-session-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::filesystem::path dir = pattern;
  const std::string out = (dir / "session").string();
  auto xterm = xt::Peer::start({"/usr/bin/xterm", "-display", xvfb->display(), "-geometry", "80x5+0+0", "-e",
                                "/bin/sh", "-c", "echo $$ $(tty) > " + out + ".part; mv " + out + ".part " + out +
                                                     "; exec sleep 600"});
  ASSERT_TRUE(xterm) << xterm.error();
  std::uint32_t shell = 0;
  std::string tty;
  for (auto end = std::chrono::steady_clock::now() + xt::kPeerBound; std::chrono::steady_clock::now() < end;) {
    std::ifstream in(out);
    if (in >> shell >> tty) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(shell, 0u) << "the shell in the xterm did not report in";
  xcb_window_t terminal = 0;
  for (auto end = std::chrono::steady_clock::now() + xt::kPeerBound;
       !(terminal = keyboard->window_of_class("XTerm")) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(terminal, 0u);
  auto [other, other_window] = client("OtherPeer");
  ASSERT_TRUE(other);

  const mti::types::TuiTarget by_pid{
      .id = "s", .name = "s",
      .backend = mti::types::TerminalWindowBackend{.carrier_app = {}, .title_keywords = {}, .process_id = shell,
                                                    .tty = std::nullopt},
      .current_directory = {}};
  auto by_tty = by_pid;
  std::get<mti::types::TerminalWindowBackend>(by_tty.backend) = {.carrier_app = {}, .title_keywords = {},
                                                                   .process_id = std::nullopt, .tty = tty};
  for (const mti::types::TuiTarget* target : std::vector<const mti::types::TuiTarget*>{&by_pid, &by_tty}) {
    ASSERT_TRUE(keyboard->activate(other_window));
    auto prepared = mti::prepare_target(*target, host);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(desktop.focus->current_app()->window_id, terminal);
  }
  // Our own process has no window above it.
  const auto own = host.desktop->activate_terminal_window(static_cast<std::uint32_t>(::getpid()), std::nullopt);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "Failed to activate the terminal of process " + std::to_string(::getpid()) +
                             ": no window belongs to process " + std::to_string(::getpid()) + " or a process above it");
  EXPECT_EQ(host.desktop->activate_terminal_window(std::nullopt, std::string("/dev/null")).error(),
            "Failed to activate the terminal of /dev/null: no process runs on it");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
