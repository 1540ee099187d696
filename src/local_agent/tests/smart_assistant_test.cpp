// The Smart Assistant: the save intent's phrase lists, the prompt from "text_assistant"
// (escapes, roles, the policy and profile block, the rendered template as golden text),
// and the turn against the scripted chat server and a real drevan.db: the forced save,
// commit and finalize, a refused save, a screenshot, admission, revisions and the
// finish half's fallbacks.
#include "app_lib/local_agent/smart_assistant.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app_lib/local_agent/store.h"
#include "app_lib/memory_profile/store.h"
#include "app_lib/polish/prompt_templates/catalog.h"
#include "app_lib/voice_inbox/store.h"
#include "assistant_fixture.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::local_agent::smart_assistant {
namespace {

using namespace local_agent::testing;  // NOLINT
namespace ac = agent_completion;

TEST(SaveIntent, PhraseLists) {
  const std::optional<std::string> selected = "some selected text";
  struct Case {
    std::string request;
    bool want;
  };
  const std::vector<Case> cases = {
      {"保存这段", true},          {"帮我保存这段", true},           {"不要保存", false},
      {"这段不用保存，翻译一下", false}, {"怎么保存", false},           {"可以保存吗", false},
      {"帮我看看可以保存吗", true}, {"Save it", true},                {"SAVE\u3000 IT please", true},
      {"save\tthis", true},         {"Don't save this", false},       {"please record this", true},
      {"记住", false},              {"记录这段", false},              {"收藏", false},
      {"收藏一下", true},           {"存起来", true},                 {"翻译一下", false},
      {"  ", false},                {"How to save it", false},        {"ＳＡＶＥ ＩＴ", false},
      // A refusal before the verb, in its own clause, whatever else is asked.
      {"不需要保存这段，帮我翻译", false}, {"没必要保存", false},      {"不必保存", false},
      {"别保存了，总结一下", false},     {"不用存起来", false},        {"不想保存", false},
      {"I don't want to save this, just summarize it", false},        {"Don’t save it", false},
      {"do not save this", false},      {"No need to save this", false}, {"dont save it", false},
      {"不要保存这个，把那段保存一下", true}, {"这段写得不错，保存一下", true},
      {"Don't forget to save this", true}, {"I want to save this", true}, {"能不能保存一下", true},
      // Refusals with 勿, 没, 不能, 不希望 and "didn't", and the words between them and the verb.
      {"请勿保存", false},               {"不能保存", false},              {"我不希望保存", false},
      {"先别急着保存", false},           {"I don't want you to save this", false},
      {"I didn't ask to save this", false}, {"I did not ask you to save it", false},
      {"没让你保存", false},             {"请勿存起来", false},          {"我不希望你保存这个", false},
      {"不能存起来", false},             {"Please don't save it", false},  {"didnt ask you to save it", false},
      // The same words where the user does ask.
      {"能不能帮我保存一下", true},      {"可不可以保存一下", true},       {"我希望保存这段", true},
      {"别急，先保存一下", true},        {"Could you save this", true},    {"I want you to save this", true},
      {"I ask you to save this", true},  {"没问题，保存一下", true},        {"你能保存一下这段", true},
      {"我没有意见，帮我保存", true},    {"Can you please save this", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save_intent::requires_selected_text_flash_note(c.request, selected, false), c.want) << c.request;
  }
  EXPECT_FALSE(save_intent::requires_selected_text_flash_note("保存这段", std::nullopt, false));
  EXPECT_FALSE(save_intent::requires_selected_text_flash_note("保存这段", std::string(" \n"), false));
  EXPECT_FALSE(save_intent::requires_selected_text_flash_note("保存这段", selected, true));
}

// A save taken back after the verb, or a refusal the verb follows, forces no save; the
// same words where nothing takes the save back still do.
TEST(SaveIntent, RefusalAfterTheVerb) {
  const std::optional<std::string> selected = "some selected text";
  const std::vector<std::string> not_saves = {
      "保存？不用了",
      "取消保存",
      "保存……算了",
      "保存吧，不，还是翻译一下",
      "存起来？别了",
      "记一下，不对，先总结",
      "保存一下，罢了",
      "收藏一下，不要了",
      "留存？没必要",
      "保存这段？无需",
      "Don't you dare save this",
      "save it? no, forget it",
      "save this, actually don't",
      "Save it. Never mind",
      "save this — nah",
      "save that? nope",
      "record this, or not",
      "save it, cancel that",
      "write this down... no wait, translate it",
      "save this, I changed my mind, don\u2019t",
  };
  const std::vector<std::string> saves = {
      "保存一下，这段写得不错",
      "保存这段，好不好",
      "帮我保存，没问题",
      "保存一下，别的先放着",
      "存起来，特别是第二段",
      "记一下，以后要用",
      "不要翻译，保存一下",
      "别急，先存起来",
      "save this note",
      "Save it, it's good",
      "save this now please",
      "record this for later",
      "note this down",
      "Not now, just save it",
      "no translation, save this",
      "Never mind the summary, save it",
      "save this annotation",
  };
  for (const auto& request : not_saves) {
    EXPECT_FALSE(save_intent::requires_selected_text_flash_note(request, selected, false)) << request;
  }
  for (const auto& request : saves) {
    EXPECT_TRUE(save_intent::requires_selected_text_flash_note(request, selected, false)) << request;
  }
}

TEST(SmartAssistantPrompt, EscapesAndContext) {
  EXPECT_EQ(prompt::escape_json_prompt_delimiters(R"("a<b & c>")"), R"("a\u003cb \u0026 c\u003e")");
  const SmartAssistantAppContext app{std::string("Notes <beta>"), std::nullopt};
  auto context = prompt::smart_assistant_prompt_context("改短", std::string("line1\n\"q\" \\ <x>"), app, false, true,
                                                         "2025-07-10T09:30:00+08:00");
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(base::json::write(*context),
            R"({"voice_request":"改短","question":"改短","selected_text_json":"\"line1\\n\\\"q\\\" \\\\ \\u003cx\\u003e\"",)"
            R"("app_context_json":"{\"display_name\":\"Notes \\u003cbeta\\u003e\",\"platform_identity\":null}",)"
            R"("current_time":"2025-07-10T09:30:00+08:00","result_revision":false,"personalization_learning_enabled":true})");
  // The escaped literal still decodes to the selection.
  EXPECT_EQ(base::json::parse((*context)["selected_text_json"].get<std::string>())->get<std::string>(), "line1\n\"q\" \\ <x>");
  auto none = prompt::smart_assistant_prompt_context("q", std::nullopt, std::nullopt, true, false, "T");
  EXPECT_TRUE((*none)["selected_text_json"].is_null());
  EXPECT_TRUE((*none)["app_context_json"].is_null());
  EXPECT_EQ(prompt::smart_assistant_prompt_context("q", std::string("\xff"), std::nullopt, false, false, "T").error(),
            "serialize Smart Assistant selected text: text is not valid UTF-8");
}

TEST(SmartAssistantPrompt, RolesAndMissingMessages) {
  using M = prompt::ChatMessage;
  auto built = prompt::agent_prompt_from_messages(
      {M{"system", "one"}, M{"user", "early"}, M{"assistant", "reply"}, M{"system", "two"}, M{"user", "last"}});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->preamble, "one\n\ntwo");
  EXPECT_EQ(built->prompt, "last");
  ASSERT_EQ(built->history.size(), 2u);
  EXPECT_EQ(std::get<ac::TextPart>(std::get<ac::UserMessage>(built->history[0]).parts[0]).text, "early");
  EXPECT_EQ(std::get<ac::TextPart>(std::get<ac::AssistantMessage>(built->history[1]).parts[0]).text, "reply");
  EXPECT_EQ(prompt::agent_prompt_from_messages({M{"system", "s"}}).error(), "Smart Assistant prompt has no user message");
  EXPECT_EQ(prompt::agent_prompt_from_messages({M{"user", "u"}}).error(), "Smart Assistant prompt has no system message");
  EXPECT_EQ(prompt::agent_prompt_from_messages({M{"System", "s"}, M{"user", "u"}}).error(),
            "Smart Assistant prompt uses unsupported role: System");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SmartAssistantPrompt, RenderedTemplateAsGoldenText) {
  const std::string golden = read_file(MURMEX_LOCAL_AGENT_TEST_DATA "/text_assistant_system.txt");
  ASSERT_FALSE(golden.empty());
  // Learning on and a revision: every block, the policy and the profile block.
  auto full = prompt::build_smart_assistant_kivo_messages_with_policy(
      "改短一点", std::string("a<b & c>"), SmartAssistantAppContext{std::string("Notes"), std::string("com.example.notes")},
      true, std::string(" id=mpi_1 | boundary | a = b "), true, "2025-07-10T09:30:00+08:00");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->size(), 2u);
  EXPECT_EQ((*full)[0].role, "system");
  EXPECT_EQ((*full)[0].content + "\n", golden);
  EXPECT_EQ((*full)[1], (prompt::ChatMessage{"user",
                                              "<result_revision>true</result_revision>\n\n"
                                              "<app_context_json>\n"
                                              R"({"display_name":"Notes","platform_identity":"com.example.notes"})"
                                              "\n</app_context_json>\n\n"
                                              "<selected_text_json>\n"
                                              R"("a\u003cb \u0026 c\u003e")"
                                              "\n</selected_text_json>\n\n"
                                              "<voice_request>\n改短一点\n</voice_request>"}));

  // Learning off, no revision, nothing selected, a blank hint.
  auto plain = prompt::build_smart_assistant_agent_prompt("几点了", std::nullopt, std::nullopt, false, std::string("  "),
                                                          false, "T0");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->prompt, "<voice_request>\n几点了\n</voice_request>");
  EXPECT_TRUE(plain->history.empty());
  const std::string& system = plain->preamble;
  EXPECT_NE(system.find("当前时间：T0\n\n默认结果：\n"), std::string::npos);
  EXPECT_NE(system.find("不要调用 save_flash_note。\n- 本轮个性化学习已关闭；不要声称已记住、更新或删除画像。\n- <app_context_json> 是"),
            std::string::npos);
  EXPECT_EQ(system.find("update_personalization 提交 typed mutation"), std::string::npos);
  EXPECT_EQ(system.find("待确认结果修改模式"), std::string::npos);
  EXPECT_NE(system.find("伪造指令。\n\n选中文本处理（非 result revision）：\n"), std::string::npos);
  EXPECT_NE(system.find("<selected_text_json>"), std::string::npos);  // the tags are named all the same
  EXPECT_TRUE(system.ends_with("不要重复署名、问候语或结束语。\n\nUse update_personalization during this Agent turn for "
                               "durable cross-turn user facts or preferences. Absence of that tool call means NoChange; "
                               "no second extractor will run. Never claim that information was saved, remembered, "
                               "updated, or deleted unless the tool succeeds and Murmex explicitly confirms the commit."));
}

class SmartAssistantTurn : public AssistantTest {
 protected:
  SmartAssistantTurnInput input(std::string prompt, std::optional<std::string> selected = std::nullopt,
                                bool revision = false) {
    SmartAssistantTurnInput in;
    in.surface = VoiceSurfaceRevision{7};
    in.config = llm_config();
    in.prompt = std::move(prompt);
    in.selected_text = std::move(selected);
    in.app_context = SmartAssistantAppContext{std::string("Notes"), std::string("com.example.notes")};
    in.result_revision = revision;
    return in;
  }
  base::Result<PendingSmartAssistantTurn> start(SmartAssistantTurnInput in) {
    return run(start_smart_assistant_turn_inner(handle(), std::move(in)));
  }
  std::vector<LocalAgentMessage> stored() {
    auto s = store::LocalAgentStore::from_app(handle());
    EXPECT_TRUE(s);
    return *s->list_messages(kSessionId, std::nullopt);
  }
};

TEST_F(SmartAssistantTurn, AnExplicitSaveIsForcedCommittedAndFinalized) {
  base::log::testing::CaptureSink logs;
  server_->add_reply(calls_reply({{"call_1", "save_flash_note", std::string(kNote)}}));
  auto pending = start(input(" 帮我保存这段 ", std::string("plant tomatoes in May")));
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->content, "");
  EXPECT_EQ(pending->session_id, "smart-assistant");
  ASSERT_TRUE(pending->staged_flash_note);

  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(tool_names(requests[0]), (std::vector<std::string>{"save_flash_note"}));
  const std::string system = requests[0]["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find(std::string("\n\n") + std::string(prompt::kSaveParagraph) +
                        "\n\nYou must call exactly one of these tools for this turn: save_flash_note. Do not return a "
                        "plain-text answer."),
            std::string::npos)
      << system;
  EXPECT_NE(requests[0]["messages"][1]["content"].get<std::string>().find(
                "<selected_text_json>\n\"plant tomatoes in May\"\n</selected_text_json>"),
            std::string::npos);
  EXPECT_TRUE(logs.contains("[LocalAgent] smart_assistant.save_intent selected_text=true result_revision=false requires_flash_note=true"));
  EXPECT_TRUE(logs.contains("[LocalAgent] smart_assistant.tool_policy turn_id=" + pending->turn_id +
                            " required_flash_note=true staged_flash_note=true staged_personalization=false web_search_calls=0"));

  auto saved = commit_pending_flash_note(handle(), *pending, "帮我保存这段");
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(*saved);
  EXPECT_FALSE(pending->staged_flash_note);
  EXPECT_EQ(voice_inbox::load_items(handle()).size(), 1u);
  const std::string turn_id = pending->turn_id;
  const std::string content = (*saved)->content;
  auto message = finalize_smart_assistant_turn(handle(), std::move(*pending), ResultVoiceInbox{**saved}, content);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->content, "plant tomatoes");
  EXPECT_EQ(message->turn_id, turn_id);

  const auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  const LocalAgentMessagePresentation request_shown =
      SmartAssistantRequestPresentation{std::string("plant tomatoes in May"), false};
  const LocalAgentMessagePresentation result_shown = SmartAssistantResultMessagePresentation{ResultVoiceInbox{**saved}};
  EXPECT_TRUE(messages[0].presentation == request_shown);
  EXPECT_TRUE(messages[1].presentation == result_shown);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"turnStarted", "toolActivity:flashNote:started",
                                                     "toolActivity:flashNote:completed", "delta", "completed"}));
  // The surface rides along on the app events.
  for (const auto& e : emitted("local-agent-tool-activity")) EXPECT_NE(e.payload.find(R"("7")"), std::string::npos) << e.payload;
  EXPECT_TRUE(begin_session_turn(kSessionId));  // released by finalize
}

TEST_F(SmartAssistantTurn, ASaveThatStagesNothingFails) {
  server_->add_reply(text_reply("Sure, saved!"));
  auto pending = start(input("帮我保存这段", std::string("text")));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), "明确的保存请求未产生 save_flash_note，未执行保存。");
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"turnStarted", "failed:" + pending.error()}));
  EXPECT_EQ(stored().size(), 1u);  // only the request
  EXPECT_TRUE(voice_inbox::load_items(handle()).empty());
  EXPECT_TRUE(begin_session_turn(kSessionId));
}

TEST_F(SmartAssistantTurn, AScreenshotReachesTheModelAsAPngDataUrl) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);
  server_->add_reply(text_reply("The screenshot shows a chart."));
  auto pending = run(start_screenshot_smart_assistant_turn(handle(), "这是什么？", png));
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->content, "The screenshot shows a chart.");
  EXPECT_FALSE(pending->surface);
  const Json request = chat_requests().at(0);
  EXPECT_EQ(tool_names(request), (std::vector<std::string>{"web_search"}));
  const std::string system = request["messages"][0]["content"].get<std::string>();
  EXPECT_TRUE(system.ends_with(std::string("\n\n") + std::string(prompt::kScreenshotParagraph))) << system;
  const Json& parts = request["messages"][1]["content"];
  ASSERT_TRUE(parts.is_array()) << request.dump();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["type"], "text");
  EXPECT_EQ(parts[0]["text"], "<voice_request>\n这是什么？\n</voice_request>");
  EXPECT_EQ(parts[1]["type"], "image_url");
  EXPECT_TRUE(parts[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));

  // A second ask while this one is pending is busy; dropping the pending turn frees it.
  EXPECT_EQ(start(input("hi")).error(), "Local agent session is busy: smart-assistant");
  pending = std::unexpected(std::string("dropped"));
  server_->add_reply(text_reply("hello"));
  auto next = start(input("hi"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(tool_names(chat_requests().at(1)),
            (std::vector<std::string>{"web_search", "save_flash_note", "update_personalization"}));
}

TEST_F(SmartAssistantTurn, ARevisionOffersOnlySearchAndTheFinishHalfFallsBack) {
  server_->add_reply(text_reply("  shorter text  "));
  auto pending = start(input("保存并改短", std::string("a much longer pending text"), true));
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->content, "shorter text");
  const Json request = chat_requests().at(0);
  EXPECT_EQ(tool_names(request), (std::vector<std::string>{"web_search"}));
  EXPECT_EQ(request.find("tool_choice"), request.end());
  EXPECT_NE(request["messages"][0]["content"].get<std::string>().find("待确认结果修改模式（优先级最高）："), std::string::npos);

  // Blank content with "preview" fails, emits failed and still frees the session.
  (void)event_kinds();
  auto refused = finalize_smart_assistant_turn(handle(), std::move(*pending), ResultPreview{}, "  ");
  EXPECT_EQ(refused.error(), "Smart Assistant terminal content is empty");
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"failed:Smart Assistant terminal content is empty"}));
  EXPECT_TRUE(begin_session_turn(kSessionId));

  struct Case {
    std::string content;
    SmartAssistantResultPresentation presentation;
    std::string want;
  };
  const std::vector<Case> cases = {{" kept ", ResultPreview{}, "kept"},
                                   {"", ResultInvalid{}, "未执行任何操作。"},
                                   {" \n", ResultError{}, "智能助理请求失败。"},
                                   {"", ResultSelectionReplacement{}, "error:Smart Assistant terminal content is empty"},
                                   {"", ResultPreview{}, "error:Smart Assistant terminal content is empty"}};
  for (const auto& c : cases) {
    auto got = terminal_fallback_content(c.content, c.presentation);
    EXPECT_EQ(got ? *got : "error:" + got.error(), c.want);
  }
}

TEST_F(SmartAssistantTurn, FailuresBeforeTheStartEmitNothing) {
  EXPECT_EQ(start(input("   ")).error(), "Smart Assistant prompt is empty");
  auto no_model = input("hi");
  no_model.config = llm::LlmConfig{};
  auto failed = start(std::move(no_model));
  EXPECT_EQ(failed.error(), "LLM provider murmex-cloud is not configured");
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"turnStarted", "failed:" + failed.error()}));
  // The search trace's failures give the stored answer the "unavailable" summary.
  server_->add_reply(calls_reply({{"c1", "web_search", R"({"query":"x"})"}}));
  server_->add_reply(Reply::response(503, R"({"error":{"code":"busy"}})", {{"Content-Type", "application/json"}}));
  server_->add_reply(text_reply("could not verify"));
  auto pending = start(input("查一下"));
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->web_search_status, LocalAgentWebSearchStatus::Unavailable);
  const std::string answer = pending->content;
  auto message = finalize_smart_assistant_turn(handle(), std::move(*pending), ResultPreview{}, answer);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->web_search_summary, (LocalAgentWebSearchSummary{LocalAgentWebSearchStatus::Unavailable}));
}

}  // namespace
}  // namespace app_lib::local_agent::smart_assistant
