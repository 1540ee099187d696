// The desktop layer wired as the product wires it, over the fake desktop families: the
// preparation steps reach the workspace through the text-injection adapter, and the
// polish context reads the frontmost application and the selection.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../../../delivery/tests/delivery_fixture.h"
#include "app_lib/polish/polish_context/context.h"
#include "app_lib/shortcut_core/pre_actions.h"
#include "app_lib/shortcut_core/system_input.h"
#include "murmex_desktop/desktop_focus.h"
#include "murmex_text_injection/host.h"
#include "platform/fake/desktop_families.h"

namespace app_lib::shortcut::system_input {
namespace {

using namespace std::chrono_literals;

class DesktopWiring : public delivery::test::DeliveryTest {
 protected:
  DesktopWiring() {
    workspace->set_current_process_id(4242);
    workspace->install("com.apple.Terminal", {"com.apple.Terminal", "Terminal", 32});
    workspace->add_running({"com.apple.Safari", "Safari", 33});
    workspace->set_frontmost(33);
    desktop = murmex_desktop::make_desktop_focus(
        murmex_desktop::DesktopServices{window_list, workspace, accessibility, clipboard, keys, desktop_clock});
  }

  std::shared_ptr<base::rt::ManualClock> desktop_clock = std::make_shared<base::rt::ManualClock>();
  std::shared_ptr<platform::fake::FakeWindowList> window_list = std::make_shared<platform::fake::FakeWindowList>();
  std::shared_ptr<platform::fake::FakeWorkspace> workspace = std::make_shared<platform::fake::FakeWorkspace>(now);
  std::shared_ptr<platform::fake::FakeAccessibility> accessibility =
      std::make_shared<platform::fake::FakeAccessibility>();
  std::shared_ptr<platform::DesktopFocus> desktop;

  // Runs a preparation step with the clock standing still. Over these fakes every desktop
  // call answers at once, so no step time passes; moving the clock while the step's
  // blocking job is still starting would only run out its limit first.
  base::Status run_step(ShortcutWorkflowStep step) {
    auto task = rt.spawn(execute_preparation_step(app, std::move(step)));
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    if (!task.is_finished()) {  // a step waiting on a clock: let its waits run out
      ADD_FAILURE() << "the preparation step did not finish with the clocks standing still";
      desktop_clock->advance(24h);
      clock->advance(24h);
    }
    auto outcome = task.blocking_join();
    if (!outcome) base::panic("preparation step failed: " + outcome.error().message);
    return std::move(*outcome);
  }
};

TEST_F(DesktopWiring, PreparationWakesThenVerifiesTheApplicationThroughTheAdapter) {
  auto prep = std::make_shared<PreparationServices>();
  prep->desktop = make_injection_preparation_desktop(
      murmex_text_injection::with_desktop_focus(murmex_text_injection::default_host(), desktop));
  ASSERT_TRUE(app.manage(prep));
  const ShortcutAppTarget terminal{"com.apple.Terminal", std::nullopt, std::nullopt, std::nullopt, "Terminal"};

  EXPECT_EQ(run_step(VerifyFrontmostStep{terminal, {}, 200}).error(),
            "Terminal is not running (com.apple.Terminal)");
  ASSERT_TRUE(run_step(WakeAppStep{terminal, 1000, std::nullopt}));
  ASSERT_EQ(workspace->open_requests().size(), 1u);
  EXPECT_EQ(workspace->open_requests()[0].url, "file:///Applications/com.apple.Terminal.app/");
  EXPECT_TRUE(run_step(VerifyFrontmostStep{terminal, {}, 200}));

  const ShortcutAppTarget missing{"com.example.Missing", std::nullopt, std::nullopt, std::nullopt, "Missing"};
  EXPECT_EQ(run_step(WakeAppStep{missing, 1000, std::nullopt}).error(),
            "Missing is not installed (com.example.Missing)");
}

TEST_F(DesktopWiring, ThePolishContextReadsTheFrontmostApplicationAndTheSelection) {
  // Safari answers Command-C with its selection.
  struct Copying final : platform::KeyEventPoster {
    std::shared_ptr<platform::fake::FakeClipboard> clipboard;
    std::optional<std::size_t> post_each(std::span<const platform::KeyEvent> events) override {
      if (events.size() == 4) (void)clipboard->write_text("  picked text ");
      return std::nullopt;
    }
    std::optional<std::size_t> post_all_or_none(std::span<const platform::KeyEvent>) override { return std::nullopt; }
  };
  auto copying = std::make_shared<Copying>();
  copying->clipboard = clipboard;
  desktop = murmex_desktop::make_desktop_focus(
      murmex_desktop::DesktopServices{window_list, workspace, accessibility, clipboard, copying, desktop_clock});
  ASSERT_TRUE(app.manage(std::make_shared<std::shared_ptr<polish_context::PolishContextServices>>(
      polish_context::desktop_context_services(desktop))));
  clipboard->set_content(platform::ClipboardContent{{platform::ClipboardItem{"image/png", "png-bytes"}}});

  auto focused = polish_context::current_focused_app_context(app);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->platform_identity, "com.apple.Safari");
  EXPECT_EQ(focused->display_name, "Safari");

  auto selection = std::async(std::launch::async, [this] { return polish_context::current_selected_text_context(app); });
  while (selection.wait_for(0s) != std::future_status::ready) {
    if (desktop_clock->pending() > 0) {
      desktop_clock->advance(120ms);
    } else {
      std::this_thread::yield();
    }
  }
  auto got = selection.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "picked text");
  EXPECT_EQ(clipboard->content(), (platform::ClipboardContent{{platform::ClipboardItem{"image/png", "png-bytes"}}}));

  workspace->set_frontmost(4242);
  workspace->add_running({"com.murmex.app", "Murmex", 4242});
  EXPECT_FALSE(polish_context::current_focused_app_context(app)) << "this program in front is no focused app";
}

}  // namespace
}  // namespace app_lib::shortcut::system_input
