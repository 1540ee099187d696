// The shipped `murmex` on a Wayland session (see dictation_road.h): a headless sway as
// the compositor, the real desktop portal frontend on a private session bus with a
// scripted desktop behind it. The voice shortcut is bound through the portal; the
// desktop's Activated, speech, then its Deactivated dictate into a foot terminal (the
// text, then Enter). The start-up entries say where each family comes from with the
// session's X server (XWayland) present too, and name a portal without GlobalShortcuts.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dictation_road.h"
#include "scripted_portal.h"
#include "sway_fixture.h"

namespace murmex_desktop_road {
namespace {

namespace wt = platform::wayland::testing;
using platform::portal_testing::ScriptedPortal;

// The compositor and the portal; the shortcut is held by the desktop's reports.
class WaylandRoad : public DictationRoad {
 protected:
  void start_desktop() override {
    auto compositor = wt::Sway::start();
    if (!compositor) {
      if (wt::skip_without_sway()) GTEST_SKIP() << compositor.error();
      FAIL() << compositor.error();
    }
    sway = std::move(*compositor);
    if (!portal.start()) {
      if (!portal.skip_reason().empty()) GTEST_SKIP() << portal.skip_reason();
      FAIL() << portal.error();
    }
  }
  [[nodiscard]] std::map<std::string, std::string> desktop_env() const override {
    std::map<std::string, std::string> env{{"WAYLAND_DISPLAY", sway->display()}};
    for (const auto& [k, v] : portal.environment()) env[k] = v;
    return env;
  }
  void stop_desktop() override { sway.reset(); }
  void press_chord() override { portal.activate("Ctrl+Alt+K"); }
  void release_chord() override { portal.deactivate("Ctrl+Alt+K"); }

  std::unique_ptr<wt::Sway> sway;
  mutable ScriptedPortal portal;
};

TEST_F(WaylandRoad, ThePortalsActivatedSpeechAndDeactivatedDictateIntoFootWithEnter) {
  const auto calls = portal.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "GlobalShortcuts.BindShortcuts Ctrl+Alt+K=CTRL+ALT+k"), calls.end())
      << "the voice shortcut is bound through the portal with its preferred trigger";

  auto foot = wt::TypedText::start(*sway);
  ASSERT_TRUE(foot) << foot.error();
  const auto recording = start_recording();
  ASSERT_TRUE(recording) << murmex->log();
  speaker->play(speech);
  const auto spoken = Clock::now() + 20s;
  while (!speaker->idle() && Clock::now() < spoken) pump();
  const auto tail = Clock::now() + 300ms;  // the words' tail reaches the recorder
  while (Clock::now() < tail) pump();
  release_chord();
  const std::string wanted = std::string(kFinal) + "\n";
  EXPECT_EQ((*foot)->wait_for(wanted, 20s), wanted) << murmex->log();
  EXPECT_TRUE(volcano->wait_for_ended(1, 20s));
}

// A copied picture of 70 MiB (past what the paste saves of a clipboard) held by wl-copy:
// the dictation's text lands in foot all the same, and the picture is on the clipboard
// afterwards byte for byte.
TEST_F(WaylandRoad, ALargePictureOnTheClipboardStaysAndTheTextLandsInFoot) {
  auto dir = sway->make_dir("picture");
  ASSERT_TRUE(dir) << dir.error();
  const std::string in = *dir + "/in.png", out = *dir + "/out.png", done = *dir + "/done", read_done = *dir + "/read";
  std::string picture("\x89PNG\r\n\x1a\n", 8);
  picture.resize(70u << 20, 'p');
  for (std::size_t i = 8; i < picture.size(); i += 4096) picture[i] = static_cast<char>(i >> 12);
  std::ofstream(in, std::ios::binary) << picture;
  // wl-copy's server goes on in the background: offered once wl-paste lists the type. The
  // scripts run through sh (sway's own command syntax splits at ';').
  std::ofstream(*dir + "/copy.sh") << "wl-copy --type image/png < " + in + "\nfor i in $(seq 200); do\n"
                                      "  wl-paste --list-types | grep -qx image/png && { : > " + done + "; break; }\n"
                                      "  sleep 0.1\ndone\n";
  std::ofstream(*dir + "/paste.sh") << "wl-paste --no-newline --type image/png > " + out + " && : > " + read_done + "\n";
  auto copying = sway->swaymsg({"exec", "sh " + *dir + "/copy.sh"});
  ASSERT_TRUE(copying) << copying.error();
  const auto copied_by = Clock::now() + 20s;
  while (!std::filesystem::exists(done) && Clock::now() < copied_by) pump();
  ASSERT_TRUE(std::filesystem::exists(done)) << "wl-copy did not take the clipboard";

  auto foot = wt::TypedText::start(*sway);
  ASSERT_TRUE(foot) << foot.error();
  ASSERT_TRUE(start_recording()) << murmex->log();
  speaker->play(speech);
  const auto spoken = Clock::now() + 20s;
  while (!speaker->idle() && Clock::now() < spoken) pump();
  const auto tail = Clock::now() + 300ms;
  while (Clock::now() < tail) pump();
  release_chord();
  const std::string wanted = std::string(kFinal) + "\n";
  EXPECT_EQ((*foot)->wait_for(wanted, 20s), wanted) << murmex->log();
  EXPECT_TRUE(volcano->wait_for_ended(1, 20s));

  const auto reading = Clock::now();
  auto pasting = sway->swaymsg({"exec", "sh " + *dir + "/paste.sh"});
  ASSERT_TRUE(pasting) << pasting.error();
  const auto read_by = reading + 30s;
  while (!std::filesystem::exists(read_done) && Clock::now() < read_by) pump();
  ASSERT_TRUE(std::filesystem::exists(read_done)) << "wl-paste did not read the picture";
  std::printf("the picture read back in %.0f ms\n", ms_between(reading, Clock::now()));
  std::fflush(stdout);
  (void)std::system(("sha256sum " + in + " " + out).c_str());
  std::ifstream back(out, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept.size(), picture.size());
  EXPECT_TRUE(kept == picture) << "the picture on the clipboard changed";
  std::error_code ignored;
  std::filesystem::remove(in, ignored);
  std::filesystem::remove(out, ignored);
}

// The application alone (no sound, no services) on a Wayland session, for its start-up
// entries.
class WaylandEntries : public ::testing::Test {
 protected:
  void start(ScriptedPortal::Options options, bool xwayland) {
    auto compositor = wt::Sway::start({.config = {}, .xwayland = xwayland});
    if (!compositor) {
      if (wt::skip_without_sway()) GTEST_SKIP() << compositor.error();
      FAIL() << compositor.error();
    }
    sway = std::move(*compositor);
    if (!portal.start(options)) {
      if (!portal.skip_reason().empty()) GTEST_SKIP() << portal.skip_reason();
      FAIL() << portal.error();
    }
    std::map<std::string, std::string> env{{"WAYLAND_DISPLAY", sway->display()}};
    for (const auto& [k, v] : portal.environment()) env[k] = v;
    if (xwayland) {
      auto display = x_display();
      ASSERT_TRUE(display) << display.error();
      env["DISPLAY"] = *display;
    }
    murmex = std::make_unique<Murmex>(env);
    ASSERT_TRUE(murmex->child) << "murmex did not start";
    page = std::make_unique<Page>();
    page->connect(*murmex, "main", murmex->token);
    ASSERT_TRUE(page->until([](const base::json::Value& v) { return v.is_object() && v.contains("connected"); }));
  }

  // The session's X server, which sway starts for its first X client and names in the
  // DISPLAY of the programs it runs; its access list lets this process (root) in.
  base::Result<std::string> x_display() {
    auto dir = sway->make_dir("x11");
    if (!dir) return std::unexpected(dir.error());
    const std::string file = *dir + "/display";
    auto ran = sway->swaymsg({"exec", "xhost +si:localuser:root >/dev/null && echo \"$DISPLAY\" > " + file});
    if (!ran) return std::unexpected(ran.error());
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      std::ifstream in(file);
      std::string display;
      if (std::getline(in, display) && !display.empty()) return display;
      std::this_thread::sleep_for(50ms);  // pacing a wait on another process, bounded above
    }
    return base::fail("XWayland did not come up within 15 s");
  }

  // The start-up entry `id` as the page reads it, once it reads `status` (the shortcut
  // module binds the default shortcut after the entries' first marks), within 20 s.
  std::optional<base::json::Value> entry(std::string_view id, std::string_view status) {
    std::optional<base::json::Value> found;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      page->call(++calls_, "get_startup_services", base::json::Value::object());
      auto answer = page->answer(calls_);
      if (!answer || !answer->contains("ok")) return std::nullopt;
      for (const auto& e : (*answer)["ok"]) {
        if (e.value("id", "") == id) found = e;
      }
      if (found && (*found)["status"] == status && (*found)["message"] != "desktop portal GlobalShortcuts") break;
      std::this_thread::sleep_for(100ms);  // pacing a wait on another process, bounded above
    }
    return found;
  }

  std::unique_ptr<wt::Sway> sway;
  ScriptedPortal portal;
  std::unique_ptr<Murmex> murmex;
  std::unique_ptr<Page> page;
  int calls_ = 0;
};

TEST_F(WaylandEntries, WithXWaylandPresentTheWaylandBackendsServeTheShortcutAndTheDelivery) {
  start({}, true);
  if (IsSkipped() || HasFatalFailure()) return;
  auto shortcuts = entry("global_shortcuts", "ready");
  ASSERT_TRUE(shortcuts);
  EXPECT_EQ((*shortcuts)["status"], "ready");
  EXPECT_EQ((*shortcuts)["message"], "desktop portal GlobalShortcuts: Ctrl+Shift+Space as CTRL+SHIFT+space");
  auto delivery = entry("desktop_services", "ready");
  ASSERT_TRUE(delivery);
  EXPECT_EQ((*delivery)["status"], "ready") << base::json::write(*delivery);
  const auto message = (*delivery)["message"].get<std::string>();
  std::printf("desktop_services: %s\n", message.c_str());
  EXPECT_EQ(message.find("X11"), std::string::npos) << "no delivery family comes from XWayland: " << message;
  EXPECT_NE(message.find("Wayland"), std::string::npos) << message;
}

TEST_F(WaylandEntries, APortalWithoutGlobalShortcutsIsNamedAndNoReadyIsClaimed) {
  start({.global_shortcuts = false}, false);
  if (IsSkipped() || HasFatalFailure()) return;
  auto shortcuts = entry("global_shortcuts", "failed");
  ASSERT_TRUE(shortcuts);
  EXPECT_EQ((*shortcuts)["status"], "failed");
  EXPECT_EQ((*shortcuts)["message"],
            "global shortcuts: the desktop portal offers no GlobalShortcuts interface on this desktop");
}

}  // namespace
}  // namespace murmex_desktop_road
