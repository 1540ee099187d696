// Polish templates and the polish configuration: records, wire forms, the rules that
// normalise them, the cleaning of model output and the template-key rule for shortcut
// actions. Pure functions; the built-in templates come from the embedded prompt catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::polish {

enum class PolishTemplateOutput { text, json };
constexpr auto json_enum(base::json::Tag<PolishTemplateOutput>) {
  using namespace base::json;
  return enumeration<PolishTemplateOutput>("PolishTemplateOutput", enumerator(PolishTemplateOutput::text, "text"),
                                           enumerator(PolishTemplateOutput::json, "json"));
}

struct PolishTemplate {
  std::string id;
  std::string name;
  std::optional<std::string> icon{};
  std::string prompt;
  bool system_reserved = false;
  PolishTemplateOutput output = PolishTemplateOutput::text;
  std::vector<std::string> aliases{};
  std::optional<base::json::Value> json_schema{};
  friend bool operator==(const PolishTemplate&, const PolishTemplate&) = default;
};
// The reading form (catalog YAML and JSON); unknown keys ignored.
constexpr auto json_record(base::json::Tag<PolishTemplate>) {
  using namespace base::json;
  using T = PolishTemplate;
  return record<T>("PolishTemplate", field("id", &T::id), field("name", &T::name), field("icon", &T::icon),
                   field("prompt", &T::prompt),
                   field("systemReserved", &T::system_reserved).alias("system_reserved").defaulted(),
                   field("output", &T::output).defaulted(), field("aliases", &T::aliases).defaulted(),
                   field("jsonSchema", &T::json_schema));
}

inline constexpr std::uint32_t kDefaultConfirmationTimeoutSeconds = 10;

struct PolishConfig {
  std::string shortcut = "Cmd+Shift+P";
  std::string provider = "openai";
  std::string llm_provider_id{};
  std::string llm_model{};
  std::uint32_t polish_confirmation_timeout_seconds = kDefaultConfirmationTimeoutSeconds;
  std::vector<PolishTemplate> templates{};
  std::string active_template_id{};
  friend bool operator==(const PolishConfig&, const PolishConfig&) = default;
};
constexpr auto json_record(base::json::Tag<PolishConfig>) {
  using namespace base::json;
  using C = PolishConfig;
  return record<C>("PolishConfig", field("shortcut", &C::shortcut).defaulted(),
                   field("provider", &C::provider).defaulted(), field("llmProviderId", &C::llm_provider_id).defaulted(),
                   field("llmModel", &C::llm_model).defaulted(),
                   field("polishConfirmationTimeoutSeconds", &C::polish_confirmation_timeout_seconds).defaulted(),
                   field("templates", &C::templates).defaulted(),
                   field("activeTemplateId", &C::active_template_id).defaulted());
}

// The default configuration: built-in templates, active template "vibe_coding".
[[nodiscard]] PolishConfig default_polish_config();

// Reads a stored configuration: missing keys take their defaults (templates: the
// built-ins; activeTemplateId: empty); a present key of the wrong type fails.
[[nodiscard]] base::Result<PolishConfig> read_polish_config(const base::json::Value& value);

// The settings-file form: shortcut, provider, llmProviderId, llmModel,
// polishConfirmationTimeoutSeconds, activeTemplateId (templates are never written).
[[nodiscard]] base::json::Value persisted_polish_config(const PolishConfig& config);

struct PolishTemplateDto {
  std::string id;
  std::string name;
  std::optional<std::string> icon{};
  std::string prompt;
  bool system_reserved = false;
  PolishTemplateOutput output = PolishTemplateOutput::text;
  std::vector<std::string> aliases{};
  std::optional<std::string> json_schema_json{};
  friend bool operator==(const PolishTemplateDto&, const PolishTemplateDto&) = default;
};
constexpr auto json_record(base::json::Tag<PolishTemplateDto>) {
  using namespace base::json;
  using T = PolishTemplateDto;
  return record<T>("PolishTemplateDto", field("id", &T::id), field("name", &T::name), field("icon", &T::icon),
                   field("prompt", &T::prompt), field("systemReserved", &T::system_reserved),
                   field("output", &T::output), field("aliases", &T::aliases),
                   field("jsonSchemaJson", &T::json_schema_json));
}

struct PolishConfigDto {
  std::string shortcut;
  std::string provider;
  std::string llm_provider_id;
  std::string llm_model;
  std::uint32_t polish_confirmation_timeout_seconds = 0;
  std::vector<PolishTemplateDto> templates;
  std::string active_template_id;
  friend bool operator==(const PolishConfigDto&, const PolishConfigDto&) = default;
};
constexpr auto json_record(base::json::Tag<PolishConfigDto>) {
  using namespace base::json;
  using C = PolishConfigDto;
  return record<C>("PolishConfigDto", field("shortcut", &C::shortcut), field("provider", &C::provider),
                   field("llmProviderId", &C::llm_provider_id), field("llmModel", &C::llm_model),
                   field("polishConfirmationTimeoutSeconds", &C::polish_confirmation_timeout_seconds),
                   field("templates", &C::templates), field("activeTemplateId", &C::active_template_id));
}

[[nodiscard]] PolishTemplateDto to_dto(const PolishTemplate& t);
[[nodiscard]] PolishTemplate from_dto(PolishTemplateDto dto);
[[nodiscard]] PolishConfigDto to_dto(const PolishConfig& config);
[[nodiscard]] PolishConfig from_dto(PolishConfigDto dto);

// The built-in templates of the catalog, normalised (reserved, icons, aliases trimmed
// and deduplicated). Computed once; a broken catalog stops the program.
[[nodiscard]] const std::vector<PolishTemplate>& default_polish_templates();
[[nodiscard]] std::string normalize_template_icon(const std::optional<std::string>& icon, std::string_view template_id);
[[nodiscard]] PolishTemplate normalize_user_template(PolishTemplate t);
// Every built-in id and trimmed alias.
[[nodiscard]] std::set<std::string, std::less<>> system_template_keys();
// Built-ins first, then the given templates that are acceptable user templates.
[[nodiscard]] std::vector<PolishTemplate> normalize_polish_templates(const std::vector<PolishTemplate>& templates);
// Only the acceptable user templates, normalised.
[[nodiscard]] std::vector<PolishTemplate> persistable_user_polish_templates(
    const std::vector<PolishTemplate>& templates);
[[nodiscard]] PolishConfig normalize_polish_config(PolishConfig config);
// Strips an echoed memory block and front matter at the start; blank gives `fallback`.
[[nodiscard]] std::string sanitize_polish_output(std::string_view output, std::string_view fallback);
// Each template's id followed by its aliases.
[[nodiscard]] std::set<std::string, std::less<>> template_keys(const PolishConfig& config);

// Trims white space at both ends (ASCII white space and the Unicode space characters).
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);

}  // namespace app_lib::polish
