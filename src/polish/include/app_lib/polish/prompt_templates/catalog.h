// The prompt catalog compiled into the program and the rendering services every prompt
// goes through (the JSON context always gains "current_date" and "current_time").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/polish/templates.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::prompt_templates {

struct PromptRenderMessage {
  std::string role;
  std::string content;
};

struct PromptRenderTemplate {
  std::vector<std::string> aliases{};
  polish::PolishTemplateOutput output = polish::PolishTemplateOutput::text;
  std::optional<base::json::Value> json_schema{};
  std::vector<PromptRenderMessage> messages;
};

struct PromptCatalogFile {
  std::vector<polish::PolishTemplate> polish_templates;
  // Render templates in document order.
  std::vector<std::pair<std::string, PromptRenderTemplate>> render_templates;
};

struct RenderedPromptMessage {
  std::string role;
  std::string content;
  friend bool operator==(const RenderedPromptMessage&, const RenderedPromptMessage&) = default;
};

// The embedded catalog text.
[[nodiscard]] std::string_view embedded_prompt_catalog();
// Parses a catalog document. Errors: "parse embedded prompt catalog: <reader message>".
[[nodiscard]] base::Result<PromptCatalogFile> parse_catalog(std::string_view yaml_text);
[[nodiscard]] base::Result<PromptCatalogFile> load_catalog();
// The process-wide parsed catalog; parsed once (thread-safe); a failure stops the program.
[[nodiscard]] const PromptCatalogFile& catalog();
// The catalog's polish templates as written (a fresh parse).
[[nodiscard]] std::vector<polish::PolishTemplate> catalog_polish_templates();

// Renders every message of a named template (exact name, else a trimmed alias). Errors:
// "prompt template not found: <name>", "render prompt template <name>: <engine message>".
[[nodiscard]] base::Result<std::vector<RenderedPromptMessage>> render_messages(std::string_view name,
                                                                             const base::json::Value& context);
// Errors: "render prompt fragment: <engine message>". The result is trimmed.
[[nodiscard]] base::Result<std::string> render_template_fragment(std::string_view text, const base::json::Value& context);
// The context as an object ({"value": v} for a non-object) with the local date and time.
[[nodiscard]] base::Result<base::json::Value> render_context_with_current_time(const base::json::Value& context);
// Sets "current_date" and "current_time" unless present.
void insert_current_time(base::json::Value& object, std::string date, std::string time);
// "[role]\ncontent" joined by blank lines.
[[nodiscard]] std::string format_prompt_messages(const std::vector<RenderedPromptMessage>& messages);

}  // namespace app_lib::prompt_templates
