// The desktop focus with the accessibility bus: Debian's launcher and registry daemon on a
// private session bus, and a real GTK 3 window whose focus moves between its widgets. On
// an X11 session (Xvfb, openbox) and on a headless sway with no X display at all, what
// the focused-input questions and the frontmost application answer for each widget; an
// application that is not on the bus keeps the platform's own answers; a helper window of
// this program in another process is never the user's application. The selected text is
// the focused text's selection as the bus tells it, over an older PRIMARY, and where the
// platform names no front (GNOME, KDE on Wayland) as well.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "accessibility_bus_fixture.h"
#include "base/runtime/clock.h"
#include "murmex_desktop/desktop_focus.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/desktop_focus.h"
#include "platform/window_list.h"
#include "platform/workspace.h"
#include "platform/wayland/desktop.h"
#include "platform/x11/desktop.h"
#include "sway_fixture.h"
#include "xvfb_fixture.h"

namespace murmex_desktop {
namespace {

namespace at = platform::atspi::testing;
namespace xt = platform::x11::testing;
namespace wt = platform::wayland::testing;
using namespace std::chrono_literals;

struct Expected {
  std::string_view widget;
  bool text_input;
  std::string_view role;
  std::optional<std::string_view> subrole;
  std::optional<std::string_view> value;  // of the with-value form
};

// What the GTK window's widgets answer.
const Expected kWidgets[] = {
    {"entry", true, "AXTextField", std::nullopt, "typed before"},
    {"textview", true, "AXTextArea", std::nullopt, "first line\nsecond line"},
    {"list", false, "AXRow", std::nullopt, std::nullopt},
    {"button", false, "AXButton", std::nullopt, std::nullopt},
    // A password is never a text input and never read.
    {"password", false, "AXTextField", "AXSecureTextField", std::nullopt},
    {"terminal", true, "AXTextArea", std::nullopt, std::nullopt},
};

DesktopServices services_with(std::shared_ptr<platform::Accessibility> a11y) {
  return DesktopServices{.windows = platform::system_window_list(),
                         .workspace = platform::system_workspace(),
                         .accessibility = std::move(a11y),
                         .clipboard = platform::system_clipboard(),
                         .keys = platform::system_key_event_poster(),
                         .clock = std::make_shared<base::rt::RealClock>()};
}

std::optional<std::string> opt(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// GTK has given the focus; the bus tells of it a little later (its event goes through the
// registry), and a compositor lists a new window as frontmost once its toplevel event has
// come, so an answer is read once it names a widget of `role`, within a bound that only a
// hang exceeds (a loaded machine takes seconds). Until then an answer may still be the
// refusal of a desktop that has not yet been told.
template <class Ask>
auto settled(std::string_view role, Ask ask) {
  auto answer = ask();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       (!answer || answer->role != std::optional<std::string>(role)) && std::chrono::steady_clock::now() < until;
       answer = ask()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return answer;
}

// The frontmost application other than this program once it is the process `pid` (the
// bus names a new window active a little after the X server does), within 15 s.
platform::FocusResult<platform::FocusedApp> settled_app(platform::DesktopFocus& focus, int pid) {
  auto app = focus.current_app_excluding_current_process();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       (!app || app->process_id != static_cast<std::uint32_t>(pid)) && std::chrono::steady_clock::now() < until;
       app = focus.current_app_excluding_current_process()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return app;
}

// The selection once the bus tells `wanted` (its events come a little after GTK's change),
// within a bound only a hang exceeds; else the last answer.
platform::FocusResult<platform::TextSelectionSnapshot> settled_selection(platform::DesktopFocus& focus,
                                                                         const std::string& wanted) {
  auto selection = focus.current_text_selection();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       (!selection || selection->text != wanted) && std::chrono::steady_clock::now() < until;
       selection = focus.current_text_selection()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return selection;
}

// The entry's and the text view's selections, each read as selected; then the entry with
// nothing selected while its process still owns PRIMARY with an old text (as a browser
// keeps it after its highlight went): no selection.
void expect_selections(platform::DesktopFocus& focus, at::GtkWindow& window) {
  ASSERT_TRUE(window.focus("entry"));
  ASSERT_TRUE(window.select("entry", 0, 5));
  auto entry = settled_selection(focus, "typed");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->text, "typed");
  EXPECT_EQ(entry->app.process_id, static_cast<std::uint32_t>(window.pid()));

  ASSERT_TRUE(window.focus("textview"));
  ASSERT_TRUE(window.select("textview", 6, 17));
  auto lines = settled_selection(focus, "line\nsecond");
  ASSERT_TRUE(lines) << lines.error().message;
  EXPECT_EQ(lines->text, "line\nsecond") << "untrimmed, over its line break";

  ASSERT_TRUE(window.focus("entry"));
  ASSERT_TRUE(window.select("entry", 0, 0));
  ASSERT_TRUE(window.own_primary("selected minutes ago"));
  // Until the bus tells of the entry's focus, the text view (which keeps its selection)
  // may still be the focused element.
  auto none = focus.current_text_selection();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       none && std::chrono::steady_clock::now() < until; none = focus.current_text_selection()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(none) << "taken as selected: " << none->text;
  EXPECT_EQ(none.error().message, "No selected text was captured");
}

// Moves the focus through the window's widgets and checks each answer.
void expect_widget_table(platform::DesktopFocus& focus, at::GtkWindow& window) {
  for (const auto& w : kWidgets) {
    if (w.widget == "terminal" && !window.has_terminal()) continue;  // no gir1.2-vte here
    SCOPED_TRACE(std::string(w.widget));
    ASSERT_TRUE(window.focus(w.widget));
    auto app = focus.current_app();
    ASSERT_TRUE(app) << app.error().message;
    EXPECT_EQ(app->process_id, static_cast<std::uint32_t>(window.pid()));
    EXPECT_EQ(app->platform_name, "Linux");

    auto snapshot = settled(w.role, [&] { return focus.current_text_input_focus(); });
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(snapshot->focused, w.text_input);
    EXPECT_EQ(snapshot->role, std::optional<std::string>(w.role));
    EXPECT_EQ(snapshot->subrole, opt(w.subrole));
    EXPECT_EQ(snapshot->value, std::nullopt) << "the plain form reads no value";
    EXPECT_EQ(snapshot->process_id, static_cast<std::uint32_t>(window.pid()));
    EXPECT_EQ(snapshot->app, *app);

    auto with_value = focus.current_text_input_focus_with_value();
    ASSERT_TRUE(with_value) << with_value.error().message;
    EXPECT_EQ(with_value->focused, w.text_input);
    if (w.widget == "terminal") {
      EXPECT_TRUE(with_value->value) << "a terminal's text is read";
    } else {
      EXPECT_EQ(with_value->value, opt(w.value));
    }
  }
}

class AccessibilityBusX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = xt::Xvfb::start();
    if (!server) {
      if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
      FAIL() << server.error();
    }
    xvfb = std::move(*server);
    auto started = at::AccessibilityBus::start();
    if (!started) {
      if (at::skip_without_accessibility()) GTEST_SKIP() << started.error();
      FAIL() << started.error();
    }
    bus = std::move(*started);
    auto manager = xt::start_openbox(xvfb->display());
    ASSERT_TRUE(manager) << manager.error();
    wm = std::move(*manager);
    auto opened = platform::x11::open_desktop({.display = xvfb->display()});
    ASSERT_TRUE(opened) << opened.error();
    desktop = std::move(*opened);
    focus = make_platform_desktop_focus(desktop.focus, services_with(platform::open_accessibility_bus()));
  }

  std::unique_ptr<xt::Xvfb> xvfb;
  std::unique_ptr<at::AccessibilityBus> bus;
  std::unique_ptr<xt::Peer> wm;
  platform::x11::Desktop desktop;
  std::shared_ptr<platform::DesktopFocus> focus;
};

TEST_F(AccessibilityBusX11, EachFocusedWidgetOfAGtkWindowAnswersItsRoleItsInputAndItsValue) {
  auto window = at::GtkWindow::start({{"DISPLAY", xvfb->display()}, {"GDK_BACKEND", "x11"}}, "a11y-table");
  ASSERT_TRUE(window) << window.error();
  expect_widget_table(*focus, **window);
}

TEST_F(AccessibilityBusX11, TheFocusedTextsSelectionDecidesOverAnOlderPrimary) {
  auto window = at::GtkWindow::start({{"DISPLAY", xvfb->display()}, {"GDK_BACKEND", "x11"}}, "a11y-selection");
  ASSERT_TRUE(window) << window.error();
  expect_selections(*focus, **window);
}

TEST_F(AccessibilityBusX11, AnApplicationNotOnTheBusInFrontKeepsThePlatformsAnswers) {
  auto window = at::GtkWindow::start({{"DISPLAY", xvfb->display()}, {"GDK_BACKEND", "x11"}}, "a11y-behind");
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE((*window)->focus("entry"));
  // The bus tells of the focus a little later than GTK gives it (see `settled`).
  auto focused = focus->current_text_input_focus();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       !focused && std::chrono::steady_clock::now() < until; focused = focus->current_text_input_focus()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(focused);
  // An X client that speaks no accessibility (as xterm or plain Tk) takes the front.
  auto client = xt::start_client(xvfb->display(), "XTerm");
  ASSERT_TRUE(client) << client.error();
  auto window_id = (*client)->expect_value("window ");
  ASSERT_TRUE(window_id);
  auto keyboard = xt::Keyboard::open(xvfb->display());
  ASSERT_TRUE(keyboard) << keyboard.error();
  ASSERT_TRUE((*keyboard)->activate(static_cast<xcb_window_t>(std::stoul(*window_id))));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  platform::FocusResult<platform::TextInputFocusSnapshot> snapshot = focus->current_text_input_focus();
  while (snapshot && std::chrono::steady_clock::now() < deadline) snapshot = focus->current_text_input_focus();
  ASSERT_FALSE(snapshot) << "the GTK entry behind still answered";
  EXPECT_EQ(snapshot.error().message, desktop.focus->current_text_input_focus().error().message);
  EXPECT_TRUE(snapshot.error().unsupported);
  auto with_value = focus->current_text_input_focus_with_value();
  ASSERT_FALSE(with_value);
  EXPECT_TRUE(with_value.error().unsupported);
  auto app = focus->current_app();
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ(app->display_name, "XTerm") << "the frontmost window is the X server's answer";
}

// A window of this program's helper process (a page shown as a window of its own, the
// pet) carries the program's name "murmex": in front, it is not the application a
// dictation is meant for, by the X server's answer nor by the bus's where the platform
// names no front (as GNOME), and its focused field is not the user's input.
TEST_F(AccessibilityBusX11, AHelperWindowOfThisProgramInFrontIsNotTheUsersApplication) {
  auto opened = platform::x11::open_desktop({.display = xvfb->display(), .own_app_ids = own_app_ids()});
  ASSERT_TRUE(opened) << opened.error();
  auto a11y = platform::open_accessibility_bus();
  const std::pair<std::string, std::shared_ptr<platform::DesktopFocus>> focuses[] = {
      {"the X server's front", make_platform_desktop_focus(opened->focus, services_with(a11y))},
      {"the bus's front", make_platform_desktop_focus(platform::system_desktop_focus(), services_with(a11y))},
  };
  auto helper = at::GtkWindow::start({{"DISPLAY", xvfb->display()}, {"GDK_BACKEND", "x11"}}, "murmex",
                                     "Murmex Companion");
  ASSERT_TRUE(helper) << helper.error();
  ASSERT_TRUE((*helper)->focus("entry"));
  // Once the bus tells of the helper's entry (see `settled`), every answer below is a
  // refusal of the helper, not a bus that has not been told yet.
  const auto until = std::chrono::steady_clock::now() + 15s;
  auto told = [&] {
    auto element = a11y->copy_focused_element();
    return element && element->element && element->element->process_id() == (*helper)->pid() &&
           element->element->string_attribute("AXRole") == std::optional<std::string>("AXTextField");
  };
  while (!told() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(told()) << "the bus never named the helper's entry";
  for (const auto& [name, focus] : focuses) {
    SCOPED_TRACE(name);
    auto front = focus->current_app();
    ASSERT_TRUE(front) << front.error().message;
    EXPECT_EQ(front->process_id, static_cast<std::uint32_t>((*helper)->pid()));
    auto other = focus->current_app_excluding_current_process();
    EXPECT_FALSE(other) << "the helper was taken for the user's application: " << other->display_name;
    auto field = focus->current_text_input_focus();
    EXPECT_FALSE(field && field->focused) << "the helper's entry was taken for the user's input";
  }

  // The user's own application in front is the one meant, on either road.
  auto user = at::GtkWindow::start({{"DISPLAY", xvfb->display()}, {"GDK_BACKEND", "x11"}}, "a11y-user");
  ASSERT_TRUE(user) << user.error();
  for (const auto& [name, focus] : focuses) {
    SCOPED_TRACE(name);
    auto other = settled_app(*focus, (*user)->pid());
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(other->process_id, static_cast<std::uint32_t>((*user)->pid()));
  }
}

// A headless sway with the GTK window on it as a Wayland client, no X display anywhere.
class AccessibilityBusWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    auto compositor = wt::Sway::start();
    if (!compositor) {
      if (wt::skip_without_sway()) GTEST_SKIP() << compositor.error();
      FAIL() << compositor.error();
    }
    sway = std::move(*compositor);
    auto started = at::AccessibilityBus::start();
    if (!started) {
      if (at::skip_without_accessibility()) GTEST_SKIP() << started.error();
      FAIL() << started.error();
    }
    bus = std::move(*started);
  }

  std::unique_ptr<wt::Sway> sway;
  std::unique_ptr<at::AccessibilityBus> bus;
};

TEST_F(AccessibilityBusWayland, OnACompositorWithoutAnXDisplayTheBusNamesTheFocusAndWhereNothingElseDoesTheApplication) {
  ::unsetenv("DISPLAY");
  // The compositor's services: its virtual keyboard gives the seat the keyboard whose
  // focus GTK follows; its toplevel list names the frontmost window but no process.
  auto opened = platform::wayland::open_desktop({.display = sway->display()});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->focus) << "sway lists its toplevels";
  auto window = at::GtkWindow::start({{"WAYLAND_DISPLAY", sway->display()},
                                      {"GDK_BACKEND", "wayland"},
                                      {"XDG_RUNTIME_DIR", bus->dir()}},
                                     "a11y-wayland", "Wayland window");
  ASSERT_TRUE(window) << window.error();
  {
    SCOPED_TRACE("the compositor's frontmost toplevel");
    auto focus = make_platform_desktop_focus(opened->focus, services_with(platform::open_accessibility_bus()));
    ASSERT_TRUE((*window)->focus("entry"));
    auto snapshot = settled("AXTextField", [&] { return focus->current_text_input_focus_with_value(); });
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_TRUE(snapshot->focused);
    EXPECT_EQ(snapshot->role, std::optional<std::string>("AXTextField"));
    EXPECT_EQ(snapshot->value, std::optional<std::string>("typed before"));
    EXPECT_EQ(snapshot->app.bundle_id, std::optional<std::string>("a11y-wayland")) << "the toplevel's app id";
    EXPECT_EQ(snapshot->process_id, static_cast<std::uint32_t>((*window)->pid())) << "the focused element's process";
  }
  SCOPED_TRACE("a desktop that names no frontmost window (as GNOME)");
  auto platform_focus = platform::system_desktop_focus();
  ASSERT_FALSE(platform_focus->current_app()) << "no desktop is installed in this process";
  auto focus = make_platform_desktop_focus(platform_focus, services_with(platform::open_accessibility_bus()));
  expect_widget_table(*focus, **window);
  auto app = focus->current_app();
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ(app->display_name, "a11y-wayland");
  EXPECT_EQ(app->window_title, std::optional<std::string>("Wayland window"));
  EXPECT_EQ(app->executable_path, std::optional<std::string>(std::filesystem::canonical("/usr/bin/python3").string()));
  auto others = focus->current_app_excluding_current_process();
  ASSERT_TRUE(others) << others.error().message;
  EXPECT_EQ(others->process_id, app->process_id);
}

// The selection on a compositor, by its frontmost toplevel and where the desktop names no
// front (as GNOME and KDE): the bus's, with no key sent.
TEST_F(AccessibilityBusWayland, TheSelectionIsTheBussOnTheCompositorAndWhereNothingNamesTheFront) {
  ::unsetenv("DISPLAY");
  auto opened = platform::wayland::open_desktop({.display = sway->display()});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->focus) << "sway lists its toplevels";
  const std::pair<std::string, std::shared_ptr<platform::DesktopFocus>> platforms[] = {
      {"the compositor's frontmost toplevel", opened->focus},
      {"a desktop that names no frontmost window", platform::system_desktop_focus()},
  };
  auto window = at::GtkWindow::start({{"WAYLAND_DISPLAY", sway->display()},
                                      {"GDK_BACKEND", "wayland"},
                                      {"XDG_RUNTIME_DIR", bus->dir()}},
                                     "a11y-wayland-selection", "Wayland selection");
  ASSERT_TRUE(window) << window.error();
  for (const auto& [name, platform_focus] : platforms) {
    SCOPED_TRACE(name);
    auto focus = make_platform_desktop_focus(platform_focus, services_with(platform::open_accessibility_bus()));
    ASSERT_TRUE((*window)->focus("entry"));
    ASSERT_TRUE((*window)->select("entry", 6, 12));
    auto selection = settled_selection(*focus, "before");
    ASSERT_TRUE(selection) << selection.error().message;
    EXPECT_EQ(selection->text, "before");
    EXPECT_EQ(selection->app.process_id, static_cast<std::uint32_t>((*window)->pid()));
    ASSERT_TRUE((*window)->select("entry", 0, 0));
    auto none = focus->current_text_selection();
    for (const auto until = std::chrono::steady_clock::now() + 15s;
         none && std::chrono::steady_clock::now() < until; none = focus->current_text_selection()) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(none) << "taken as selected: " << none->text;
    EXPECT_EQ(none.error().message, "No selected text was captured");
  }
  EXPECT_EQ((*window)->text("entry"), "typed before") << "no key reached the entry";
}

// A terminal that is not on the bus (foot) in front of a GTK window with text selected:
// the compositor names the terminal's toplevel and no process, and the bus still names
// the GTK entry that reported the focus last. That entry's selection is not the
// terminal's, nor is the entry its input: no selection, and the platform's own focus
// answers. With the GTK window in front again, its selection is read.
TEST_F(AccessibilityBusWayland, ATerminalOffTheBusInFrontIsGivenNeitherTheSelectionNorTheInputOfTheWindowBehind) {
  ::unsetenv("DISPLAY");
  auto opened = platform::wayland::open_desktop({.display = sway->display()});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->focus) << "sway lists its toplevels";
  auto window = at::GtkWindow::start({{"WAYLAND_DISPLAY", sway->display()},
                                      {"GDK_BACKEND", "wayland"},
                                      {"XDG_RUNTIME_DIR", bus->dir()}},
                                     "a11y-behind-foot", "Selected behind");
  ASSERT_TRUE(window) << window.error();
  auto a11y = platform::open_accessibility_bus();
  auto focus = make_platform_desktop_focus(opened->focus, services_with(a11y));
  // The bus connection listens for focus events from its first question on: the entry
  // takes the focus after it, as it would in a session running for a while.
  ASSERT_TRUE((*window)->focus("textview"));
  (void)settled("AXTextArea", [&] { return focus->current_text_input_focus(); });
  ASSERT_TRUE((*window)->focus("entry"));
  ASSERT_TRUE((*window)->select("entry", 6, 12));
  auto selected = settled_selection(*focus, "before");
  ASSERT_TRUE(selected) << selected.error().message;
  ASSERT_EQ(selected->text, "before");

  auto foot = wt::TypedText::start(*sway);
  ASSERT_TRUE(foot) << foot.error();
  ASSERT_TRUE(sway->wait_focused((*foot)->app_id(), 20s)) << "foot never had the focus";
  auto front = opened->focus->current_app();
  for (const auto until = std::chrono::steady_clock::now() + 15s;
       (!front || front->bundle_id != std::optional<std::string>((*foot)->app_id())) &&
       std::chrono::steady_clock::now() < until;
       front = opened->focus->current_app()) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(front && front->bundle_id == std::optional<std::string>((*foot)->app_id()))
      << "the compositor never named foot's toplevel in front";
  ASSERT_FALSE(front->process_id) << "the toplevel names no process";
  // The bus still names the entry behind, focused last.
  const auto names_entry = [&] {
    auto element = a11y->copy_focused_element();
    return element && element->element && element->element->process_id() == (*window)->pid();
  };
  for (const auto until = std::chrono::steady_clock::now() + 15s; !names_entry() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(names_entry()) << "the bus does not name the entry behind foot";

  auto selection = focus->current_text_selection();
  ASSERT_FALSE(selection) << "the GTK window's selection was taken as foot's: " << selection->text;
  EXPECT_EQ(selection.error().message, "No selected text was captured");
  for (const bool with_value : {false, true}) {
    SCOPED_TRACE(with_value ? "with value" : "plain");
    auto input = with_value ? focus->current_text_input_focus_with_value() : focus->current_text_input_focus();
    ASSERT_FALSE(input) << "the GTK entry behind was taken as foot's input: " << input->role.value_or("");
    EXPECT_TRUE(input.error().unsupported) << input.error().message;
  }

  auto refocused = sway->swaymsg({"[app_id=\"a11y-behind-foot\"]", "focus"});
  ASSERT_TRUE(refocused) << refocused.error();
  ASSERT_TRUE(sway->wait_focused("a11y-behind-foot", 20s));
  auto back = settled_selection(*focus, "before");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->text, "before");
}

}  // namespace
}  // namespace murmex_desktop
