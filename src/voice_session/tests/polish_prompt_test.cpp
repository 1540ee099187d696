// The polish prompt of a polished voice session: one user message holding the transcript
// placeholder, rendering errors, and the eight prompt variables.
#include "app_lib/voice_session/polish_prompt.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace app_lib::voice_input::polish_prompt {
namespace {

using polish_context::PreparedPolishContext;

PreparedPolishContext prepared_with_prompt(std::string prompt) {
  PreparedPolishContext prepared;
  prepared.template_id = "default";
  prepared.polish_template.id = "default";
  prepared.polish_template.name = "Default";
  prepared.polish_template.prompt = std::move(prompt);
  return prepared;
}

PreparedPolishContext full_context() {
  PreparedPolishContext prepared = prepared_with_prompt("{{ input }}");
  prepared.memory = "Prefers short sentences";
  prepared.hotwords = std::vector<std::string>{"Murmex", "Tovik"};
  prepared.target_language = "zh";
  prepared.selected_text = polish_context::SelectedTextContext{"old text", "clipboard_copy"};
  prepared.focused_app = FocusedAppProfileContext{"com.apple.Notes", "Notes", std::nullopt, std::nullopt};
  prepared.delivery_profile = DeliveryProfileContext{"apple_notes", "Apple Notes",
                                                     voice_surface::DeliveryProfilePlanKind::AppleNotesNative,
                                                     std::nullopt, "Use note formatting"};
  prepared.polish_scenario =
      voice_polish_scenarios::VoicePolishScenarioContext{"notes", "Notes", "ref", {{"spoken", "formatted"}}};
  return prepared;
}

TEST(VoicePolishPromptBuilder, OneUserMessageWithThePlaceholder) {
  struct Case {
    std::string prompt;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"\n\n  Polish the dictation below.\n\n{{ input }}\n\n\n", "Polish the dictation below.\n\n{{dictation_text}}"},
      {"Text: {{ input }} ({{ target_language_label }})", "Text: {{dictation_text}} (中文)"},
      {"{% if focused_app %}App: {{ focused_app.display_name }}\n{% endif %}Memory: {{ memory }}\n{{ input }}",
       "App: Notes\nMemory: Prefers short sentences\n{{dictation_text}}"},
  };
  for (const auto& c : cases) {
    PreparedPolishContext prepared = full_context();
    prepared.polish_template.prompt = c.prompt;
    auto builder = murmex_polish_prompt_builder(prepared);
    ASSERT_TRUE(builder) << builder.error();
    ASSERT_EQ(builder->messages.size(), 1U) << c.prompt;
    const PolishPromptMessage& message = builder->messages[0];
    EXPECT_EQ(message.role, "user");
    ASSERT_TRUE(message.transcript_slot.starts_with("{{dictation_text:")) << message.transcript_slot;
    EXPECT_TRUE(message.transcript_slot.ends_with("}}")) << message.transcript_slot;
    std::string shown = message.content;
    for (auto at = shown.find(message.transcript_slot); at != std::string::npos; at = shown.find(message.transcript_slot)) {
      shown.replace(at, message.transcript_slot.size(), kDictationTextPlaceholder);
    }
    EXPECT_EQ(shown, c.content);
  }
  EXPECT_EQ(transcript_slot_for("abc"), "{{dictation_text:abc}}");

  // The polish node puts the final transcript where the template placed the input.
  auto builder = murmex_polish_prompt_builder(prepared_with_prompt("Fix this:\n{{ input }}"));
  ASSERT_TRUE(builder) << builder.error();
  const auto messages = builder->build({"hello world", murmex_polish_prompt_variables(full_context())});
  EXPECT_EQ(messages, (std::vector<PolishPromptMessage>{{"user", "Fix this:\nhello world"}}));
}

// Selected text and memory are the user's own data: template code in them (GitHub
// Actions, Jinja, Vue, a lone "{{", even the transcript placeholder's own name) reaches
// the model as it was, and only the template's own place for the input gets the
// transcript, whose own braces are not read either.
TEST(VoicePolishPromptBuilder, UserDataWithBracesReachesTheModelUnchanged) {
  const std::string selected =
      "run: echo ${{ secrets.TOKEN }}\n{% raw %}{{ user.name }}{% endraw %}\n<p>{{ msg }}</p>\nopen {{ only\n"
      "{{memory}} and {{dictation_text}}";
  PreparedPolishContext prepared = full_context();
  prepared.selected_text = polish_context::SelectedTextContext{selected, "clipboard_copy"};
  prepared.memory = "Likes {{ hotwords }}";
  prepared.polish_template.prompt = "Memory: {{ memory }}\nSelected:\n{{ selected_text }}\nDictation: {{ input }}";
  auto builder = murmex_polish_prompt_builder(prepared);
  ASSERT_TRUE(builder) << builder.error();
  const auto messages = builder->build({"say {{ hi }}", murmex_polish_prompt_variables(prepared)});
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].content, "Memory: Likes {{ hotwords }}\nSelected:\n" + selected + "\nDictation: say {{ hi }}");

  // A blank transcript drops only the lines holding its place.
  const auto blank = builder->build({"  ", murmex_polish_prompt_variables(prepared)});
  ASSERT_EQ(blank.size(), 1U);
  EXPECT_EQ(blank[0].content, "Memory: Likes {{ hotwords }}\nSelected:\n" + selected);
}

TEST(VoicePolishPromptBuilder, RenderingErrorIsTheMessage) {
  for (const std::string prompt : {"{{ input", "{% if memory %}unterminated", "{{ missing.key }}"}) {
    auto builder = murmex_polish_prompt_builder(prepared_with_prompt(prompt));
    ASSERT_FALSE(builder) << prompt;
    EXPECT_FALSE(builder.error().empty());
  }
}

TEST(VoicePolishPromptVariables, EightVariables) {
  const std::map<std::string, std::string, std::less<>> absent = {
      {"memory", ""},         {"hotwords", ""},         {"target_language", ""},  {"target_language_label", ""},
      {"focused_app", "null"}, {"selected_text", ""},   {"delivery_profile", "null"}, {"polish_scenario", "null"},
  };
  EXPECT_EQ(murmex_polish_prompt_variables(prepared_with_prompt("{{ input }}")).values(), absent);

  const std::map<std::string, std::string, std::less<>> full = {
      {"memory", "Prefers short sentences"},
      {"hotwords", "Murmex\nTovik"},
      {"target_language", "zh"},
      {"target_language_label", "中文"},
      {"focused_app", R"({"platform_identity":"com.apple.Notes","display_name":"Notes","executable_path":null})"},
      {"selected_text", "old text"},
      {"delivery_profile",
       R"({"id":"apple_notes","label":"Apple Notes","prompt_hint":"Use note formatting","plan_kind":"apple_notes_native"})"},
      {"polish_scenario",
       R"({"id":"notes","label":"Notes","reference":"ref","examples":[{"spoken":"spoken","formatted":"formatted"}]})"},
  };
  EXPECT_EQ(murmex_polish_prompt_variables(full_context()).values(), full);

  // Optional members appear when set; a code without a label gives an empty label.
  PreparedPolishContext more = full_context();
  more.focused_app->process_id = 42;
  more.delivery_profile->system_smart_key_id = "smart-1";
  more.target_language = "tlh";
  more.hotwords = std::vector<std::string>{"only"};
  const auto variables = murmex_polish_prompt_variables(more);
  EXPECT_EQ(*variables.find("focused_app"),
            R"({"platform_identity":"com.apple.Notes","display_name":"Notes","process_id":42,"executable_path":null})");
  EXPECT_TRUE(variables.find("delivery_profile")->ends_with(R"(,"system_smart_key_id":"smart-1"})"));
  EXPECT_EQ(*variables.find("target_language_label"), "");
  EXPECT_EQ(*variables.find("hotwords"), "only");
}

}  // namespace
}  // namespace app_lib::voice_input::polish_prompt
