// Clipboard text and keyboard input sources as keyflows use them on the main thread:
// the fake clipboard and input sources, the manual clock for the 50 ms polls.
#include "app_lib/keyflows/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_lib/keyflows/validation.h"
#include "keyflow_fixture.h"
#include "platform/x11/desktop.h"
#include "xvfb_fixture.h"

namespace app_lib::keyflows::platform {
namespace {

using namespace std::chrono_literals;
using test::KeyflowTest;
using ::platform::InputSource;

TEST(KeyflowClipboardText, ReadsAndWritesPlainText) {
  ::platform::fake::FakeClipboard board;
  EXPECT_EQ(get_clipboard_text(board).value(), "") << "nothing on the clipboard reads as empty";
  board.set_content({{{"image/png", "\x89PNG"}}});
  EXPECT_EQ(get_clipboard_text(board).value(), "") << "no text item reads as empty";
  board.set_content(::platform::ClipboardContent::of_text("ok \xff end"));
  EXPECT_EQ(get_clipboard_text(board).value(), "ok \xEF\xBF\xBD end") << "invalid UTF-8 is replaced";
  ASSERT_TRUE(set_clipboard_text(board, "new"));
  EXPECT_EQ(board.content(), ::platform::ClipboardContent::of_text("new"));
  board.fail_read("pasteboard server gone");
  EXPECT_EQ(get_clipboard_text(board).error(), "Failed to access system clipboard");
  board.fail_write("refused");
  EXPECT_EQ(set_clipboard_text(board, "x").error(), "Failed to set system clipboard text");
  EXPECT_EQ(get_clipboard_text(*::platform::system_clipboard()).error(), "Failed to access system clipboard");
}

// A real X11 clipboard whose owner offers a picture larger than a whole read may take
// (the desktop's byte bound, small here) beside its text: the template reads the text,
// and with the picture alone the clipboard reads as empty text.
TEST(KeyflowClipboardText, OnX11OnlyTheTextIsReadBesideALargePicture) {
  namespace xt = ::platform::x11::testing;
  auto server = xt::Xvfb::start();
  if (!server) {
    if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
    FAIL() << server.error();
  }
  auto desktop = ::platform::x11::open_desktop({.display = (*server)->display(), .clipboard_byte_bound = 256u << 10});
  ASSERT_TRUE(desktop) << desktop.error();
  auto owner = xt::start_client((*server)->display(), "Keeper");
  ASSERT_TRUE(owner) << owner.error();
  ASSERT_TRUE((*owner)->expect("window "));
  std::string picture("\x89PNG\r\n\x1a\n", 8);
  picture.resize(1u << 20, 'p');
  const validation::MacroTextSource source{.now = std::chrono::system_clock::now(), .read_clipboard = [&] {
                                             return get_clipboard_text(*desktop->clipboard);
                                           }};

  (*owner)->send("own " + xt::hex("https://example.com/a") + " " + xt::hex(picture));
  ASSERT_TRUE((*owner)->expect("ok"));
  auto whole = desktop->clipboard->read();
  ASSERT_FALSE(whole) << "the whole content fits the bound";
  EXPECT_NE(whole.error().find("larger than"), std::string::npos) << whole.error();
  auto rendered = validation::render_macro_text_template("open {{clipboard}} now", source);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(*rendered, "open https://example.com/a now");

  (*owner)->send("own - " + xt::hex(picture));
  ASSERT_TRUE((*owner)->expect("ok"));
  rendered = validation::render_macro_text_template("[{{clipboard}}]", source);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(*rendered, "[]") << "a clipboard without text reads as empty text";
}

TEST(KeyflowInputMethods, ListingKeepsSelectableSourcesSortedOnce) {
  ::platform::fake::FakeInputSources sources;
  sources.set_sources({
      {"im.rime", "Rime", true},
      {"com.apple.keylayout.ABC", "ABC", true},
      {"im.rime", "Rime", true},                    // enabled twice
      {"com.apple.CharacterPaletteIM", "Emoji", false},  // not selectable
      {" ", "Blank", true},
      {std::nullopt, "No id", true},
      {"com.apple.keylayout.US", std::nullopt, true},  // no name: the id
  });
  const auto listed = list_input_methods(sources);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<KeyflowInputMethod>{{"com.apple.keylayout.ABC", "ABC"},
                                                      {"im.rime", "Rime"},
                                                      {"com.apple.keylayout.US", "com.apple.keylayout.US"}}));
  EXPECT_EQ(base::json::encode(listed->front()), R"({"id":"com.apple.keylayout.ABC","name":"ABC"})");
  sources.fail_list(true);
  EXPECT_EQ(list_input_methods(sources).error(), "Failed to list input methods");
  EXPECT_EQ(list_input_methods(*::platform::system_input_sources()).error(), "Failed to list input methods");
}

class KeyflowInputMethodWait : public KeyflowTest {
 protected:
  // Runs ensure_input_method on a thread of its own (the main thread's stand-in), moving
  // the clock while it polls.
  base::Status ensure(std::string id, std::uint64_t timeout_ms) {
    std::optional<base::Status> result;
    std::atomic<bool> done{false};  // the result is read only once the thread says so
    std::thread main([&] {
      result = ensure_input_method(*input_sources, *clock, id, timeout_ms);
      done.store(true, std::memory_order_release);
    });
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < give_up) {
      if (clock->pending() > 0) {
        clock->advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    main.join();
    return *result;
  }
};

TEST_F(KeyflowInputMethodWait, SelectsAndWaitsWithinItsBound) {
  input_sources->set_sources({{"com.apple.keylayout.ABC", "ABC", true}, {"im.rime", "Rime", true}});
  input_sources->set_current("com.apple.keylayout.ABC");

  EXPECT_TRUE(ensure(" com.apple.keylayout.ABC ", 1000));
  EXPECT_TRUE(input_sources->selections().empty()) << "already current: nothing selected";
  EXPECT_TRUE(logs.contains("[Keyflow] input_method already active target=com.apple.keylayout.ABC"));
  EXPECT_TRUE(logs.contains("[Keyflow] input_method current=Some(\"com.apple.keylayout.ABC\") target=com.apple.keylayout.ABC"));

  EXPECT_EQ(ensure(" ", 1000).error(), "inputSourceId is required");
  EXPECT_EQ(ensure("im.installed.not.enabled", 1000).error(), "Input method not found: im.installed.not.enabled");
  input_sources->set_select_status(-50);
  EXPECT_EQ(ensure("im.rime", 1000).error(), "Failed to select input method im.rime: status -50");
  input_sources->set_select_status(0);

  // Current after two polls: selected at 0, seen at 100 ms.
  input_sources->set_polls_until_current(3);
  const auto before = clock->now();
  ASSERT_TRUE(ensure("im.rime", 1000));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - before), 100ms);

  // Never current: a timeout above 30 s waits 30 s.
  input_sources->set_current("com.apple.keylayout.ABC");
  input_sources->set_polls_until_current(std::nullopt);
  const auto waited_from = clock->now();
  EXPECT_EQ(ensure("im.rime", 120000).error(), "Input method did not become active: im.rime");
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - waited_from);
  EXPECT_GE(waited, 30000ms);
  EXPECT_LE(waited, 30050ms);
  EXPECT_TRUE(logs.contains("[Keyflow] input_method activation timed out target=im.rime current=Some(\"com.apple.keylayout.ABC\")"));
}

TEST_F(KeyflowInputMethodWait, MainThreadRunnerLabelsItsOwnFailures) {
  AppHandle headless{AppParts{.paths = home.paths(), .paths_error = {}, .windows = windows, .runtime = &rt,
                              .main_thread = nullptr}};
  EXPECT_EQ(run_on_main_thread_sync(headless, "Set clipboard text", [] { return base::Status{}; }).error(),
            "Set clipboard text main-thread dispatch failed: no main thread");
  const auto text = run_on_main_thread_sync(app, "Read clipboard text",
                                            [this] { return get_clipboard_text(*clipboard); });
  EXPECT_EQ(text.value(), "");
}

}  // namespace
}  // namespace app_lib::keyflows::platform
