// Keyflow checks in their order with their messages, the balance and expanded-count
// rules, tokens, the URL check and rendering on a fixed instant and zone.
#include "app_lib/keyflows/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builders.h"

namespace app_lib::keyflows::validation {
namespace {

using namespace std::chrono_literals;

using test::hotkey;
using test::if_front;
using test::key;
using test::tap;
using test::wake;

const ShortcutAppTarget kCodex = test::app_named("com.openai.codex");

Keyflow with_steps(std::vector<KeyflowStep> steps) { return test::keyflow("k", "N", std::move(steps)); }

std::string verdict(const base::Status& status) { return status ? std::string("ok") : status.error(); }

TEST(KeyflowValidation, RecordAndStepRulesTable) {
  std::vector<KeyflowStep> ten_taps(10, tap("A"));
  std::vector<KeyflowStep> eleven_taps(11, tap("A"));
  Keyflow blank_id = with_steps({tap("A")});
  blank_id.id = "  ";
  Keyflow blank_logo = with_steps({tap("A")});
  blank_logo.logo_id = " ";
  Keyflow no_name_no_steps = with_steps({});
  no_name_no_steps.name = "\u3000";

  struct Case {
    const char* name;
    Keyflow keyflow;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"blank id first", blank_id, "id is required"},
      {"blank name before empty steps", no_name_no_steps, "name is required"},
      {"blank logo", blank_logo, "logoId is required"},
      {"no steps", with_steps({}), "Keyflow must include at least one step"},
      {"only an empty comment", with_steps({Comment{""}}), "ok"},
      {"comment of 501", with_steps({Comment{std::string(501, 'c')}}), "comment text must be 500 characters or less"},
      {"wait 0", with_steps({Wait{0}}), "ok"},
      {"wait 30001", with_steps({Wait{30001}}), "wait must be 30000ms or less"},
      {"wake without identity", with_steps({wake(test::app_named(std::nullopt, " "))}),
       "Keyflow app step requires an app identity"},
      {"wake timeout 0", with_steps({wake(kCodex, 0)}),
       "wake_app timeout must be greater than 0ms"},
      {"wake wait 0", with_steps({wake(kCodex, 1, 0)}), "ok"},
      {"wake wait 30001", with_steps({wake(kCodex, 1, 30001)}),
       "wake_app wait must be 30000ms or less"},
      {"verify blank keyword", with_steps({test::verify(kCodex, {"a", " "}, 5)}),
       "verify_frontmost title keywords cannot be empty"},
      {"hotkey text refused", with_steps({hotkey("Cmd+Foo")}), "Unsupported system hotkey key: Foo"},
      {"hotkey debounce", with_steps({hotkey("Cmd+K", 30001)}),
       "send_system_hotkey debounce must be 30000ms or less"},
      {"key with plus", with_steps({tap("Cmd+K")}),
       "key_event key is invalid: Key event must target one key; use multiple key_event steps for combinations"},
      {"input source blank", with_steps({test::input_method(" ")}), "inputSourceId is required"},
      {"type_text blank", with_steps({TypeText{" ", {}}}), "type_text text is required"},
      {"type_text of 4000 with a token", with_steps({TypeText{std::string(3992, 'x') + "{{date}}", {}}}), "ok"},
      {"type_text of 4001", with_steps({TypeText{std::string(4001, 'x'), {}}}),
       "type_text text must be 4000 characters or less"},
      {"prefix token capital D", with_steps({DeliveryTextPrefix{"on {{Date}}"}}),
       "delivery_text_prefix text variable token is not supported: {{Date}}"},
      {"suffix token open", with_steps({DeliveryTextSuffix{"ends {{date"}}),
       "delivery_text_suffix text variable token is not closed"},
      {"clipboard token inside words", with_steps({ClipboardText{"a{{date}}b }} c"}}), "ok"},
      {"url that is only the clipboard token", with_steps({OpenUrl{"{{clipboard}}"}}), "ok"},
      {"bare word url", with_steps({OpenUrl{"example"}}), "open_url url is invalid"},
      {"ftp url", with_steps({OpenUrl{"FTP://example.com/a"}}), "open_url scheme is not supported: ftp"},
      {"mailto and tel", with_steps({OpenUrl{"mailto:a@example.com"}, OpenUrl{" tel:+1-555 "}}), "ok"},
      {"url of 2049", with_steps({OpenUrl{"https://x/" + std::string(2039, 'a')}}),
       "open_url url must be 2048 characters or less"},
      {"clicks 0", with_steps({MouseClick{KeyflowMouseButton::Left, 0}}), "mouse_click clicks must be between 1 and 10"},
      {"clicks 11", with_steps({MouseClick{KeyflowMouseButton::Left, 11}}), "mouse_click clicks must be between 1 and 10"},
      {"scroll bounds pass", with_steps({MouseScroll{{}, -100}, MouseScroll{{}, -1}, MouseScroll{{}, 1}, MouseScroll{{}, 100}}),
       "ok"},
      {"scroll 0", with_steps({MouseScroll{{}, 0}}), "mouse_scroll amount must be between -100 and 100, excluding 0"},
      {"scroll 101", with_steps({MouseScroll{{}, 101}}), "mouse_scroll amount must be between -100 and 100, excluding 0"},
      {"repeat 1 nested reports its count", with_steps({Repeat{2, {Repeat{1, {tap("A")}}}}}),
       "repeat count must be between 2 and 20"},
      {"repeat in repeat", with_steps({Repeat{2, {Repeat{2, {tap("A")}}}}}), "repeat nesting depth must be 1 or less"},
      {"repeat without steps", with_steps({Repeat{2, {}}}), "repeat steps must include at least one step"},
      {"if_frontmost in repeat", with_steps({Repeat{2, {if_front(kCodex, {tap("A")}, {})}}}),
       "if_frontmost nesting depth must be 1 or less"},
      {"if_frontmost both branches empty", with_steps({if_front(kCodex, {}, {})}),
       "if_frontmost must include at least one branch step"},
      {"if_frontmost else only", with_steps({if_front(kCodex, {}, {tap("A")})}), "ok"},
      {"if_frontmost timeout", with_steps({if_front(kCodex, {}, {tap("A")}, 0)}),
       "if_frontmost timeout must be greater than 0ms"},
      {"downs and ups of one key", with_steps({key("A", KeyflowKeyEvent::Down), key(" a ", KeyflowKeyEvent::Down),
                                               key("A", KeyflowKeyEvent::Up), key("A", KeyflowKeyEvent::Up)}),
       "ok"},
      {"shift left down", with_steps({key("Shift", KeyflowKeyEvent::Down)}),
       "key_event down must be released before macro ends: SHIFT"},
      {"first open key in byte order", with_steps({key("Shift", KeyflowKeyEvent::Down), key("Alt", KeyflowKeyEvent::Down)}),
       "key_event down must be released before macro ends: ALT"},
      {"up inside repeat, down outside",
       with_steps({key("Shift", KeyflowKeyEvent::Down), Repeat{2, {key("shift", KeyflowKeyEvent::Up)}}}),
       "key_event up without matching down: SHIFT"},
      {"repeat 20 of 10 is 200", with_steps({Repeat{20, ten_taps}}), "ok"},
      {"one more step", with_steps({Repeat{20, ten_taps}, Comment{""}}), "Keyflow expanded steps must be 200 or less"},
      {"repeat 20 of 11", with_steps({Repeat{20, eleven_taps}}), "Keyflow expanded steps must be 200 or less"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(validate_keyflow_record(c.keyflow)), c.expected);
  }
}

TEST(KeyflowValidation, ExpandedCountTakesTheLargerBranchAndCatchesOverflow) {
  const std::vector<KeyflowStep> steps = {if_front(kCodex, {tap("A")}, {tap("A"), tap("B")})};
  EXPECT_EQ(expanded_keyflow_step_count(steps).value(), 2u);
  // Nesting that the checks forbid still counts without wrapping around.
  KeyflowStep deep = tap("A");
  for (int i = 0; i < 10; ++i) deep = Repeat{255, {deep}};
  EXPECT_EQ(expanded_keyflow_step_count(std::vector<KeyflowStep>{deep}).error(), "Keyflow expanded steps overflowed");
}

TEST(KeyflowValidation, RenderingTable) {
  // 2026-12-16 23:58:30 UTC seen from UTC+08:00 is the next day.
  const auto instant = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 23h + 58min + 30s;
  int reads = 0;
  MacroTextSource source{.now = instant, .utc_offset = 8h, .read_clipboard = nullptr};
  std::string board;
  source.read_clipboard = [&]() -> base::Result<std::string> {
    ++reads;
    return board;
  };
  struct Case {
    const char* name;
    std::string clipboard;
    std::string text;
    std::string expected;
    int reads;
  };
  const std::vector<Case> cases = {
      {"plain text untouched", "", "hello }} {", "hello }} {", 0},
      {"date, time, datetime at one instant", "", "{{date}}|{{time}}|{{datetime}}", "2026-12-17|07:58|2026-12-17 07:58", 0},
      {"empty clipboard", "", "[{{clipboard}}]", "[]", 1},
      {"clipboard text is not rescanned", "{{date}}", "{{clipboard}} {{clipboard}}", "{{date}} {{date}}", 1},
      {"bad token fails before reading", "x", "{{clip}}", "macro text variable token is not supported: {{clip}}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board = c.clipboard;
    reads = 0;
    auto rendered = render_macro_text_template(c.text, source);
    EXPECT_EQ(rendered ? *rendered : rendered.error(), c.expected);
    EXPECT_EQ(reads, c.reads);
  }
  source.utc_offset = -5h;
  EXPECT_EQ(render_macro_text_template("{{datetime}}", source).value(), "2026-12-16 18:58");
  source.read_clipboard = [] { return base::Result<std::string>(base::fail("Failed to access system clipboard")); };
  EXPECT_EQ(render_macro_text_template("{{clipboard}}", source).error(), "Failed to access system clipboard");
}

TEST(KeyflowValidation, RenderedChecks) {
  EXPECT_EQ(verdict(validate_type_text_rendered(std::string(4000, 'x'))), "ok");
  EXPECT_EQ(verdict(validate_type_text_rendered(std::string(4001, 'x'))),
            "type_text rendered text must be 4000 characters or less");
  // Characters, not bytes: 4000 three-byte characters pass.
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "\u4e2d";
  EXPECT_EQ(verdict(validate_delivery_text_prefix_rendered(wide)), "ok");
  EXPECT_EQ(verdict(validate_delivery_text_suffix_rendered(wide + "x")),
            "delivery_text_suffix rendered text must be 4000 characters or less");
  EXPECT_EQ(verdict(validate_clipboard_text_rendered(std::string(8001, 'x'))),
            "clipboard_text rendered text must be 8000 characters or less");
  EXPECT_EQ(verdict(validate_open_url_rendered("ftp://files.example.com/a")), "open_url scheme is not supported: ftp");
  EXPECT_EQ(verdict(validate_open_url_rendered("wss://example.com")), "open_url scheme is not supported: wss");
  EXPECT_EQ(verdict(validate_open_url_rendered("https://")), "open_url url is invalid");
  EXPECT_EQ(verdict(validate_open_url_rendered("https://x/?q=$(touch p);`id`")), "ok");
  // A malformed URL is invalid before its scheme is judged; the URL standard's forms of
  // the schemes served all pass.
  const std::pair<const char*, const char*> urls[] = {
      {"foo://a b", "open_url url is invalid"},
      {"ftp://a b/", "open_url url is invalid"},
      {"javascript:alert(1)", "open_url scheme is not supported: javascript"},
      {"file:///etc/passwd", "open_url scheme is not supported: file"},
      {"mailto://x", "ok"},
      {"mailto:/inbox", "ok"},
      {" TEL:+1-555-0100 ", "ok"},
      {"mailto://a b", "open_url url is invalid"},
  };
  for (const auto& [url, want] : urls) EXPECT_EQ(verdict(validate_open_url_rendered(url)), want) << url;
}

}  // namespace
}  // namespace app_lib::keyflows::validation
