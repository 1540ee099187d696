// The clipboard of the RemoteDesktop session through the scripted frontend's Clipboard:
// asked for before the start, the paste served by the transfer that follows Control+V
// and not by a clipboard manager's read, a failed write, the old clipboard read and put
// back or, where it cannot be read whole, a failed read; and a portal without the
// interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/portal/remote_desktop.h"
#include "scripted_portal.h"

namespace platform::portal::clipboard_session_test {
namespace {

using namespace std::chrono_literals;
using portal_testing::ScriptedPortal;

constexpr std::uint16_t kControl = 59;
constexpr std::uint16_t kV = 9;
constexpr std::uint16_t kA = 0;

std::vector<KeyEvent> chord(std::vector<std::uint16_t> codes) {
  std::vector<KeyEvent> events;
  for (auto c : codes) events.push_back({.code = c, .down = true});
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) events.push_back({.code = *it, .down = false});
  return events;
}

const std::vector<std::string> kTextTypes{"text/plain;charset=utf-8", "text/plain"};

class PortalClipboardTest : public ::testing::Test {
 protected:
  void start() {
    if (!portal_.start({.scripted_frontend = true})) {
      if (!portal_.skip_reason().empty()) GTEST_SKIP() << portal_.skip_reason();
      FAIL() << portal_.error();
    }
  }
  base::Result<RemoteDesktopKeyboard> open() {
    return open_remote_desktop({.restore_token_file = portal_.directory() / "token", .clipboard_read_bound = 300ms});
  }
  // The calls of the clipboard and the session's start, in order.
  std::vector<std::string> clipboard_calls() {
    std::vector<std::string> out;
    for (auto& c : portal_.calls()) {
      if (c.starts_with("Clipboard.") || c.starts_with("RemoteDesktop.Start") ||
          c.starts_with("RemoteDesktop.SelectDevices")) {
        out.push_back(c);
      }
    }
    return out;
  }
  // Waits (bounded) until the scripted desktop got `call`; its index among all calls.
  std::optional<std::size_t> wait_call(const std::string& call) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto calls = portal_.calls();
      if (auto it = std::find(calls.begin(), calls.end(), call); it != calls.end()) {
        return static_cast<std::size_t>(it - calls.begin());
      }
      std::this_thread::sleep_for(20ms);  // pacing a wait on another process, bounded above
    }
    return std::nullopt;
  }
  static std::optional<bool> wait_served(Clipboard& clipboard) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto served = clipboard.content_requested();
    while (served == false && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);  // pacing a wait on another process, bounded above
      served = clipboard.content_requested();
    }
    return served;
  }

  ScriptedPortal portal_;
};

TEST_F(PortalClipboardTest, ThePasteIsTheTransferAfterControlVNotTheClipboardManagersRead) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  portal_.set_other_selection(kTextTypes, "the user's own");
  auto session = open();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(session->clipboard) << session->clipboard_unavailable;
  // The clipboard is asked for within the session, before its start.
  EXPECT_EQ(clipboard_calls(), (std::vector<std::string>{"RemoteDesktop.SelectDevices types=1 persist=2 restore=none",
                                                         "Clipboard.RequestClipboard",
                                                         "RemoteDesktop.Start consent asked"}));
  auto& clipboard = *session->clipboard;
  auto saved = clipboard.read();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, ClipboardContent::of_text("the user's own"));

  portal_.set_clipboard_manager(true);
  ASSERT_TRUE(clipboard.write_text("open the build log"));
  ASSERT_TRUE(wait_call("Clipboard.SelectionWriteDone 1 true open the build log")) << "the manager's read is served";
  // A key that pastes nothing: the manager's read before it is no paste.
  ASSERT_EQ(session->keys->post_each(chord({kA})), std::nullopt);
  EXPECT_EQ(clipboard.content_requested(), false);

  ASSERT_EQ(session->keys->post_each(chord({kControl, kV})), std::nullopt);
  EXPECT_EQ(wait_served(clipboard), true);
  const auto calls = portal_.calls();
  const auto v = std::find(calls.begin(), calls.end(), "RemoteDesktop.NotifyKeyboardKeysym 0x76 1");
  const auto pasted = std::find(calls.begin(), calls.end(), "Clipboard.SelectionTransfer 2 text/plain;charset=utf-8 paste");
  ASSERT_NE(pasted, calls.end());
  EXPECT_LT(v, pasted) << "the transfer follows Control+V";
  EXPECT_NE(std::find(pasted, calls.end(), "Clipboard.SelectionWriteDone 2 true open the build log"), calls.end());

  // The user's clipboard is set back and served from then on.
  portal_.set_clipboard_manager(false);
  ASSERT_TRUE(clipboard.restore(*saved));
  EXPECT_EQ(clipboard.content_requested(), false) << "a new ownership starts unasked";
  ASSERT_EQ(session->keys->post_each(chord({kControl, kV})), std::nullopt);
  ASSERT_TRUE(wait_call("Clipboard.SelectionWriteDone 3 true the user's own"));
  auto back = clipboard.read();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *saved);

  // Another application copies: its selection is read, not our copy.
  portal_.set_other_selection(kTextTypes, "copied elsewhere");
  auto other = clipboard.read();
  for (int i = 0; i < 200 && other && *other != ClipboardContent::of_text("copied elsewhere"); ++i) {
    std::this_thread::sleep_for(10ms);  // the owner change reaches us a moment after the script's answer
    other = clipboard.read();
  }
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, ClipboardContent::of_text("copied elsewhere"));
}

TEST_F(PortalClipboardTest, AFailedWriteIsNoServedPaste) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  auto session = open();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(session->clipboard) << session->clipboard_unavailable;
  portal_.refuse_next("SelectionWrite", 1);
  ASSERT_TRUE(session->clipboard->write_text("dictated"));
  ASSERT_EQ(session->keys->post_each(chord({kControl, kV})), std::nullopt);
  ASSERT_TRUE(wait_call("Clipboard.SelectionWriteDone 1 false ")) << "the failure is reported as failed";
  EXPECT_EQ(session->clipboard->content_requested(), false);
}

// A clipboard that cannot be saved whole (empty, which the portal could not put back; no
// text; an owner that never writes) fails the read, saying why, and nothing is taken; a
// read of its text alone finds none beside a picture, and the text beside one.
TEST_F(PortalClipboardTest, AClipboardThatCannotBeSavedWholeFailsTheRead) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  auto session = open();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(session->clipboard) << session->clipboard_unavailable;
  // Nothing is on the clipboard: there is no text to read, and the portal could not
  // empty the clipboard again after a paste.
  EXPECT_FALSE(session->clipboard->read());
  struct Case {
    std::vector<std::string> types;
    bool silent;
    std::string why;
  };
  for (const auto& c : {Case{{"image/png"}, false, "read clipboard: it holds no text, only image/png"},
                        Case{kTextTypes, true, "read clipboard: the owner did not answer within 300 ms"}}) {
    SCOPED_TRACE(c.why);
    portal_.set_other_selection(c.types, "old", c.silent);
    auto saved = session->clipboard->read();
    for (int i = 0; i < 200 && saved; ++i) {
      std::this_thread::sleep_for(10ms);  // the owner change reaches us a moment after the script's answer
      saved = session->clipboard->read();
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.why);
    // Only the text asked for: a picture alone is no text, an owner that never writes
    // still fails.
    auto text = session->clipboard->read_text();
    if (c.silent) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), c.why);
    } else {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, std::nullopt);
    }
  }
  portal_.set_other_selection({"image/png", "text/plain;charset=utf-8"}, "beside a picture", false);
  auto text = session->clipboard->read_text();
  for (int i = 0; i < 200 && !(text && *text); ++i) {
    std::this_thread::sleep_for(10ms);
    text = session->clipboard->read_text();
  }
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::optional<std::string>("beside a picture"));
  const auto calls = portal_.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("Clipboard.SetSelection"); }),
            0)
      << "nothing was put on the clipboard";
}

TEST_F(PortalClipboardTest, WithoutTheClipboardTheSessionKeepsItsKeysAndSaysWhy) {
  struct Case {
    bool scripted;
    bool offered;
    bool allowed;
    std::string why;
  };
  const Case cases[] = {
      {false, false, false, std::string(kNoClipboardPortal)},  // the installed frontend: RemoteDesktop version 1
      {true, false, true, std::string(kNoClipboardPortal)},
      {true, true, false, "clipboard: the desktop did not enable the clipboard for the remote desktop session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why + (c.scripted ? " (scripted frontend)" : ""));
    ScriptedPortal portal;
    if (!portal.start({.scripted_frontend = c.scripted})) {
      if (!portal.skip_reason().empty()) GTEST_SKIP() << portal.skip_reason();
      FAIL() << portal.error();
    }
    if (c.scripted) portal.set_clipboard(c.offered, c.allowed);
    auto session = open_remote_desktop({});
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->clipboard, nullptr);
    EXPECT_EQ(session->clipboard_unavailable, c.why);
    EXPECT_EQ(session->keys->post_each(chord({kControl, kV})), std::nullopt);
    const auto calls = portal.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Clipboard.RequestClipboard"), c.offered ? 1 : 0);
  }
}

}  // namespace
}  // namespace platform::portal::clipboard_session_test
