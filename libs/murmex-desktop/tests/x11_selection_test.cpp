// The selected text on a real X11 session (Xvfb, a window manager stand-in and x11_peer
// clients): the frontmost application's PRIMARY selection first, else a copy through the
// clipboard with the chord of the front window's class, never Control+C into a terminal.
#include <gtest/gtest.h>

#include "base/runtime/clock.h"
#include "murmex_desktop/desktop_focus.h"
#include "murmex_desktop/focus.h"
#include "platform/accessibility.h"
#include "platform/window_list.h"
#include "platform/workspace.h"
#include "platform/x11/desktop.h"
#include "xvfb_fixture.h"

namespace murmex_desktop {
namespace {

namespace xt = platform::x11::testing;
using namespace std::chrono_literals;

class X11SelectionTest : public ::testing::Test {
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
    focus = make_platform_desktop_focus(
        desktop.focus, DesktopServices{.windows = platform::system_window_list(),
                                       .workspace = platform::system_workspace(),
                                       .accessibility = platform::system_accessibility(),
                                       .clipboard = desktop.clipboard,
                                       .keys = desktop.keys,
                                       .clock = std::make_shared<base::rt::RealClock>()});
    ASSERT_TRUE(desktop.clipboard->write_text("saved before"));
  }

  // A client window of the class, made the active window.
  std::unique_ptr<xt::Peer> front_client(const std::string& window_class) {
    auto peer = xt::start_client(xvfb->display(), window_class);
    EXPECT_TRUE(peer) << peer.error();
    if (!peer) return nullptr;
    auto window = (*peer)->expect_value("window ");
    EXPECT_TRUE(window);
    wm->send("activate " + window.value_or("0"));
    EXPECT_TRUE(wm->expect("ok"));
    return std::move(*peer);
  }

  std::optional<std::string> clipboard_text() {
    auto content = desktop.clipboard->read();
    return content ? content->text() : std::nullopt;
  }

  std::unique_ptr<xt::Xvfb> xvfb;
  platform::x11::Desktop desktop;
  std::unique_ptr<xt::Peer> wm;
  std::shared_ptr<platform::DesktopFocus> focus;
};

TEST_F(X11SelectionTest, ThePrimarySelectionOfTheFrontmostApplicationIsReadUntrimmedWithoutAKey) {
  auto editor = front_client("Gedit");
  ASSERT_TRUE(editor);
  editor->send("primary " + xt::hex("  two\nlines  "));
  ASSERT_TRUE(editor->expect("ok"));
  auto selection = focus->current_text_selection();
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(selection->text, "  two\nlines  ");
  EXPECT_EQ(selection->app.display_name, "Gedit");
  EXPECT_FALSE(editor->expect("key ", 200ms)) << "no copy chord was needed";
  EXPECT_EQ(clipboard_text(), "saved before");
}

TEST_F(X11SelectionTest, ATerminalIsCopiedWithControlShiftCAndTheClipboardIsRestored) {
  auto terminal = front_client("Gnome-terminal");
  ASSERT_TRUE(terminal);
  terminal->send("selected " + xt::hex("ls -la"));
  ASSERT_TRUE(terminal->expect("ok"));
  auto selection = focus->current_text_selection();
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(selection->text, "ls -la");
  // 'c' (99) with Shift and Control held (state 5); never with Control alone (4).
  EXPECT_EQ(terminal->expect_value("key 99 "), "5");
  for (const auto& line : terminal->lines()) EXPECT_NE(line, "key 99 4");
  EXPECT_EQ(clipboard_text(), "saved before");
}

TEST_F(X11SelectionTest, AnXtermWithoutAPrimarySelectionGetsNoKeyAndHasNoSelection) {
  auto terminal = front_client("XTerm");
  ASSERT_TRUE(terminal);
  auto selection = focus->current_text_selection();
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error().message, "No selected text was captured");
  EXPECT_FALSE(terminal->expect("key ", 300ms));
  EXPECT_EQ(clipboard_text(), "saved before");
}

}  // namespace
}  // namespace murmex_desktop
