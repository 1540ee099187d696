// The paste through the clipboard of a RemoteDesktop session (the scripted portal's
// Clipboard, as GNOME and KDE Plasma serve it): a selection that cannot be read whole (a
// copied picture, an owner that does not answer) is not taken: the text is typed through
// the session and the clipboard stays its owner's. A text owner's clipboard is pasted
// through and put back.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_lib/delivery/focused_input.h"
#include "delivery_fixture.h"
#include "platform/portal/remote_desktop.h"
#include "scripted_portal.h"

namespace app_lib::delivery::test {
namespace {

using platform::portal_testing::ScriptedPortal;

const std::vector<std::string> kTextTypes{"text/plain;charset=utf-8", "text/plain"};

class PortalPaste : public DeliveryTest {
 protected:
  void SetUp() override {
    if (!portal.start({.scripted_frontend = true})) {
      if (!portal.skip_reason().empty()) GTEST_SKIP() << portal.skip_reason();
      FAIL() << portal.error();
    }
    auto opened = platform::portal::open_remote_desktop(
        {.restore_token_file = portal.directory() / "token", .clipboard_read_bound = 300ms});
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->clipboard) << opened->clipboard_unavailable;
    session = std::move(*opened);
    services->clipboard = session.clipboard;
    services->keys = session.keys;
    services->synthesis = session.synthesis;
    services->paste_with_control = true;
    install_delivery_services(services);
  }

  // The calls since `from` that start with `prefix`.
  std::vector<std::string> calls_since(std::size_t from, std::string_view prefix) {
    auto all = portal.calls();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].starts_with(prefix)) out.push_back(all[i]);
    }
    return out;
  }

  ScriptedPortal portal;
  platform::portal::RemoteDesktopKeyboard session;
};

TEST_F(PortalPaste, AClipboardThatCannotBeReadWholeIsLeftAloneAndTheTextIsTyped) {
  struct Case {
    std::string owner;
    std::vector<std::string> types;
    bool silent;
  };
  for (const auto& c : {Case{"a copied picture", {"image/png"}, false}, Case{"an owner too slow", kTextTypes, true}}) {
    SCOPED_TRACE(c.owner);
    portal.set_other_selection(c.types, "the user's own", c.silent);
    // The owner change reaches the session a moment after the script's answer.
    for (int i = 0; i < 200 && session.clipboard->read(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(session.clipboard->read()) << "the selection reads";
    const auto from = portal.calls().size();
    LayerRevision layer;
    auto outcome = drive(paste_text_to_focused_input(app, "hi", false, layer));
    ASSERT_TRUE(std::holds_alternative<FocusedStepSent>(outcome)) << std::get<FocusedStepFailed>(outcome).message;
    EXPECT_EQ(calls_since(from, "Clipboard.SetSelection"), std::vector<std::string>{}) << "the clipboard was taken";
    EXPECT_EQ(calls_since(from, "RemoteDesktop.NotifyKeyboardKeysym"),
              (std::vector<std::string>{"RemoteDesktop.NotifyKeyboardKeysym 0x68 1",
                                        "RemoteDesktop.NotifyKeyboardKeysym 0x68 0",
                                        "RemoteDesktop.NotifyKeyboardKeysym 0x69 1",
                                        "RemoteDesktop.NotifyKeyboardKeysym 0x69 0"}))
        << "typed, with no paste keys";
  }

  // A text owner: saved, pasted through, put back.
  portal.set_other_selection(kTextTypes, "the user's own");
  for (int i = 0; i < 200; ++i) {
    auto read = session.clipboard->read();
    if (read && *read == platform::ClipboardContent::of_text("the user's own")) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto from = portal.calls().size();
  LayerRevision layer;
  auto outcome = drive(paste_text_to_focused_input(app, "hi", false, layer));
  ASSERT_TRUE(std::holds_alternative<FocusedStepSent>(outcome)) << std::get<FocusedStepFailed>(outcome).message;
  const auto written = calls_since(from, "Clipboard.SelectionWriteDone");
  EXPECT_TRUE(std::any_of(written.begin(), written.end(), [](const std::string& c) { return c.ends_with(" true hi"); }))
      << "the paste read the text";
  EXPECT_EQ(calls_since(from, "Clipboard.SetSelection").size(), 2u) << "the text, then the user's own back";
  auto back = session.clipboard->read();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, platform::ClipboardContent::of_text("the user's own"));
}

}  // namespace
}  // namespace app_lib::delivery::test
