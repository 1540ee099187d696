// Frontmost delivery on an X11 desktop: the text is pasted into a second client's window
// with Control+V through XTest, and the clipboard it owned (text and a PNG) is back
// afterwards; an owner that never answers stops the paste within the read bound.
#include <gtest/gtest.h>

#include <atomic>

#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/target_delivery.h"
#include "delivery_fixture.h"
#include "platform/x11/desktop.h"
#include "xvfb_fixture.h"

namespace app_lib::delivery::test {
namespace {

namespace xt = platform::x11::testing;

// The X11 poster, noting when it has posted (the server has handled the keys by then).
class NotingPoster final : public platform::KeyEventPoster {
 public:
  explicit NotingPoster(std::shared_ptr<platform::KeyEventPoster> inner) : inner_(std::move(inner)) {}
  std::optional<std::size_t> post_each(std::span<const platform::KeyEvent> events) override {
    auto r = inner_->post_each(events);
    posted.fetch_add(1);
    return r;
  }
  std::optional<std::size_t> post_all_or_none(std::span<const platform::KeyEvent> events) override {
    auto r = inner_->post_all_or_none(events);
    posted.fetch_add(1);
    return r;
  }
  std::atomic<int> posted{0};

 private:
  std::shared_ptr<platform::KeyEventPoster> inner_;
};

class X11Paste : public DeliveryTest {
 protected:
  void SetUp() override {
    auto server = xt::Xvfb::start();
    if (!server) {
      if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
      FAIL() << server.error();
    }
    xvfb = std::move(*server);
    auto wm_peer = xt::start_window_manager(xvfb->display());
    ASSERT_TRUE(wm_peer) << wm_peer.error();
    wm = std::move(*wm_peer);
    auto editor_peer = xt::start_client(xvfb->display(), "MurmexEditor");
    ASSERT_TRUE(editor_peer) << editor_peer.error();
    editor = std::move(*editor_peer);
    auto window = editor->expect_value("window ");
    ASSERT_TRUE(window);
    wm->send("activate " + *window);
    ASSERT_TRUE(wm->expect("ok"));

    auto opened = platform::x11::open_desktop(
        {.display = xvfb->display(), .parse_hotkey = {}, .clipboard_read_bound = std::chrono::milliseconds(300)});
    ASSERT_TRUE(opened) << opened.error();
    desktop = std::move(*opened);
    poster = std::make_shared<NotingPoster>(desktop.keys);
    services->focus = desktop.focus;
    services->clipboard = desktop.clipboard;
    services->keys = poster;
    services->paste_with_control = true;
    install_delivery_services(services);
  }

  // Runs the delivery; the clock stands still from the paste keys until the editor has
  // read the clipboard, as a real one would within the restore delay.
  base::Result<TargetDeliveryResult> deliver(TargetDeliveryRequest request) {
    auto handle = rt.spawn(type_text_to_target(app, std::move(request)));
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!handle.is_finished() && std::chrono::steady_clock::now() < give_up) {
      if (poster->posted.load() > 0 && !pasted) {
        pasted = editor->expect_value("pasted ", 1ms);
        continue;
      }
      if (clock->pending() > 0) {
        clock->advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    EXPECT_TRUE(handle.is_finished()) << "delivery did not finish";
    auto outcome = handle.blocking_join();
    if (!outcome) base::panic("delivery task failed: " + outcome.error().message);
    return std::move(*outcome);
  }

  std::unique_ptr<xt::Xvfb> xvfb;
  std::unique_ptr<xt::Peer> wm;
  std::unique_ptr<xt::Peer> editor;
  platform::x11::Desktop desktop;
  std::shared_ptr<NotingPoster> poster;
  std::optional<std::string> pasted;
};

TEST_F(X11Paste, AFrontmostDeliveryPastesWithControlVAndPutsTheClipboardBack) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR editor picture", 30);
  editor->send("own " + xt::hex("the editor's own text") + " " + xt::hex(png));
  ASSERT_TRUE(editor->expect("ok"));

  auto lease = capture_active_delivery_target_lease(app, true);
  ASSERT_TRUE(lease.focused_app);
  EXPECT_EQ(lease.focused_app->display_name, "MurmexEditor");
  EXPECT_EQ(lease.focused_app->platform_identity, std::nullopt);
  auto result = deliver({.text = "open the build log", .source_window = "floater", .expected_voice_result_layer = {},
                         .delivery_profile = {}, .agent_conversation = {}, .session_lease = {},
                         .focused_app = lease.focused_app, .allow_frontmost = true, .press_enter = false});
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(std::holds_alternative<TargetDelivered>(*result));
  EXPECT_EQ(pasted, xt::hex("open the build log"));

  editor->send("read image/png");
  EXPECT_EQ(editor->expect_value("data "), xt::hex(png));
  editor->send("read UTF8_STRING");
  EXPECT_EQ(editor->expect_value("data "), xt::hex("the editor's own text"));
}

TEST_F(X11Paste, AnOwnerThatNeverAnswersStopsThePasteBeforeAnyKey) {
  editor->send("silent");
  ASSERT_TRUE(editor->expect("ok"));
  auto lease = capture_active_delivery_target_lease(app, true);
  auto result = deliver({.text = "never pasted", .source_window = "floater", .expected_voice_result_layer = {},
                         .delivery_profile = {}, .agent_conversation = {}, .session_lease = {},
                         .focused_app = lease.focused_app, .allow_frontmost = true, .press_enter = false});
  ASSERT_TRUE(result) << result.error();
  const auto* failed = std::get_if<TargetStepFailed>(&*result);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, "read clipboard text: read clipboard: the owner did not answer within 300 ms");
  EXPECT_EQ(poster->posted.load(), 0);
}

}  // namespace
}  // namespace app_lib::delivery::test
