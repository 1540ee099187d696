// The polish prompt renderer.
#include "kivo_voice_pipeline/polish_prompt.h"

#include <optional>
#include <utility>

#include "base/text.h"

namespace kivo_voice_pipeline::polish_prompt {

PolishPromptVariables PolishPromptVariables::insert(std::string name, std::string value) && {
  set(std::move(name), std::move(value));
  return std::move(*this);
}

const std::string* PolishPromptVariables::find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

PolishPromptInput PolishPromptInput::with_variables(PolishPromptVariables replacement) && {
  variables = std::move(replacement);
  return std::move(*this);
}

namespace {

// One rendered line, or nothing when the line is dropped.
[[nodiscard]] std::optional<std::string> render_line(std::string_view line, const PolishPromptVariables& variables) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = line.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(line.substr(pos));
      return out;
    }
    out.append(line.substr(pos, open - pos));
    const std::size_t close = line.find("}}", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view name = base::text::trim(line.substr(open + 2, close - open - 2));
    const std::string* value = variables.find(name);
    if (value == nullptr) return std::nullopt;
    const std::string_view trimmed = base::text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    out.append(trimmed);
    pos = close + 2;
  }
}

// `content` with every `slot` replaced by the trimmed transcript; with a blank transcript
// the lines holding a slot are dropped. The inserted text is never scanned again.
[[nodiscard]] std::string fill_transcript_slot(std::string_view content, std::string_view slot,
                                               std::string_view transcript) {
  const std::string_view value = base::text::trim(transcript);
  std::string joined;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = content.find('\n', start);
    const std::string_view line =
        content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool holds_slot = line.find(slot) != std::string_view::npos;
    if (!holds_slot || !value.empty()) {
      if (!first) joined.push_back('\n');
      first = false;
      std::size_t pos = 0;
      for (std::size_t at = line.find(slot); at != std::string_view::npos; at = line.find(slot, pos)) {
        joined.append(line.substr(pos, at - pos));
        joined.append(value);
        pos = at + slot.size();
      }
      joined.append(line.substr(pos));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(base::text::trim(joined));
}

}  // namespace

std::string render_template(std::string_view templ, const PolishPromptVariables& variables) {
  std::string joined;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = templ.find('\n', start);
    const std::string_view line = templ.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto rendered = render_line(line, variables)) {
      if (!first) joined.push_back('\n');
      joined.append(*rendered);
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(base::text::trim(joined));
}

std::vector<PolishPromptMessage> PolishPromptBuilder::build(PolishPromptInput input) const {
  PolishPromptVariables variables = std::move(input.variables);
  variables.set("dictation_text", input.text);
  std::vector<PolishPromptMessage> out;
  for (const auto& message : messages) {
    std::string content = message.transcript_slot.empty()
                              ? render_template(message.content, variables)
                              : fill_transcript_slot(message.content, message.transcript_slot, input.text);
    if (content.empty()) continue;
    out.push_back(PolishPromptMessage{message.role, std::move(content)});
  }
  return out;
}

std::vector<chat::ChatMessage> polish_messages(const PolishPromptBuilder& builder,
                                               const PolishPromptVariables& variables, std::string transcript) {
  PolishPromptInput input = PolishPromptInput{std::move(transcript), {}}.with_variables(variables);
  std::vector<chat::ChatMessage> out;
  for (auto& message : builder.build(std::move(input))) {
    chat::ChatMessage chat_message;
    chat_message.role = std::move(message.role);
    chat_message.content = std::move(message.content);
    out.push_back(std::move(chat_message));
  }
  return out;
}

}  // namespace kivo_voice_pipeline::polish_prompt
