// Polish templates and configuration: built-ins from the catalog, the normalisation
// rules, the wire forms, output cleaning and the template keys.
#include "app_lib/polish/templates.h"

#include <algorithm>

#include "app_lib/polish/prompt_templates/catalog.h"

namespace app_lib::polish {
namespace {

using Json = base::json::Value;

// Length of a Unicode white-space character encoded at the start (or end) of `s`, or 0.
[[nodiscard]] std::size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) return 2;
  if (s.size() >= 3) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    const auto c2 = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
  }
  return 0;
}

[[nodiscard]] std::size_t space_suffix(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (space_prefix(tail) == len) return len;
  }
  return 0;
}

[[nodiscard]] bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string_view trim_start(std::string_view text) {
  while (const std::size_t n = space_prefix(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (const std::size_t n = space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string normalize_template_icon(const std::optional<std::string>& icon, std::string_view template_id) {
  if (icon) {
    const std::string_view trimmed = trim(*icon);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  static constexpr std::pair<std::string_view, std::string_view> kIcons[] = {
      {"voice_input_cleanup", "wand"},         {"translate", "languages"},
      {"vibe_coding", "bot"},                  {"professional", "file-text"},
      {"casual", "message-square"},            {"text_assistant", "message-circle-question"},
      {"voice_brief", "volume-2"},             {"voice_status", "activity"},
      {"voice_result", "message-square-text"},
  };
  for (const auto& [id, name] : kIcons) {
    if (id == template_id) return std::string(name);
  }
  return "wand";
}

const std::vector<PolishTemplate>& default_polish_templates() {
  static const std::vector<PolishTemplate> builtins = [] {
    std::vector<PolishTemplate> out = prompt_templates::catalog_polish_templates();
    for (auto& t : out) {
      t.system_reserved = true;
      t.icon = normalize_template_icon(t.icon, t.id);
      std::vector<std::string> aliases;
      for (const auto& alias : t.aliases) {
        const std::string trimmed(trim(alias));
        if (trimmed.empty() || std::find(aliases.begin(), aliases.end(), trimmed) != aliases.end()) continue;
        aliases.push_back(trimmed);
      }
      t.aliases = std::move(aliases);
    }
    return out;
  }();
  return builtins;
}

PolishConfig default_polish_config() {
  PolishConfig config;
  config.templates = default_polish_templates();
  config.active_template_id = "vibe_coding";
  return config;
}

base::Result<PolishConfig> read_polish_config(const Json& value) {
  auto config = base::json::decode_value<PolishConfig>(value);
  if (!config) return config;
  if (!value.is_object() || !value.contains("templates")) config->templates = default_polish_templates();
  return config;
}

Json persisted_polish_config(const PolishConfig& config) {
  return Json{{"shortcut", config.shortcut},
              {"provider", config.provider},
              {"llmProviderId", config.llm_provider_id},
              {"llmModel", config.llm_model},
              {"polishConfirmationTimeoutSeconds", config.polish_confirmation_timeout_seconds},
              {"activeTemplateId", config.active_template_id}};
}

PolishTemplate normalize_user_template(PolishTemplate t) {
  t.id = std::string(trim(t.id));
  t.name = std::string(trim(t.name));
  t.system_reserved = false;
  t.icon = normalize_template_icon(t.icon, t.id);
  t.output = PolishTemplateOutput::text;
  t.aliases.clear();
  t.json_schema.reset();
  return t;
}

std::set<std::string, std::less<>> system_template_keys() {
  std::set<std::string, std::less<>> keys;
  for (const auto& t : default_polish_templates()) {
    keys.insert(t.id);
    for (const auto& alias : t.aliases) keys.insert(std::string(trim(alias)));
  }
  return keys;
}

std::vector<PolishTemplate> persistable_user_polish_templates(const std::vector<PolishTemplate>& templates) {
  const auto keys = system_template_keys();
  std::vector<PolishTemplate> out;
  for (const auto& t : templates) {
    PolishTemplate user = normalize_user_template(t);
    if (user.id.empty() || keys.contains(user.id)) continue;
    out.push_back(std::move(user));
  }
  return out;
}

std::vector<PolishTemplate> normalize_polish_templates(const std::vector<PolishTemplate>& templates) {
  std::vector<PolishTemplate> out = default_polish_templates();
  for (auto& t : persistable_user_polish_templates(templates)) out.push_back(std::move(t));
  return out;
}

PolishConfig normalize_polish_config(PolishConfig config) {
  config.llm_provider_id = std::string(trim(config.llm_provider_id));
  config.llm_model = std::string(trim(config.llm_model));
  config.polish_confirmation_timeout_seconds = std::clamp<std::uint32_t>(config.polish_confirmation_timeout_seconds, 1, 60);
  config.templates = normalize_polish_templates(config.templates);
  const std::string_view wanted = trim(config.active_template_id);
  const bool exact = !wanted.empty() && std::any_of(config.templates.begin(), config.templates.end(), [&](const auto& t) {
    return t.id == config.active_template_id;
  });
  if (exact) return config;
  for (const auto& t : config.templates) {
    bool hit = t.id == wanted;
    for (const auto& alias : t.aliases) hit = hit || trim(alias) == wanted;
    if (hit && !wanted.empty()) {
      config.active_template_id = t.id;
      return config;
    }
  }
  config.active_template_id = config.templates.empty() ? std::string() : config.templates.front().id;
  return config;
}

std::string sanitize_polish_output(std::string_view output, std::string_view fallback) {
  std::string_view text = trim(output);
  if (text.empty()) return std::string(fallback);
  {
    constexpr std::string_view kOpen = "<voice_memory_profile>";
    constexpr std::string_view kClose = "</voice_memory_profile>";
    const std::string_view start = trim_start(text);
    if (starts_with(start, kOpen)) {
      const std::string_view rest = start.substr(kOpen.size());
      const std::size_t close = rest.find(kClose);
      if (close != std::string_view::npos) text = trim_start(rest.substr(close + kClose.size()));
    }
  }
  {
    const std::string_view start = trim_start(text);
    if (starts_with(start, "---")) {
      const std::string_view rest = start.substr(3);
      const std::size_t close = rest.find("\n---");
      if (close != std::string_view::npos) text = trim_start(rest.substr(close + 4));
    }
  }
  text = trim(text);
  if (text.empty()) return std::string(fallback);
  return std::string(text);
}

std::set<std::string, std::less<>> template_keys(const PolishConfig& config) {
  std::set<std::string, std::less<>> keys;
  for (const auto& t : config.templates) {
    keys.insert(t.id);
    for (const auto& alias : t.aliases) keys.insert(alias);
  }
  return keys;
}

PolishTemplateDto to_dto(const PolishTemplate& t) {
  PolishTemplateDto dto{t.id, t.name, t.icon, t.prompt, t.system_reserved, t.output, t.aliases, std::nullopt};
  if (t.json_schema) dto.json_schema_json = t.json_schema->dump();
  return dto;
}

PolishTemplate from_dto(PolishTemplateDto dto) {
  PolishTemplate t{std::move(dto.id), std::move(dto.name), std::move(dto.icon), std::move(dto.prompt),
                   dto.system_reserved, dto.output, std::move(dto.aliases), std::nullopt};
  if (dto.json_schema_json) {
    const std::string_view text = trim(*dto.json_schema_json);
    if (!text.empty()) {
      auto parsed = base::json::parse(text);
      if (parsed) t.json_schema = std::move(*parsed);
    }
  }
  return t;
}

PolishConfigDto to_dto(const PolishConfig& config) {
  PolishConfigDto dto{config.shortcut, config.provider, config.llm_provider_id, config.llm_model,
                      config.polish_confirmation_timeout_seconds, {}, config.active_template_id};
  for (const auto& t : config.templates) dto.templates.push_back(to_dto(t));
  return dto;
}

PolishConfig from_dto(PolishConfigDto dto) {
  PolishConfig config{std::move(dto.shortcut), std::move(dto.provider), std::move(dto.llm_provider_id),
                      std::move(dto.llm_model), dto.polish_confirmation_timeout_seconds, {},
                      std::move(dto.active_template_id)};
  for (auto& t : dto.templates) config.templates.push_back(from_dto(std::move(t)));
  return config;
}

}  // namespace app_lib::polish
