// The procedure table: settings, system and pet procedures, and the rows of the
// domains whose owners are not part of this build (they answer NOT_IMPLEMENTED).
#include "app_lib/local_api/domains.h"

#include "app_lib/app_settings.h"
#include "app_lib/local_api/domains/agents.h"
#include "app_lib/local_api/domains/polish_activity.h"
#include "app_lib/settings_store.h"
#include "base/log.h"

namespace app_lib::local_api::domains {

namespace {

constexpr base::log::Target kSettingsLog{"app_lib::app_settings"};

using base::json::Value;

// A row whose owning subsystem is not built: decodes nothing it cannot check and
// answers the unavailable error.
void add_unavailable(ProcedureTable& table, std::string_view ns, std::string name, Access access, bool is_public,
                     bool has_input, bool has_output) {
  Procedure p;
  p.key = std::move(name);
  p.access = access;
  if (is_public) p.route = api_route(ns, p.key);
  p.has_input = has_input;
  p.has_output = has_output;
  p.available = false;
  p.handler = [key = std::string(ns) + "." + p.key, has_input](const LocalApiContext&,
                                                               const Value& input) -> ProcResult<Value> {
    if (!has_input && !input.is_null()) return std::unexpected(bad_input(base::json::invalid_type(input, "unit")));
    return std::unexpected(unavailable(key));
  };
  table.nest_one(std::move(p));
}

struct Row {
  const char* name;
  Access access;
  bool is_public;
  bool has_input;
  bool has_output;
};

ProcedureTable unavailable_namespace(std::string_view ns, std::initializer_list<Row> rows) {
  ProcedureTable table;
  for (const auto& r : rows) add_unavailable(table, ns, r.name, r.access, r.is_public, r.has_input, r.has_output);
  return table;
}

constexpr Access R = Access::read;
constexpr Access C = Access::change;

}  // namespace

ErrorRecord unavailable(std::string_view key) {
  return ErrorRecord::make("NOT_IMPLEMENTED", "Procedure " + std::string(key) + " is not available in this build");
}

namespace system {
ProcedureTable router() {
  ProcedureTable t;
  t.add<Nothing, LocalApiInfo>("info", Access::read, {},
                               [](const LocalApiContext& ctx) -> ProcResult<LocalApiInfo> {
                                 return make_info(ctx.base_url);
                               });
  return t;
}
}  // namespace system

namespace app_settings {
ProcedureTable router() {
  namespace s = app_lib::app_settings;
  namespace store = app_lib::settings_store;
  ProcedureTable t;
  t.add<Nothing, std::string>("getLocale", R, {}, [](const LocalApiContext& ctx) -> ProcResult<std::string> {
    return s::get_locale(ctx.app);
  });
  t.add<SetLocaleInput, std::string>("setLocale", C, {}, [](const LocalApiContext& ctx, SetLocaleInput in) {
    return owner(s::set_locale(ctx.app, in.locale));
  });
  t.add<Nothing, std::string>("getTheme", R, {}, [](const LocalApiContext& ctx) -> ProcResult<std::string> {
    return s::get_theme(ctx.app);
  });
  t.add<SetThemeInput, std::string>("setTheme", C, {}, [](const LocalApiContext& ctx, SetThemeInput in) {
    return owner(s::set_theme(ctx.app, in.theme));
  });
  t.add<Nothing, s::SidebarVisibilityDto>("getSidebarVisibility", R, {},
                                          [](const LocalApiContext& ctx) -> ProcResult<s::SidebarVisibilityDto> {
                                            auto v = s::get_sidebar_visibility(ctx.app);
                                            return s::SidebarVisibilityDto{v.show_devices, v.show_pet};
                                          });
  t.add<SetSidebarVisibilityInput, s::SidebarVisibilityDto>(
      "setSidebarVisibility", C, {}, [](const LocalApiContext& ctx, SetSidebarVisibilityInput in) {
        return owner(s::set_sidebar_visibility(ctx.app, in.show_devices, in.show_pet));
      });
  t.add<Nothing, std::optional<bool>>("getOnboardingCompleted", R, {},
                                      [](const LocalApiContext& ctx) -> ProcResult<std::optional<bool>> {
                                        return store::load_config_value<bool>(ctx.app, kOnboardingCompletedKey);
                                      });
  t.add<SetOnboardingCompletedInput, bool>(
      "setOnboardingCompleted", C, {}, [](const LocalApiContext& ctx, SetOnboardingCompletedInput in) -> ProcResult<bool> {
        if (auto saved = store::save_config_value(ctx.app, kOnboardingCompletedKey, in.completed); !saved) {
          return std::unexpected(ErrorRecord::internal(saved.error()));
        }
        kSettingsLog.info("[Drevan] Onboarding completed changed to {}", in.completed);
        return in.completed;
      });
  t.add<Nothing, std::optional<std::uint8_t>>(
      "getOnboardingStep", R, {}, [](const LocalApiContext& ctx) -> ProcResult<std::optional<std::uint8_t>> {
        return store::load_config_value<std::uint8_t>(ctx.app, kOnboardingStepKey);
      });
  t.add<SetOnboardingStepInput, std::uint8_t>(
      "setOnboardingStep", C, {}, [](const LocalApiContext& ctx, SetOnboardingStepInput in) -> ProcResult<std::uint8_t> {
        if (auto saved = store::save_config_value(ctx.app, kOnboardingStepKey, in.step); !saved) {
          return std::unexpected(ErrorRecord::internal(saved.error()));
        }
        kSettingsLog.info("[Drevan] Onboarding step changed to {}", static_cast<unsigned>(in.step));
        return in.step;
      });
  t.add<Nothing, bool>("resetOnboardingCompleted", C, {}, [](const LocalApiContext& ctx) -> ProcResult<bool> {
    if (auto saved = store::save_config_value(ctx.app, kOnboardingStepKey, std::uint8_t{0}); !saved) {
      return std::unexpected(ErrorRecord::internal(saved.error()));
    }
    if (auto saved = store::save_config_value(ctx.app, kOnboardingCompletedKey, false); !saved) {
      return std::unexpected(ErrorRecord::internal(saved.error()));
    }
    kSettingsLog.info("[Drevan] Onboarding completed changed to {}", false);
    return false;
  });
  t.add<Nothing, s::PreferredAudioInput>("getPreferredAudioInput", R, {},
                                         [](const LocalApiContext& ctx) -> ProcResult<s::PreferredAudioInput> {
                                           return s::get_preferred_audio_input(ctx.app);
                                         });
  t.add<s::PreferredAudioInput, s::PreferredAudioInput>(
      "setPreferredAudioInput", C, {}, [](const LocalApiContext& ctx, s::PreferredAudioInput in) {
        return owner(s::set_preferred_audio_input(ctx.app, in));
      });
  return t;
}
}  // namespace app_settings

namespace pet {
ProcedureTable router() {
  using app_lib::pet_floating::PetFloatingConfig;
  ProcedureTable t;
  t.add<Nothing, PetFloatingConfig>("getConfig", R, {}, [](const LocalApiContext& ctx) -> ProcResult<PetFloatingConfig> {
    return app_lib::pet_floating::get_config(ctx.app);
  });
  t.add<PetFloatingConfig, PetFloatingConfig>("setConfig", C, {}, [](const LocalApiContext& ctx, PetFloatingConfig in) {
    return owner(app_lib::pet_floating::set_config(ctx.app, in));
  });
  return t;
}
}  // namespace pet

ProcedureTable router() {
  ProcedureTable t;
  t.nest("system", system::router());
  t.nest("appSettings", app_settings::router());
  t.nest("keyflows", unavailable_namespace("keyflows", {{"list", R, false, false, true},
                                                        {"create", C, false, true, true},
                                                        {"update", C, false, true, true},
                                                        {"delete", C, false, true, false},
                                                        {"validate", R, false, true, false}}));
  t.nest("models", unavailable_namespace("models", {{"getActive", R, false, false, true},
                                                    {"listLlmProviders", R, false, false, true}}));
  t.nest("activity", activity::router());
  t.nest("agentIntegrations", agent_integrations::router());
  t.nest("agentSessions", agent_sessions::router());
  t.nest("localAgent", unavailable_namespace("localAgent", {{"listSessions", R, true, false, true},
                                                            {"createSession", C, true, true, true},
                                                            {"clearSession", C, true, true, true},
                                                            {"deleteSession", C, true, true, false},
                                                            {"listMessages", R, true, true, true},
                                                            {"sendMessage", C, true, true, true}}));
  t.nest("memoryProfile", unavailable_namespace("memoryProfile", {{"getProfile", R, true, false, true},
                                                                  {"updateSettings", C, true, true, true},
                                                                  {"clearProfile", C, true, false, true}}));
  t.nest("voiceInbox", unavailable_namespace("voiceInbox", {{"listItems", R, false, false, true},
                                                            {"saveItem", C, false, true, true},
                                                            {"archiveItem", C, false, true, true},
                                                            {"prepareExport", R, false, true, true}}));
  t.nest("voiceDictionary", unavailable_namespace("voiceDictionary", {{"getConfig", R, false, false, true},
                                                                      {"setConfig", C, false, true, true}}));
  t.nest("voiceMemory", unavailable_namespace("voiceMemory", {{"listFeedbackEvents", R, false, true, true}}));
  t.nest("polish", polish::router());
  t.nest("pet", pet::router());
  return t;
}

}  // namespace app_lib::local_api::domains
