// The X11 desktop under a real Xvfb: grabs pressed through XTest, a grab another client
// holds, the key state, key posting into a second client's window, the CLIPBOARD with a
// second client (text and PNG, incremental transfers, one given up on leaving its owner
// able to serve the next read, a late answer not taken by the next read, an owner that
// never answers), the
// active window and its reactivation through a window manager (by a program that runs
// below a window too; a window of the program in front stays; an active window below
// another is raised), the process of a window that names none, the copy and paste
// chords by window class, and a started application's window found by its process.
#include "platform/x11/desktop.h"

#include <gtest/gtest.h>
// xkb.h names a member `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "base/testing/fixtures.h"
#include "platform/x11/terminals.h"
#include "xvfb_fixture.h"

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;
namespace xt = testing;

// X keysyms the tests press.
constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kAltL = 0xffe9;
constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kCapsLock = 0xffe5;
constexpr std::uint32_t kF19 = 0xffd0;

// The few hotkey texts of these tests, as macOS virtual key codes.
base::Result<HotkeyChord> parse(std::string_view text) {
  static const std::map<std::string, std::uint16_t, std::less<>> kKeys{
      {"Cmd", 55}, {"Ctrl", 59}, {"Alt", 58}, {"Shift", 56}, {"K", 40}, {"J", 38}, {"F19", 80}, {"RightCmd", 54},
      {"F13", 105}, {"F15", 113}, {"F20", 90}};
  HotkeyChord chord;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto end = text.find('+', at);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(at, end - at);
    auto it = kKeys.find(part);
    if (it == kKeys.end()) return base::fail("unknown key " + std::string(part));
    const bool modifier = part == "Cmd" || part == "Ctrl" || part == "Alt" || part == "Shift" || part == "RightCmd";
    if (modifier && end != text.size()) {
      chord.modifiers.push_back(it->second);
    } else {
      chord.key = it->second;
    }
    at = end + 1;
  }
  return chord;
}

// True where a window's program can be told by its /proc/<pid>/exe, as the desktop reads
// it. Under qemu-user that link of an emulated program names the emulator: the programs'
// names are left unchecked there (with a note), and fail the test anywhere else.
bool check_program_names() {
  if (base::testing::kernel_runs_this_program()) return true;
  EXPECT_TRUE(base::testing::under_qemu_user()) << "/proc/<pid>/exe of a child does not name its program";
  std::cout << "programs' names unchecked: /proc/<pid>/exe of an emulated program names the emulator\n";
  return false;
}

// Presses and releases as the handler saw them ("Ctrl+Alt+K down"). The handler shares
// the record, so a delivery after the test's end finds it alive.
class Recorder {
 public:
  ShortcutHandler handler() {
    return [state = state_](const std::string& text, ShortcutState s) {
      std::lock_guard lock(state->mu);
      state->seen.push_back(text + (s == ShortcutState::pressed ? " down" : " up"));
      state->cv.notify_all();
    };
  }
  // Waits (bounded) until `count` events were seen; their list.
  std::vector<std::string> wait(std::size_t count, std::chrono::milliseconds bound = 5s) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, bound, [&] { return state_->seen.size() >= count; });
    return state_->seen;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = xt::Xvfb::start();
    if (!server) {
      if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
      FAIL() << server.error();
    }
    xvfb = std::move(*server);
    auto keys = xt::Keyboard::open(xvfb->display());
    ASSERT_TRUE(keys) << keys.error();
    keyboard = std::move(*keys);
    desktop = open();
  }

  Desktop open(std::chrono::milliseconds clipboard_bound = 1000ms) {
    auto d = open_desktop({.display = xvfb->display(), .parse_hotkey = parse, .clipboard_read_bound = clipboard_bound});
    EXPECT_TRUE(d) << d.error();
    return d ? std::move(*d) : Desktop{};
  }

  std::unique_ptr<xt::Peer> client(const std::string& window_class, std::string* window = nullptr) {
    auto peer = xt::start_client(xvfb->display(), window_class);
    EXPECT_TRUE(peer) << peer.error();
    if (!peer) return nullptr;
    auto id = (*peer)->expect_value("window ");
    EXPECT_TRUE(id) << "the client window did not come up";
    if (window && id) *window = *id;
    return std::move(*peer);
  }

  std::unique_ptr<xt::Xvfb> xvfb;
  std::unique_ptr<xt::Keyboard> keyboard;
  Desktop desktop;
};

TEST_F(X11DesktopTest, AGrabbedHotkeyReportsPressAndReleaseAlsoWithCapsLockOn) {
  Recorder recorder;
  ASSERT_TRUE(desktop.shortcuts->register_shortcut("Ctrl+Alt+K", recorder.handler()));
  EXPECT_EQ(desktop.shortcuts->register_shortcut("Ctrl+Alt+K", recorder.handler()).error(),
            "register shortcut Ctrl+Alt+K: already registered");
  EXPECT_EQ(desktop.shortcuts->registered(), std::vector<std::string>{"Ctrl+Alt+K"});

  keyboard->press(kControlL);
  keyboard->press(kAltL);
  keyboard->press('k');
  EXPECT_EQ(recorder.wait(1), std::vector<std::string>{"Ctrl+Alt+K down"});
  // The modifiers go up first; the key's release still ends the shortcut.
  keyboard->release(kAltL);
  keyboard->release(kControlL);
  keyboard->release('k');
  EXPECT_EQ(recorder.wait(2), (std::vector<std::string>{"Ctrl+Alt+K down", "Ctrl+Alt+K up"}));

  // Caps Lock on: the lock variant of the grab takes the same chord.
  keyboard->press(kCapsLock);
  keyboard->release(kCapsLock);
  keyboard->press(kControlL);
  keyboard->press(kAltL);
  keyboard->press('k');
  keyboard->release('k');
  keyboard->release(kAltL);
  keyboard->release(kControlL);
  EXPECT_EQ(recorder.wait(4), (std::vector<std::string>{"Ctrl+Alt+K down", "Ctrl+Alt+K up", "Ctrl+Alt+K down",
                                                         "Ctrl+Alt+K up"}));

  // A key without the chord's modifiers is not taken; after unregistering nothing is.
  keyboard->press('k');
  keyboard->release('k');
  ASSERT_TRUE(desktop.shortcuts->unregister_shortcut("Ctrl+Alt+K"));
  EXPECT_FALSE(desktop.shortcuts->unregister_shortcut("Ctrl+Alt+K"));
  keyboard->press(kControlL);
  keyboard->press(kAltL);
  keyboard->press('k');
  keyboard->release('k');
  keyboard->release(kAltL);
  keyboard->release(kControlL);
  // A later grab proves the server has handled every press above.
  Recorder later;
  ASSERT_TRUE(desktop.shortcuts->register_shortcut("Ctrl+J", later.handler()));
  keyboard->press(kControlL);
  keyboard->press('j');
  keyboard->release('j');
  keyboard->release(kControlL);
  EXPECT_EQ(later.wait(2), (std::vector<std::string>{"Ctrl+J down", "Ctrl+J up"}));
  EXPECT_EQ(recorder.seen().size(), 4u);
}

TEST_F(X11DesktopTest, AModifierOnlyHotkeyIsGrabbedOnItsKey) {
  Recorder recorder;
  ASSERT_TRUE(desktop.shortcuts->register_shortcut("RightCmd", recorder.handler()));
  keyboard->press(0xffec);  // Super_R
  keyboard->release(0xffec);
  EXPECT_EQ(recorder.wait(2), (std::vector<std::string>{"RightCmd down", "RightCmd up"}));
}

TEST_F(X11DesktopTest, AGrabAnotherClientHoldsIsRefused) {
  Desktop other = open();
  Recorder recorder;
  ASSERT_TRUE(other.shortcuts->register_shortcut("Ctrl+Alt+J", recorder.handler()));
  auto refused = desktop.shortcuts->register_shortcut("Ctrl+Alt+J", recorder.handler());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "register shortcut Ctrl+Alt+J: another application has grabbed this key combination");
  EXPECT_FALSE(desktop.shortcuts->is_registered("Ctrl+Alt+J"));
  // None of the lock variants stays taken: once the other client lets go, it registers.
  ASSERT_TRUE(other.shortcuts->unregister_shortcut("Ctrl+Alt+J"));
  EXPECT_TRUE(desktop.shortcuts->register_shortcut("Ctrl+Alt+J", recorder.handler()));
  EXPECT_EQ(desktop.shortcuts->register_shortcut("Ctrl+Nope", recorder.handler()).error(),
            "register shortcut Ctrl+Nope: unknown key Nope");
}

TEST_F(X11DesktopTest, F13ToF20AreTheirKeysOnAMapWithoutTheirKeysyms) {
  // The default map gives the keyboard's F13 to F20 (X key codes 191 to 198) other
  // keysyms: XF86Tools on 191, XF86AudioMicMute on 198; none gives F13 to F20.
  const auto map = keyboard->keymap();
  for (std::uint32_t sym = 0xffca; sym <= 0xffd1; ++sym) {
    ASSERT_EQ(std::count(map.begin(), map.end(), sym), 0) << "the map gives " << sym;
  }
  struct Case {
    std::string shortcut;
    xcb_keycode_t code;
    std::uint16_t macos_code;
  };
  for (const Case& c : {Case{"F13", 191, 105}, Case{"F15", 193, 113}, Case{"F20", 198, 90}}) {
    SCOPED_TRACE(c.shortcut);
    Recorder recorder;
    ASSERT_TRUE(desktop.shortcuts->register_shortcut(c.shortcut, recorder.handler()));
    keyboard->fake(c.code, true);
    EXPECT_EQ(recorder.wait(1), (std::vector<std::string>{c.shortcut + " down"}));
    EXPECT_EQ(desktop.key_state->is_key_down(c.macos_code), true);
    keyboard->fake(c.code, false);
    EXPECT_EQ(recorder.wait(2), (std::vector<std::string>{c.shortcut + " down", c.shortcut + " up"}));
    EXPECT_EQ(desktop.key_state->is_key_down(c.macos_code), false);
    ASSERT_TRUE(desktop.shortcuts->unregister_shortcut(c.shortcut));
  }
  // A desktop holding the key (its microphone mute on F20, say) keeps it: the grab is
  // refused as any other held one.
  Desktop other = open();
  Recorder recorder;
  ASSERT_TRUE(other.shortcuts->register_shortcut("F20", recorder.handler()));
  EXPECT_EQ(desktop.shortcuts->register_shortcut("F20", recorder.handler()).error(),
            "register shortcut F20: another application has grabbed this key combination");
}

TEST_F(X11DesktopTest, AKeyboardMapChangeMovesTheGrab) {
  const auto first = keyboard->unused_keycode();
  ASSERT_NE(first, 0);
  keyboard->remap(first, kF19);
  Recorder recorder;
  // Before the change reaches the desktop's connection F19 is on its kernel key code;
  // after it, on the key the map gives it.
  const base::Status registered = desktop.shortcuts->register_shortcut("Ctrl+F19", recorder.handler());
  ASSERT_TRUE(registered) << registered.error();
  // F19 moves to another key.
  const auto second = keyboard->unused_keycode();
  ASSERT_NE(second, 0);
  ASSERT_NE(second, first);
  keyboard->remap(second, kF19);
  keyboard->remap(first, 0);
  // The change reaches the desktop's connection on its own time: press until it grabs anew.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (recorder.seen().empty() && std::chrono::steady_clock::now() < give_up) {
    keyboard->press(kControlL);
    keyboard->fake(second, true);
    keyboard->fake(second, false);
    keyboard->release(kControlL);
    (void)recorder.wait(1, 100ms);
  }
  ASSERT_FALSE(recorder.seen().empty()) << "the grab did not follow F19 to its new key";
  EXPECT_EQ(recorder.seen().front(), "Ctrl+F19 down");
}

TEST_F(X11DesktopTest, KeyStateFollowsTheServerAndFailsWhenTheConnectionIsGone) {
  EXPECT_EQ(desktop.key_state->is_key_down(56), false);
  keyboard->press(kShiftL);
  EXPECT_EQ(desktop.key_state->is_key_down(56), true);
  EXPECT_EQ(desktop.key_state->is_key_down(60), false) << "right Shift is another key";
  keyboard->release(kShiftL);
  EXPECT_EQ(desktop.key_state->is_key_down(56), false);
  EXPECT_EQ(desktop.key_state->is_key_down(0x3F).error(), "physical key state: key code 63 has no X11 key");

  keyboard.reset();
  xvfb.reset();
  auto gone = desktop.key_state->is_key_down(56);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "physical key state: the X connection is gone");
  EXPECT_FALSE(desktop.shortcuts->register_shortcut("Ctrl+K", [](const std::string&, ShortcutState) {}));
  EXPECT_FALSE(desktop.clipboard->read());
}

TEST_F(X11DesktopTest, PostingStopsAtAKeyWithoutX11KeyAndReleasesWhatItPressed) {
  const std::array<KeyEvent, 3> events{{{59, true, 0x40001}, {0x3F, true, std::nullopt}, {59, false, 0}}};
  EXPECT_EQ(desktop.keys->post_each(events), 1u);
  EXPECT_EQ(desktop.key_state->is_key_down(59), false) << "Control was left held";
  EXPECT_EQ(desktop.keys->post_all_or_none(events), 1u);
  EXPECT_EQ(desktop.key_state->is_key_down(59), false);
  const std::array<KeyEvent, 1> down{{{56, true, std::nullopt}}};
  EXPECT_EQ(desktop.keys->post_each(down), std::nullopt);
  EXPECT_EQ(desktop.key_state->is_key_down(56), true) << "a key posted down stays down";
  auto session = desktop.synthesis->open();
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->key(56, false, 0));
  EXPECT_EQ(desktop.key_state->is_key_down(56), false);
  EXPECT_EQ((*session)->key(0x3F, true, 0).error(), "key code 63 has no X11 key");
}

TEST_F(X11DesktopTest, ClipboardReadsTextAndPngWritesTextAndRestoresTheWholeContent) {
  std::string window;
  auto peer = client("MurmexPeer", &window);
  ASSERT_TRUE(peer);
  EXPECT_EQ(desktop.clipboard->read(), ClipboardContent{}) << "nobody owns the clipboard";
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image", 26);
  peer->send("own " + xt::hex("before") + " " + xt::hex(png));
  ASSERT_TRUE(peer->expect("ok"));

  auto saved = desktop.clipboard->read();
  ASSERT_TRUE(saved) << saved.error();
  const ClipboardContent expected{{{"text/plain", "before"}, {"image/png", png}}};
  EXPECT_EQ(*saved, expected);

  ASSERT_TRUE(desktop.clipboard->write_text("hello from murmex"));
  ASSERT_TRUE(peer->expect("lost"));
  peer->send("read UTF8_STRING");
  EXPECT_EQ(peer->expect_value("data "), xt::hex("hello from murmex"));
  EXPECT_EQ(desktop.clipboard->read()->text(), "hello from murmex");

  ASSERT_TRUE(desktop.clipboard->restore(*saved));
  peer->send("read image/png");
  EXPECT_EQ(peer->expect_value("data "), xt::hex(png));
  peer->send("read UTF8_STRING");
  EXPECT_EQ(peer->expect_value("data "), xt::hex("before"));
  peer->send("targets");
  auto targets = peer->expect_value("targets");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("image/png"), std::string::npos) << *targets;

  // Another client takes the clipboard: ours is let go and reads show theirs.
  peer->send("own " + xt::hex("theirs") + " -");
  ASSERT_TRUE(peer->expect("ok"));
  EXPECT_EQ(desktop.clipboard->read(), ClipboardContent::of_text("theirs"));
  ASSERT_TRUE(desktop.clipboard->restore(ClipboardContent{}));
  EXPECT_EQ(desktop.clipboard->read(), ClipboardContent{}) << "an empty content empties the clipboard";
}

TEST_F(X11DesktopTest, ALargeContentTravelsIncrementallyBetweenTwoClients) {
  Desktop other = open();
  std::string image(3u << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7919u) >> 3);
  const ClipboardContent big{{{"text/plain", "caption"}, {"image/png", image}}};
  ASSERT_TRUE(other.clipboard->restore(big));
  auto read = desktop.clipboard->read();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(*read == big) << "read " << read->items.size() << " items";

  Desktop small = [&] {
    auto d = open_desktop({.display = xvfb->display(), .parse_hotkey = parse, .clipboard_byte_bound = 1u << 20});
    EXPECT_TRUE(d);
    return std::move(*d);
  }();
  auto refused = small.clipboard->read();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "read clipboard: the content is larger than 1048576 bytes");
}

// xclip serves one incremental transfer at a time (dropping the requests that come
// meanwhile) and waits for ever on one its requestor leaves half done. A read that refuses
// its picture as too large, or gives up on it as too slow, takes the rest of the transfer
// away unread, so xclip goes on to serve the next read, whole; twice over.
TEST_F(X11DesktopTest, AnIncrementalTransferGivenUpOnLeavesItsOwnerServingTheNextRead) {
  if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "no xclip";
  std::string picture("\x89PNG\r\n\x1a\n", 8);
  picture.resize(24u << 20);
  for (std::size_t i = 8; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 7919u) >> 5);
  const auto file = std::filesystem::path(::testing::TempDir()) / "murmex-incremental-owner.png";
  std::ofstream(file, std::ios::binary) << picture;
  auto owner = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + xvfb->display(), "/usr/bin/xclip", "-quiet",
                                "-selection", "clipboard", "-t", "image/png", "-i", file.string()});
  ASSERT_TRUE(owner) << owner.error();
  // Whether xclip answers a request for its targets again within 20 s.
  const auto answers = [&] { return xt::xclip_offers(xvfb->display(), "image/png", 300ms); };
  Desktop patient = open(20000ms);
  const ClipboardContent whole{{{"image/png", picture}}};
  const auto owned_by = std::chrono::steady_clock::now() + 20s;
  auto read = patient.clipboard->read();
  while (!(read && *read == whole) && std::chrono::steady_clock::now() < owned_by) {
    std::this_thread::sleep_for(50ms);
    read = patient.clipboard->read();
  }
  ASSERT_TRUE(read && *read == whole) << "xclip does not serve the picture";

  struct Case {
    const char* name;
    std::size_t byte_bound;
    std::chrono::milliseconds read_bound;
    const char* error;
  };
  for (const Case& c : {Case{"too large", 1u << 20, 1000ms, "read clipboard: the content is larger than 1048576 bytes"},
                        Case{"too slow", 64u << 20, 2ms, "read clipboard: the owner did not answer within 2 ms"}}) {
    auto bounded = open_desktop({.display = xvfb->display(), .parse_hotkey = parse, .clipboard_read_bound = c.read_bound,
                                 .clipboard_byte_bound = c.byte_bound});
    ASSERT_TRUE(bounded) << bounded.error();
    for (int round = 0; round < 2; ++round) {
      auto given_up = bounded->clipboard->read();
      ASSERT_FALSE(given_up) << c.name << ", round " << round;
      EXPECT_EQ(given_up.error(), c.error) << c.name;
      // xclip drops the requests that come while it serves a transfer: the next read waits
      // until it answers again.
      ASSERT_TRUE(answers()) << c.name << ", round " << round << ": xclip serves nobody any more";
      read = patient.clipboard->read();
      ASSERT_TRUE(read) << c.name << ", round " << round << ": " << read.error();
      EXPECT_TRUE(*read == whole) << c.name << ", round " << round << ": the picture changed";
    }
  }
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// An owner slow to answer: its answer to a read that gave up on it comes while the next
// read waits. That read takes its own answer, not the late one (written into the property
// the first read used), which would read as an empty clipboard.
TEST_F(X11DesktopTest, ALateAnswerToAReadGivenUpOnIsNotTakenByTheNextRead) {
  auto peer = client("MurmexPeer");
  ASSERT_TRUE(peer);
  peer->send("hold " + xt::hex("held text"));
  ASSERT_TRUE(peer->expect("ok"));
  Desktop bounded = open(2000ms);
  auto first = bounded.clipboard->read();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "read clipboard: the owner did not answer within 2000 ms");
  ASSERT_TRUE(peer->expect("held 1"));

  auto next = std::async(std::launch::async, [&] { return bounded.clipboard->read(); });
  ASSERT_TRUE(peer->expect("held 2"));  // the next read waits for its answer
  peer->send("answer");                 // the first read's, late
  ASSERT_TRUE(peer->expect("ok"));
  peer->send("release");
  ASSERT_TRUE(peer->expect("ok"));
  auto read = next.get();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, ClipboardContent::of_text("held text"));
}

TEST_F(X11DesktopTest, AnOwnerThatNeverAnswersIsCutOffWithinTheBound) {
  auto peer = client("MurmexPeer");
  ASSERT_TRUE(peer);
  peer->send("silent");
  ASSERT_TRUE(peer->expect("ok"));
  Desktop bounded = open(300ms);
  const auto started = std::chrono::steady_clock::now();
  auto read = bounded.clipboard->read();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "read clipboard: the owner did not answer within 300 ms");
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 250ms);
}

TEST_F(X11DesktopTest, TheActiveWindowIsTheFrontmostAppAndReactivationAsksTheWindowManager) {
  const bool names = check_program_names();
  std::string first_window;
  auto first = client("FirstPeer", &first_window);
  ASSERT_TRUE(first);
  const DesktopAppIdentity by_class{.macos_app_names = {"FirstPeer"}, .display_name = "First"};
  auto refused = desktop.focus->activate_app(by_class);
  ASSERT_FALSE(refused) << "no window manager runs yet";
  EXPECT_EQ(refused.error().message, "Failed to activate First: no window manager is running");
  EXPECT_EQ(desktop.focus->current_app().error().message, "Current frontmost app is unavailable");

  auto wm = xt::start_window_manager(xvfb->display());
  ASSERT_TRUE(wm) << wm.error();
  std::string second_window;
  auto second = client("SecondPeer", &second_window);
  ASSERT_TRUE(second);
  (*wm)->send("activate " + second_window);
  ASSERT_TRUE((*wm)->expect("ok"));

  auto front = desktop.focus->current_app();
  ASSERT_TRUE(front) << front.error().message;
  EXPECT_EQ(front->platform_name, "Linux");
  EXPECT_EQ(front->bundle_id, std::nullopt) << "X11 has no bundle identity";
  EXPECT_EQ(front->display_name, "SecondPeer");
  if (names) {
    EXPECT_TRUE(front->executable_path && front->executable_path->ends_with("/x11_peer")) << *front->executable_path;
  }
  ASSERT_TRUE(front->process_id);
  EXPECT_NE(*front->process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(desktop.focus->current_text_input_focus().error().unsupported);

  // The front window's title: _NET_WM_NAME, else WM_NAME, else none.
  struct TitleCase {
    std::string net_wm_name, wm_name;
    std::optional<std::string> title;
  };
  const auto second_id = static_cast<xcb_window_t>(std::stoul(second_window));
  for (const auto& c : std::vector<TitleCase>{{"~/src \xE2\x80\x94 claude", "plain", "~/src \xE2\x80\x94 claude"},
                                              {"", "plain", "plain"},
                                              {"", "", std::nullopt}}) {
    keyboard->set_titles(second_id, c.net_wm_name, c.wm_name);
    EXPECT_EQ(desktop.focus->current_app()->window_title, c.title) << c.wm_name;
  }

  EXPECT_EQ(desktop.focus->frontmost_matches(by_class).error().message,
            "Frontmost app mismatch: expected FirstPeer, got SecondPeer");
  // The window manager's client list may trail the map of the first window.
  auto activated = desktop.focus->activate_app(by_class);
  ASSERT_TRUE(activated) << activated.error().message;
  EXPECT_EQ(activated->identity, "FirstPeer");
  EXPECT_EQ(desktop.focus->current_app()->display_name, "FirstPeer");
  EXPECT_EQ(desktop.focus->frontmost_matches(by_class)->identity, "FirstPeer");
  EXPECT_EQ(desktop.focus->activate_app(DesktopAppIdentity{.windows_exes = {"absent"}}).error().message,
            "absent is not running (absent)");
  EXPECT_EQ(desktop.focus->activate_app(DesktopAppIdentity{.display_name = "Nameless"}).error().message,
            "Desktop app target Nameless has no Linux identity");

  // Keys posted now reach the active window: Control+V pastes there.
  ASSERT_TRUE(desktop.clipboard->write_text("pasted through XTest"));
  const std::array<KeyEvent, 4> paste{{{59, true, 0x40001}, {9, true, 0x40001}, {9, false, 0x40001}, {59, false, 0}}};
  EXPECT_EQ(desktop.keys->post_each(paste), std::nullopt);
  EXPECT_EQ(first->expect_value("pasted "), xt::hex("pasted through XTest"));
}

TEST_F(X11DesktopTest, AProgramRunningBelowAWindowNamesThatWindow) {
  const bool names = check_program_names();
  auto wm = xt::start_window_manager(xvfb->display());
  ASSERT_TRUE(wm) << wm.error();
  std::string terminal_window;
  auto terminal = client("MurmexTerm", &terminal_window);
  ASSERT_TRUE(terminal);
  std::string other_window;
  auto other = client("MurmexOther", &other_window);
  ASSERT_TRUE(other);
  (*wm)->send("activate " + other_window);
  ASSERT_TRUE((*wm)->expect("ok"));
  // As a terminal emulator runs tmux: no window is the program's own.
  const DesktopAppIdentity sleeper{.windows_exes = {"sleep"}, .display_name = "sleep"};
  EXPECT_EQ(desktop.focus->activate_app(sleeper).error().message, "sleep is not running (sleep)");
  terminal->send("run sleep 60");
  ASSERT_TRUE(terminal->expect("ran "));

  EXPECT_EQ(desktop.focus->frontmost_matches(sleeper).error().message,
            "Frontmost app mismatch: expected sleep, got MurmexOther");
  auto activated = desktop.focus->activate_app(sleeper);
  ASSERT_TRUE(activated) << activated.error().message;
  EXPECT_EQ(activated->identity, "sleep");
  EXPECT_EQ(desktop.focus->current_app()->display_name, "MurmexTerm");
  EXPECT_EQ(desktop.focus->frontmost_matches(sleeper)->identity, "sleep");
  EXPECT_EQ(desktop.focus->frontmost_matches(DesktopAppIdentity{.macos_app_names = {"MurmexOther"}}).error().message,
            "Frontmost app mismatch: expected MurmexOther, got MurmexTerm");

  // Both windows are x11_peer's: activating that program keeps the one in front, though
  // the other comes first in the window manager's list.
  if (!names) return;
  (*wm)->send("activate " + other_window);
  ASSERT_TRUE((*wm)->expect("ok"));
  auto kept = desktop.focus->activate_app(DesktopAppIdentity{.windows_exes = {"x11_peer"}});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(desktop.focus->current_app()->display_name, "MurmexOther");
}

using xt::TypedLine;

TEST_F(X11DesktopTest, TypedTextReachesATerminalAndTheKeymapIsAsBeforeAfterwards) {
  auto terminal = TypedLine::start(xvfb->display(), *keyboard);
  ASSERT_TRUE(terminal) << "xterm did not come up";
  const auto before = keyboard->keymap();
  auto session = desktop.synthesis->open();
  ASSERT_TRUE(session) << session.error();
  // Accented letters, CJK and an emoji are on no key of the map; capitals need Shift.
  ASSERT_TRUE((*session)->text("H\xc3\xa9llo \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x8e\xa4 done!\n"));
  EXPECT_EQ(terminal->line(), "H\xc3\xa9llo \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x8e\xa4 done!");
  EXPECT_EQ(keyboard->keymap(), before);
}

// A keymap with two groups (us and ru) whose second is in use, as a Russian layout switched
// to is: the typed letters are the text's, Latin and Cyrillic alike, not what the first
// group's keys give under the second.
TEST_F(X11DesktopTest, TypedTextIsTheTextUnderTheSecondGroupOfATwoLayoutKeymap) {
  ASSERT_EQ(std::system(("DISPLAY=" + xvfb->display() + " /usr/bin/setxkbmap -layout us,ru").c_str()), 0);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(xcb_connect(xvfb->display().c_str(), nullptr),
                                                                     xcb_disconnect);
  ASSERT_EQ(xcb_connection_has_error(conn.get()), 0);
  std::free(xcb_xkb_use_extension_reply(conn.get(), xcb_xkb_use_extension(conn.get(), 1, 0), nullptr));
  // Lock the second group (index 1).
  xcb_void_cookie_t locked = xcb_xkb_latch_lock_state_checked(conn.get(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, 1, 0, 0, 0);
  ASSERT_EQ(xcb_request_check(conn.get(), locked), nullptr);
  auto* state = xcb_xkb_get_state_reply(conn.get(), xcb_xkb_get_state(conn.get(), XCB_XKB_ID_USE_CORE_KBD), nullptr);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->group, 1);
  std::free(state);

  auto terminal = TypedLine::start(xvfb->display(), *keyboard);
  ASSERT_TRUE(terminal) << "xterm did not come up";
  auto session = desktop.synthesis->open();
  ASSERT_TRUE(session) << session.error();
  const std::string text = "open the Build log \xd0\xb8 \xd0\x9b\xd0\xbe\xd0\xb3";  // "... и Лог"
  ASSERT_TRUE((*session)->text(text + "\n"));
  EXPECT_EQ(terminal->line(), text);
}

TEST_F(X11DesktopTest, MoreMissingCharactersThanFreeKeycodesReuseThemAndTwoCallsDoNotInterleave) {
  auto terminal = TypedLine::start(xvfb->display(), *keyboard);
  ASSERT_TRUE(terminal) << "xterm did not come up";
  // Two free keycodes are left for eight distinct missing characters.
  auto unused = keyboard->unused_keycodes();
  ASSERT_GT(unused.size(), 2u);
  unused.resize(unused.size() - 2);
  for (std::size_t i = 0; i < unused.size(); ++i) keyboard->remap(unused[i], 0x10000e0 + static_cast<std::uint32_t>(i));
  const auto before = keyboard->keymap();
  const std::string cjk = "\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b\xe4\xba\x94\xe5\x85\xad\xe4\xb8\x83\xe5\x85\xab";
  std::thread other([&] {
    auto second = desktop.synthesis->open();
    ASSERT_TRUE(second);
    EXPECT_TRUE((*second)->text(cjk));
  });
  auto session = desktop.synthesis->open();
  ASSERT_TRUE(session);
  EXPECT_TRUE((*session)->text("abcdefgh"));
  other.join();
  ASSERT_TRUE((*session)->text("\n"));
  const auto line = terminal->line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(*line == "abcdefgh" + cjk || *line == cjk + "abcdefgh") << *line;
  EXPECT_EQ(keyboard->keymap(), before);
}

TEST_F(X11DesktopTest, TextThatCannotBeTypedTypesNothingAndNamesTheCharacter) {
  auto terminal = TypedLine::start(xvfb->display(), *keyboard);
  ASSERT_TRUE(terminal) << "xterm did not come up";
  auto session = desktop.synthesis->open();
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->text("ab\x07" "c").error(), "no key types U+0007");
  EXPECT_EQ((*session)->text("ab\xff").error(), "the text is not valid UTF-8");
  // No free keycode at all: a missing character cannot be typed.
  const auto unused = keyboard->unused_keycodes();
  for (std::size_t i = 0; i < unused.size(); ++i) keyboard->remap(unused[i], 0x10000e0 + static_cast<std::uint32_t>(i));
  EXPECT_EQ((*session)->text("ok \xe4\xbd\xa0").error(),
            "no key types \"\xe4\xbd\xa0\" (U+4F60): the keyboard map has no free keycode");
  ASSERT_TRUE((*session)->text("ok\n"));
  EXPECT_EQ(terminal->line(), "ok");
}

TEST_F(X11DesktopTest, ClicksAndLineScrollsReachTheWindowUnderThePointer) {
  auto recorder = client("PointerPeer");
  ASSERT_TRUE(recorder);
  keyboard->pointer_to(60, 40);  // the window is at 10,10
  auto session = desktop.synthesis->open();
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->click(MouseButton::Left, 1, 0));
  ASSERT_TRUE((*session)->click(MouseButton::Left, 2, 0));
  ASSERT_TRUE((*session)->click(MouseButton::Right, 1, 0));
  ASSERT_TRUE((*session)->scroll_lines(3, 0, 0));
  ASSERT_TRUE((*session)->scroll_lines(0, -2, 0));
  std::vector<std::string> buttons;
  std::vector<unsigned long> times;
  while (auto line = recorder->expect_value("button ", buttons.size() < 9 ? 5s : 300ms)) {
    const auto last = line->rfind(' ');
    buttons.push_back(line->substr(0, last));
    times.push_back(std::stoul(line->substr(last + 1)));
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"1 50 30", "1 50 30", "1 50 30", "3 50 30", "5 50 30", "5 50 30",
                                               "5 50 30", "6 50 30", "6 50 30"}));
  // The double click's presses follow each other well inside a double-click interval.
  ASSERT_GE(times.size(), 3u);
  EXPECT_LT(times[2] - times[1], 200u);
}

TEST_F(X11DesktopTest, TheFrontmostApplicationsPrimarySelectionAndThePasteChordOfItsWindowClass) {
  auto wm = xt::start_window_manager(xvfb->display());
  ASSERT_TRUE(wm) << wm.error();
  std::string front_window;
  auto front = client("Gnome-terminal", &front_window);
  ASSERT_TRUE(front);
  std::string other_window;
  auto other = client("XTerm", &other_window);
  ASSERT_TRUE(other);
  (*wm)->send("activate " + front_window);
  ASSERT_TRUE((*wm)->expect("ok"));
  const auto selection = [&] {
    auto text = desktop.focus->frontmost_selection_text();
    EXPECT_TRUE(text) << text.error().message;
    return text ? *text : std::optional<std::string>("<error>");
  };
  EXPECT_EQ(selection(), std::nullopt) << "nobody owns PRIMARY";

  // Another application's selection is not the frontmost application's.
  other->send("primary " + xt::hex("not in front"));
  ASSERT_TRUE(other->expect("ok"));
  EXPECT_EQ(selection(), std::nullopt);
  front->send("primary " + xt::hex("  selected \xe6\x96\x87\xe5\xad\x97\n"));
  ASSERT_TRUE(front->expect("ok"));
  EXPECT_EQ(selection(), "  selected \xe6\x96\x87\xe5\xad\x97\n");

  const std::vector<KeyEvent> control_shift_v{{59, true, 0x60000}, {56, true, 0x60000}, {9, true, 0x60000},
                                              {9, false, 0x60000},  {56, false, 0},      {59, false, 0}};
  EXPECT_EQ(desktop.focus->current_app()->paste_chord, (PasteChord{control_shift_v, false}));
  (*wm)->send("activate " + other_window);
  ASSERT_TRUE((*wm)->expect("ok"));
  const std::vector<KeyEvent> shift_insert{{56, true, 0x20000}, {114, true, 0x20000}, {114, false, 0x20000},
                                           {56, false, 0}};
  EXPECT_EQ(desktop.focus->current_app()->paste_chord, (PasteChord{shift_insert, true})) << "xterm pastes PRIMARY";
}

TEST(X11WindowChords, EveryCommonTerminalPastesWithItsOwnChordAndOtherWindowsWithControlV) {
  const std::vector<KeyEvent> control_v{{59, true, 0x40000}, {9, true, 0x40000}, {9, false, 0x40000}, {59, false, 0}};
  for (std::string_view terminal : {"xterm", "UXTerm", "URxvt", "rxvt", "gnome-terminal-server", "konsole",
                                    "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminator",
                                    "tilix", "kitty", "Alacritty", "foot", "wezterm-gui", "st", "sakura",
                                    "terminology"}) {
    const auto chords = chords_for_window_class(terminal, "");
    EXPECT_TRUE(chords.terminal) << terminal;
    EXPECT_NE(chords.paste, control_v) << terminal;
    EXPECT_TRUE(chords_for_window_class("", terminal).terminal) << terminal << " as the instance";
  }
  const auto other = chords_for_window_class("Wish", "wish");
  EXPECT_FALSE(other.terminal);
  EXPECT_EQ(other.paste, control_v);
}

// Tk and older toolkits set no _NET_WM_PID: the server names the client that made the window.
TEST_F(X11DesktopTest, AWindowWithoutAPidPropertyIsItsClientsProcess) {
  const bool names = check_program_names();
  auto wm = xt::start_window_manager(xvfb->display());
  ASSERT_TRUE(wm) << wm.error();
  auto bare = xt::start_bare_client(xvfb->display(), "BarePeer");
  ASSERT_TRUE(bare) << bare.error();
  const auto window = (*bare)->expect_value("window ");
  const auto pid = (*bare)->expect_value("pid ");
  ASSERT_TRUE(window && pid);
  const auto id = static_cast<xcb_window_t>(std::stoul(*window));
  EXPECT_FALSE(keyboard->has_property(id, "_NET_WM_PID"));
  (*wm)->send("activate " + *window);
  ASSERT_TRUE((*wm)->expect("ok"));

  auto front = desktop.focus->current_app();
  ASSERT_TRUE(front) << front.error().message;
  EXPECT_EQ(front->process_id, static_cast<std::uint32_t>(std::stoul(*pid)));
  if (names) {
    EXPECT_TRUE(front->executable_path && front->executable_path->ends_with("/x11_peer"));
  }
  EXPECT_EQ(front->window_id, id);
  auto apps = desktop.workspace->running_applications();
  ASSERT_TRUE(apps);
  EXPECT_TRUE(std::any_of(apps->begin(), apps->end(), [&](const auto& a) {
    return a.process_id == static_cast<std::int32_t>(std::stoul(*pid)) && a.active;
  })) << "the workspace lists it by its process";
}

TEST_F(X11DesktopTest, TheWindowListGoesFrontToBackAndTheWorkspaceNamesTheirProcesses) {
  const bool names = check_program_names();
  auto wm = xt::start_openbox(xvfb->display());
  ASSERT_TRUE(wm) << wm.error();
  std::string back_window, front_window, hidden_window;
  auto back = client("BackPeer", &back_window);
  auto hidden = client("HiddenPeer", &hidden_window);
  auto front = client("FrontPeer", &front_window);
  ASSERT_TRUE(back && hidden && front);
  // The window manager takes the windows over in its own time (a window it does not
  // manage yet cannot be minimised), and raises the one it activates.
  const auto listed_until = [&](std::size_t count) {
    // A bound for a loaded machine, where the window manager can take many seconds.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      auto listed = desktop.windows->on_screen_windows();
      if (listed && listed->size() == count) {
        if (listed->front().owner_name == "FrontPeer") return *listed;
        // A new window may stay below the focused one: activation raises it.
        (void)desktop.focus->activate_app(DesktopAppIdentity{.macos_app_names = {"FrontPeer"}});
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::vector<WindowListEntry>{};
  };
  ASSERT_EQ(listed_until(3).size(), 3u);
  keyboard->iconify(static_cast<xcb_window_t>(std::stoul(hidden_window)));
  const auto windows = listed_until(2);
  ASSERT_EQ(windows.size(), 2u) << "two windows on screen, the minimised one left out";
  EXPECT_EQ(windows[0].window_number, std::stoi(front_window));
  EXPECT_EQ(windows[1].window_number, std::stoi(back_window));
  EXPECT_EQ(windows[1].owner_name, "BackPeer");
  for (const auto& w : windows) {
    EXPECT_EQ(w.layer, 0);
    ASSERT_TRUE(w.bounds);
    EXPECT_EQ(w.bounds->width, 200);
    EXPECT_EQ(w.bounds->height, 100);
    EXPECT_GT(w.bounds->y, 0) << "below the window manager's title bar, in root coordinates";
  }

  auto apps = desktop.workspace->running_applications();
  ASSERT_TRUE(apps) << apps.error();
  ASSERT_EQ(apps->size(), 3u);
  auto in_front = desktop.workspace->frontmost_application();
  ASSERT_TRUE(in_front && *in_front);
  EXPECT_EQ((*in_front)->localized_name, "FrontPeer");
  EXPECT_EQ((*in_front)->process_id, windows[0].owner_pid);
  if (names) {
    EXPECT_TRUE((*in_front)->executable_path && (*in_front)->executable_path->ends_with("/x11_peer"));
  }
  auto of_back = desktop.workspace->running_application(*windows[1].owner_pid);
  ASSERT_TRUE(of_back && *of_back);
  EXPECT_EQ((*of_back)->localized_name, "BackPeer");
  EXPECT_FALSE((*of_back)->active);
  auto own = desktop.workspace->running_application(::getpid());
  ASSERT_TRUE(own);
  EXPECT_FALSE(*own) << "this process has no window";

  // The active window lowered below the other keeps the focus; activating its
  // application brings it to the front again.
  keyboard->lower(static_cast<xcb_window_t>(std::stoul(front_window)));
  const auto lowered = [&] {
    auto listed = desktop.windows->on_screen_windows();
    return listed && listed->size() == 2 && listed->front().owner_name == "BackPeer";
  };
  for (auto end = std::chrono::steady_clock::now() + 30s; !lowered() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(lowered());
  ASSERT_EQ(desktop.focus->current_app()->display_name, "FrontPeer");
  ASSERT_TRUE(desktop.focus->activate_app(DesktopAppIdentity{.macos_app_names = {"FrontPeer"}}));
  for (auto end = std::chrono::steady_clock::now() + 30s; lowered() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  const auto raised = desktop.windows->on_screen_windows();
  ASSERT_TRUE(raised && !raised->empty());
  EXPECT_EQ(raised->front().owner_name, "FrontPeer") << "activation raised the active window";
}

TEST_F(X11DesktopTest, ARegionCaptureGivesTheWindowsKnownPixelsAndNothingOffTheScreen) {
  auto painted = xt::start_client(xvfb->display(), "PaintedPeer", "3366cc");
  ASSERT_TRUE(painted) << painted.error();
  ASSERT_TRUE((*painted)->expect("window "));
  EXPECT_EQ(desktop.capture->unsupported_platform(), std::nullopt);
  // The window covers 10,10 to 210,110; the region straddles its left edge.
  std::unique_ptr<CaptureImage> image;
  std::vector<std::uint8_t> rgba;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    image = desktop.capture->region_image({5, 20, 50, 30});
    ASSERT_TRUE(image);
    rgba.assign(image->width() * image->height() * 4, 0);
    ASSERT_TRUE(image->draw_rgba(rgba));
    if (rgba[(10 * 50 + 49) * 4 + 2] == 0xcc) break;  // painted once the server exposed it
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(image->width(), 50u);
  ASSERT_EQ(image->height(), 30u);
  const auto pixel = [&](int x, int y) {
    const auto* p = &rgba[(static_cast<std::size_t>(y) * 50 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(5, 0), (std::array<int, 4>{0x33, 0x66, 0xcc, 0xff}));
  EXPECT_EQ(pixel(49, 29), (std::array<int, 4>{0x33, 0x66, 0xcc, 0xff}));
  EXPECT_NE(pixel(4, 0), pixel(5, 0)) << "the root left of the window";

  // Any part off the screen (640 x 480) gives no image at all, never a partial one.
  for (const CaptureRect r : {CaptureRect{600, 0, 41, 10}, CaptureRect{-1, 0, 10, 10}, CaptureRect{0, 470, 10, 11}}) {
    EXPECT_EQ(desktop.capture->region_image(r), nullptr) << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
  auto screen = desktop.capture->main_display_image();
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->width(), 640u);
  EXPECT_EQ(screen->height(), 480u);
}

TEST_F(X11DesktopTest, ActivatingAnApplicationThatIsNotRunningStartsItsDesktopEntry) {
  auto wm = xt::start_window_manager(xvfb->display());
  ASSERT_TRUE(wm) << wm.error();
  char pattern[] = "/tmp/murmex-entries-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::filesystem::path data = pattern;
  std::filesystem::create_directories(data / "applications");
  std::ofstream(data / "applications" / "murmex-launched.desktop")
      << "[Desktop Entry]\nType=Application\nName=Launched\nExec=xterm -display " << xvfb->display()
      << " -class LaunchedTerm -e sleep 60 %U\n";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  // As the application picker names the entry: its id and window class.
  const DesktopAppIdentity launched{.macos_bundle_ids = {"murmex-launched"}, .macos_app_names = {"LaunchedTerm"}};
  auto activated = desktop.focus->activate_app(launched);
  ::unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(data);
  ASSERT_TRUE(activated) << activated.error().message;
  EXPECT_EQ(activated->identity, "LaunchedTerm");
  EXPECT_EQ(desktop.focus->current_app()->display_name, "LaunchedTerm");
  EXPECT_EQ(desktop.focus->activate_app(DesktopAppIdentity{.macos_bundle_ids = {"murmex-not-installed"}}).error().message,
            "murmex-not-installed is not running (murmex-not-installed)");
}

// A started program's window is the one its process shows, whatever its class; a start
// that shows no window says whether the program still runs.
TEST_F(X11DesktopTest, AStartedProgramIsWaitedForByItsProcessAndAStartWithoutAWindowSaysWhatBecameOfIt) {
  auto wm = xt::start_window_manager(xvfb->display());
  ASSERT_TRUE(wm) << wm.error();
  char pattern[] = "/tmp/murmex-entries-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::filesystem::path data = pattern;
  std::filesystem::create_directories(data / "applications");
  const auto entry = [&](const std::string& id, const std::string& exec) {
    std::ofstream(data / "applications" / (id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec << "\n";
  };
  entry("murmex-other-class", "xterm -display " + xvfb->display() + " -class MurmexStarted -e sleep 60");
  entry("murmex-no-window", "/bin/true");
  entry("murmex-silent", "sleep 20");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      ::unsetenv("XDG_DATA_HOME");
      std::filesystem::remove_all(dir);
    }
  } cleanup{data};

  // The window's class is none of the identity's names: its process tells.
  auto activated = desktop.focus->activate_app(
      DesktopAppIdentity{.macos_bundle_ids = {"murmex-other-class"}, .macos_app_names = {"NotItsClass"}});
  ASSERT_TRUE(activated) << activated.error().message;
  EXPECT_EQ(activated->identity, "MurmexStarted");
  EXPECT_EQ(desktop.focus->current_app()->display_name, "MurmexStarted");

  auto quick = open_desktop({.display = xvfb->display(), .launch_bound = 1500ms});
  ASSERT_TRUE(quick) << quick.error();
  const auto failure = [&](const std::string& id) {
    auto started = quick->focus->activate_app(DesktopAppIdentity{.macos_bundle_ids = {id}});
    EXPECT_FALSE(started);
    return started ? std::string() : started.error().message;
  };
  const std::string prefix = "Failed to activate murmex-no-window: murmex-no-window.desktop started (process ";
  const auto ended = failure("murmex-no-window");
  EXPECT_TRUE(ended.starts_with(prefix) && ended.ends_with("), which ended without showing a window within 1500 ms"))
      << ended;

  const auto silent = failure("murmex-silent");
  const std::string silent_prefix = "Failed to activate murmex-silent: murmex-silent.desktop started (process ";
  ASSERT_TRUE(silent.starts_with(silent_prefix) && silent.ends_with(") but showed no window within 1500 ms")) << silent;
  const int pid = std::atoi(silent.c_str() + silent_prefix.size());
  ASSERT_GT(pid, 0) << silent;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  comm >> name;
  EXPECT_EQ(name, "sleep") << "the process named is the program's";
  ::kill(pid, SIGKILL);
}

TEST(X11DesktopOpen, FailsWithoutADisplayAndNamesWaylandSessions) {
  ::unsetenv("DISPLAY");
  auto none = open_desktop({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no X display named (DISPLAY is not set)");
  auto unreachable = open_desktop({.display = ":65000"});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "cannot connect to X server :65000");
  EXPECT_EQ(unavailable_reason(none.error(), nullptr), "no X display named (DISPLAY is not set)");
  EXPECT_EQ(unavailable_reason(none.error(), "wayland-0"),
            "global shortcuts need an X11 session (this is a Wayland session without X: no X display named (DISPLAY "
            "is not set))");
}

}  // namespace
}  // namespace platform::x11
