// The Smart Assistant's shortcut actions end to end: an ask-anything press over the real
// voice session asks the scripted HTTPS chat server about the fake selection and leaves
// its answer (or a saved voice inbox note) on the floater; the screenshot quick ask
// freezes a generated frame, crops a selection and asks about it through the companion
// page's commands; the launcher's voice actions run as one-off taps. Real drevan.db.
#include <future>

#include "app_lib/db.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/local_agent/activity.h"
#include "app_lib/local_agent/store.h"
#include "app_lib/voice_inbox/store.h"
#include "base/hash.h"
#include "shortcut_e2e_fixture.h"

namespace app_lib::shortcut::e2e_test {
namespace {

using base::http::testing::Reply;
using Json = base::json::Value;

std::string sse(const Json& delta) {
  Json chunk = Json::object();
  chunk["choices"] = Json::array({Json{{"index", 0}, {"delta", delta}}});
  return "data: " + chunk.dump() + "\n\n";
}
// A streamed answer that calls one tool.
Reply tool_call_reply(std::string name, std::string arguments) {
  Json call = Json::object();
  call["index"] = 0;
  call["id"] = "call_1";
  call["function"] = Json{{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  return Reply::head(200, {{"Content-Type", "text/event-stream"}})
      .chunk(sse(Json{{"tool_calls", Json::array({call})}}))
      .chunk(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n")
      .chunk("data: [DONE]\n\n")
      .end_chunks();
}

constexpr std::string_view kNote =
    R"({"type":"idea","title":"Linker note","content":"step 3 links","taskDay":null,"payload":{"kind":"markdown","markdown":"step 3 links"}})";

class AskAnythingEndToEnd : public ShortcutEndToEndTest {
 protected:
  // The recognised speech of the next turn.
  void say(const std::string& text) {
    volcano->set_script({live::vt::WaitLast{},
                         live::vt::SendBinary{live::vt::full_response_frame(
                             R"({"result":{"utterances":[{"text":")" + text + R"(","definite":true}]}})", 2)},
                         live::vt::SendClose{}});
  }
  // Holds the action's key, speaks, releases and waits for the floater's answer.
  std::string ask(std::string_view shortcut) {
    hold(shortcut);
    speak();
    if (HasFatalFailure()) return {};
    const auto process = runtime().process();
    EXPECT_TRUE(process && process->surface);
    if (!process || !process->surface) return {};
    release(shortcut);
    // Only the stop's clock moves: the assistant's exchange runs in real time.
    EXPECT_TRUE(drive_stop_until([&] { return emitted("ask-anything-done") || emitted("ask-anything-error"); },
                                 [] { return false; }))
        << ::testing::PrintToString(voice_events());
    return process->surface->as_wire();
  }
  [[nodiscard]] std::vector<Json> chat_bodies() const {
    std::vector<Json> out;
    for (const auto& r : chat->requests()) out.push_back(Json::parse(r.body));
    return out;
  }
  [[nodiscard]] std::vector<local_agent::LocalAgentMessage> assistant_messages() const {
    auto store = local_agent::store::LocalAgentStore::from_app(app);
    EXPECT_TRUE(store) << store.error();
    if (!store) return {};
    auto listed = store->list_messages("smart-assistant", std::nullopt);
    return listed.value_or(std::vector<local_agent::LocalAgentMessage>{});
  }
  base::Result<Json> invoke(std::string_view name, const Json& args = Json::object()) const {
    return app.state<ipc::CommandTable>().invoke(app, name, "companion", args);
  }
};

TEST_F(AskAnythingEndToEnd, AHeldAskAnythingAnswersAboutTheSelectionAndATapEndsIt) {
  focus->set_selection(platform::TextSelectionSnapshot{
      "  the build failed at step 3\n", delivery::test::mac_app("com.apple.Terminal", 51, "Terminal")});
  serve_chat({"Step 3 ", "is the linker.  "});
  configure({action("ask", "F15", AskAnythingTarget{})});
  const std::string surface = ask("F15");
  if (HasFatalFailure()) return;

  ASSERT_EQ(chat->requests().size(), 1u);
  const Json body = chat_bodies()[0];
  const std::string user = body["messages"][1]["content"].get<std::string>();
  EXPECT_NE(user.find("<selected_text_json>\n\"  the build failed at step 3\\n\"\n</selected_text_json>"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("<voice_request>\nopen the build log\n</voice_request>"), std::string::npos) << user;
  EXPECT_NE(user.find(R"("display_name":"Terminal")"), std::string::npos) << user;

  const auto done = events("ask-anything-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], "Step 3 is the linker.");
  EXPECT_EQ(done[0]["mode"], "preview");
  EXPECT_EQ(done[0]["surfaceGeneration"], surface);
  const auto starting = events("voice-input-starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]["templateId"], "text_assistant");
  EXPECT_EQ(starting[0]["sourceActionId"], "ask");
  EXPECT_EQ(events("ask-anything-started").size(), 1u);
  const auto terminal = floater_terminal::pending_floater_terminal(app);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->kind, floater_terminal::FloaterTerminalKind::Done);
  EXPECT_TRUE(current_shortcut_gate_token()) << "the done terminal keeps the gate";
  const auto messages = assistant_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].content, "Step 3 is the linker.");

  tap("F15");
  // The dismissal gives the gate back before it hides the surface: it is over with the hide.
  ASSERT_TRUE(drive_until([&] { return !current_shortcut_gate_token() && companion->called("hide " + surface); }));
  EXPECT_FALSE(floater_terminal::pending_floater_terminal(app));
  EXPECT_EQ(companion->calls().back(), "hide " + surface);
  EXPECT_TRUE(slot_empty());
}

TEST_F(AskAnythingEndToEnd, ASaveRequestStoresAVoiceInboxNoteAndShowsItsTitleTwice) {
  say("save this");
  focus->set_selection(platform::TextSelectionSnapshot{"step 3 links the binary",
                                                       delivery::test::mac_app("com.apple.Notes", 52, "Notes")});
  serve_chat_reply(tool_call_reply("save_flash_note", std::string(kNote)));
  configure({action("ask", "F15", AskAnythingTarget{})});
  const std::string surface = ask("F15");
  if (HasFatalFailure()) return;
  // The note's title goes out as the answer first, then as the turn's text.
  ASSERT_TRUE(drive_until([&] { return emitted("voice-input-done"); }, false));

  const auto items = voice_inbox::load_items(app);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "Linker note");
  const auto done = events("ask-anything-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], "Linker note");
  EXPECT_EQ(done[0]["mode"], "voice_inbox");
  const auto voice_done = events("voice-input-done");
  ASSERT_EQ(voice_done.size(), 1u);
  EXPECT_EQ(voice_done[0]["text"], "Linker note");
  EXPECT_EQ(voice_done[0]["committedToTarget"], false);
  EXPECT_EQ(voice_done[0]["surfaceGeneration"], surface);
  const auto messages = assistant_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "step 3 links");
  EXPECT_TRUE(logs.contains("[VoiceInbox] Smart Assistant committed capture id=" + items[0].id + " type=Idea"));
}

// The database refuses the answer's row after the note is in the inbox: the floater's
// error says the note was saved, so that nobody saves it twice.
TEST_F(AskAnythingEndToEnd, AFailureAfterTheNoteWasSavedSaysItWasSaved) {
  ASSERT_TRUE(assistant_messages().empty());  // the tables exist
  {
    auto pool = db::drevan_pool(app);
    ASSERT_TRUE(pool) << pool.error();
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease) << lease.error();
    ASSERT_TRUE((*lease)->execute("CREATE TRIGGER refuse_answers BEFORE INSERT ON local_agent_messages "
                                  "WHEN NEW.role = 'assistant' BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
  }
  say("save this");
  focus->set_selection(platform::TextSelectionSnapshot{"step 3 links the binary",
                                                       delivery::test::mac_app("com.apple.Notes", 52, "Notes")});
  serve_chat_reply(tool_call_reply("save_flash_note", std::string(kNote)));
  configure({action("ask", "F15", AskAnythingTarget{})});
  const std::string surface = ask("F15");
  if (HasFatalFailure()) return;

  const auto items = voice_inbox::load_items(app);
  ASSERT_EQ(items.size(), 1u);
  const auto errors = events("ask-anything-error");
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(voice_events());
  const std::string message = errors[0]["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("flash note saved to the voice inbox as " + items[0].id +
                                  ", but the answer was not stored: "))
      << message;
  EXPECT_NE(message.find("disk is full"), std::string::npos) << message;
  EXPECT_EQ(errors[0]["surfaceGeneration"], surface);
  EXPECT_TRUE(events("ask-anything-done").empty());
}

TEST_F(AskAnythingEndToEnd, EscapeWhileTheAssistantAnswersAbortsTheTurnAndEndsTheGate) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  serve_chat_reply(Reply::head(200, {{"Content-Type", "text/event-stream"}})
                       .run([released] { (void)released.wait_for(20s); })
                       .chunk(sse(Json{{"content", "too late"}}))
                       .chunk("data: [DONE]\n\n")
                       .end_chunks());
  configure({action("ask", "F15", AskAnythingTarget{})});
  hold("F15");
  speak();
  if (HasFatalFailure()) return;
  const std::string surface = runtime().process()->surface->as_wire();
  release("F15");
  ASSERT_TRUE(drive_stop_until([&] { return !chat->requests().empty(); }, [] { return false; }));
  runtime().layer_key(GestureKind::Escape);
  // The cancel gives the gate back before it hides the surface: it is over with the hide.
  ASSERT_TRUE(drive_until([&] { return !current_shortcut_gate_token() && companion->called("hide " + surface); },
                          false));
  EXPECT_EQ(companion->calls().back(), "hide " + surface);
  EXPECT_FALSE(floater_terminal::pending_floater_terminal(app));
  // The aborted turn lets go of the assistant's session, and never answers.
  EXPECT_TRUE(drive_until([] { return local_agent::begin_session_turn("smart-assistant").has_value(); }, false));
  go.set_value();
  EXPECT_FALSE(emitted("ask-anything-done"));
  EXPECT_FALSE(emitted("ask-anything-error"));
  EXPECT_EQ(companion->calls().back(), "hide " + surface) << "the aborted answer never shows the surface again";
}

// The answer fails just as Escape cancels the turn: the error's show is parked, and
// Escape dismisses the error terminal (and hides the surface) while it waits. The
// surface ends hidden.
TEST_F(AskAnythingEndToEnd, AnAnswerFailingAsEscapeCancelsItLeavesTheSurfaceHidden) {
  serve_chat_reply(Reply::response(500, R"({"error":{"message":"overloaded"}})", {{"Content-Type", "application/json"}}));
  configure({action("ask", "F15", AskAnythingTarget{})});
  hold("F15");
  speak();
  if (HasFatalFailure()) return;
  const std::string surface = runtime().process()->surface->as_wire();
  const int shows = companion->entered();
  companion->hold();
  release("F15");
  ASSERT_TRUE(drive_stop_until([&] { return companion->entered() > shows; }, [] { return false; }))
      << "the failed answer reaches its show";
  runtime().layer_key(GestureKind::Escape);
  ASSERT_TRUE(drive_until([&] { return companion->called("hide " + surface); }, false))
      << "Escape dismisses the staged error terminal while its show waits";
  EXPECT_FALSE(floater_terminal::pending_floater_terminal(app));
  companion->release();
  ASSERT_TRUE(drive_until([&] { return emitted("ask-anything-error"); }, false)) << "the show went on";
  EXPECT_TRUE(drive_until([&] { return companion->calls().back() == "hide " + surface; }, false))
      << ::testing::PrintToString(companion->calls());
  EXPECT_FALSE(current_shortcut_gate_token());
}

TEST_F(AskAnythingEndToEnd, StaleStopsAndCancelsAreIgnoredAndASecondAnswerIsRefused) {
  point_chat();
  configure({action("ask", "F15", AskAnythingTarget{})});
  hold("F15");
  speak();
  if (HasFatalFailure()) return;
  const auto surface = *runtime().process()->surface;
  const VoiceSurfaceRevision other{surface.value + 100};
  rt.block_on(ask_anything::stop_ask_anything_async(other, app));
  rt.block_on(ask_anything::cancel_ask_anything_async(other, app));
  EXPECT_TRUE(logs.contains("[SmartAssistant] Ignoring stale stop command"));
  EXPECT_TRUE(logs.contains("[SmartAssistant] Ignoring stale cancel command"));
  EXPECT_EQ(runtime().process()->phase, VoiceProcessPhase::RuntimeStarted) << "the turn still listens";

  // An answer of another turn is still registered: this one's answer is refused.
  ask_anything::AskAnythingProcessing earlier;
  earlier.surface_revision = other;
  ASSERT_TRUE(ask_anything::set_ask_processing(std::move(earlier)));
  release("F15");
  ASSERT_TRUE(drive_stop_until([&] { return !current_shortcut_gate_token(); }, [] { return false; }));
  EXPECT_TRUE(chat->requests().empty()) << "the refused answer never reached the assistant";
  EXPECT_TRUE(ask_anything::ask_processing_is_current(other)) << "the earlier record is untouched";
  EXPECT_FALSE(emitted("ask-anything-done"));
}

TEST_F(AskAnythingEndToEnd, ABlankRequestNeverReachesTheAssistant) {
  say(" ");
  point_chat();
  configure({action("ask", "F15", AskAnythingTarget{})});
  hold("F15");
  speak();
  if (HasFatalFailure()) return;
  release("F15");
  // The answer's event goes out first, then the turn's.
  ASSERT_TRUE(drive_stop_until([&] { return emitted("ask-anything-done") && emitted("voice-input-done"); },
                               [] { return false; }));
  const auto done = events("ask-anything-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["mode"], "invalid");
  EXPECT_EQ(done[0]["text"], "");
  const auto voice_done = events("voice-input-done");
  ASSERT_EQ(voice_done.size(), 1u);
  EXPECT_EQ(voice_done[0]["text"], "");
  EXPECT_TRUE(chat->requests().empty()) << "the assistant was never asked";
  const auto terminal = floater_terminal::pending_floater_terminal(app);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->kind, floater_terminal::FloaterTerminalKind::NotReady);
}

TEST_F(AskAnythingEndToEnd, ATooLongSelectionEndsInAnErrorTerminalWithoutRecording) {
  focus->set_selection(platform::TextSelectionSnapshot{std::string(20'001, 'x'), delivery::test::mac_app("a", 1)});
  point_chat();
  configure({action("ask", "F15", AskAnythingTarget{})});
  hold("F15");
  ASSERT_TRUE(drive_until([&] { return emitted("ask-anything-error"); }));
  EXPECT_EQ(events("ask-anything-error")[0]["message"], ask_anything::kSelectionTooLong);
  EXPECT_FALSE(emitted("voice-input-started"));
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(floater_terminal::pending_floater_terminal(app)->kind, floater_terminal::FloaterTerminalKind::Error);
}

// ---- the screenshot quick ask ----

class ScreenshotEndToEnd : public AskAnythingEndToEnd {
 protected:
  void SetUp() override {
    AskAnythingEndToEnd::SetUp();
    if (HasFatalFailure()) return;
    platform::WindowOptions options;
    options.visible = false;
    ASSERT_TRUE(fake_windows->create("companion", options));
    platform::Monitor main{std::string("Main"), {200, 100}, {0, 0}, {0, 0}, {200, 100}, 1.0};
    fake_windows->set_monitors({main});
    fake_windows->set_cursor_position({20, 20});
    capture_images->set_region_image(platform::fake::GeneratedImage{.width = 200, .height = 100});
    platform::WindowListEntry editor;
    editor.layer = 0;
    editor.owner_pid = 300;
    editor.window_number = 77;
    editor.owner_name = "Editor";
    editor.title = "main.cpp";
    editor.bounds = platform::WindowBounds{10, 10, 100, 50};
    window_list->set_windows(std::vector<platform::WindowListEntry>{editor});
  }
  // A tap of a screenshot action; gives the capture id once the overlay is up. The opened
  // event goes to the page before the window is shown and the begin noted, so the wait
  // is for the note, which comes last.
  std::string begin_capture() {
    configure({action("shot", "F14", ScreenshotTarget{}, VoiceShortcutActivationMode::ShortPress)});
    const std::size_t opened = events("screenshot-quick-ask-opened").size();
    auto shown = [&] {
      std::size_t n = 0;
      for (const auto& line : logs.lines()) n += line.message.starts_with("[ScreenshotLatency] stage=floater_visible ");
      return n;
    };
    const std::size_t visible = shown();
    tap("F14");
    EXPECT_TRUE(drive_until([&] {
      return events("screenshot-quick-ask-opened").size() > opened &&
             shown() > visible;
    }));
    auto id = invoke("get_screenshot_quick_ask_active_capture_id");
    EXPECT_TRUE(id && id->is_string());
    return id && id->is_string() ? id->get<std::string>() : std::string();
  }
  base::Result<Json> confirm(const std::string& id, double x, double y, double w, double h) {
    return invoke("confirm_screenshot_quick_ask_selection",
                  Json{{"request", {{"captureId", id}, {"bounds", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}}}});
  }
  base::Result<Json> submit(const std::string& id, std::string question) {
    return invoke("submit_screenshot_quick_ask", Json{{"request", {{"captureId", id}, {"question", question}}}});
  }
};

TEST_F(ScreenshotEndToEnd, BeginConfirmAndSubmitAskAboutTheCroppedArea) {
  serve_chat({"A red ", "square."});
  const std::string id = begin_capture();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(id.starts_with("shot-")) << id;
  EXPECT_TRUE(screenshot_quick_ask::SURFACE_ACTIVE.load());
  for (const char* stage : {"anchor_hidden", "frame_captured", "preview_encoded", "windows_enumerated", "capture_ready"}) {
    EXPECT_TRUE(logs.contains(std::string("[ScreenshotLatency] stage=") + stage + " elapsed_ms=")) << stage;
  }
  EXPECT_TRUE(logs.contains(" capture_id=" + id)) << "the overlay's line names the capture";
  const auto shown = fake_windows->state("companion");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->visible);
  EXPECT_EQ(shown->size, (platform::PhysicalSize{200, 100}));

  auto session = invoke("get_screenshot_quick_ask_session");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)["phase"], "selecting");
  EXPECT_EQ((*session)["imageWidth"], 200);
  ASSERT_EQ((*session)["windows"].size(), 1u);
  EXPECT_EQ((*session)["windows"][0]["appName"], "Editor");
  auto preview = invoke("get_screenshot_quick_ask_image", Json{{"request", {{"captureId", id}, {"kind", "preview"}}}});
  ASSERT_TRUE(preview && ipc::is_raw_body(*preview));
  EXPECT_EQ(platform::fake::decode_png(ipc::raw_body_bytes(*preview))->width, 200u);

  EXPECT_EQ(confirm(id, 0.25, 0.2, 0.1, 0.6).error(), "选择区域太小") << "20 pixels wide";
  auto confirmed = confirm(id, 0.25, 0.2, 0.5, 0.6);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ((*confirmed)["phase"], "composing");
  EXPECT_EQ((*confirmed)["hasThumbnail"], true);
  auto emptied = invoke("get_screenshot_quick_ask_image", Json{{"request", {{"captureId", id}, {"kind", "preview"}}}});
  EXPECT_TRUE(emptied && ipc::raw_body_bytes(*emptied).empty()) << "the preview is released";
  EXPECT_EQ(submit(id, "   ").error(), "请输入要问的问题");

  auto answered = submit(id, " what is this? ");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)["answer"], "A red square.");
  ASSERT_EQ(chat->requests().size(), 1u);
  const Json body = chat_bodies()[0];
  const Json parts = body["messages"][1]["content"];
  ASSERT_TRUE(parts.is_array()) << body.dump();
  EXPECT_NE(parts[0]["text"].get<std::string>().find("what is this?"), std::string::npos);
  const std::string url = parts[1]["image_url"]["url"].get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  auto png = base::hash::base64_decode(url.substr(prefix.size()));
  ASSERT_TRUE(png);
  auto decoded = platform::fake::decode_png(std::string(png->begin(), png->end()));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 100u);
  EXPECT_EQ(decoded->height, 60u);

  EXPECT_EQ(invoke("get_screenshot_quick_ask_session").error(), "截屏会话不存在");
  EXPECT_EQ(current_shortcut_gate_token(), std::nullopt) << "the submit ended the press";
  EXPECT_TRUE(screenshot_quick_ask::SURFACE_ACTIVE.load()) << "the face stays until the page closes it";
  ASSERT_TRUE(invoke("cancel_screenshot_quick_ask"));
  EXPECT_FALSE(screenshot_quick_ask::SURFACE_ACTIVE.load());
  EXPECT_TRUE(emitted("screenshot-quick-ask-closed"));
}

TEST_F(ScreenshotEndToEnd, AModelWithoutVisionGetsTheHintAndTheSessionGoes) {
  serve_chat_reply(Reply::response(400, R"({"error":{"message":"model does not accept images"}})",
                                   {{"Content-Type", "application/json"}}));
  const std::string id = begin_capture();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(confirm(id, 0, 0, 0.5, 0.5));
  EXPECT_EQ(submit(id, "what is this?").error(), "当前模型暂不支持图片理解，请在设置中选择支持视觉的模型。");
  EXPECT_EQ(invoke("get_screenshot_quick_ask_session").error(), "截屏会话不存在");
  EXPECT_EQ(submit(id, "again").error(), "截屏会话不存在");
}

TEST_F(ScreenshotEndToEnd, ARefusedCaptureShowsTheScreenRecordingHintOnTheFloater) {
  capture_images->set_region_image(std::nullopt);  // what the system gives without the permission
  configure({action("shot", "F14", ScreenshotTarget{}, VoiceShortcutActivationMode::ShortPress)});
  tap("F14");
  ASSERT_TRUE(drive_until([&] { return emitted("voice-input-error"); }));
  EXPECT_EQ(events("voice-input-error")[0]["message"], "无法截取屏幕，请在系统设置中允许 Murmex 录制屏幕后重试。");
  EXPECT_FALSE(screenshot_quick_ask::SURFACE_ACTIVE.load());
  EXPECT_EQ(floater_terminal::pending_floater_terminal(app)->kind, floater_terminal::FloaterTerminalKind::Error);
  auto missing = invoke("get_screenshot_quick_ask_session");
  EXPECT_EQ(missing.error(), "截屏会话不存在");
}

TEST_F(ScreenshotEndToEnd, ACloseAfterTheGateMovedOnEndsTheCaptureAndLeavesTheNewerPressAlone) {
  const std::string id = begin_capture();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(id.empty());
  // Escape released the gate meanwhile, and another action's press began.
  clear_shortcut_gate();
  const auto newer = runtime().handle_gesture(ShortcutGesture{GestureKind::Tap, "other", VoiceShortcutActivationMode::ShortPress});
  ASSERT_EQ(newer.kind, DecisionKind::Start);
  const auto token = current_shortcut_gate_token();
  ASSERT_TRUE(token);
  // The companion window's close button while the face is up: refused, and the capture ends.
  (void)app.state<WindowCloseHandling>().on_close_requested(app, "companion");
  EXPECT_TRUE(fake_windows->state("companion")->visible) << "the close was refused";
  // The cleanup lowers the flag and then tells the page: the event is the later of the two.
  ASSERT_TRUE(drive_until([&] { return emitted("screenshot-quick-ask-closed"); }, false));
  EXPECT_FALSE(screenshot_quick_ask::SURFACE_ACTIVE.load());
  EXPECT_EQ(invoke("get_screenshot_quick_ask_session").error(), "截屏会话不存在");
  EXPECT_EQ(current_shortcut_gate_token(), token) << "the newer press keeps its gate";
}

TEST_F(ScreenshotEndToEnd, AnAnsweredCaptureThatThePageNeverClosesEndsAtItsExpiry) {
  serve_chat({"A red ", "square."});
  const std::string id = begin_capture();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(confirm(id, 0, 0, 0.5, 0.5));
  ASSERT_TRUE(submit(id, "what is this?"));
  clock->advance(std::chrono::seconds(299));
  EXPECT_TRUE(screenshot_quick_ask::SURFACE_ACTIVE.load()) << "the page shows the answer meanwhile";
  clock->advance(std::chrono::seconds(2));
  // The cleanup lowers the flag and then tells the page: the event is the later of the two.
  ASSERT_TRUE(drive_until([&] { return emitted("screenshot-quick-ask-closed"); }, false));
  EXPECT_FALSE(screenshot_quick_ask::SURFACE_ACTIVE.load());
  // A new capture may begin now.
  auto again = begin_capture();
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, id);
}

// A cleanup belongs to one capture: a close request's cleanup of the first capture that
// runs only after a newer capture began leaves the newer one alone.
TEST_F(ScreenshotEndToEnd, ALateCleanupOfAnOlderCaptureLeavesTheNewerOneAlone) {
  const std::string first = begin_capture();
  if (HasFatalFailure()) return;
  const std::uint64_t older = screenshot_quick_ask::current_capture(app);
  ASSERT_TRUE(invoke("cancel_screenshot_quick_ask"));
  const std::string second = begin_capture();
  if (HasFatalFailure()) return;
  ASSERT_NE(second, first);

  rt.block_on(screenshot_quick_ask::cleanup(app, older));
  EXPECT_TRUE(screenshot_quick_ask::SURFACE_ACTIVE.load());
  const auto shown = invoke("get_screenshot_quick_ask_active_capture_id");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, Json(second));
  EXPECT_EQ(events("screenshot-quick-ask-closed").size(), 1u) << "only the first capture's cancel";

  rt.block_on(screenshot_quick_ask::cleanup(app, screenshot_quick_ask::current_capture(app)));
  EXPECT_FALSE(screenshot_quick_ask::SURFACE_ACTIVE.load());
  EXPECT_EQ(events("screenshot-quick-ask-closed").size(), 2u);
}

// ---- the launcher ----

TEST_F(AskAnythingEndToEnd, ALauncherDictationStartsAsATapAndARepeatStopsIt) {
  serve_chat({"Open the ", "build log."});
  auto started = invoke("activate_launcher_voice_action", Json{{"action", "voice_input"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (Json{{"accepted", true}}));
  speak();
  if (HasFatalFailure()) return;
  const auto process = runtime().process();
  ASSERT_TRUE(process);
  EXPECT_EQ(process->action_id, "launcher-voice-input");
  EXPECT_EQ(process->phase, VoiceProcessPhase::RuntimeStarted);

  auto again = invoke("activate_launcher_voice_action", Json{{"action", "voice_input"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (Json{{"accepted", false}})) << "a second tap stops the run";
  ASSERT_TRUE(drive_until(
      [&] {
        const auto p = runtime().process();
        return p && p->phase == VoiceProcessPhase::ResultReady;
      },
      false))
      << ::testing::PrintToString(voice_events());
  EXPECT_EQ(delivery::pending_polish_template_id(), "voice_input_cleanup");
  EXPECT_TRUE(invoke("activate_launcher_voice_action", Json{{"action", "dictate"}})
                  .error()
                  .starts_with("unknown variant `dictate`"));
}

}  // namespace
}  // namespace app_lib::shortcut::e2e_test
