// Delivery profiles and plans: the embedded built-in profile catalog, the user's profile
// file in the application configuration directory, the pick of a profile for the focused
// application, and the delivery plan (plain typing or native Apple Notes formatting) for
// a text and a profile.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/delivery/types.h"
#include "app_lib/voice_surface/profile_context.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib {
class AppHandle;
}  // namespace app_lib

namespace app_lib::voice_delivery_profiles {

using voice_surface::DeliveryProfileContext;
using voice_surface::DeliveryProfilePlanKind;
using voice_surface::FocusedAppProfileContext;
using delivery::AppleNotesParagraphFormat;
using delivery::DeliveryPlan;
using delivery::DeliveryPlanStep;

// The user's profile file, read from the application configuration directory.
inline constexpr std::string_view kUserProfileFileName = "voice-delivery-profiles.yaml";

// "app_names" (or "appNames") and "bundle_ids" (or "bundleIds"), both empty by default.
struct DeliveryProfileMatch {
  std::vector<std::string> app_names{};
  std::vector<std::string> bundle_ids{};
  friend bool operator==(const DeliveryProfileMatch&, const DeliveryProfileMatch&) = default;
};

// "kind" (required) and "smart_key_id" (optional).
struct DeliveryProfilePlanDefinition {
  DeliveryProfilePlanKind kind = DeliveryProfilePlanKind::Plain;
  std::optional<std::string> smart_key_id{};
  friend bool operator==(const DeliveryProfilePlanDefinition&, const DeliveryProfilePlanDefinition&) = default;
};

// One profile: "id", "label", "prompt_hint" and "plan" required, "match" optional.
struct DeliveryProfileDefinition {
  std::string id;
  std::string label;
  std::string prompt_hint;
  DeliveryProfileMatch match{};
  DeliveryProfilePlanDefinition plan{};

  // The definition without its match rules.
  [[nodiscard]] DeliveryProfileContext context() const;
  friend bool operator==(const DeliveryProfileDefinition&, const DeliveryProfileDefinition&) = default;
};

// The YAML root: "profiles", empty when missing.
struct DeliveryProfileCatalogFile {
  std::vector<DeliveryProfileDefinition> profiles{};
  friend bool operator==(const DeliveryProfileCatalogFile&, const DeliveryProfileCatalogFile&) = default;
};

constexpr auto json_record(base::json::Tag<DeliveryProfileMatch>) {
  using namespace base::json;
  using M = DeliveryProfileMatch;
  return record<M>("DeliveryProfileMatch", field("app_names", &M::app_names).alias("appNames").defaulted(),
                   field("bundle_ids", &M::bundle_ids).alias("bundleIds").defaulted());
}
constexpr auto json_record(base::json::Tag<DeliveryProfilePlanDefinition>) {
  using namespace base::json;
  using P = DeliveryProfilePlanDefinition;
  return record<P>("DeliveryProfilePlanDefinition", field("kind", &P::kind),
                   field("smart_key_id", &P::smart_key_id).skip_if_none());
}
constexpr auto json_record(base::json::Tag<DeliveryProfileDefinition>) {
  using namespace base::json;
  using D = DeliveryProfileDefinition;
  return record<D>("DeliveryProfileDefinition", field("id", &D::id), field("label", &D::label),
                   field("prompt_hint", &D::prompt_hint), field("match", &D::match).defaulted(),
                   field("plan", &D::plan));
}
constexpr auto json_record(base::json::Tag<DeliveryProfileCatalogFile>) {
  using namespace base::json;
  using C = DeliveryProfileCatalogFile;
  return record<C>("DeliveryProfileCatalogFile", field("profiles", &C::profiles).defaulted());
}

// Parses a catalog document. Repeated keys make it invalid; unknown keys are ignored.
// Errors name the place and the record, e.g. "profiles[0]: missing field `label`" or
// "profiles[1].plan: invalid type: string \"x\", expected struct DeliveryProfilePlanDefinition".
[[nodiscard]] base::Result<DeliveryProfileCatalogFile> parse_profile_catalog(std::string_view yaml_text);

// The embedded built-in catalog, parsed once per process (thread-safe first use; a parse
// failure stops the program) and read-only afterwards.
[[nodiscard]] std::span<const DeliveryProfileDefinition> builtin_profile_definitions();

// Trimmed, ASCII letters lower-cased, every space and hyphen turned into "_".
[[nodiscard]] std::string normalize_match_text(std::string_view text);

// The first definition matching `app`: a bundle pass over the bundle ids (when the app
// has a platform identity), then a name pass over the app names (exact or substring of
// the display name; definitions with bundle ids are skipped when the app has a platform
// identity). Null when nothing matches or there is no app. Points into `definitions`.
[[nodiscard]] const DeliveryProfileDefinition* select_profile_definition(
    std::span<const DeliveryProfileDefinition> definitions, const std::optional<FocusedAppProfileContext>& app);

// The built-in profile for `focused_app`; when none matches and `app` is given, the user
// profiles of "voice-delivery-profiles.yaml" in its configuration directory, read afresh
// on every call (missing or unreadable: none, silently; invalid: one warning, none;
// user profiles reusing a built-in id are dropped). Blocking file read on the caller.
[[nodiscard]] std::optional<DeliveryProfileContext> select_delivery_profile_for_app(
    const AppHandle* app, const std::optional<FocusedAppProfileContext>& focused_app);

// As above with the configuration directory given directly (none: built-ins only).
[[nodiscard]] std::optional<DeliveryProfileContext> select_delivery_profile_in(
    const std::optional<std::filesystem::path>& config_dir, const std::optional<FocusedAppProfileContext>& focused_app);

// One InsertText step with the whole text, no profile id.
[[nodiscard]] DeliveryPlan plain_text_plan(std::string_view text);

// No profile: the plain plan. An Apple Notes profile: its native steps when the text has
// structure, else the plain plan. Any other kind: the plain plan. With a profile, the
// plan carries its id.
[[nodiscard]] DeliveryPlan plan_for_text(const std::optional<DeliveryProfileContext>& profile, std::string_view text);

namespace apple_notes {

// One parsed line: trimmed content, checklist done mark, whether it is anything but
// body text, and its paragraph format.
struct ParsedLine {
  std::string text;
  bool done = false;
  bool structured = false;
  AppleNotesParagraphFormat format = AppleNotesParagraphFormat::Body;
  friend bool operator==(const ParsedLine&, const ParsedLine&) = default;
};

// The native steps for `text`, or none when no line is structured.
[[nodiscard]] std::optional<std::vector<DeliveryPlanStep>> plan_steps(std::string_view text);

// Headings, open and done checklist items, bullets, numbered items, else body text;
// none for a blank line.
[[nodiscard]] std::optional<ParsedLine> parse_line(std::string_view line);

// `rest` trimmed when it starts with White_Space and is not blank; else none.
[[nodiscard]] std::optional<std::string> strip_required_space(std::string_view rest);

}  // namespace apple_notes

}  // namespace app_lib::voice_delivery_profiles
