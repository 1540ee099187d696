// Shortcut actions end to end: presses through the fake global-shortcut service reach the
// action flows, the real voice session records speech for the scripted Volcano server, and
// the text is pasted into the fake focused input by the real delivery.
#include "shortcut_e2e_fixture.h"

namespace app_lib::shortcut::e2e_test {
namespace {

constexpr const char* kFinal = "open the build log";
constexpr const char* kPolished = "Open the build log.";

// Every event of the list comes in this order (others may lie between them).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const auto& line : lines) {
    if (next < wanted.size() && line == wanted[next]) ++next;
  }
  return next == wanted.size();
}

TEST_F(ShortcutEndToEndTest, AHeldVoiceInputShortcutDictatesIntoTheFocusedInput) {
  configure({action("dictate", "F18", VoiceInputTarget{})});
  hold("F18");
  speak();
  if (HasFatalFailure()) return;
  const auto token = current_shortcut_gate_token();
  ASSERT_TRUE(token);
  const auto process = runtime().process();
  ASSERT_TRUE(process && process->surface);
  EXPECT_EQ(process->action_id, "dictate");
  EXPECT_EQ(process->phase, VoiceProcessPhase::RuntimeStarted);
  const std::string surface = process->surface->as_wire();

  release("F18");
  ASSERT_TRUE(drive_stop_until([&] { return emitted("voice-input-done"); })) << ::testing::PrintToString(voice_events());

  EXPECT_EQ(pasted(), std::vector<std::string>{kFinal});
  const auto posted = keys->posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().event, (platform::KeyEvent{delivery::kReturnKeyCode, false, std::nullopt}))
      << "the dictation is confirmed with Return";
  for (const auto& p : posted) EXPECT_EQ(p.thread, main_loop.id());

  const auto seen = voice_events();
  for (const auto& line : seen) EXPECT_TRUE(line.ends_with(" " + surface)) << line;
  EXPECT_TRUE(in_order(seen, {"voice-input-starting " + surface, "voice-input-started " + surface,
                              "voice-input-processing " + surface, "voice-input-done " + surface}))
      << ::testing::PrintToString(seen);
  const auto done = events("voice-input-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], kFinal);
  EXPECT_EQ(done[0]["sourceWindow"], "floater");
  EXPECT_EQ(done[0]["committedToTarget"], true);
  EXPECT_EQ(events("voice-input-starting")[0]["sourceActionId"], "dictate");

  EXPECT_EQ(current_shortcut_gate_token(), std::nullopt) << "the delivery ended the gate";
  EXPECT_FALSE(runtime().process());
  EXPECT_FALSE(lease_held());
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(volcano->wait_for_ended(1, 20s)) << "the recognition stream ended";
  EXPECT_EQ(companion->calls().front(), "show " + surface);
}


// The polish turn of a system voice action: recorded while held, polished by the chat
// service on release. Gives the turn's surface.
class ShortcutEndToEndPolishTest : public ShortcutEndToEndTest {
 protected:
  std::string record_and_release(std::string_view shortcut) {
    hold(shortcut);
    speak();
    if (HasFatalFailure()) return {};
    const auto process = runtime().process();
    EXPECT_TRUE(process && process->surface);
    if (!process || !process->surface) return {};
    EXPECT_EQ(process->phase, VoiceProcessPhase::RuntimeStarted);
    release(shortcut);
    return process->surface->as_wire();
  }
  // The chat request carried the recognised speech.
  void expect_polish_request() {
    ASSERT_TRUE(chat->wait_for_requests(1, 20s));
    const auto requests = chat->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].headers.get("Authorization"), std::string("Bearer ") + live::kToken);
    EXPECT_NE(requests[0].body.find(kFinal), std::string::npos) << requests[0].body;
  }
};

TEST_F(ShortcutEndToEndPolishTest, ADictationActionStagesThePolishedResultAndATapDeliversIt) {
  serve_chat({"Open the ", "build log."});
  configure({action("tidy", "F17", SystemVoiceActionTarget{})});
  const std::string surface = record_and_release("F17");
  if (HasFatalFailure()) return;

  // The commit waits for the server's final and the chat stream; the clock stands still.
  ASSERT_TRUE(drive_until(
      [&] {
        const auto p = runtime().process();
        return p && p->phase == VoiceProcessPhase::ResultReady;
      },
      false))
      << ::testing::PrintToString(voice_events());
  expect_polish_request();
  EXPECT_TRUE(delivery::has_pending_floater_confirmation());
  EXPECT_EQ(delivery::pending_floater_surface_revision()->as_wire(), surface);
  EXPECT_EQ(delivery::pending_polish_template_id(), "voice_input_cleanup");
  EXPECT_TRUE(pasted().empty()) << "staged, not delivered";
  EXPECT_TRUE(current_shortcut_gate_token()) << "the staged result keeps the gate";

  tap("F17");
  ASSERT_TRUE(drive_until([&] { return !pasted().empty() && !current_shortcut_gate_token(); }))
      << ::testing::PrintToString(voice_events());
  EXPECT_EQ(pasted(), std::vector<std::string>{kPolished});
  EXPECT_FALSE(delivery::has_pending_floater_confirmation());
  EXPECT_FALSE(lease_held());
  EXPECT_TRUE(slot_empty());
  for (const auto& line : voice_events()) EXPECT_TRUE(line.ends_with(" " + surface)) << line;
  const auto starting = events("voice-input-starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]["mode"], "polish");
  EXPECT_EQ(starting[0]["templateId"], "voice_input_cleanup");
}

TEST_F(ShortcutEndToEndPolishTest, AnAgentComposerTargetGetsThePolishedResultAtOnce) {
  const platform::FocusedApp codex = delivery::test::mac_app("com.openai.codex", 88, "Codex");
  focus->set_frontmost(codex);
  // The composer shows the prompt once the deep link was opened.
  focus->set_focus_script([this, codex]() -> platform::FocusResult<platform::TextInputFocusSnapshot> {
    if (urls->opened().empty()) return std::unexpected(platform::FocusError{false, "AXError -25212"});
    return delivery::test::focused_input(codex, true, kPolished);
  });
  serve_chat({"Open the ", "build log."});
  SystemVoiceActionTarget target;
  target.activation_target = AgentConversationTarget{"codex", std::nullopt};
  configure({action("codex", "F16", target)});
  const std::string surface = record_and_release("F16");
  if (HasFatalFailure()) return;

  // Once the composer is opened its readiness polls run on the clock.
  ASSERT_TRUE(drive_stop_until([&] { return !current_shortcut_gate_token() && emitted("voice-input-done"); },
                               [&] { return !urls->opened().empty(); }))
      << ::testing::PrintToString(voice_events());
  expect_polish_request();
  ASSERT_EQ(urls->opened().size(), 1u);
  EXPECT_EQ(urls->opened()[0], "codex://threads/new?prompt=Open%20the%20build%20log%2E");
  std::size_t returns = 0;
  for (const auto& p : keys->posted()) returns += p.event.code == delivery::kReturnKeyCode ? 1 : 0;
  EXPECT_EQ(returns, 2u) << "sent with Return";
  EXPECT_TRUE(pasted().empty()) << "the deep link carries the text";
  EXPECT_FALSE(delivery::has_pending_floater_confirmation()) << "delivered at once, never staged";
  const auto done = events("voice-input-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], kPolished);
  EXPECT_EQ(done[0]["committedToTarget"], true);
  for (const auto& line : voice_events()) EXPECT_TRUE(line.ends_with(" " + surface)) << line;
}

}  // namespace
}  // namespace app_lib::shortcut::e2e_test
