// The ask-anything context capture (selection limit, blank selections, untrimmed text,
// unreadable parts; the PRIMARY selection of a real X11 session), the processing slot's registration, cancel and committing rules, and
// the launcher voice actions as built from the configured list.
#include "app_lib/app_handle.h"
#include "app_lib/shortcut/ask_anything.h"

#include <gtest/gtest.h>

#include "app_lib/shortcut/launcher_voice.h"
#include "base/runtime/clock.h"
#include "murmex_desktop/desktop_focus.h"
#include "platform/accessibility.h"
#include "platform/fake/desktop_input.h"
#include "platform/x11/desktop.h"
#include "xvfb_fixture.h"

namespace app_lib::shortcut {
namespace {

using namespace ask_anything;  // NOLINT
using platform::FocusError;
using platform::FocusedApp;
using platform::TextSelectionSnapshot;

FocusedApp app(std::string bundle, std::string name) {
  FocusedApp a;
  a.platform_name = "macOS";
  a.bundle_id = std::move(bundle);
  a.display_name = std::move(name);
  a.process_id = 7;
  return a;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(AskAnythingContextCapture, SelectionRulesAndFallbacks) {
  const FocusedApp notes = app("com.apple.Notes", "Notes");
  const FocusedApp front = app("com.apple.Safari", "Safari");
  struct Case {
    const char* name;
    platform::FocusResult<TextSelectionSnapshot> selection;
    platform::FocusResult<FocusedApp> frontmost;
    base::Result<AskAnythingContext> want;
  };
  const auto context = [](std::optional<std::string> text, const FocusedApp& source) {
    return AskAnythingContext{std::nullopt, {}, std::move(text), FocusedAppProfileContext::from(source)};
  };
  const std::vector<Case> cases{
      {"20,000 Chinese characters pass", TextSelectionSnapshot{repeat("字", 20'000), notes}, front,
       context(repeat("字", 20'000), notes)},
      {"20,001 characters fail", TextSelectionSnapshot{std::string(20'001, 'a'), notes}, front,
       base::fail(std::string(kSelectionTooLong))},
      {"the selection is kept untrimmed", TextSelectionSnapshot{"  padded \n", notes}, front,
       context(std::string("  padded \n"), notes)},
      {"a blank selection counts as none", TextSelectionSnapshot{" \n\t", notes}, front,
       context(std::nullopt, front)},
      {"an unreadable selection counts as none", std::unexpected(FocusError{false, "no selection"}), front,
       context(std::nullopt, front)},
      {"nothing readable at all still captures",
       std::unexpected(FocusError{false, "no selection"}), std::unexpected(FocusError{false, "no app"}),
       AskAnythingContext{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeDesktopFocus focus;
    focus.set_selection(c.selection);
    focus.set_frontmost_external(c.frontmost);
    EXPECT_EQ(capture_current_desktop_context(focus), c.want);
  }
}

class AskProcessingSlot : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_ask_slots(); }
  void TearDown() override { testing::reset_ask_slots(); }
  static AskAnythingProcessing record(std::uint64_t surface, int* aborted = nullptr) {
    AskAnythingProcessing r;
    r.surface_revision = VoiceSurfaceRevision{surface};
    if (aborted) r.abort = [aborted] { ++*aborted; };
    return r;
  }
};

TEST_F(AskProcessingSlot, OneAnswerAtATimeAndTheCancelRules) {
  int aborted = 0;
  ASSERT_TRUE(set_ask_processing(record(3, &aborted)));
  EXPECT_FALSE(set_ask_processing(record(4, &aborted))) << "a second answer is refused";
  EXPECT_EQ(aborted, 0) << "the refused record's task is not aborted by the slot";
  EXPECT_TRUE(ask_processing_is_current(VoiceSurfaceRevision{3}));
  EXPECT_FALSE(ask_processing_is_current(VoiceSurfaceRevision{4}));

  EXPECT_TRUE(std::holds_alternative<NothingMatched>(cancel_ask_processing(VoiceSurfaceRevision{4})));
  ASSERT_TRUE(mark_ask_processing_committing(VoiceSurfaceRevision{3}));
  EXPECT_FALSE(mark_ask_processing_committing(VoiceSurfaceRevision{4}));
  const auto committing = cancel_ask_processing(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<AnswerCommitting>(committing));
  EXPECT_EQ(std::get<AnswerCommitting>(committing).surface_revision, VoiceSurfaceRevision{3});
  EXPECT_TRUE(ask_processing_is_current(VoiceSurfaceRevision{3})) << "a committing answer stays";

  { AskAnythingProcessingGuard older(VoiceSurfaceRevision{2}); }
  EXPECT_TRUE(ask_processing_is_current(VoiceSurfaceRevision{3})) << "an older guard leaves it alone";
  { AskAnythingProcessingGuard own(VoiceSurfaceRevision{3}); }
  EXPECT_FALSE(ask_processing_is_current(VoiceSurfaceRevision{3}));

  ASSERT_TRUE(set_ask_processing(record(5, &aborted)));
  auto taken = cancel_ask_processing(VoiceSurfaceRevision{5});
  ASSERT_TRUE(std::holds_alternative<AskAnythingProcessing>(taken));
  std::get<AskAnythingProcessing>(taken).abort();
  EXPECT_EQ(aborted, 1);
  EXPECT_FALSE(ask_processing_is_current(VoiceSurfaceRevision{5})) << "a taken answer leaves the slot";
  ASSERT_TRUE(set_ask_processing(record(6)));
  EXPECT_TRUE(std::holds_alternative<AskAnythingProcessing>(cancel_ask_processing(std::nullopt)))
      << "without a revision any answer matches";
}

// ---- the launcher ----

ShortcutAction configured(std::string id, ShortcutWorkflowStep step) {
  auto made = new_workflow(std::move(id), "F1", VoiceShortcutActivationMode::LongPress, {std::move(step)});
  EXPECT_TRUE(made) << made.error();
  return made.value_or(ShortcutAction{});
}
SystemVoiceActionTarget translating(std::optional<std::string> language) {
  return SystemVoiceActionTarget{SystemVoiceActionScenario::Translate, std::move(language), std::nullopt};
}

TEST(LauncherVoiceActions, TheFiveActions) {
  using launcher_voice::LauncherVoiceAction;
  struct Case {
    LauncherVoiceAction action;
    std::string id;
    SystemVoiceActionTarget step;
  };
  const std::vector<Case> cases{
      {LauncherVoiceAction::voice_input, "launcher-voice-input", {SystemVoiceActionScenario::Dictation, {}, {}}},
      {LauncherVoiceAction::translate, "launcher-translate", translating("zh-CN")},
      {LauncherVoiceAction::smart_assistant, "launcher-smart-assistant",
       {SystemVoiceActionScenario::TextAssistant, {}, {}}},
      {LauncherVoiceAction::ask_codex, "launcher-ask-codex",
       {SystemVoiceActionScenario::Dictation, {}, AgentConversationTarget{"codex", std::nullopt}}},
      {LauncherVoiceAction::ask_claude, "launcher-ask-claude",
       {SystemVoiceActionScenario::Dictation, {}, AgentConversationTarget{"claude-code", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto built = launcher_voice::build_launcher_action(c.action, {});
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->id, c.id);
    EXPECT_EQ(built->shortcut, "");
    EXPECT_EQ(built->activation_mode, VoiceShortcutActivationMode::ShortPress);
    ASSERT_EQ(built->steps.size(), 1u);
    EXPECT_EQ(built->steps[0], ShortcutWorkflowStep{c.step});
  }
}

TEST(LauncherVoiceActions, TheTranslateLanguageComesFromTheFirstTranslatingActionThatNamesOne) {
  struct Case {
    const char* name;
    std::vector<ShortcutAction> actions;
    std::string want;
  };
  const std::vector<Case> cases{
      {"none configured", {}, "zh-CN"},
      {"the first has none, the second en",
       {configured("a", translating(std::nullopt)), configured("b", translating("en"))}, "en"},
      {"a blank language", {configured("a", translating("  "))}, "zh-CN"},
      {"blanks around a code are kept", {configured("a", translating(" ja "))}, " ja "},
      {"a translate polish template counts",
       {configured("a", VoiceInputTarget{std::string("translate"), std::string("fr"), FocusedInputTarget{}})}, "fr"},
      {"Translate with a capital T does not",
       {configured("a", VoiceInputTarget{std::string("Translate"), std::string("fr"), FocusedInputTarget{}})},
       "zh-CN"},
      {"other kinds are skipped",
       {configured("a", SystemVoiceActionTarget{SystemVoiceActionScenario::Dictation, std::string("de"), {}}),
        configured("b", translating("it"))},
       "it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = launcher_voice::build_launcher_action(launcher_voice::LauncherVoiceAction::translate, c.actions);
    ASSERT_TRUE(built) << built.error();
    const auto& step = std::get<SystemVoiceActionTarget>(built->steps.at(0));
    EXPECT_EQ(step.target_language, c.want);
  }
}

// On a real X11 session: the frontmost client's PRIMARY selection is the context, untrimmed
// and within the bound; an xterm without one gets no key and the context falls back to it.
TEST(AskAnythingContextCapture, ThePrimarySelectionOfTheFrontmostX11ClientIsTheContext) {
  namespace xt = platform::x11::testing;
  using namespace std::chrono_literals;
  auto server = xt::Xvfb::start();
  if (!server) {
    if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
    FAIL() << server.error();
  }
  auto x11 = platform::x11::open_desktop({.display = (*server)->display()});
  ASSERT_TRUE(x11) << x11.error();
  auto wm = xt::start_window_manager((*server)->display());
  ASSERT_TRUE(wm) << wm.error();
  auto focus = murmex_desktop::make_platform_desktop_focus(
      x11->focus, murmex_desktop::DesktopServices{.windows = x11->windows,
                                                  .workspace = x11->workspace,
                                                  .accessibility = platform::system_accessibility(),
                                                  .clipboard = x11->clipboard,
                                                  .keys = x11->keys,
                                                  .clock = std::make_shared<base::rt::RealClock>()});
  const auto front_client = [&](const std::string& klass) {
    auto peer = xt::start_client((*server)->display(), klass);
    EXPECT_TRUE(peer);
    auto window = peer ? (*peer)->expect_value("window ") : std::nullopt;
    (*wm)->send("activate " + window.value_or("0"));
    EXPECT_TRUE((*wm)->expect("ok"));
    return peer ? std::move(*peer) : nullptr;
  };
  auto editor = front_client("Gedit");
  ASSERT_TRUE(editor);
  editor->send("primary " + xt::hex("  picked \n"));
  ASSERT_TRUE(editor->expect("ok"));
  auto context = capture_current_desktop_context(*focus);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->selected_text, "  picked \n");
  ASSERT_TRUE(context->source_app);
  EXPECT_EQ(context->source_app->display_name, "Gedit");
  editor->send("primary " + xt::hex(std::string(20'001, 'a')));
  ASSERT_TRUE(editor->expect("ok"));
  EXPECT_EQ(capture_current_desktop_context(*focus), base::fail(std::string(kSelectionTooLong)));

  auto terminal = front_client("XTerm");
  ASSERT_TRUE(terminal);
  context = capture_current_desktop_context(*focus);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->selected_text, std::nullopt);
  ASSERT_TRUE(context->source_app);
  EXPECT_EQ(context->source_app->display_name, "XTerm");
  EXPECT_FALSE(terminal->expect("key ", 200ms)) << "no copy key reaches a terminal";
}

}  // namespace
}  // namespace app_lib::shortcut
