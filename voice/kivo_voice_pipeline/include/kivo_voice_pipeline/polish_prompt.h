// The polish prompt builder: a line-based template renderer that fills "{{name}}"
// placeholders from named variables and drops every line whose variable is missing
// or blank, and the chat messages of one polish request.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_voice_pipeline/chat.h"

namespace kivo_voice_pipeline::polish_prompt {

// Variable name -> value, ordered by name.
class PolishPromptVariables {
 public:
  // Stores `value` under `name`, replacing an earlier value.
  [[nodiscard]] PolishPromptVariables insert(std::string name, std::string value) &&;
  void set(std::string name, std::string value) { values_.insert_or_assign(std::move(name), std::move(value)); }
  [[nodiscard]] const std::string* find(std::string_view name) const;
  [[nodiscard]] const std::map<std::string, std::string, std::less<>>& values() const noexcept { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

struct PolishPromptMessage {
  std::string role;
  // A template; or, with `transcript_slot`, finished text in which only the slot's exact
  // text stands for the transcript (nothing else in it is a placeholder).
  std::string content;
  std::string transcript_slot{};
  friend bool operator==(const PolishPromptMessage&, const PolishPromptMessage&) = default;
};

struct PolishPromptInput {
  std::string text;  // the transcript
  PolishPromptVariables variables;

  [[nodiscard]] PolishPromptInput with_variables(PolishPromptVariables replacement) &&;
};

struct PolishPromptBuilder {
  std::vector<PolishPromptMessage> messages;

  // Sets "dictation_text" to the input's text, renders every message and leaves out
  // those that render empty. A message with a transcript slot is not rendered: each slot
  // receives the trimmed transcript, once, and a blank transcript drops the slot's lines.
  [[nodiscard]] std::vector<PolishPromptMessage> build(PolishPromptInput input) const;
};

// Renders line by line: a placeholder's value is inserted trimmed; a line with an
// unterminated "{{" or a missing or blank variable is dropped. The kept lines are
// joined with line feeds and the whole is trimmed. Values are not rendered again.
[[nodiscard]] std::string render_template(std::string_view templ, const PolishPromptVariables& variables);

// The chat messages (role and content only) of one polish request.
[[nodiscard]] std::vector<chat::ChatMessage> polish_messages(const PolishPromptBuilder& builder,
                                                             const PolishPromptVariables& variables,
                                                             std::string transcript);

}  // namespace kivo_voice_pipeline::polish_prompt
