// The polish node's prompt and variables for a polished voice session.
#include "app_lib/voice_session/polish_prompt.h"

#include <utility>

#include "base/json/codec.h"
#include "base/uuid.h"

namespace app_lib::voice_input::polish_prompt {
namespace {

// Compact JSON of the record, "null" when there is none.
template <class T>
[[nodiscard]] std::string json_or_null(const std::optional<T>& value) {
  if (!value) return "null";
  return base::json::encode(*value);
}

}  // namespace

base::Result<PolishPromptBuilder> murmex_polish_prompt_builder(const polish_context::PreparedPolishContext& prepared) {
  // The user's data (selected text, memory, the focused app) is already written into the
  // message, and may hold "{{...}}" of its own (template code): the transcript's place is
  // a slot no such text can name, and the node fills only that.
  const std::string slot = transcript_slot_for(base::Uuid::new_v4().to_string());
  auto messages = polish_context::render_polish_prompt_messages_for_context(prepared, slot);
  if (!messages) return std::unexpected(std::move(messages.error()));
  PolishPromptBuilder builder;
  for (auto& message : *messages) {
    builder.messages.push_back(PolishPromptMessage{std::move(message.role), std::move(message.content), slot});
  }
  return builder;
}

std::string transcript_slot_for(std::string_view nonce) {
  std::string slot(kDictationTextPlaceholder);
  slot.insert(slot.size() - 2, ":" + std::string(nonce));
  return slot;
}

PolishPromptVariables murmex_polish_prompt_variables(const polish_context::PreparedPolishContext& prepared) {
  std::string hotwords;
  if (prepared.hotwords) {
    for (std::size_t i = 0; i < prepared.hotwords->size(); ++i) {
      if (i > 0) hotwords.push_back('\n');
      hotwords.append((*prepared.hotwords)[i]);
    }
  }
  return PolishPromptVariables{}
      .insert("memory", prepared.memory.value_or(""))
      .insert("hotwords", std::move(hotwords))
      .insert("target_language", prepared.target_language.value_or(""))
      .insert("target_language_label", polish_context::target_language_label(prepared.target_language).value_or(""))
      .insert("focused_app", json_or_null(prepared.focused_app))
      .insert("selected_text", prepared.selected_text ? prepared.selected_text->text : std::string())
      .insert("delivery_profile", json_or_null(prepared.delivery_profile))
      .insert("polish_scenario", json_or_null(prepared.polish_scenario));
}

}  // namespace app_lib::voice_input::polish_prompt
