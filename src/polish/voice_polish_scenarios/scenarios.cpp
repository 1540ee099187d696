// The embedded voice polish scenario catalog and the scenario pick.
#include "app_lib/polish/voice_polish_scenarios/scenarios.h"

#include <span>

#include <fmt/format.h>

#include "app_lib/polish/templates.h"
#include "base/check.h"
#include "app_lib/yaml_reader.h"

namespace app_lib::polish::detail {
std::span<const std::string_view> embedded_polish_catalogs();
}  // namespace app_lib::polish::detail

namespace app_lib::voice_polish_scenarios {

std::string_view embedded_scenario_catalog() { return polish::detail::embedded_polish_catalogs()[1]; }

base::Result<VoicePolishScenarioCatalogFile> parse_scenario_catalog(std::string_view yaml_text) {
  auto doc = yaml::yaml_to_json(yaml_text);
  if (!doc) return std::unexpected(doc.error());
  return base::json::decode_value<VoicePolishScenarioCatalogFile>(*doc);
}

const VoicePolishScenarioCatalogFile& load_catalog() {
  static const VoicePolishScenarioCatalogFile parsed = [] {
    auto file = parse_scenario_catalog(embedded_scenario_catalog());
    if (!file) base::panic(fmt::format("failed to load voice polish scenario catalog: {}", file.error()));
    return std::move(*file);
  }();
  return parsed;
}

std::string normalize_match_text(std::string_view text) {
  std::string out(polish::trim(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ' || c == '-') c = '_';
  }
  return out;
}

bool any_matches(const std::vector<std::string>& candidates, std::string_view value) {
  const std::string normalized = normalize_match_text(value);
  for (const auto& candidate : candidates) {
    const std::string c = normalize_match_text(candidate);
    if (!c.empty() && normalized.find(c) != std::string::npos) return true;
  }
  return false;
}

bool any_whole_matches(const std::vector<std::string>& candidates, std::string_view value) {
  std::string normalized = normalize_match_text(value);
  constexpr std::string_view kDesktopSuffix = ".desktop";
  if (normalized.size() > kDesktopSuffix.size() && normalized.ends_with(kDesktopSuffix)) {
    normalized.resize(normalized.size() - kDesktopSuffix.size());
  }
  if (normalized.empty()) return false;
  for (const auto& candidate : candidates) {
    if (normalize_match_text(candidate) == normalized) return true;
  }
  return false;
}

std::optional<VoicePolishScenarioContext> select_voice_polish_scenario_in(
    const VoicePolishScenarioCatalogFile& catalog,
    const std::optional<voice_input::FocusedAppProfileContext>& focused_app,
    const std::optional<voice_input::DeliveryProfileContext>& delivery_profile, std::string_view template_id) {
  for (const auto& s : catalog.scenarios) {
    const bool hit =
        any_matches(s.match.template_ids, template_id) ||
        (delivery_profile && any_matches(s.match.delivery_profile_ids, delivery_profile->id)) ||
        (focused_app && any_matches(s.match.bundle_ids, focused_app->platform_identity.value_or(""))) ||
        (focused_app && any_matches(s.match.app_names, focused_app->display_name.value_or(""))) ||
        (focused_app && any_whole_matches(s.match.whole_bundle_ids, focused_app->platform_identity.value_or(""))) ||
        (focused_app && any_whole_matches(s.match.whole_app_names, focused_app->display_name.value_or("")));
    if (hit) return VoicePolishScenarioContext{s.id, s.label, s.reference, s.examples};
  }
  return std::nullopt;
}

std::optional<VoicePolishScenarioContext> select_voice_polish_scenario(
    const std::optional<voice_input::FocusedAppProfileContext>& focused_app,
    const std::optional<voice_input::DeliveryProfileContext>& delivery_profile, std::string_view template_id) {
  return select_voice_polish_scenario_in(load_catalog(), focused_app, delivery_profile, template_id);
}

}  // namespace app_lib::voice_polish_scenarios
