// The shipped `murmex` dictating with the session's accessibility bus (Debian's launcher
// and registry daemon on a private session bus). On an X11 desktop (see desktop_road.h): a
// dictation into a focused GTK entry takes its lease from the text input and lands, with
// its Enter, in the entry; a dictation into an xterm, which is not on the bus, works as
// without it. On a Wayland session whose compositor lists no toplevels (as GNOME): the
// frontmost GTK application and its focused entry are the bus's, and the delivery goes on
// to that window.
#include "accessibility_bus_fixture.h"
#include "desktop_road.h"
#include "platform/wayland/desktop.h"
#include "scripted_portal.h"
#include "sway_fixture.h"

namespace murmex_desktop_road {
namespace {

namespace at = platform::atspi::testing;

class AccessibleDesktopRoad : public DesktopRoad {
 protected:
  void start_desktop() override {
    DesktopRoad::start_desktop();
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = at::AccessibilityBus::start();
    if (!started) {
      if (at::skip_without_accessibility()) GTEST_SKIP() << started.error();
      FAIL() << started.error();
    }
    bus = std::move(*started);
  }
  [[nodiscard]] std::map<std::string, std::string> desktop_env() const override {
    auto env = DesktopRoad::desktop_env();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus->session_address();
    return env;
  }
  void stop_desktop() override {
    DesktopRoad::stop_desktop();
    bus.reset();
  }

  // Holds the shortcut over the speech and lets go; true once `landed` saw the text.
  template <class Landed>
  bool dictate(std::size_t session, Landed landed) {
    if (!start_recording()) return false;
    speaker->play(speech);
    const auto spoken = Clock::now() + 20s;
    while (!speaker->idle() && Clock::now() < spoken) pump();
    const auto tail = Clock::now() + 300ms;  // the words' tail reaches the recorder
    while (Clock::now() < tail) pump();
    release_chord();
    if (!landed()) return false;
    EXPECT_TRUE(volcano->wait_for_ended(session + 1, 20s));
    return true;
  }

  std::unique_ptr<at::AccessibilityBus> bus;
};

TEST_F(AccessibleDesktopRoad, AFocusedGtkEntryIsTheLeasedTextInputAndAnXtermWorksAsWithoutTheBus) {
  auto window = at::GtkWindow::start({{"DISPLAY", xvfb->display()}, {"GDK_BACKEND", "x11"}}, "murmex-road-entry");
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE((*window)->focus("entry"));
  std::optional<std::string> entered;
  ASSERT_TRUE(dictate(0, [&] {
    auto text = (*window)->entry_activated();
    if (text) entered = *text;
    return text.has_value();
  })) << "the entry saw no Enter\n" << full_log();
  ASSERT_TRUE(entered);
  EXPECT_TRUE(entered->ends_with(kFinal)) << "the entry holds \"" << *entered << "\" at its Enter";
  const auto lease = find_line("[VoiceDelivery] target lease captured");
  ASSERT_TRUE(lease) << full_log();
  const std::string& line = lease->text;
  EXPECT_NE(line.find("focus_source=text_input role=AXTextField"), std::string::npos) << line << full_log();
  EXPECT_NE(line.find("pid=" + std::to_string((*window)->pid())), std::string::npos) << line;

  auto xterm = xt::TypedLine::start(xvfb->display(), *keyboard);
  ASSERT_TRUE(xterm);
  std::optional<std::string> typed;
  ASSERT_TRUE(dictate(1, [&] {
    typed = xterm->line();
    return typed.has_value();
  })) << "xterm: no line\n" << full_log();
  EXPECT_EQ(typed, kFinal) << "the xterm reads the text, then Enter";
}

// The application on a compositor that offers only a seat (no toplevel list, no virtual
// keyboard, no data control), the portal's scripted desktop behind it; the GTK window is
// a client of a headless sway of its own, where the compositor's virtual keyboard gives
// its seat a keyboard to focus.
class AccessibleWaylandRoad : public DictationRoad {
 protected:
  void start_desktop() override {
    auto compositor = platform::wayland::testing::Sway::start();
    if (!compositor) {
      if (platform::wayland::testing::skip_without_sway()) GTEST_SKIP() << compositor.error();
      FAIL() << compositor.error();
    }
    sway = std::move(*compositor);
    auto stub = platform::wayland::testing::StubCompositor::start({"wl_seat"});
    ASSERT_TRUE(stub) << stub.error();
    bare = std::move(*stub);
    if (!portal.start(portal_options())) {
      if (!portal.skip_reason().empty()) GTEST_SKIP() << portal.skip_reason();
      FAIL() << portal.error();
    }
    std::string session;
    for (const auto& [k, v] : portal.environment()) {
      if (k == "DBUS_SESSION_BUS_ADDRESS") session = v;
    }
    auto started = at::AccessibilityBus::start_on(session);
    if (!started) {
      if (at::skip_without_accessibility()) GTEST_SKIP() << started.error();
      FAIL() << started.error();
    }
    bus = std::move(*started);
    auto opened = platform::wayland::open_desktop({.display = sway->display()});
    ASSERT_TRUE(opened) << opened.error();
    gtk_desktop = std::move(*opened);
  }
  [[nodiscard]] std::map<std::string, std::string> desktop_env() const override {
    std::map<std::string, std::string> env{{"WAYLAND_DISPLAY", bare->display()}};
    for (const auto& [k, v] : portal.environment()) env[k] = v;
    return env;
  }
  void stop_desktop() override {
    gtk_desktop = {};
    bus.reset();
    bare.reset();
    sway.reset();
  }
  void press_chord() override { portal.activate("Ctrl+Alt+K"); }
  void release_chord() override { portal.deactivate("Ctrl+Alt+K"); }
  [[nodiscard]] virtual platform::portal_testing::ScriptedPortal::Options portal_options() const { return {}; }

  std::unique_ptr<platform::wayland::testing::Sway> sway;
  std::unique_ptr<platform::wayland::testing::StubCompositor> bare;
  mutable platform::portal_testing::ScriptedPortal portal;
  std::unique_ptr<at::AccessibilityBus> bus;
  platform::wayland::Desktop gtk_desktop;
};

TEST_F(AccessibleWaylandRoad, WithoutAToplevelListTheBusNamesTheFrontmostGtkAppAndItsFocusedEntry) {
  ::unsetenv("DISPLAY");
  auto window = at::GtkWindow::start(
      {{"WAYLAND_DISPLAY", sway->display()}, {"GDK_BACKEND", "wayland"}, {"XDG_RUNTIME_DIR", bus->dir()}},
      "murmex-road-wayland", "Road window");
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE((*window)->focus("entry"));
  // The start-up entry names the bus for the frontmost window and the focused element.
  page->call(50, "get_startup_services", base::json::Value::object());
  auto entries = page->answer(50);
  ASSERT_TRUE(entries && entries->contains("ok"));
  std::string services;
  for (const auto& e : (*entries)["ok"]) {
    if (e.value("id", "") == "desktop_services") services = e.value("message", "");
  }
  EXPECT_NE(services.find("frontmost window: accessibility bus unix:path="), std::string::npos) << services;
  EXPECT_NE(services.find("focused element: accessibility bus unix:path="), std::string::npos) << services;
  ASSERT_TRUE(start_recording()) << full_log();
  speaker->play(speech);
  const auto spoken = Clock::now() + 20s;
  while (!speaker->idle() && Clock::now() < spoken) pump();
  const auto tail = Clock::now() + 300ms;  // the words' tail reaches the recorder
  while (Clock::now() < tail) pump();
  release_chord();
  EXPECT_TRUE(volcano->wait_for_ended(1, 20s));
  ASSERT_TRUE(wait_line("[VoiceDelivery] delivery attempt", 20s)) << full_log();
  const auto lease = find_line("[VoiceDelivery] target lease captured");
  ASSERT_TRUE(lease) << full_log();
  EXPECT_NE(lease->text.find("name=murmex-road-wayland"), std::string::npos) << lease->text;
  EXPECT_NE(lease->text.find("pid=" + std::to_string((*window)->pid())), std::string::npos) << lease->text;
  EXPECT_NE(lease->text.find("focus_source=text_input role=AXTextField"), std::string::npos) << lease->text;
  // The delivery goes on to the window the bus named; the paste then needs the clipboard,
  // which this compositor (as GNOME's) offers no protocol for.
  const auto attempt = find_line("[VoiceDelivery] delivery attempt");
  ASSERT_TRUE(attempt);
  EXPECT_NE(attempt->text.find("current_focused_app=name=murmex-road-wayland"), std::string::npos) << attempt->text;
  EXPECT_NE(attempt->text.find("current_focus_source=text_input"), std::string::npos) << attempt->text;
}

// The same desktop with a portal whose RemoteDesktop sessions carry the Clipboard (as
// GNOME's from version 45), a clipboard manager reading each new selection at once, and a
// text the user copied (a clipboard the portal can put back): the dictated text reaches
// the desktop in the transfer that follows the synthetic Control+V.
class ClipboardPortalRoad : public AccessibleWaylandRoad {
 protected:
  [[nodiscard]] platform::portal_testing::ScriptedPortal::Options portal_options() const override {
    return {.scripted_frontend = true};
  }
};

TEST_F(ClipboardPortalRoad, TheDictationIsPastedThroughTheSessionsClipboard) {
  ::unsetenv("DISPLAY");
  auto window = at::GtkWindow::start(
      {{"WAYLAND_DISPLAY", sway->display()}, {"GDK_BACKEND", "wayland"}, {"XDG_RUNTIME_DIR", bus->dir()}},
      "murmex-road-clipboard", "Road window");
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE((*window)->focus("entry"));
  portal.set_other_selection({"text/plain;charset=utf-8", "text/plain"}, "the user's own");
  portal.set_clipboard_manager(true);
  ASSERT_TRUE(start_recording()) << full_log();
  speaker->play(speech);
  const auto spoken = Clock::now() + 20s;
  while (!speaker->idle() && Clock::now() < spoken) pump();
  const auto tail = Clock::now() + 300ms;  // the words' tail reaches the recorder
  while (Clock::now() < tail) pump();
  release_chord();
  EXPECT_TRUE(volcano->wait_for_ended(1, 20s));
  std::vector<std::string> calls;
  std::optional<std::size_t> written;
  const auto deadline = Clock::now() + 20s;
  while (!written && Clock::now() < deadline) {
    pump();
    calls = portal.calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].starts_with("Clipboard.SelectionTransfer") && calls[i].ends_with(" paste")) {
        const std::string serial = calls[i].substr(28, calls[i].find(' ', 28) - 28);
        const std::string done = "Clipboard.SelectionWriteDone " + serial + " true " + kFinal;
        if (std::find(calls.begin() + static_cast<std::ptrdiff_t>(i), calls.end(), done) != calls.end()) written = i;
      }
    }
  }
  ASSERT_TRUE(written) << "no paste took the text\n" << full_log();
  const auto v = std::find(calls.begin(), calls.end(), "RemoteDesktop.NotifyKeyboardKeysym 0x76 1");
  EXPECT_LT(v - calls.begin(), static_cast<std::ptrdiff_t>(*written)) << "the transfer follows Control+V";
  EXPECT_LT(std::find(calls.begin(), calls.end(), "Clipboard.RequestClipboard"),
            std::find(calls.begin(), calls.end(), "RemoteDesktop.Start consent asked"));
}

}  // namespace
}  // namespace murmex_desktop_road
