// Voice polish scenarios: the embedded catalog of target kinds (coding agent, chat,
// e-mail, notes, translation, smart assistant) and the pick of at most one per polish.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/polish/voice_context.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::voice_polish_scenarios {

struct VoicePolishScenarioExample {
  std::string spoken;
  std::string formatted;
  friend bool operator==(const VoicePolishScenarioExample&, const VoicePolishScenarioExample&) = default;
};
constexpr auto json_record(base::json::Tag<VoicePolishScenarioExample>) {
  using namespace base::json;
  using E = VoicePolishScenarioExample;
  return record<E>("VoicePolishScenarioExample", field("spoken", &E::spoken), field("formatted", &E::formatted));
}

struct VoicePolishScenarioMatch {
  std::vector<std::string> app_names{};
  std::vector<std::string> bundle_ids{};
  std::vector<std::string> delivery_profile_ids{};
  std::vector<std::string> template_ids{};
  // Whole-value rules: the normalised display name, or the normalised identity without a
  // trailing ".desktop", must equal a candidate. Linux application ids and window classes
  // are short common words ("element", "signal") that a contains-test would find inside
  // unrelated ids such as "io.elementary.files".
  std::vector<std::string> whole_app_names{};
  std::vector<std::string> whole_bundle_ids{};
};
constexpr auto json_record(base::json::Tag<VoicePolishScenarioMatch>) {
  using namespace base::json;
  using M = VoicePolishScenarioMatch;
  return record<M>("VoicePolishScenarioMatch", field("app_names", &M::app_names).alias("appNames").defaulted(),
                   field("bundle_ids", &M::bundle_ids).alias("bundleIds").defaulted(),
                   field("delivery_profile_ids", &M::delivery_profile_ids).alias("deliveryProfileIds").defaulted(),
                   field("template_ids", &M::template_ids).alias("templateIds").defaulted(),
                   field("whole_app_names", &M::whole_app_names).alias("wholeAppNames").defaulted(),
                   field("whole_bundle_ids", &M::whole_bundle_ids).alias("wholeBundleIds").defaulted());
}

struct VoicePolishScenarioDefinition {
  std::string id;
  std::string label;
  std::string reference;
  std::vector<VoicePolishScenarioExample> examples{};
  VoicePolishScenarioMatch match{};
};
constexpr auto json_record(base::json::Tag<VoicePolishScenarioDefinition>) {
  using namespace base::json;
  using D = VoicePolishScenarioDefinition;
  return record<D>("VoicePolishScenarioDefinition", field("id", &D::id), field("label", &D::label),
                   field("reference", &D::reference), field("examples", &D::examples).defaulted(),
                   field("match", &D::match).defaulted());
}

struct VoicePolishScenarioCatalogFile {
  std::vector<VoicePolishScenarioDefinition> scenarios;
};
constexpr auto json_record(base::json::Tag<VoicePolishScenarioCatalogFile>) {
  using namespace base::json;
  using F = VoicePolishScenarioCatalogFile;
  return record<F>("VoicePolishScenarioCatalogFile", field("scenarios", &F::scenarios));
}

// What a picked scenario gives a prompt: {"id", "label", "reference", "examples"}.
struct VoicePolishScenarioContext {
  std::string id;
  std::string label;
  std::string reference;
  std::vector<VoicePolishScenarioExample> examples;
  friend bool operator==(const VoicePolishScenarioContext&, const VoicePolishScenarioContext&) = default;
};
constexpr auto json_record(base::json::Tag<VoicePolishScenarioContext>) {
  using namespace base::json;
  using C = VoicePolishScenarioContext;
  return record<C>("VoicePolishScenarioContext", field("id", &C::id), field("label", &C::label),
                   field("reference", &C::reference), field("examples", &C::examples));
}

[[nodiscard]] std::string_view embedded_scenario_catalog();
// Errors carry the reader's message ("duplicate field `x`", "missing field `x`", ...).
[[nodiscard]] base::Result<VoicePolishScenarioCatalogFile> parse_scenario_catalog(std::string_view yaml_text);
// The process-wide catalog, parsed once (thread-safe); a broken catalog stops the
// program with "failed to load voice polish scenario catalog: <e>".
[[nodiscard]] const VoicePolishScenarioCatalogFile& load_catalog();

// Trimmed, ASCII lower-cased, spaces and hyphens as underscores.
[[nodiscard]] std::string normalize_match_text(std::string_view text);
[[nodiscard]] bool any_matches(const std::vector<std::string>& candidates, std::string_view value);
// Equality of normalised texts; `value` loses a trailing ".desktop" first.
[[nodiscard]] bool any_whole_matches(const std::vector<std::string>& candidates, std::string_view value);
// The first scenario in catalog order with any passing rule (template, delivery profile,
// bundle id, application name, then the whole identity and the whole name).
[[nodiscard]] std::optional<VoicePolishScenarioContext> select_voice_polish_scenario(
    const std::optional<voice_input::FocusedAppProfileContext>& focused_app,
    const std::optional<voice_input::DeliveryProfileContext>& delivery_profile, std::string_view template_id);
[[nodiscard]] std::optional<VoicePolishScenarioContext> select_voice_polish_scenario_in(
    const VoicePolishScenarioCatalogFile& catalog,
    const std::optional<voice_input::FocusedAppProfileContext>& focused_app,
    const std::optional<voice_input::DeliveryProfileContext>& delivery_profile, std::string_view template_id);

}  // namespace app_lib::voice_polish_scenarios
