// Keys and typing through the RemoteDesktop portal: the real frontend (its version 1 has
// no restore tokens) with the scripted desktop recording the keysyms, the consent kept
// with a restore token across runs (the scripted version 2 frontend), a session the
// desktop closes, the user's refusal and a portal without the interface.
#include "platform/portal/remote_desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "scripted_portal.h"

namespace platform::portal {
namespace {

using portal_testing::ScriptedPortal;

constexpr std::uint16_t kControl = 59;
constexpr std::uint16_t kV = 9;

std::vector<KeyEvent> chord(std::vector<std::uint16_t> codes) {
  std::vector<KeyEvent> events;
  for (auto c : codes) events.push_back({.code = c, .down = true});
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) events.push_back({.code = *it, .down = false});
  return events;
}

std::string keysym(std::uint32_t sym, bool down) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "RemoteDesktop.NotifyKeyboardKeysym 0x%x %d", sym, down ? 1 : 0);
  return buf;
}

class PortalRemoteDesktopTest : public ::testing::Test {
 protected:
  void start(ScriptedPortal::Options options = {}) {
    if (!portal_.start(options)) {
      if (!portal_.skip_reason().empty()) GTEST_SKIP() << portal_.skip_reason();
      FAIL() << portal_.error();
    }
    token_file_ = portal_.directory() / "state" / "remote-desktop-token";
  }
  // What the desktop got since the last look, RemoteDesktop's only.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    auto all = portal_.calls();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].starts_with("RemoteDesktop.")) out.push_back(all[i]);
    }
    seen_ = all.size();
    return out;
  }
  base::Result<RemoteDesktopKeyboard> open() { return open_remote_desktop({.restore_token_file = token_file_}); }

  ScriptedPortal portal_;
  std::filesystem::path token_file_;
  std::size_t seen_ = 0;
};

TEST_F(PortalRemoteDesktopTest, KeysAndTextReachTheDesktopAsKeysyms) {
  start();
  portal_.refuse_next("Start", 1);  // the user says no in the consent dialog
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "keyboard input: start the remote desktop session: the user declined it");
  (void)calls();

  auto keyboard = open();
  ASSERT_TRUE(keyboard) << keyboard.error();
  // The installed frontend's version 1 knows no persist mode: none is asked, none kept.
  EXPECT_EQ(calls(), (std::vector<std::string>{"RemoteDesktop.CreateSession",
                                               "RemoteDesktop.SelectDevices types=1 persist=0 restore=none",
                                               "RemoteDesktop.Start consent asked"}));
  EXPECT_FALSE(std::filesystem::exists(token_file_));

  const auto paste = chord({kControl, kV});
  EXPECT_EQ(keyboard->keys->post_each(paste), std::nullopt);
  EXPECT_EQ(calls(), (std::vector<std::string>{keysym(0xffe3, true), keysym('v', true), keysym('v', false),
                                               keysym(0xffe3, false)}));

  // A key without a keysym stops the call, and Control does not stay held.
  const std::vector<KeyEvent> broken{{.code = kControl, .down = true}, {.code = 200, .down = true}};
  EXPECT_EQ(keyboard->keys->post_each(broken), 1u);
  EXPECT_EQ(calls(), (std::vector<std::string>{keysym(0xffe3, true), keysym(0xffe3, false)}));
  EXPECT_EQ(keyboard->keys->post_all_or_none(broken), 1u);
  EXPECT_TRUE(calls().empty());

  auto typing = keyboard->synthesis->open();
  ASSERT_TRUE(typing) << typing.error();
  ASSERT_TRUE((*typing)->text("hé 你🎤\r\n"));
  std::vector<std::string> typed;
  for (std::uint32_t sym : {0x68u, 0xe9u, 0x20u, 0x1004f60u, 0x101f3a4u, 0xff0du}) {
    typed.push_back(keysym(sym, true));
    typed.push_back(keysym(sym, false));
  }
  EXPECT_EQ(calls(), typed);
  EXPECT_EQ((*typing)->text("a\x07").error(), "type text: no key types U+0007");
  EXPECT_EQ((*typing)->text("a\xff").error(), "type text: the text is not valid UTF-8");
  EXPECT_TRUE(calls().empty());

  // The desktop ends the session: without a kept consent nothing asks again mid-paste.
  portal_.close_sessions();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(keyboard->keys->post_each(paste), 0u);
  EXPECT_EQ((*typing)->text("x").error(), "keyboard input: the desktop closed the remote desktop session");
  EXPECT_TRUE(calls().empty());
}

TEST_F(PortalRemoteDesktopTest, TheKeptRestoreTokenSparesTheNextRunTheConsent) {
  start({.scripted_frontend = true});
  {
    auto first = open();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(calls(), (std::vector<std::string>{"RemoteDesktop.CreateSession",
                                                 "RemoteDesktop.SelectDevices types=1 persist=2 restore=none",
                                                 "RemoteDesktop.Start consent asked"}));
    struct stat st {};
    ASSERT_EQ(::stat(token_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  (void)calls();  // the first run's session closed with it

  auto second = open();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(calls(), (std::vector<std::string>{"RemoteDesktop.CreateSession",
                                               "RemoteDesktop.SelectDevices types=1 persist=2 restore=granted",
                                               "RemoteDesktop.Start restored"}));

  // A session the desktop ends is started again, without a dialog, on the next paste.
  portal_.close_sessions();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(second->keys->post_each(chord({kControl, kV})), std::nullopt);
  auto after = calls();
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(after[2], "RemoteDesktop.Start restored");
  EXPECT_EQ(after[3], keysym(0xffe3, true));
}

TEST_F(PortalRemoteDesktopTest, APortalWithoutRemoteDesktopSaysSo) {
  start({.remote_desktop = false});
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "keyboard input: the desktop portal offers no RemoteDesktop interface on this desktop");
}

}  // namespace
}  // namespace platform::portal
