// Frontmost delivery on an X11 desktop: the text is pasted into a second client's window
// with Control+V through XTest, and the clipboard it owned (text and a PNG) is back
// afterwards; an owner that never answers stops the paste within the read bound; a
// target that asks for the text only after the clipboard went back gets no Enter, nor
// does a target off the accessibility bus that is no terminal. A real xterm under openbox
// takes the text from PRIMARY with Shift+Insert, then Enter; a Tk window (no _NET_WM_PID:
// its process comes from the server) takes Control+V and no Enter; windows whose process
// nobody knows are told apart by their window.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/focused_target.h"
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

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An Xvfb, a window manager and the desktop services as delivery's.
class X11Delivery : public DeliveryTest {
 protected:
  // Skips the test without Xvfb (outside CI), fails it when something does not come up;
  // the caller returns when `up()` is false.
  void start_desktop(bool openbox, bool tcp = false) {
    auto server = xt::Xvfb::start("640x480x24", tcp);
    if (!server) {
      if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
      FAIL() << server.error();
    }
    xvfb = std::move(*server);
    auto manager = openbox ? xt::start_openbox(xvfb->display()) : xt::start_window_manager(xvfb->display());
    ASSERT_TRUE(manager) << manager.error();
    wm = std::move(*manager);
    auto keys = xt::Keyboard::open(xvfb->display());
    ASSERT_TRUE(keys) << keys.error();
    keyboard = std::move(*keys);
    auto opened = platform::x11::open_desktop(
        {.display = xvfb->display(), .parse_hotkey = {}, .clipboard_read_bound = std::chrono::milliseconds(300)});
    ASSERT_TRUE(opened) << opened.error();
    desktop = std::move(*opened);
    poster = std::make_shared<NotingPoster>(desktop.keys);
    services->focus = desktop.focus;
    services->clipboard = desktop.clipboard;
    services->keys = poster;
    services->synthesis = desktop.synthesis;
    services->paste_with_control = true;
    install_delivery_services(services);
  }
  [[nodiscard]] bool up() const { return !IsSkipped() && !HasFatalFailure(); }

  // The top-level window of the class once it is mapped (0 after 10 s).
  xcb_window_t wait_for_window(std::string_view klass) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    xcb_window_t window = 0;
    while (!(window = keyboard->window_of_class(klass)) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    return window;
  }

  // Runs the delivery; once the paste keys are posted the clock stands still until
  // `taken` says the target has the paste, as a real one would pass within the restore
  // delay.
  base::Result<TargetDeliveryResult> deliver(TargetDeliveryRequest request, const std::function<bool()>& taken) {
    auto handle = rt.spawn(type_text_to_target(app, std::move(request)));
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    bool has_paste = false;
    while (!handle.is_finished() && std::chrono::steady_clock::now() < give_up) {
      if (poster->posted.load() > 0 && !has_paste) {
        has_paste = taken();
        if (!has_paste) std::this_thread::sleep_for(1ms);
        continue;
      }
      if (clock->pending() > 0) {
        clock->advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    EXPECT_TRUE(handle.is_finished()) << "delivery did not finish";
    // A target that asked at once lets the delivery end before its line was read.
    while (poster->posted.load() > 0 && !has_paste && std::chrono::steady_clock::now() < give_up) has_paste = taken();
    auto outcome = handle.blocking_join();
    if (!outcome) base::panic("delivery task failed: " + outcome.error().message);
    return std::move(*outcome);
  }

  // A `taken` that waits for the line of `peer` that starts with `prefix`; what followed
  // the prefix lands in `line`.
  static std::function<bool()> line_of(xt::Peer& peer, std::string prefix, std::optional<std::string>& line) {
    return [&peer, prefix = std::move(prefix), &line] {
      line = peer.expect_value(prefix, 1ms);
      return line.has_value();
    };
  }

  // The server goes first: its clients (openbox, xterm, wish) end with it rather than
  // being waited for.
  void TearDown() override { xvfb.reset(); }

  static TargetDeliveryRequest frontmost(std::string text, std::optional<FocusedAppProfileContext> locked,
                                         bool press_enter) {
    return {.text = std::move(text), .source_window = "floater", .expected_voice_result_layer = {},
            .delivery_profile = {}, .agent_conversation = {}, .session_lease = {}, .focused_app = std::move(locked),
            .allow_frontmost = true, .press_enter = press_enter};
  }

  std::unique_ptr<xt::Xvfb> xvfb;
  std::unique_ptr<xt::Peer> wm;
  std::unique_ptr<xt::Keyboard> keyboard;
  platform::x11::Desktop desktop;
  std::shared_ptr<NotingPoster> poster;
};

class X11Paste : public X11Delivery {
 protected:
  void SetUp() override {
    start_desktop(false);
    if (!up()) return;
    auto editor_peer = xt::start_client(xvfb->display(), "MurmexEditor");
    ASSERT_TRUE(editor_peer) << editor_peer.error();
    editor = std::move(*editor_peer);
    auto window = editor->expect_value("window ");
    ASSERT_TRUE(window);
    wm->send("activate " + *window);
    ASSERT_TRUE(wm->expect("ok"));
  }

  base::Result<TargetDeliveryResult> deliver(TargetDeliveryRequest request) {
    return X11Delivery::deliver(std::move(request), line_of(*editor, "pasted ", pasted));
  }

  std::unique_ptr<xt::Peer> editor;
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

// The characters typed into the peer's window, from its "key SYM STATE" lines (ASCII).
std::string typed_into(xt::Peer& peer) {
  std::string out;
  for (const auto& line : peer.lines()) {
    if (!line.starts_with("key ")) continue;
    const auto sym = std::stoul(line.substr(4));
    if (sym >= 0x20 && sym < 0x7f) out += static_cast<char>(sym);
  }
  return out;
}

// A clipboard whose owner never answers cannot be saved: it is not taken, and the text is
// typed in place of the paste (no paste keys). The owner still holds the clipboard after.
TEST_F(X11Paste, AnOwnerThatNeverAnswersKeepsTheClipboardAndTheTextIsTyped) {
  editor->send("silent");
  ASSERT_TRUE(editor->expect("ok"));
  auto lease = capture_active_delivery_target_lease(app, true);
  auto result = deliver({.text = "typed in full", .source_window = "floater", .expected_voice_result_layer = {},
                         .delivery_profile = {}, .agent_conversation = {}, .session_lease = {},
                         .focused_app = lease.focused_app, .allow_frontmost = true, .press_enter = false});
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(std::holds_alternative<TargetDelivered>(*result));
  EXPECT_EQ(poster->posted.load(), 0) << "no paste keys";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (typed_into(*editor) != "typed in full" && std::chrono::steady_clock::now() < end) (void)editor->expect("key ", 50ms);
  EXPECT_EQ(typed_into(*editor), "typed in full");
  for (const auto& line : editor->lines()) EXPECT_NE(line, "lost") << "the clipboard was taken from its owner";
}

// Typed, a line break would be Return (a terminal runs the line before the rest is there)
// and a tab would be Tab (the focus moves): such a text is not typed at all where the
// clipboard cannot be saved. It fails, kept for copy, and the clipboard stays its owner's.
TEST_F(X11Paste, ALineBreakOrATabIsNeverTypedInPlaceOfThePaste) {
  editor->send("silent");
  ASSERT_TRUE(editor->expect("ok"));
  auto lease = capture_active_delivery_target_lease(app, true);
  for (const std::string text : {"first line\nsecond line", "name\tvalue", "ends with a break\r\n"}) {
    SCOPED_TRACE(text);
    auto result = deliver(frontmost(text, lease.focused_app, true));
    ASSERT_TRUE(result) << result.error();
    const auto* failed = std::get_if<TargetStepFailed>(&*result);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->message.find(text.find('\t') != std::string::npos ? "holds a tab" : "holds a line break"),
              std::string::npos)
        << failed->message;
    EXPECT_TRUE(failure_left_clipboard_alone(failed->message));
    EXPECT_TRUE(should_stage_failed_delivery_result(failed->message));
  }
  EXPECT_EQ(poster->posted.load(), 0) << "no paste keys, no Enter";
  (void)editor->expect("key ", 300ms);
  EXPECT_EQ(typed_into(*editor), "") << "nothing was typed";
  for (const auto& line : editor->lines()) EXPECT_NE(line, "lost") << "the clipboard was taken from its owner";
}

// An owner that serves a picture larger than the read bound, incrementally (xclip): the
// text is typed and the picture stays on the clipboard byte for byte, its owner serving
// the next read; a second delivery right after finds it the same way.
TEST_F(X11Paste, ALargePictureServedIncrementallyStaysOnTheClipboard) {
  if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "no xclip";
  std::string picture("\x89PNG\r\n\x1a\n", 8);
  picture.resize(70u << 20, 'p');
  for (std::size_t i = 8; i < picture.size(); i += 4096) picture[i] = static_cast<char>(i >> 12);
  char pattern[] = "/tmp/murmex-picture-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "in.png", std::ios::binary) << picture;
  auto owner = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + xvfb->display(), "/usr/bin/xclip", "-quiet", "-selection",
                                "clipboard", "-t", "image/png", "-i", (dir / "in.png").string()});
  ASSERT_TRUE(owner) << owner.error();
  // xclip drops the requests that come while it serves a transfer: it is asked for its
  // targets until it answers.
  const std::string read = "DISPLAY=" + xvfb->display() + " timeout 60 /usr/bin/xclip -o -selection clipboard -t ";
  const auto offered = [&] { return xt::xclip_offers(xvfb->display(), "image/png", 2000ms); };
  ASSERT_TRUE(offered()) << "xclip does not own the clipboard";

  auto lease = capture_active_delivery_target_lease(app, true);
  for (const std::string text : {"first words", "second words"}) {
    auto result = deliver(frontmost(text, lease.focused_app, false));
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(std::holds_alternative<TargetDelivered>(*result)) << text;
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (typed_into(*editor) != "first wordssecond words" && std::chrono::steady_clock::now() < end) {
    (void)editor->expect("key ", 50ms);
  }
  EXPECT_EQ(typed_into(*editor), "first wordssecond words");
  EXPECT_EQ(poster->posted.load(), 0) << "no paste keys";
  ASSERT_TRUE(offered()) << "xclip serves nobody any more";
  ASSERT_EQ(std::system((read + "image/png > " + (dir / "out.png").string()).c_str()), 0);
  const std::string kept = file_text(dir / "out.png");
  EXPECT_EQ(kept.size(), picture.size());
  EXPECT_TRUE(kept == picture) << "the picture changed";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A target that handles the key but asks for the text only after the clipboard went back
// would paste the old content: the paste failed, no Enter follows, the text stays for
// copy, and the clipboard is the editor's own again.
TEST_F(X11Paste, APasteNotAskedForByTheRestoreIsNotFollowedByEnter) {
  editor->send("own " + xt::hex("the editor's own text") + " -");
  ASSERT_TRUE(editor->expect("ok"));
  editor->send("late");
  ASSERT_TRUE(editor->expect("ok"));

  auto lease = capture_active_delivery_target_lease(app, true);
  ASSERT_TRUE(lease.focused_app);
  // The editor has the key and asks only for the list of types (no paste yet); the clock
  // runs on past the restore while it waits.
  auto result = X11Delivery::deliver(frontmost("submitted too soon", lease.focused_app, true), [&] {
    if (!editor->expect("paste-held", 1ms)) return false;
    editor->send("targets");
    return editor->expect("targets").has_value();
  });
  ASSERT_TRUE(result) << result.error();
  const auto* failed = std::get_if<TargetStepFailed>(&*result);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, "paste text: the target did not ask for the text within 1000 ms");
  EXPECT_TRUE(should_stage_failed_delivery_result(failed->message));
  EXPECT_EQ(poster->posted.load(), 1) << "no Enter after the paste keys";

  editor->send("paste");
  EXPECT_EQ(editor->expect_value("pasted "), xt::hex("the editor's own text"));
  for (const auto& line : editor->lines()) EXPECT_FALSE(line.starts_with("key 65293")) << "Enter reached the editor";
}

// A clipboard manager takes every new CLIPBOARD content at once; the target asks for the
// text only 400 ms after the paste keys. The manager's request is not the paste: the
// clipboard stays until the target's own, and the target gets the dictated text.
TEST_F(X11Paste, AClipboardManagersRequestIsNotThePaste) {
  editor->send("own " + xt::hex("the editor's own text") + " -");
  ASSERT_TRUE(editor->expect("ok"));
  editor->send("late");
  ASSERT_TRUE(editor->expect("ok"));
  auto manager_peer = xt::start_client(xvfb->display(), "ClipboardManager");
  ASSERT_TRUE(manager_peer) << manager_peer.error();
  auto manager = std::move(*manager_peer);
  ASSERT_TRUE(manager->expect_value("window "));
  // The editor keeps the focus (its window line was taken at set-up).
  for (const auto& line : editor->lines()) {
    if (line.starts_with("window ")) wm->send("activate " + line.substr(7));
  }
  ASSERT_TRUE(wm->expect("ok"));

  auto lease = capture_active_delivery_target_lease(app, true);
  ASSERT_TRUE(lease.focused_app);
  auto handle = rt.spawn(type_text_to_target(app, frontmost("ship the fix", lease.focused_app, true)));
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  std::optional<std::chrono::steady_clock::time_point> keys_at;
  bool asked = false;
  while (!handle.is_finished() && std::chrono::steady_clock::now() < give_up) {
    if (poster->posted.load() > 0 && !keys_at) {
      if (!editor->expect("paste-held", 1ms)) continue;
      manager->send("read UTF8_STRING");
      EXPECT_EQ(manager->expect_value("data "), xt::hex("ship the fix"));
      keys_at = clock->now();
    }
    if (keys_at && !asked && clock->now() - *keys_at >= 400ms) {
      editor->send("paste");
      EXPECT_EQ(editor->expect_value("pasted "), xt::hex("ship the fix"));
      asked = true;
    }
    if (clock->pending() > 0) {
      clock->advance(1ms);
    } else {
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(handle.is_finished()) << "delivery did not finish";
  auto result = handle.blocking_join();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(std::holds_alternative<TargetDelivered>(**result)) << "the target's own request served the paste";
  EXPECT_TRUE(asked);
  EXPECT_EQ(poster->posted.load(), 1) << "the paste keys; the editor is off the accessibility bus: no Enter";
  editor->send("read UTF8_STRING");
  EXPECT_EQ(editor->expect_value("data "), xt::hex("the editor's own text"));
}

// The user's Enter, whose press stopped the dictation or confirmed the result, is a
// grabbed key of ours: from its press to its release the X server sends us every key,
// XTest's too, even once the grab is unregistered. The delivery posts nothing while it is
// down and pastes once it is up; one still down after the bound posts nothing at all and
// fails (kept for copy by its caller).
TEST_F(X11Paste, NothingIsPostedWhileOurEnterIsHeldAndThePasteFollowsItsRelease) {
  constexpr std::uint32_t kReturnSym = 0xff0d;
  auto parse = [](std::string_view text) -> base::Result<platform::x11::HotkeyChord> {
    if (text != "Enter") return base::fail("only Enter");
    return platform::x11::HotkeyChord{{}, kReturnKeyCode};
  };
  auto opened = platform::x11::open_desktop({.display = xvfb->display(), .parse_hotkey = parse});
  ASSERT_TRUE(opened) << opened.error();
  auto grabs = opened->shortcuts;
  ASSERT_TRUE(grabs->register_shortcut("Enter", [](const std::string&, platform::ShortcutState) {}));
  layer->keyboard_held = [grabs] { return grabs->holds_keyboard(); };
  const auto held = [&](bool want) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (grabs->holds_keyboard() != want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return grabs->holds_keyboard() == want;
  };
  auto lease = capture_active_delivery_target_lease(app, true);
  ASSERT_TRUE(lease.focused_app);

  // Held 300 ms of the delivery's clock, then let go: the paste follows.
  keyboard->press(kReturnSym);
  ASSERT_TRUE(held(true)) << "the grab did not take Enter";
  auto handle = rt.spawn(type_text_to_target(app, frontmost("open the build log", lease.focused_app, false)));
  const auto pressed_at = clock->now();
  while (clock->now() - pressed_at < 300ms && !handle.is_finished()) {
    if (clock->pending() > 0) {
      clock->advance(1ms);
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_FALSE(handle.is_finished());
  EXPECT_EQ(poster->posted.load(), 0) << "keys posted while Enter was down";
  keyboard->release(kReturnSym);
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
  ASSERT_TRUE(handle.is_finished());
  auto result = handle.blocking_join();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(std::holds_alternative<TargetDelivered>(**result));
  if (!pasted) pasted = editor->expect_value("pasted ");
  EXPECT_EQ(pasted, xt::hex("open the build log"));

  // Held past the bound: nothing is posted, nothing put on the clipboard, and it fails.
  editor->send("own " + xt::hex("the editor's own text") + " -");
  ASSERT_TRUE(editor->expect("ok"));
  const auto posted = poster->posted.load();
  keyboard->press(kReturnSym);
  ASSERT_TRUE(held(true));
  auto held_on = rt.spawn(type_text_to_target(app, frontmost("still held", lease.focused_app, false)));
  const auto stop = std::chrono::steady_clock::now() + 30s;
  while (!held_on.is_finished() && std::chrono::steady_clock::now() < stop) {
    if (clock->pending() > 0) {
      clock->advance(1ms);
    } else {
      std::this_thread::yield();
    }
  }
  keyboard->release(kReturnSym);
  ASSERT_TRUE(held_on.is_finished()) << "the delivery waited past its bound";
  auto kept = held_on.blocking_join();
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_TRUE(*kept) << kept->error();
  const auto* failed = std::get_if<TargetStepFailed>(&**kept);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, std::string(kShortcutKeyHeld) + " after 3000 ms");
  EXPECT_EQ(poster->posted.load(), posted);
  for (const auto& line : editor->lines()) EXPECT_NE(line, "lost") << "the clipboard was taken while Enter was down";
}

// An application off the accessibility bus that is no terminal shows nothing an Enter
// would submit: a dictation meant to end with Enter is pasted into it without one. A
// terminal by its window class keeps the Enter (a text input the bus names does too: the
// shipped program's accessibility test dictates into a GTK entry).
TEST_F(X11Paste, ATargetWithoutEvidenceOfAnInputGetsThePasteWithoutEnterAndATerminalKeepsIt) {
  auto lease = capture_active_delivery_target_lease(app, true);
  ASSERT_TRUE(lease.focused_app);
  auto result = deliver(frontmost("note the time", lease.focused_app, true));
  ASSERT_TRUE(result) << result.error();
  const auto* plain = std::get_if<TargetDelivered>(&*result);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(pasted, xt::hex("note the time"));
  EXPECT_FALSE(plain->confirmation_sent);
  EXPECT_EQ(poster->posted.load(), 1) << "the paste keys only";

  auto terminal_peer = xt::start_client(xvfb->display(), "kitty");
  ASSERT_TRUE(terminal_peer) << terminal_peer.error();
  auto terminal = std::move(*terminal_peer);
  auto window = terminal->expect_value("window ");
  ASSERT_TRUE(window);
  wm->send("activate " + *window);
  ASSERT_TRUE(wm->expect("ok"));
  lease = capture_active_delivery_target_lease(app, true);
  ASSERT_TRUE(lease.focused_app);
  EXPECT_EQ(lease.focused_app->display_name, "kitty");
  std::optional<std::string> typed;
  poster->posted = 0;
  result = X11Delivery::deliver(frontmost("run the tests", lease.focused_app, true), line_of(*terminal, "pasted ", typed));
  ASSERT_TRUE(result) << result.error();
  const auto* submitted = std::get_if<TargetDelivered>(&*result);
  ASSERT_NE(submitted, nullptr);
  EXPECT_EQ(typed, xt::hex("run the tests"));
  EXPECT_TRUE(submitted->confirmation_sent);
  EXPECT_EQ(poster->posted.load(), 2) << "the terminal's paste keys, then Enter";
  EXPECT_TRUE(terminal->expect("key 65293", 5s)) << "Enter reached the terminal";
  for (const auto& line : editor->lines()) EXPECT_FALSE(line.starts_with("key 65293")) << "Enter reached the editor";
}

// Under openbox, the real programs a user pastes into.
class X11DesktopPaste : public X11Delivery {
 protected:
  void SetUp() override {
    start_desktop(true);
    if (!up()) return;
    char pattern[] = "/tmp/murmex-paste-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir = pattern;
  }
  void TearDown() override {
    X11Delivery::TearDown();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }

  // Waits up to 10 s for the file to hold at least `size` bytes; its content.
  std::string wait_for_bytes(const std::filesystem::path& path, std::size_t size) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::string text = file_text(path);
    while (text.size() < size && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      text = file_text(path);
    }
    return text;
  }

  std::filesystem::path dir;
  std::unique_ptr<xt::Peer> owner;
  std::unique_ptr<xt::Peer> program;  // the xterm or wish
};

TEST_F(X11DesktopPaste, AnXtermTakesTheTextFromPrimaryWithShiftInsertThenEnter) {
  // Another client holds both selections; the paste borrows them and puts them back.
  auto owner_peer = xt::start_client(xvfb->display(), "MurmexOwner");
  ASSERT_TRUE(owner_peer) << owner_peer.error();
  owner = std::move(*owner_peer);
  ASSERT_TRUE(owner->expect("window "));
  owner->send("own " + xt::hex("the clipboard before") + " -");
  ASSERT_TRUE(owner->expect("ok"));
  owner->send("primary " + xt::hex("the selection before"));
  ASSERT_TRUE(owner->expect("ok"));

  // A default xterm whose program writes every byte it reads to a file, as it arrives: a
  // literal ^V (Control+V) or a bare carriage return (Enter without the text) shows.
  const auto input = dir / "input";
  const auto ready = dir / "ready";
  const std::string script = "stty raw -echo && : > " + ready.string() + " && exec cat > " + input.string();
  auto xterm = xt::Peer::start({"/usr/bin/env", "LC_ALL=C.UTF-8", "/usr/bin/xterm", "-display", xvfb->display(),
                                "-geometry", "80x5+0+0", "-e", "/bin/sh", "-c", script});
  ASSERT_TRUE(xterm) << xterm.error();
  program = std::move(*xterm);
  const auto window = wait_for_window("XTerm");
  ASSERT_NE(window, 0u) << "no xterm window";
  ASSERT_TRUE(keyboard->activate(window)) << "openbox did not activate the xterm";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the xterm's program did not start";

  auto lease = capture_active_delivery_target_lease(app, true);
  ASSERT_TRUE(lease.focused_app);
  EXPECT_EQ(lease.focused_app->display_name, "XTerm");
  const std::string text = "open the build log";
  auto result = deliver(frontmost(text, lease.focused_app, true),
                        [&] { return !file_text(input).empty(); });
  ASSERT_TRUE(result) << result.error();
  const auto* delivered = std::get_if<TargetDelivered>(&*result);
  ASSERT_NE(delivered, nullptr);
  EXPECT_TRUE(delivered->confirmation_sent);
  EXPECT_EQ(wait_for_bytes(input, text.size() + 1), text + "\r");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(file_text(input), text + "\r") << "nothing follows the Enter";

  owner->send("read UTF8_STRING");
  EXPECT_EQ(owner->expect_value("data "), xt::hex("the clipboard before"));
  owner->send("read-primary UTF8_STRING");
  EXPECT_EQ(owner->expect_value("data "), xt::hex("the selection before"));
}

TEST_F(X11DesktopPaste, ATkWindowWithoutAPidPropertyGetsControlVAndItsProcessFromTheServer) {
  // A Tk text field that says which chord pasted what, and what Enter found in it.
  const auto script = dir / "notes.tcl";
  std::ofstream(script) << R"(set chord none
text .t
pack .t
focus .t
bind .t <Control-v> {set chord control-v}
bind .t <<Modified>> {
  if {[.t edit modified]} {puts "pasted $chord [.t get 1.0 end-1c]"; flush stdout; .t edit modified 0}
}
bind .t <Return> {puts "line [.t get 1.0 end-1c]"; flush stdout}
puts "pid [pid]"
flush stdout
)";
  auto wish = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + xvfb->display(), "/usr/bin/wish", script.string()});
  ASSERT_TRUE(wish) << wish.error();
  program = std::move(*wish);
  auto& tk = program;
  const auto pid = tk->expect_value("pid ", 10s);
  ASSERT_TRUE(pid) << "wish did not start";
  const auto window = wait_for_window("Notes.tcl");
  ASSERT_NE(window, 0u) << "no Tk window";
  EXPECT_FALSE(keyboard->has_property(window, "_NET_WM_PID"));
  ASSERT_TRUE(keyboard->activate(window)) << "openbox did not activate the Tk window";

  auto lease = capture_active_delivery_target_lease(app, true);
  ASSERT_TRUE(lease.focused_app);
  EXPECT_EQ(lease.focused_app->process_id, static_cast<std::uint32_t>(std::stoul(*pid)));
  EXPECT_NE(lease.focused_app->executable_path.value_or("").find("wish"), std::string::npos);
  std::optional<std::string> pasted;
  auto result = deliver(frontmost("water the plants", lease.focused_app, true), line_of(*tk, "pasted ", pasted));
  ASSERT_TRUE(result) << result.error();
  const auto* delivered = std::get_if<TargetDelivered>(&*result);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(pasted, "control-v water the plants");
  // Tk is not on the accessibility bus, nor a terminal: nothing tells that Enter would go
  // to an input, so none follows.
  EXPECT_FALSE(delivered->confirmation_sent);
  EXPECT_EQ(poster->posted.load(), 1);
  for (const auto& line : tk->lines()) EXPECT_FALSE(line.starts_with("line ")) << line;
}

// Terminals, browsers and editors run all their windows in one process: a dictation
// locked in one window is not pasted into another window of the same program.
TEST_F(X11DesktopPaste, AnotherWindowOfTheSameProcessIsAChangedTarget) {
  const auto script = dir / "two.tcl";
  std::ofstream(script) << R"(text .t
pack .t
toplevel .b -class Second
text .b.t
pack .b.t
focus .b.t
focus .t
foreach {w name} {.t first .b.t second} {
  bind $w <<Modified>> [list apply {{w name} {
    if {[$w edit modified]} {puts "pasted $name [$w get 1.0 end-1c]"; flush stdout; $w edit modified 0}
  }} $w $name]
}
puts "pid [pid]"
flush stdout
)";
  auto wish = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + xvfb->display(), "/usr/bin/wish", script.string()});
  ASSERT_TRUE(wish) << wish.error();
  program = std::move(*wish);
  ASSERT_TRUE(program->expect_value("pid ", 10s)) << "wish did not start";
  const auto first = wait_for_window("Two.tcl");
  const auto second = wait_for_window("Second");
  ASSERT_NE(first, 0u) << "no first window";
  ASSERT_NE(second, 0u) << "no second window";
  ASSERT_TRUE(keyboard->activate(first)) << "openbox did not activate the first window";

  // The press locks the first window; the focus moves to the second before the release.
  auto lease = capture_active_delivery_target_lease(app, true);
  ASSERT_TRUE(lease.focused_app);
  EXPECT_EQ(lease.focused_app->window_id, first);
  ASSERT_TRUE(keyboard->activate(second)) << "openbox did not activate the second window";
  auto refused = deliver(frontmost("not for this window", lease.focused_app, true), [] { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Focused text input changed since voice shortcut started");
  EXPECT_TRUE(should_stage_failed_delivery_result(refused.error()));
  EXPECT_EQ(poster->posted.load(), 0) << "no key reached the second window";

  // Back in the first window, the text arrives there, and only there.
  ASSERT_TRUE(keyboard->activate(first)) << "openbox did not activate the first window";
  std::optional<std::string> pasted;
  auto result = deliver(frontmost("for the first window", lease.focused_app, false), line_of(*program, "pasted ", pasted));
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(std::holds_alternative<TargetDelivered>(*result));
  EXPECT_EQ(pasted, "first for the first window");
  for (const auto& line : program->lines()) EXPECT_FALSE(line.starts_with("pasted second")) << line;
}

// Clients over TCP are remote to the server, which knows no process of theirs; without
// _NET_WM_PID nothing names one, and the window is what tells the target apart.
TEST_F(X11Delivery, WindowsWithoutAKnownProcessAreToldApartByTheirWindow) {
  start_desktop(false, true);
  if (!up()) return;
  auto first_peer = xt::start_bare_client(xvfb->tcp_display(), "MurmexRemote");
  ASSERT_TRUE(first_peer) << first_peer.error();
  auto first = std::move(*first_peer);
  const auto first_window = first->expect_value("window ");
  ASSERT_TRUE(first_window);
  auto second_peer = xt::start_bare_client(xvfb->tcp_display(), "MurmexRemote");
  ASSERT_TRUE(second_peer) << second_peer.error();
  auto second = std::move(*second_peer);
  const auto second_window = second->expect_value("window ");
  ASSERT_TRUE(second_window);

  wm->send("activate " + *first_window);
  ASSERT_TRUE(wm->expect("ok"));
  auto lease = capture_active_delivery_target_lease(app, true);
  ASSERT_TRUE(lease.focused_app);
  EXPECT_EQ(lease.focused_app->process_id, std::nullopt);
  EXPECT_EQ(lease.focused_app->window_id, static_cast<std::uint32_t>(std::stoul(*first_window)));

  std::optional<std::string> pasted;
  auto result = deliver(frontmost("same window", lease.focused_app, false), line_of(*first, "pasted ", pasted));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(std::holds_alternative<TargetDelivered>(*result));
  EXPECT_EQ(pasted, xt::hex("same window"));

  // Another window of the same class in front: refused before any key.
  wm->send("activate " + *second_window);
  ASSERT_TRUE(wm->expect("ok"));
  const int posted = poster->posted.load();
  auto refused = deliver(frontmost("other window", lease.focused_app, false), [] { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Focused text input changed since voice shortcut started");
  EXPECT_EQ(poster->posted.load(), posted);
}

}  // namespace
}  // namespace app_lib::delivery::test
