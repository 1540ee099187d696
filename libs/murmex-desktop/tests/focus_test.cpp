// The focus operations over the fake desktop families: the frontmost application, the
// focused text input and the selection capture with its clipboard restore.
#include "murmex_desktop/focus.h"

#include <gtest/gtest.h>

#include "desktop_fixture.h"

namespace {

using murmex_desktop::testing::FakeDesktop;
using murmex_desktop::testing::window_of;
using platform::ClipboardContent;
using platform::ClipboardItem;
using platform::FocusedApp;
using platform::KeyEvent;
using platform::RunningApplication;
using platform::WindowListEntry;
namespace focus = murmex_desktop::focus;

constexpr std::int32_t kOwnPid = 4242;

FocusedApp app(std::string bundle, std::string name, std::uint32_t pid) {
  return FocusedApp{"macOS", std::move(bundle), std::nullopt, std::move(name), pid};
}

struct FrontCase {
  const char* name;
  base::Result<std::vector<WindowListEntry>> windows;
  std::optional<std::int32_t> workspace_front;
  bool excluding;
  platform::FocusResult<FocusedApp> expected;
};

WindowListEntry not_a_description() {
  WindowListEntry e;
  e.is_description = false;
  e.owner_pid = 11;
  return e;
}

TEST(Focus, FrontmostApplicationTable) {
  WindowListEntry layer_missing;
  layer_missing.owner_pid = 12;
  const FrontCase cases[] = {
      {"front layer-0 window", std::vector{window_of(11), window_of(12)}, std::nullopt, false,
       app("com.example.Eleven", "Eleven", 11)},
      {"skips other layers, pid 0, missing pid and non-descriptions",
       std::vector{not_a_description(), window_of(11, 25), window_of(0), WindowListEntry{}, window_of(12)},
       std::nullopt, false, app("com.example.Twelve", "Twelve", 12)},
      {"a missing layer counts as layer 0", std::vector{layer_missing, window_of(11)}, std::nullopt, false,
       app("com.example.Twelve", "Twelve", 12)},
      {"no layer-0 window: the workspace", std::vector{window_of(11, 3)}, 12, false,
       app("com.example.Twelve", "Twelve", 12)},
      {"no window list: the workspace", base::fail("CoreGraphics returned no window list"), 11, false,
       app("com.example.Eleven", "Eleven", 11)},
      {"orphan window owner: its pid only", std::vector{window_of(99)}, std::nullopt, false,
       FocusedApp{"macOS", std::nullopt, std::nullopt, "", 99u}},
      {"neither", std::vector<WindowListEntry>{}, std::nullopt, false,
       std::unexpected(focus::errors::frontmost_unavailable())},
      {"own window in front: the next other one", std::vector{window_of(kOwnPid), window_of(12)}, std::nullopt, true,
       app("com.example.Twelve", "Twelve", 12)},
      {"only own windows", std::vector{window_of(kOwnPid)}, 12, true,
       std::unexpected(focus::errors::frontmost_unavailable())},
      {"no window, workspace names another app", std::vector<WindowListEntry>{}, 12, true,
       app("com.example.Twelve", "Twelve", 12)},
      {"no window, workspace names this program", std::vector<WindowListEntry>{}, kOwnPid, true,
       std::unexpected(focus::errors::frontmost_unavailable())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop d;
    d.workspace->set_current_process_id(kOwnPid);
    d.workspace->add_running({"com.example.Eleven", "Eleven", 11});
    d.workspace->add_running({"com.example.Twelve", "Twelve", 12});
    d.workspace->add_running({"com.murmex.app", "Murmex", kOwnPid});
    d.windows->set_windows(c.windows);
    d.workspace->set_frontmost(c.workspace_front);
    auto s = d.services();
    auto got = c.excluding ? focus::current_app_excluding_current_process(s) : focus::current_app(s);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error().message, c.expected.error().message);
    }
  }
}

TEST(Focus, WorkspaceFrontmostWithNegativePidHasNoPid) {
  FakeDesktop d;
  d.workspace->add_running({"com.example.Odd", std::nullopt, -1});
  d.workspace->set_frontmost(-1);
  auto got = focus::current_app(d.services());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (FocusedApp{"macOS", "com.example.Odd", std::nullopt, "", std::nullopt}));
}

struct InputCase {
  const char* name;
  std::optional<std::string> role, subrole;
  std::optional<bool> value_settable;
  bool expected;
};

TEST(Focus, TextInputRuleTable) {
  const InputCase cases[] = {
      {"any role with a settable value", "AXGroup", std::nullopt, true, true},
      {"read-only text area", "AXTextArea", std::nullopt, false, true},
      {"combo box, settable call failing", "AXComboBox", std::nullopt, std::nullopt, true},
      {"search field as subrole", "AXGroup", "AXSearchField", false, true},
      {"text field as subrole", std::nullopt, "AXTextField", false, true},
      {"button", "AXButton", "AXToggle", false, false},
      {"role compared case-sensitively", "axtextarea", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop d;
    d.workspace->add_running({"com.example.Eleven", "Eleven", 11});
    d.windows->set_windows(std::vector{window_of(11)});
    auto element = std::make_shared<platform::fake::FakeAccessibilityElement>();
    element->pid = 11;
    if (c.role) element->strings["AXRole"] = *c.role;
    if (c.subrole) element->strings["AXSubrole"] = *c.subrole;
    element->strings["AXValue"] = "draft";
    if (c.value_settable) element->settable["AXValue"] = *c.value_settable;
    d.accessibility->set_focused(platform::FocusedElementCopy{true, 0, element});
    auto got = focus::current_text_input_focus(d.services());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->focused, c.expected);
    EXPECT_EQ(got->role, c.role);
    EXPECT_EQ(got->subrole, c.subrole);
    EXPECT_FALSE(got->value) << "the plain form never reads the value";
    EXPECT_EQ(got->app, app("com.example.Eleven", "Eleven", 11));
  }
}

TEST(Focus, WithValueFormRequiresTheFrontmostProcess) {
  FakeDesktop d;
  d.workspace->add_running({"com.example.Eleven", "Eleven", 11});
  d.windows->set_windows(std::vector{window_of(11)});
  auto element = std::make_shared<platform::fake::FakeAccessibilityElement>();
  element->strings = {{"AXRole", "AXTextArea"}, {"AXValue", "  hello"}};
  d.accessibility->set_focused(platform::FocusedElementCopy{true, 0, element});
  for (std::optional<std::int32_t> pid : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{0},
                                          std::optional<std::int32_t>{12}}) {
    element->pid = pid;
    EXPECT_EQ(focus::current_text_input_focus_with_value(d.services()).error().message,
              "Current frontmost app is unavailable");
    auto plain = focus::current_text_input_focus(d.services());
    ASSERT_TRUE(plain) << "the plain form makes no such check";
    EXPECT_EQ(plain->process_id, 11u) << "the snapshot's process is the frontmost application's";
  }
  element->pid = 11;
  auto got = focus::current_text_input_focus_with_value(d.services());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "  hello");
  EXPECT_EQ(got->process_id, 11u);
  EXPECT_TRUE(got->focused);
}

TEST(Focus, AccessibilityFailuresAreSelectionUnavailable) {
  FakeDesktop d;
  d.workspace->add_running({"com.example.Eleven", "Eleven", 11});
  d.windows->set_windows(std::vector{window_of(11)});
  const std::pair<platform::FocusedElementCopy, std::string> cases[] = {
      {{true, -25211, nullptr}, "Selected text is unavailable: read focused accessibility element: AXError -25211"},
      {{true, 0, nullptr}, "Selected text is unavailable: read focused accessibility element: AXError 0"},
      {{false, 0, nullptr}, "Selected text is unavailable: access system accessibility element"},
  };
  for (const auto& [copy, message] : cases) {
    d.accessibility->set_focused(copy);
    EXPECT_EQ(focus::current_text_input_focus(d.services()).error().message, message);
  }
  d.windows->set_windows(std::vector<WindowListEntry>{});
  EXPECT_EQ(focus::current_text_input_focus(d.services()).error().message, "Current frontmost app is unavailable");
}

// The frontmost application as a target: on the copy keystroke's last event it puts its
// selection (if any) on the clipboard, as an application that answers Command-C does.
class CopyingTarget final : public platform::KeyEventPoster {
 public:
  CopyingTarget(std::shared_ptr<platform::fake::FakeKeyEventPoster> inner,
                std::shared_ptr<platform::fake::FakeClipboard> clipboard, std::optional<std::string> selection)
      : inner_(std::move(inner)), clipboard_(std::move(clipboard)), selection_(std::move(selection)) {}
  std::optional<std::size_t> post_each(std::span<const KeyEvent> events) override {
    auto failed = inner_->post_each(events);
    if (!failed && selection_) (void)clipboard_->write_text(*selection_);
    return failed;
  }
  std::optional<std::size_t> post_all_or_none(std::span<const KeyEvent> events) override {
    return inner_->post_all_or_none(events);
  }

 private:
  std::shared_ptr<platform::fake::FakeKeyEventPoster> inner_;
  std::shared_ptr<platform::fake::FakeClipboard> clipboard_;
  std::optional<std::string> selection_;
};

struct SelectionCase {
  const char* name;
  ClipboardContent before;
  std::optional<std::string> selection;  // none: the target ignores the copy
  std::optional<std::size_t> keystroke_fails_at{};
  std::optional<std::string> restore_error{};
  std::optional<std::string> write_error{};
  std::optional<std::string> read_error{};
  platform::FocusResult<std::string> expected;
  bool waits = true;
};

TEST(FocusSelection, CaptureTable) {
  const ClipboardContent image{{ClipboardItem{"image/png", std::string("\x89PNG\r\n", 6)}}};
  const ClipboardContent text_and_image{{ClipboardItem{"text/plain", "earlier"}, image.items[0]}};
  const SelectionCase cases[] = {
      {"selected text, untrimmed", ClipboardContent::of_text("earlier"), "  leading\n", {}, {}, {}, {}, "  leading\n"},
      {"nothing selected", ClipboardContent::of_text("earlier"), std::nullopt, {}, {}, {}, {},
       std::unexpected(focus::errors::no_selected_text())},
      {"white space only", ClipboardContent::of_text("earlier"), " \n\t ", {}, {}, {}, {},
       std::unexpected(focus::errors::no_selected_text())},
      {"an image on the clipboard is kept", image, "picked", {}, {}, {}, {}, "picked"},
      {"text and image kept together", text_and_image, std::nullopt, {}, {}, {}, {},
       std::unexpected(focus::errors::no_selected_text())},
      {"an empty clipboard stays empty", ClipboardContent{}, "picked", {}, {}, {}, {}, "picked"},
      {"a failed keystroke", image, "picked", 2, {}, {}, {},
       std::unexpected(focus::errors::selection_unavailable("create macOS copy selected text key event failed")),
       false},
      {"a failed restore wins", ClipboardContent::of_text("earlier"), "picked", {}, "set system clipboard text", {}, {},
       std::unexpected(focus::errors::selection_unavailable("set system clipboard text"))},
      {"a failed restore wins over a failed keystroke", ClipboardContent::of_text("earlier"), "picked", 0,
       "access system clipboard", {}, {},
       std::unexpected(focus::errors::selection_unavailable("access system clipboard")), false},
      {"a failed sentinel write still restores", image, "picked", {}, {}, "set system clipboard text", {},
       std::unexpected(focus::errors::selection_unavailable("set system clipboard text")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop d;
    d.workspace->set_current_process_id(kOwnPid);
    d.workspace->add_running({"com.example.Eleven", "Eleven", 11});
    d.windows->set_windows(std::vector{window_of(11)});
    d.clipboard->set_content(c.before);
    if (c.write_error) d.clipboard->fail_write(c.write_error);
    if (c.restore_error) d.clipboard->fail_restore(c.restore_error);
    if (c.keystroke_fails_at) d.keys->fail_next_call_at(c.keystroke_fails_at);
    auto target = std::make_shared<CopyingTarget>(d.keys, d.clipboard, c.selection);
    const auto start = d.clock->now();
    const auto sentinel_nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(d.clock->system_now().time_since_epoch()).count();
    auto s = d.services(target);
    auto got = d.drive([&s] { return focus::current_text_selection(s); }, focus::kCopySettle);

    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? got->text : got.error().message);
    if (got) {
      EXPECT_EQ(got->text, *c.expected);
      EXPECT_EQ(got->app, app("com.example.Eleven", "Eleven", 11));
    } else {
      EXPECT_EQ(got.error().message, c.expected.error().message);
    }
    if (!c.restore_error) {
      EXPECT_EQ(d.clipboard->content(), c.before) << "the whole content is back";
    }
    EXPECT_EQ(d.elapsed_ms(start), c.waits ? focus::kCopySettle : std::chrono::milliseconds(0));
    const auto changes = d.clipboard->changes();
    if (!c.write_error) {
      ASSERT_FALSE(changes.empty());
      EXPECT_EQ(changes.front().content.text(),
                "__murmex_selected_text_sentinel_4242_" + std::to_string(sentinel_nanos) + "__");
    }
    if (!c.restore_error) {
      EXPECT_EQ(changes.back().at - start, c.waits ? focus::kCopySettle : std::chrono::milliseconds(0));
    }
  }
}

TEST(FocusSelection, CopyKeystrokeEventsAndNoClipboardTouchOnEarlyFailures) {
  FakeDesktop d;
  d.workspace->add_running({"com.example.Eleven", "Eleven", 11});
  d.windows->set_windows(std::vector{window_of(11)});
  d.clipboard->set_content(ClipboardContent::of_text("earlier"));
  auto s = d.services(std::make_shared<CopyingTarget>(d.keys, d.clipboard, "x"));
  ASSERT_TRUE(d.drive([&s] { return focus::current_text_selection(s); }, focus::kCopySettle));
  std::vector<KeyEvent> posted;
  for (const auto& p : d.keys->posted()) posted.push_back(p.event);
  // The copy chord is Control+C on Linux (Command is Control there).
  EXPECT_EQ(posted, (std::vector<KeyEvent>{{59, true, 0x40001}, {8, true, 0x40001}, {8, false, 0x40001},
                                           {59, false, 0}}));

  // The frontmost application unknown or the clipboard unreadable: nothing is written.
  d.clipboard->fail_read("access system clipboard");
  EXPECT_EQ(focus::current_text_selection(s).error().message, "Selected text is unavailable: access system clipboard");
  d.clipboard->fail_read(std::nullopt);
  d.windows->set_windows(std::vector<WindowListEntry>{});
  EXPECT_EQ(focus::current_text_selection(s).error().message, "Current frontmost app is unavailable");
  EXPECT_EQ(d.clipboard->changes().size(), 3u) << "sentinel, target's copy, restore of the first capture only";
}

TEST(FocusClipboard, TextOperations) {
  FakeDesktop d;
  auto s = d.services();
  d.clipboard->set_content(ClipboardContent{{ClipboardItem{"image/png", "img"}}});
  EXPECT_EQ(*focus::clipboard_text(s), std::nullopt);
  ASSERT_TRUE(focus::set_clipboard_text(s, "hello"));
  EXPECT_EQ(*focus::clipboard_text(s), "hello");
  ASSERT_TRUE(focus::restore_clipboard_text(s, std::nullopt));
  EXPECT_EQ(d.clipboard->content(), ClipboardContent{});
  ASSERT_TRUE(focus::restore_clipboard_text(s, "back"));
  EXPECT_EQ(d.clipboard->content(), ClipboardContent::of_text("back"));
  d.clipboard->fail_write("set system clipboard text");
  EXPECT_EQ(focus::set_clipboard_text(s, "x").error().message, "Selected text is unavailable: set system clipboard text");
}

}  // namespace
