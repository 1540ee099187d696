// The shipped `murmex` dictating on an X11 desktop (see desktop_road.h) with the session's
// accessibility bus (Debian's launcher and registry daemon on a private session bus): a
// dictation into a focused GTK entry takes its lease from the text input and lands, with
// its Enter, in the entry; a dictation into an xterm, which is not on the bus, works as
// without it.
#include "accessibility_bus_fixture.h"
#include "desktop_road.h"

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

}  // namespace
}  // namespace murmex_desktop_road
