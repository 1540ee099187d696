// The Wayland session's key posting where the compositor offers no virtual keyboard (a
// scripted compositor with a seat only): the RemoteDesktop portal (a scripted frontend
// of its version 2, which keeps restore tokens) takes the keys, its start reported by
// the "desktop_services" entry, and a second run restores the kept consent.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.h"
#include "app_lib/desktop_backends.h"
#include "app_lib/startup_service.h"
#include "scripted_portal.h"
#include "sway_fixture.h"
#include "xvfb_fixture.h"

namespace app_lib {
namespace {

using namespace std::chrono_literals;
namespace wt = platform::wayland::testing;
using platform::portal_testing::ScriptedPortal;

class WaylandBackends : public testing::AppTest {
 protected:
  void SetUp() override {}
};

TEST_F(WaylandBackends, WithoutAVirtualKeyboardKeysGoThroughRemoteDesktopAndASecondRunAsksNoConsent) {
  auto stub = wt::StubCompositor::start({"wl_seat"});
  ASSERT_TRUE(stub) << stub.error();
  ScriptedPortal portal;
  if (!portal.start({.scripted_frontend = true})) {
    if (!portal.skip_reason().empty()) GTEST_SKIP() << portal.skip_reason();
    FAIL() << portal.error();
  }
  const auto state_dir = home.paths().config_dir() / "com.murmex.app";
  for (const char* run : {"consent asked", "restored"}) {
    SCOPED_TRACE(run);
    const auto before = portal.calls().size();
    auto backends = choose_desktop_backends({.wayland_display = (*stub)->display().c_str(), .state_dir = state_dir});
    ASSERT_TRUE(backends.wayland);
    ASSERT_FALSE(backends.families.empty());
    EXPECT_EQ(backends.families[0].text,
              "key posting and typing: desktop portal RemoteDesktop (starting; the desktop may ask for consent once)");
    AppOptions options;
    register_global_shortcuts_entry(options, backends);
    start(std::move(options));

    // Return pressed and released: two keysyms at the portal once its session started.
    const std::vector<platform::KeyEvent> enter{{.code = 36, .down = true}, {.code = 36, .down = false}};
    EXPECT_EQ(backends.wayland_desktop->keys->post_each(enter), std::nullopt);
    auto calls = portal.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    auto has = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) != calls.end(); };
    EXPECT_TRUE(has(std::string("RemoteDesktop.Start ") + run));
    EXPECT_TRUE(has("RemoteDesktop.NotifyKeyboardKeysym 0xff0d 1"));
    EXPECT_TRUE(has("RemoteDesktop.NotifyKeyboardKeysym 0xff0d 0"));

    auto entry = handle().state<startup_service::StartupServiceRegistry>().get("desktop_services");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, startup_service::StartupServiceStatus::failed) << "the stub lists no toplevels";
    EXPECT_NE(entry->message->find("clipboard: desktop portal Clipboard (remote desktop session);"), std::string::npos)
        << *entry->message;
    EXPECT_NE(entry->message->find("key posting and typing: desktop portal RemoteDesktop;"), std::string::npos)
        << *entry->message;
    app->exit();
  }
}

// On a Wayland session the session's X server gives the monitors but no pointer (it sees
// the pointer over X11 surfaces only): follow-cursor falls back to the primary monitor.
TEST_F(WaylandBackends, TheSessionXServerGivesMonitorsButNoPointer) {
  auto stub = wt::StubCompositor::start({"wl_seat"});
  ASSERT_TRUE(stub) << stub.error();
  auto xvfb = platform::x11::testing::Xvfb::start();
  if (!xvfb) {
    if (platform::x11::testing::skip_without_xvfb()) GTEST_SKIP() << xvfb.error();
    FAIL() << xvfb.error();
  }
  auto backends = choose_desktop_backends({.display = (*xvfb)->display().c_str(),
                                           .wayland_display = (*stub)->display().c_str()});
  ASSERT_TRUE(backends.wayland);
  ASSERT_TRUE(backends.desktop && backends.desktop->displays);
  auto monitors = backends.desktop->displays->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  EXPECT_EQ(monitors->size(), 1u);
  auto cursor = backends.desktop->displays->cursor();
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error(), "cursor position: a Wayland session tells no client where the pointer is");
}

}  // namespace
}  // namespace app_lib
