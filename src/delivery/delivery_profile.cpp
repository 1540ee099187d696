// The built-in and user delivery profile catalogs, profile selection for the focused
// application, and plain delivery plans.
#include "app_lib/delivery/delivery_profile.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "app_lib/app_handle.h"
#include "app_lib/yaml_reader.h"
#include "base/check.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::voice_delivery_profiles {
namespace detail {
std::span<const std::string_view> embedded_delivery_profile_catalog();
}  // namespace detail

namespace {

constexpr base::log::Target kDeliveryProfileLog{"app_lib::voice_delivery_profiles"};

#if defined(__linux__)
constexpr bool kAppleNotesByName = false;
#else
constexpr bool kAppleNotesByName = true;
#endif
constexpr std::string_view kAppleNotesProfileId = "apple_notes";

[[nodiscard]] const DeliveryProfileCatalogFile& builtin_catalog() {
  static const DeliveryProfileCatalogFile catalog = [] {
    auto parsed = parse_profile_catalog(detail::embedded_delivery_profile_catalog()[0]);
    if (!parsed) base::panic(fmt::format("failed to load delivery profile catalog: {}", parsed.error()));
    return std::move(*parsed);
  }();
  return catalog;
}

// The whole file as text; none when it is missing, unreadable or not UTF-8.
[[nodiscard]] std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad() || buffer.fail()) return std::nullopt;
  std::string text = std::move(buffer).str();
  if (!base::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The user's definitions that do not reuse a built-in id, in file order; empty when the
// file is missing, unreadable or invalid (the last with one warning).
[[nodiscard]] std::vector<DeliveryProfileDefinition> load_user_definitions(const std::filesystem::path& config_dir) {
  const auto text = read_text_file(config_dir / kUserProfileFileName);
  if (!text) return {};
  auto parsed = parse_profile_catalog(*text);
  if (!parsed) {
    kDeliveryProfileLog.warn("[VoiceDeliveryProfile] Ignoring invalid user profile catalog: {}", parsed.error());
    return {};
  }
  const auto builtins = builtin_profile_definitions();
  std::vector<DeliveryProfileDefinition> kept;
  for (auto& definition : parsed->profiles) {
    bool reuses_builtin_id = false;
    for (const auto& builtin : builtins) reuses_builtin_id = reuses_builtin_id || builtin.id == definition.id;
    if (!reuses_builtin_id) kept.push_back(std::move(definition));
  }
  return kept;
}

}  // namespace

DeliveryProfileContext DeliveryProfileDefinition::context() const {
  return DeliveryProfileContext{id, label, plan.kind, plan.smart_key_id, prompt_hint};
}

base::Result<DeliveryProfileCatalogFile> parse_profile_catalog(std::string_view yaml_text) {
  return yaml::read_yaml<DeliveryProfileCatalogFile>(yaml_text);
}

std::span<const DeliveryProfileDefinition> builtin_profile_definitions() { return builtin_catalog().profiles; }

std::string normalize_match_text(std::string_view text) {
  std::string out(base::text::trim(text));
  for (char& c : out) {
    c = base::text::ascii_lower(c);
    if (c == ' ' || c == '-') c = '_';
  }
  return out;
}

const DeliveryProfileDefinition* select_profile_definition(std::span<const DeliveryProfileDefinition> definitions,
                                                           const std::optional<FocusedAppProfileContext>& app) {
  if (!app) return nullptr;
  const std::string identity = normalize_match_text(app->platform_identity.value_or(""));
  const bool has_identity = !identity.empty();
  if (has_identity) {
    for (const auto& definition : definitions) {
      for (const auto& bundle_id : definition.match.bundle_ids) {
        const std::string wanted = normalize_match_text(bundle_id);
        if (!wanted.empty() && wanted == identity) return &definition;
      }
    }
  }
  const std::string name = normalize_match_text(app->display_name.value_or(""));
  for (const auto& definition : definitions) {
    if (has_identity && !definition.match.bundle_ids.empty()) continue;
    // Apple Notes runs on macOS only: on Linux a window class or app id holding "Notes"
    // is another program, which the built-in profile's chords (Command+Shift+T, ...)
    // would only disturb.
    if (!kAppleNotesByName && definition.id == kAppleNotesProfileId) continue;
    for (const auto& app_name : definition.match.app_names) {
      const std::string wanted = normalize_match_text(app_name);
      if (wanted.empty()) continue;
      if (name == wanted || name.find(wanted) != std::string::npos) return &definition;
    }
  }
  return nullptr;
}

std::optional<DeliveryProfileContext> select_delivery_profile_in(const std::optional<std::filesystem::path>& config_dir,
                                                                 const std::optional<FocusedAppProfileContext>& focused_app) {
  if (const auto* builtin = select_profile_definition(builtin_profile_definitions(), focused_app)) {
    return builtin->context();
  }
  if (!config_dir) return std::nullopt;
  const auto user = load_user_definitions(*config_dir);
  if (const auto* chosen = select_profile_definition(user, focused_app)) return chosen->context();
  return std::nullopt;
}

std::optional<DeliveryProfileContext> select_delivery_profile_for_app(
    const AppHandle* app, const std::optional<FocusedAppProfileContext>& focused_app) {
  if (const auto* builtin = select_profile_definition(builtin_profile_definitions(), focused_app)) {
    return builtin->context();
  }
  if (app == nullptr) return std::nullopt;
  auto config_dir = application_config_dir(*app);
  if (!config_dir) return std::nullopt;
  return select_delivery_profile_in(*config_dir, focused_app);
}

DeliveryPlan plain_text_plan(std::string_view text) {
  return DeliveryPlan{{DeliveryPlanStep{DeliveryPlanStep::Kind::InsertText, std::string(text), AppleNotesParagraphFormat::Body}}, std::nullopt};
}

DeliveryPlan plan_for_text(const std::optional<DeliveryProfileContext>& profile, std::string_view text) {
  if (!profile) return plain_text_plan(text);
  DeliveryPlan plan = plain_text_plan(text);
  if (profile->plan_kind == DeliveryProfilePlanKind::AppleNotesNative) {
    if (auto steps = apple_notes::plan_steps(text)) plan.steps = std::move(*steps);
  }
  plan.profile_id = profile->id;
  return plan;
}

}  // namespace app_lib::voice_delivery_profiles
