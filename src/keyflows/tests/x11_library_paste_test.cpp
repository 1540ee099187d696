// The Smart Key Library's paste step run on a real X11 desktop (Xvfb, openbox): its
// "Cmd+V" goes out as Control+V, and the clipboard's text arrives in a Tk entry (Tk
// pastes CLIPBOARD on Control+V) and in an xterm told by its translations resource to
// paste CLIPBOARD on Control+V (a default xterm reads Control+V as a literal ^V).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_lib/keyflows/persistence.h"
#include "builders.h"
#include "keyflow_fixture.h"
#include "platform/x11/desktop.h"
#include "xvfb_fixture.h"

namespace app_lib::keyflows::test {
namespace {

namespace xt = ::platform::x11::testing;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The library's first paste step, as shipped.
std::optional<SendSystemHotkey> library_paste_step() {
  auto library = persistence::default_keyflows();
  if (!library) return std::nullopt;
  for (const auto& keyflow : *library) {
    for (const auto& step : keyflow.steps) {
      if (const auto* hotkey = step.get_if<SendSystemHotkey>(); hotkey && hotkey->shortcut == "Cmd+V") return *hotkey;
    }
  }
  return std::nullopt;
}

class X11LibraryPaste : public KeyflowTest {
 protected:
  void SetUp() override {
    auto server = xt::Xvfb::start("640x480x24");
    if (!server) {
      if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
      FAIL() << server.error();
    }
    xvfb = std::move(*server);
    auto manager = xt::start_openbox(xvfb->display());
    ASSERT_TRUE(manager) << manager.error();
    wm = std::move(*manager);
    auto keys = xt::Keyboard::open(xvfb->display());
    ASSERT_TRUE(keys) << keys.error();
    keyboard = std::move(*keys);
    auto opened = ::platform::x11::open_desktop({.display = xvfb->display()});
    ASSERT_TRUE(opened) << opened.error();
    desktop = std::move(*opened);
    auto& services = app.state<KeyflowServices>();
    services.input = {desktop.synthesis, desktop.keys};
    app.state<shortcut::PreparationServices>().hotkeys =
        shortcut::system_input::make_system_hotkey_service({desktop.synthesis, desktop.keys});
    dir = home.dir / "programs";
    std::filesystem::create_directories(dir);
  }

  // The server goes first: its clients (openbox, xterm, wish) end with it rather than
  // being waited for.
  void TearDown() override { xvfb.reset(); }

  xcb_window_t wait_for_window(std::string_view klass) const {
    const auto end = std::chrono::steady_clock::now() + 20s;
    xcb_window_t window = 0;
    while (!(window = keyboard->window_of_class(klass)) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    return window;
  }

  // Puts `text` on the clipboard (this program owns it) and runs the library's step, its
  // application left out: the window in front is the one under test.
  void paste(const std::string& text) {
    ASSERT_TRUE(desktop.clipboard->write_text(text));
    auto step = library_paste_step();
    ASSERT_TRUE(step) << "the library has no Cmd+V step";
    step->app.reset();
    store(base::json::encode(std::vector<Keyflow>{test::keyflow("paste", "Paste", {*step})}));
    const auto ran = run("paste");
    ASSERT_TRUE(ran) << ran.error();
  }

  std::unique_ptr<xt::Xvfb> xvfb;
  std::unique_ptr<xt::Peer> wm;
  std::unique_ptr<xt::Keyboard> keyboard;
  ::platform::x11::Desktop desktop;
  std::filesystem::path dir;
  std::unique_ptr<xt::Peer> program;
};

TEST_F(X11LibraryPaste, TheClipboardsTextArrivesInATkEntry) {
  const auto script = dir / "entry.tcl";
  std::ofstream(script) << R"(entry .e -textvariable typed -width 40
pack .e
focus .e
trace add variable typed write {apply {args {global typed; puts "text $typed"; flush stdout}}}
puts ready
flush stdout
)";
  auto wish = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + xvfb->display(), "/usr/bin/wish", script.string()});
  ASSERT_TRUE(wish) << wish.error();
  program = std::move(*wish);
  ASSERT_TRUE(program->expect("ready", 20s)) << "wish did not start";
  const auto window = wait_for_window("Entry.tcl");
  ASSERT_NE(window, 0u) << "no Tk window";
  ASSERT_TRUE(keyboard->activate(window)) << "openbox did not activate the Tk window";

  paste("water the plants");
  EXPECT_EQ(program->expect_value("text "), "water the plants");
}

TEST_F(X11LibraryPaste, TheClipboardsTextArrivesInAnXtermThatPastesTheClipboardOnControlV) {
  // The xterm's program writes every byte it reads to a file as it arrives, so a literal
  // ^V (the chord without the resource) would show as well.
  const auto input = dir / "input";
  const auto ready = dir / "ready";
  const std::string script = "stty raw -echo && : > " + ready.string() + " && exec cat > " + input.string();
  auto xterm = xt::Peer::start({"/usr/bin/env", "LC_ALL=C.UTF-8", "/usr/bin/xterm", "-display", xvfb->display(),
                                "-xrm", "XTerm*VT100.translations: #override Ctrl<Key>v: insert-selection(CLIPBOARD)",
                                "-geometry", "80x5+0+0", "-e", "/bin/sh", "-c", script});
  ASSERT_TRUE(xterm) << xterm.error();
  program = std::move(*xterm);
  const auto window = wait_for_window("XTerm");
  ASSERT_NE(window, 0u) << "no xterm window";
  ASSERT_TRUE(keyboard->activate(window)) << "openbox did not activate the xterm";
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !std::filesystem::exists(ready) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the xterm's program did not start";

  const std::string text = "open the build log";
  paste(text);
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       got.size() < text.size() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    got = file_text(input);
  }
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace app_lib::keyflows::test
