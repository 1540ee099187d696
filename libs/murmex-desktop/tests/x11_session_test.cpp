// The desktop layer on a real X11 session (Xvfb, a window manager and x11_peer clients):
// the selected text (the frontmost application's PRIMARY selection, never a copy key into
// any window: a terminal, an editor's integrated terminal or any other), and the capture
// of windows, regions and the screen.
#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/clock.h"
#include "murmex_desktop/capture.h"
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

// A window that would answer a copy chord (its CLIPBOARD then holds its selection) but
// owns no PRIMARY: a terminal of the chord table, one it lacks (an editor's integrated
// terminal, "Code"), an xterm. A copy chord would reach the program running there as an
// interrupt: none is sent, and there is no selection until the window owns PRIMARY.
TEST_F(X11SelectionTest, NoWindowGetsACopyKeyAndWithoutPrimaryThereIsNoSelection) {
  for (const std::string window_class : {"Gnome-terminal", "Code", "XTerm"}) {
    SCOPED_TRACE(window_class);
    auto window = front_client(window_class);
    ASSERT_TRUE(window);
    window->send("selected " + xt::hex("ls -la"));
    ASSERT_TRUE(window->expect("ok"));
    auto selection = focus->current_text_selection();
    ASSERT_FALSE(selection) << "copied: " << selection->text;
    EXPECT_EQ(selection.error().message, "No selected text was captured");
    EXPECT_EQ(selection.error().unsupported, false);
    EXPECT_FALSE(window->expect("key ", 300ms)) << "a key went into the window";
    EXPECT_EQ(clipboard_text(), "saved before");
    // What it selects is its PRIMARY, read as it is.
    window->send("primary " + xt::hex("make -j4"));
    ASSERT_TRUE(window->expect("ok"));
    auto primary = focus->current_text_selection();
    ASSERT_TRUE(primary) << primary.error().message;
    EXPECT_EQ(primary->text, "make -j4");
    EXPECT_EQ(primary->app.display_name, window_class);
  }
}


TEST(X11Capture, WindowsFrontToBackARegionOfKnownPixelsAndTheScreenAsPng) {
  auto server = xt::Xvfb::start();
  if (!server) {
    if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
    FAIL() << server.error();
  }
  auto desktop = platform::x11::open_desktop({.display = (*server)->display()});
  ASSERT_TRUE(desktop) << desktop.error();
  auto wm = xt::start_openbox((*server)->display());
  ASSERT_TRUE(wm) << wm.error();
  auto back = xt::start_client((*server)->display(), "BackPeer", "00ff00");
  ASSERT_TRUE(back && (*back)->expect("window "));
  auto front = xt::start_client((*server)->display(), "FrontPeer", "3366cc");
  ASSERT_TRUE(front && (*front)->expect("window "));
  const capture::CaptureServices services{desktop->windows, desktop->workspace, desktop->capture, desktop->clipboard};

  // The window manager takes the windows over in its own time, and raises the one it
  // activates (a bound for a loaded machine, where that can take many seconds).
  std::vector<capture::DesktopCaptureWindow> windows;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    auto listed = capture::capture_windows(services);
    if (listed && listed->size() == 2) {
      if (listed->front().app.display_name == "FrontPeer") {
        windows = *listed;
        break;
      }
      (void)desktop->focus->activate_app(platform::DesktopAppIdentity{.macos_app_names = {"FrontPeer"}});
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1].app.display_name, "BackPeer");
  EXPECT_TRUE(windows[0].app.process_id && windows[1].app.process_id);
  EXPECT_NE(windows[0].app.process_id, windows[1].app.process_id);
  EXPECT_FALSE(windows[0].excluded);
  const auto& w = windows[0];
  EXPECT_EQ(w.width, 200u);
  EXPECT_EQ(w.height, 100u);

  // The front window's own rectangle is its colour, pixel for pixel.
  std::optional<capture::DesktopCaptureFrame> frame;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    auto captured = capture::capture_region_frame(services, {w.x, w.y, w.width, w.height});
    ASSERT_TRUE(captured) << captured.error().message();
    frame = std::move(*captured);
    if (frame->rgba[2] == 0xcc) break;  // drawn once the server exposed it
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->source, "region:" + std::to_string(w.x) + "," + std::to_string(w.y) + ",200x100");
  ASSERT_EQ(frame->rgba.size(), 200u * 100u * 4u);
  std::size_t other = 0;
  for (std::size_t i = 0; i < frame->rgba.size(); i += 4) {
    other += !(frame->rgba[i] == 0x33 && frame->rgba[i + 1] == 0x66 && frame->rgba[i + 2] == 0xcc && frame->rgba[i + 3] == 0xff);
  }
  EXPECT_EQ(other, 0u);
  // Partly off the screen: the capture error, no partial frame.
  EXPECT_EQ(capture::capture_region_frame(services, {600, 400, 100, 100}).error().kind,
            capture::DesktopCaptureError::Kind::Unavailable);

  auto png = capture::capture_current_screen_png(services);
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->source, "screen:current");
  EXPECT_EQ(png->width, 640u);
  EXPECT_EQ(png->height, 480u);
  EXPECT_TRUE(png->png.starts_with("\x89PNG"));
}

}  // namespace
}  // namespace murmex_desktop
