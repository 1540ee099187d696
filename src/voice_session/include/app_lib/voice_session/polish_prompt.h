// The prompt of a polished voice session: the polish node's one-message builder, rendered
// at session start with "{{dictation_text}}" standing for the transcript, and its named
// prompt variables.
#pragma once

#include <string>
#include <string_view>

#include "app_lib/polish/polish_context/context.h"
#include "base/error.h"
#include "kivo_voice_pipeline/polish_prompt.h"

namespace app_lib::voice_input::polish_prompt {

using kivo_voice_pipeline::polish_prompt::PolishPromptBuilder;
using kivo_voice_pipeline::polish_prompt::PolishPromptMessage;
using kivo_voice_pipeline::polish_prompt::PolishPromptVariables;

// The literal the polish node replaces by the final transcript.
inline constexpr std::string_view kDictationTextPlaceholder = "{{dictation_text}}";

// One "user" message: the template's prompt, trimmed, rendered with the prepared context
// and the message's transcript slot ("{{dictation_text:<random id>}}") as input; the node
// puts the transcript into that slot and reads nothing else of the text as a placeholder.
// Error: the template rendering's message.
[[nodiscard]] base::Result<PolishPromptBuilder> murmex_polish_prompt_builder(
    const polish_context::PreparedPolishContext& prepared);
// The slot text for `nonce`: "{{dictation_text:<nonce>}}".
[[nodiscard]] std::string transcript_slot_for(std::string_view nonce);

// "memory", "hotwords" (one per line), "target_language", "target_language_label",
// "focused_app", "selected_text", "delivery_profile", "polish_scenario"; absent texts are
// empty, absent records "null", records compact JSON. Never fails.
[[nodiscard]] PolishPromptVariables murmex_polish_prompt_variables(const polish_context::PreparedPolishContext& prepared);

}  // namespace app_lib::voice_input::polish_prompt
