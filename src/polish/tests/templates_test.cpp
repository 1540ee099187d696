// Polish templates and configuration rules, output cleaning, and the scenario pick.
#include <gtest/gtest.h>

#include "app_lib/polish/templates.h"
#include "app_lib/polish/voice_polish_scenarios/scenarios.h"

namespace {

using namespace app_lib::polish;
using Json = base::json::Value;

std::vector<std::string> ids(const std::vector<PolishTemplate>& templates) {
  std::vector<std::string> out;
  for (const auto& t : templates) out.push_back(t.id);
  return out;
}

PolishTemplate user(std::string id, std::string name = "N") {
  PolishTemplate t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.prompt = "  {{ input }}  ";
  return t;
}

const std::vector<std::string> kBuiltins = {"voice_input_cleanup", "translate", "vibe_coding", "professional", "casual"};

TEST(PolishConfig, StoredObjectsReadWithDefaults) {
  auto empty = read_polish_config(Json::object());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->shortcut, "Cmd+Shift+P");
  EXPECT_EQ(empty->provider, "openai");
  EXPECT_EQ(empty->polish_confirmation_timeout_seconds, 10u);
  EXPECT_EQ(ids(empty->templates), kBuiltins);
  EXPECT_EQ(empty->active_template_id, "");
  EXPECT_EQ(normalize_polish_config(*empty).active_template_id, "voice_input_cleanup");
  EXPECT_EQ(default_polish_config().active_template_id, "vibe_coding");

  for (const char* bad : {R"({"shortcut": null})", R"({"polishConfirmationTimeoutSeconds": "5"})",
                          R"({"templates": [{"id": "x"}]})", R"({"templates": [{"id": "x", "name": "n", "prompt": "p", "output": "xml"}]})"}) {
    EXPECT_FALSE(read_polish_config(Json::parse(bad)).has_value()) << bad;
  }
  auto with_alias = read_polish_config(Json::parse(R"({"templates": [{"id": "x", "name": "n", "prompt": "p", "system_reserved": true}]})"));
  ASSERT_TRUE(with_alias.has_value());
  EXPECT_TRUE(with_alias->templates[0].system_reserved);

  PolishConfig config = default_polish_config();
  config.templates.push_back(user("mine"));
  EXPECT_EQ(persisted_polish_config(config).dump(),
            R"({"shortcut":"Cmd+Shift+P","provider":"openai","llmProviderId":"","llmModel":"","polishConfirmationTimeoutSeconds":10,"activeTemplateId":"vibe_coding"})");
}

TEST(PolishConfig, NormalisationOrder) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> timeouts = {{0, 1}, {1, 1}, {60, 60}, {61, 60}, {4000, 60}};
  for (const auto& [given, want] : timeouts) {
    PolishConfig c;
    c.polish_confirmation_timeout_seconds = given;
    EXPECT_EQ(normalize_polish_config(c).polish_confirmation_timeout_seconds, want) << given;
  }
  const std::vector<std::pair<std::string, std::string>> actives = {
      {"  translate ", "translate"}, {"translate", "translate"}, {"nothing", "voice_input_cleanup"},
      {"   ", "voice_input_cleanup"}, {"mine", "mine"}, {" mine", "mine"}};
  for (const auto& [given, want] : actives) {
    PolishConfig c;
    c.templates = {user("mine")};
    c.active_template_id = given;
    EXPECT_EQ(normalize_polish_config(c).active_template_id, want) << "'" << given << "'";
  }
  PolishConfig c;
  c.llm_provider_id = "  p1 ";
  c.llm_model = "\tm ";
  c.shortcut = " S ";
  c.templates = {user("translate"), user("  "), user(" spaced "), user("dup"), user("dup")};
  c.templates.push_back(default_polish_templates()[4]);
  c.templates.back().prompt = "edited built-in";
  const PolishConfig n = normalize_polish_config(c);
  EXPECT_EQ(n.llm_provider_id, "p1");
  EXPECT_EQ(n.llm_model, "m");
  EXPECT_EQ(n.shortcut, " S ");
  std::vector<std::string> want = kBuiltins;
  want.insert(want.end(), {"spaced", "dup", "dup"});
  EXPECT_EQ(ids(n.templates), want);
  EXPECT_NE(n.templates[4].prompt, "edited built-in");
  // Normalising twice changes nothing.
  EXPECT_EQ(normalize_polish_config(n), n);
}

TEST(PolishTemplates, BuiltinsAndUserTemplates) {
  const auto& builtins = default_polish_templates();
  ASSERT_EQ(ids(builtins), kBuiltins);
  for (const auto& t : builtins) EXPECT_TRUE(t.system_reserved) << t.id;

  PolishTemplate json_user = user(" j ");
  json_user.output = PolishTemplateOutput::json;
  json_user.json_schema = Json{{"type", "object"}};
  json_user.aliases = {"a"};
  json_user.system_reserved = true;
  const PolishTemplate n = normalize_user_template(json_user);
  EXPECT_EQ(n.id, "j");
  EXPECT_EQ(n.output, PolishTemplateOutput::text);
  EXPECT_FALSE(n.json_schema.has_value());
  EXPECT_TRUE(n.aliases.empty());
  EXPECT_FALSE(n.system_reserved);
  EXPECT_EQ(n.icon, "wand");
  EXPECT_EQ(n.prompt, "  {{ input }}  ");

  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> icons = {
      {"  ", "casual", "message-square"}, {std::nullopt, "text_assistant", "message-circle-question"},
      {" star ", "casual", "star"},       {std::nullopt, "other", "wand"},
      {std::nullopt, "voice_result", "message-square-text"}};
  for (const auto& [icon, id, want] : icons) EXPECT_EQ(normalize_template_icon(icon, id), want) << id;

  const std::vector<PolishTemplate> given = {user("b"), user("translate"), user("a")};
  EXPECT_EQ(ids(persistable_user_polish_templates(given)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(given.size(), 3u);
}

TEST(PolishTemplates, DtoConversions) {
  PolishTemplate t = user("x");
  t.json_schema = Json{{"type", "string"}};
  const PolishTemplateDto dto = to_dto(t);
  EXPECT_EQ(dto.json_schema_json, R"({"type":"string"})");
  EXPECT_EQ(from_dto(dto), t);
  for (const char* schema : {"  ", "not json"}) {
    PolishTemplateDto d = dto;
    d.json_schema_json = schema;
    EXPECT_FALSE(from_dto(d).json_schema.has_value()) << schema;
  }
  auto missing = base::json::decode<PolishTemplateDto>(R"({"id":"x","name":"n","prompt":"p","systemReserved":false,"output":"text"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing field `aliases`"), std::string::npos);
  auto no_icon = base::json::decode<PolishTemplateDto>(
      R"({"id":"x","name":"n","prompt":"p","systemReserved":false,"output":"text","aliases":[]})");
  ASSERT_TRUE(no_icon.has_value()) << no_icon.error();
  const PolishConfig config = default_polish_config();
  EXPECT_EQ(from_dto(to_dto(config)), config);
  EXPECT_TRUE(base::json::encode(to_dto(config)).starts_with(R"({"shortcut":"Cmd+Shift+P","provider":"openai","llmProviderId":"")"));
}

TEST(PolishOutput, Sanitize) {
  const std::vector<std::tuple<std::string, std::string>> table = {
      {"  \n ", " fallback "},
      {"  text  ", "text"},
      {"---\ntitle: x\n---\nbody", "body"},
      {"---", "---"},
      {"<voice_memory_profile>secret</voice_memory_profile>\n answer", "answer"},
      {"<voice_memory_profile>open only", "<voice_memory_profile>open only"},
      {"<voice_memory_profile>x</voice_memory_profile>  ", " fallback "},
      {"---\na\n---\n<voice_memory_profile>x</voice_memory_profile>y", "<voice_memory_profile>x</voice_memory_profile>y"},
      {"<voice_memory_profile>x</voice_memory_profile>---\nm\n---\nz", "z"},
      {"a <voice_memory_profile>x</voice_memory_profile>", "a <voice_memory_profile>x</voice_memory_profile>"},
  };
  for (const auto& [output, want] : table) EXPECT_EQ(sanitize_polish_output(output, " fallback "), want) << output;
}

TEST(VoicePolishScenarios, FirstScenarioWithAnyPassingRuleWins) {
  using app_lib::voice_input::DeliveryProfileContext;
  using app_lib::voice_input::FocusedAppProfileContext;
  using app_lib::voice_polish_scenarios::select_voice_polish_scenario;
  auto app = [](std::optional<std::string> name, std::optional<std::string> bundle = std::nullopt) {
    FocusedAppProfileContext a;
    a.display_name = std::move(name);
    a.platform_identity = std::move(bundle);
    return std::optional<FocusedAppProfileContext>(a);
  };
  auto profile = [](std::string id) {
    DeliveryProfileContext p;
    p.id = std::move(id);
    return std::optional<DeliveryProfileContext>(p);
  };
  struct Row {
    std::optional<FocusedAppProfileContext> app;
    std::optional<DeliveryProfileContext> profile;
    std::string template_id;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows = {
      {app("Notion"), std::nullopt, "vibe_coding", "coding_agent"},
      {app("WeChat"), std::nullopt, "translate", "chat_message"},
      {app("Unknown"), std::nullopt, "translate", "translation"},
      {app("Team Notes"), std::nullopt, "casual", "notes_document"},
      {app("Mail Pro"), std::nullopt, "casual", "email_message"},
      {app("microsoft-teams"), std::nullopt, "casual", "chat_message"},
      {app("MICROSOFT TEAMS"), std::nullopt, "casual", "chat_message"},
      {app("我的微信"), std::nullopt, "casual", "chat_message"},
      {app("微 信"), std::nullopt, "casual", std::nullopt},
      {app(std::nullopt, "md.obsidian.app"), std::nullopt, "casual", "notes_document"},
      {std::nullopt, profile("codex_desktop"), "casual", "coding_agent"},
      {std::nullopt, profile("obsidian_markdown"), "translate", "notes_document"},
      {std::nullopt, std::nullopt, "text_assistant", "text_assistant"},
      {std::nullopt, std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, "casual", std::nullopt},
      {app(std::nullopt), std::nullopt, "professional", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto got = select_voice_polish_scenario(row.app, row.profile, row.template_id);
    const auto label = (row.app && row.app->display_name ? *row.app->display_name : "-") + "/" + row.template_id;
    ASSERT_EQ(got.has_value(), row.want.has_value()) << label;
    if (got) {
      EXPECT_EQ(got->id, *row.want) << label;
    }
  }
  // Linux mail and chat applications, by display name, desktop id or window class.
  const std::vector<std::pair<std::optional<FocusedAppProfileContext>, std::string>> linux_apps = {
      {app("Thunderbird"), "email_message"},
      {app(std::nullopt, "org.mozilla.Thunderbird"), "email_message"},
      {app(std::nullopt, "thunderbird-esr"), "email_message"},
      {app(std::nullopt, "org.gnome.Evolution"), "email_message"},
      {app(std::nullopt, "evolution"), "email_message"},
      {app("Geary"), "email_message"},
      {app(std::nullopt, "org.gnome.Geary.desktop"), "email_message"},
      {app("Element"), "chat_message"},
      {app(std::nullopt, "im.riot.Riot"), "chat_message"},
      {app(std::nullopt, "element-desktop"), "chat_message"},
      {app("Signal"), "chat_message"},
      {app(std::nullopt, "org.signal.Signal"), "chat_message"},
      {app(std::nullopt, "signal-desktop.desktop"), "chat_message"},
  };
  for (const auto& [focused, want] : linux_apps) {
    const auto got = select_voice_polish_scenario(focused, std::nullopt, "casual");
    const std::string label = focused->display_name.value_or(focused->platform_identity.value_or("-"));
    ASSERT_TRUE(got.has_value()) << label;
    EXPECT_EQ(got->id, want) << label;
  }
  // Ids and names that only contain a chat application's word are not that application.
  const std::vector<std::optional<FocusedAppProfileContext>> not_chat = {
      app(std::nullopt, "io.elementary.files"),
      app(std::nullopt, "io.elementary.code.desktop"),
      app("Io.elementary.terminal"),
      app("io.elementary.calendar", "io.elementary.calendar"),
      app("Elementary Tweaks"),
      app(std::nullopt, "com.github.elementary-community.monitor"),
      app("Signal Hound Spike"),
      app(std::nullopt, "org.kde.signalbackup"),
      app(std::nullopt, "desktop"),
      app(std::nullopt, ".desktop"),
  };
  for (const auto& focused : not_chat) {
    const auto got = select_voice_polish_scenario(focused, std::nullopt, "casual");
    const std::string label = focused->display_name.value_or(focused->platform_identity.value_or("-"));
    EXPECT_FALSE(got.has_value()) << label << " picked " << (got ? got->id : "");
  }
  // The whole-value rules ignore case and a ".desktop" suffix, as the other rules ignore case.
  for (const auto& focused : {app("element"), app("SIGNAL"), app(std::nullopt, "im.riot.Riot.desktop"),
                              app(std::nullopt, "Element"), app(std::nullopt, "signal_desktop")}) {
    const auto got = select_voice_polish_scenario(focused, std::nullopt, "casual");
    const std::string label = focused->display_name.value_or(focused->platform_identity.value_or("-"));
    ASSERT_TRUE(got.has_value()) << label;
    EXPECT_EQ(got->id, "chat_message") << label;
  }

  const auto picked = select_voice_polish_scenario(std::nullopt, std::nullopt, "translate");
  ASSERT_TRUE(picked.has_value());
  EXPECT_TRUE(base::json::encode(*picked).starts_with(R"({"id":"translation","label":"Translation","reference":")"));
  EXPECT_EQ(app_lib::voice_polish_scenarios::normalize_match_text("  Ab-C d\te "), "ab_c_d\te");
}

}  // namespace
