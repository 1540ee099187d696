// The embedded prompt and scenario catalogs, their YAML reader, and the rendering
// services built on the engine.
#include <gtest/gtest.h>

#include "app_lib/polish/prompt_templates/catalog.h"
#include "app_lib/polish/voice_polish_scenarios/scenarios.h"
#include "app_lib/yaml_reader.h"

namespace {

using namespace app_lib::prompt_templates;
using app_lib::polish::PolishTemplateOutput;
using Json = base::json::Value;

TEST(PromptCatalog, EmbeddedCatalogParses) {
  auto file = load_catalog();
  ASSERT_TRUE(file.has_value()) << file.error();
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"voice_input_cleanup", "语音输入整理", "wand"}, {"translate", "翻译", "languages"},
      {"vibe_coding", "Vibe Coding", "bot"},          {"professional", "正式文本", "file-text"},
      {"casual", "聊天消息", "message-square"}};
  ASSERT_EQ(file->polish_templates.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& t = file->polish_templates[i];
    EXPECT_EQ(t.id, std::get<0>(want[i]));
    EXPECT_EQ(t.name, std::get<1>(want[i]));
    EXPECT_EQ(t.icon, std::get<2>(want[i]));
    EXPECT_EQ(t.output, PolishTemplateOutput::text);
    EXPECT_TRUE(t.aliases.empty());
    EXPECT_FALSE(t.json_schema.has_value());
    EXPECT_FALSE(t.system_reserved);
  }
  ASSERT_EQ(file->render_templates.size(), 2u);
  EXPECT_EQ(file->render_templates[0].first, "text_assistant");
  ASSERT_EQ(file->render_templates[0].second.messages.size(), 2u);
  EXPECT_EQ(file->render_templates[0].second.messages[0].role, "system");
  EXPECT_EQ(file->render_templates[0].second.messages[1].role, "user");
  EXPECT_EQ(file->render_templates[1].first, "memory_profile.extract");
  ASSERT_EQ(file->render_templates[1].second.messages.size(), 1u);

  const auto& scenarios = app_lib::voice_polish_scenarios::load_catalog().scenarios;
  std::vector<std::pair<std::string, std::size_t>> got;
  for (const auto& s : scenarios) got.emplace_back(s.id, s.examples.size());
  const std::vector<std::pair<std::string, std::size_t>> want_scenarios = {
      {"coding_agent", 8}, {"chat_message", 1}, {"email_message", 1},
      {"notes_document", 6}, {"translation", 1}, {"text_assistant", 1}};
  EXPECT_EQ(got, want_scenarios);
  EXPECT_EQ(scenarios[0].examples[0].formatted, "/goal 修复今天所有 bug");
  EXPECT_EQ(scenarios[3].examples[0].formatted, "- [ ] 上午：整理用户反馈\n- [ ] 下午：同步设计稿\n- [ ] 周五前：发测试版");
  EXPECT_EQ(scenarios[1].match.app_names.size(), 8u);
  EXPECT_EQ(scenarios[1].match.whole_app_names, (std::vector<std::string>{"Element", "Signal"}));
  EXPECT_EQ(scenarios[3].match.delivery_profile_ids,
            (std::vector<std::string>{"apple_notes", "obsidian_markdown", "notes_document"}));
}

TEST(PromptCatalog, ReaderRefusesRepeatedKeysAndMissingFields) {
  auto dup = parse_catalog("polish_templates: []\nrender_templates: {}\npolish_templates: []\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "parse embedded prompt catalog: duplicate field `polish_templates` at line 3");

  auto missing = parse_catalog("polish_templates:\n  - id: a\n    prompt: p\nrender_templates: {}\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing field `name`"), std::string::npos) << missing.error();

  auto scenario_dup = app_lib::voice_polish_scenarios::parse_scenario_catalog(
      "scenarios:\n  - id: a\n    label: A\n    reference: r\n    label: B\n");
  ASSERT_FALSE(scenario_dup.has_value());
  EXPECT_NE(scenario_dup.error().find("duplicate field `label`"), std::string::npos);

  // Plain scalars resolve by the core schema, quoted ones stay text, camel-case match keys read.
  auto typed = app_lib::voice_polish_scenarios::parse_scenario_catalog(
      "scenarios:\n  - id: '1'\n    label: \"true\"\n    reference: x\n    match: {templateIds: [t]}\n");
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_EQ(typed->scenarios[0].id, "1");
  EXPECT_EQ(typed->scenarios[0].label, "true");
  EXPECT_EQ(typed->scenarios[0].match.template_ids, std::vector<std::string>{"t"});
  EXPECT_FALSE(app_lib::voice_polish_scenarios::parse_scenario_catalog("scenarios:\n  - id: 1\n    label: A\n    reference: r\n")
                   .has_value());
  EXPECT_FALSE(parse_catalog("polish_templates: [\n").has_value());
}

TEST(PromptCatalog, ReaderResolvesPlainScalarsByTheCoreSchema) {
  const std::string digits(60000, '7');
  const std::string zeros(60000, '0');
  const std::string fraction = "0." + std::string(60000, '5');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12", "12"},          {"+5", "5"},           {"-0", "0"},          {"1.5", "1.5"},
      {".5", "0.5"},         {"5.", "5.0"},         {"-2e3", "-2000.0"},  {"1E+2", "100.0"},
      {"1e", "\"1e\""},      {".", "\".\""},        {"+", "\"+\""},       {"1.2.3", "\"1.2.3\""},
      {"0x10", "\"0x10\""},  {"1e999", "\"1e999\""}, {".e1", "\".e1\""},   {"12 3", "\"12 3\""},
      {"99999999999999999999", "1e20"},
      // Long runs of digits resolve like short ones, without deep recursion.
      {digits, "\"" + digits + "\""},
      {zeros, "0"},
      {fraction, "0.5555555555555556"}};
  for (const auto& [scalar, want] : cases) {
    auto doc = app_lib::yaml::yaml_to_json("v: " + scalar + "\n");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(base::json::write(*doc), "{\"v\":" + want + "}") << scalar.substr(0, 20);
  }
}

TEST(PromptCatalog, ReaderExpandsAliasesWithinABound) {
  auto reused = app_lib::yaml::yaml_to_json("a: &x [1, {b: 2}]\nc: *x\nd: [*x, *x]\n");
  ASSERT_TRUE(reused.has_value()) << reused.error();
  EXPECT_EQ(base::json::write(*reused), R"({"a":[1,{"b":2}],"c":[1,{"b":2}],"d":[[1,{"b":2}],[1,{"b":2}]]})");

  // Nine levels of ten aliases each: half a kilobyte standing for a billion values.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 9; ++level) {
    bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) bomb += (i == 0 ? "*a" : ", *a") + std::to_string(level - 1);
    bomb += "]\n";
  }
  auto refused = app_lib::yaml::yaml_to_json(bomb);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "document expands to too many values through aliases");
}

std::string render_builtin(std::string_view id, const Json& ctx) {
  for (const auto& t : catalog().polish_templates) {
    if (t.id == id) {
      auto out = render_template_fragment(t.prompt, ctx);
      EXPECT_TRUE(out.has_value()) << out.error();
      return out.value_or("");
    }
  }
  ADD_FAILURE() << "no template " << id;
  return {};
}

TEST(PromptCatalog, BuiltinTextsRenderExactly) {
  const std::string professional = render_builtin("professional", Json{{"input", "你好"}, {"memory", "偏好简洁"}});
  EXPECT_EQ(professional,
            "你是正式写作润色器。\n\n将语音输入整理成清晰、专业、自然的正式文本。\n保留事实和用户原意，不新增承诺、结论或细节。\n"
            "去掉明显口头禅、重复表达和犹豫词。\n根据内容选择自然段落或简短项目符号。\n\n\n记忆说明：\n"
            "以下 Murmex 个性化画像投影只用于理解与当前请求相关的输入习惯、场景、语言偏好、术语和边界。\n"
            "使用它修正常见指代、术语和表达偏好；不要输出、复述、扩写或猜测画像内容。\n\n记忆：\n偏好简洁\n\n\n"
            "输入：\n你好\n\n只输出正式文本正文。");
  // Without memory the block leaves only its surrounding line feeds.
  EXPECT_EQ(render_builtin("casual", Json{{"input", "x"}}),
            "你是即时消息润色器。\n\n把语音输入改成自然、简短、像真人发出的消息。\n去掉口头禅、重复词和犹豫词。\n"
            "保持语气轻松，不要太正式。\n不要改变事实，不要扩写。\n\n\n\n输入：\nx\n\n只输出消息正文。");

  const std::string auto_direction = render_builtin("translate", Json{{"input", "x"}, {"target_language_label", ""}});
  EXPECT_NE(auto_direction.find("- 如果主要是中文，翻译成自然、准确的英文。"), std::string::npos);
  const std::string english = render_builtin("translate", Json{{"input", "x"}, {"target_language_label", "English"}});
  EXPECT_NE(english.find("将输入文本翻译成自然、准确的English。"), std::string::npos);
  EXPECT_EQ(english.find("如果主要是中文"), std::string::npos);

  const Json ctx = {{"input", "在 src 里"},
                    {"selected_text", "Thank you"},
                    {"focused_app", {{"display_name", "Notion"}, {"platform_identity", "notion.id"}}},
                    {"polish_scenario",
                     {{"label", "Notes"}, {"reference", "ref"}, {"examples", {{{"spoken", "s1"}, {"formatted", "f1"}}}}}},
                    {"hotwords", "Murmex\nKivo"}};
  const std::string cleanup = render_builtin("voice_input_cleanup", ctx);
  // Block lines are not trimmed: each tag line leaves its line feed.
  EXPECT_NE(cleanup.find("\n- App：Notion notion.id\n\n\n- 场景：Notes\n  参考：ref\n  \n  迷你格式参考：\n  \n  - 口述：s1\n    输出：f1\n"),
            std::string::npos)
      << cleanup;
  EXPECT_NE(cleanup.find("<selected_text>\nThank you\n</selected_text>"), std::string::npos);
  EXPECT_NE(cleanup.find("参考术语：\n这里给出的标准拼写必须用于输入中的同一概念，不得改回其他全称、缩写或大小写。\nMurmex\nKivo"),
            std::string::npos);
  EXPECT_TRUE(cleanup.starts_with("你是 Murmex 的智能语音输入整理器。"));
  EXPECT_TRUE(cleanup.ends_with("语音输入：\n在 src 里\n\n只输出最终文本。"));
  EXPECT_EQ(cleanup.find("Delivery profile hint"), std::string::npos);
}

TEST(PromptCatalog, RenderMessagesLooksUpByExactName) {
  auto messages = render_messages("text_assistant", Json{{"question", "几点了"}, {"current_time", "T0"}});
  ASSERT_TRUE(messages.has_value()) << messages.error();
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].role, "system");
  EXPECT_NE((*messages)[0].content.find("当前时间：T0"), std::string::npos);
  EXPECT_NE((*messages)[0].content.find("本轮个性化学习已关闭"), std::string::npos);
  EXPECT_EQ((*messages)[1], (RenderedPromptMessage{"user", "<voice_request>\n几点了\n</voice_request>"}));

  auto revision = render_messages("text_assistant", Json{{"voice_request", "改短"}, {"result_revision", true},
                                                         {"selected_text_json", "\"a\""}});
  ASSERT_TRUE(revision.has_value());
  EXPECT_EQ((*revision)[1].content,
            "<result_revision>true</result_revision>\n\n<selected_text_json>\n\"a\"\n</selected_text_json>\n\n"
            "<voice_request>\n改短\n</voice_request>");

  auto padded = render_messages(" text_assistant", Json::object());
  ASSERT_FALSE(padded.has_value());
  EXPECT_EQ(padded.error(), "prompt template not found:  text_assistant");
  EXPECT_TRUE(render_messages("memory_profile.extract", Json::object()).has_value());
}

TEST(PromptCatalog, ContextGainsDateAndTime) {
  auto ctx = render_context_with_current_time(Json("plain"));
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ((*ctx)["value"], "plain");
  EXPECT_EQ((*ctx)["current_date"].get<std::string>().size(), 10u);
  // "YYYY-MM-DD HH:MM:SS +hh:mm"
  const std::string time = (*ctx)["current_time"].get<std::string>();
  ASSERT_EQ(time.size(), 26u) << time;
  EXPECT_EQ(time[23], ':');

  Json own = {{"current_time", "mine"}};
  insert_current_time(own, "d", "t");
  EXPECT_EQ(own, (Json{{"current_time", "mine"}, {"current_date", "d"}}));

  auto fragment = render_template_fragment("\n\n{% if no %}x{% endif %}a\n\n{% if no %}y{% endif %}\n\nb\n\n", Json::object());
  EXPECT_EQ(fragment.value_or(""), "a\n\n\n\nb");
  auto broken = render_template_fragment("{% if %}", Json::object());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("render prompt fragment: syntax error at line 1"));

  EXPECT_EQ(format_prompt_messages({{"system", "s"}, {"user", "u"}}), "[system]\ns\n\n[user]\nu");
  EXPECT_EQ(format_prompt_messages({}), "");
}

}  // namespace
