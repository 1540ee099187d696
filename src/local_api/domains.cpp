// The procedure table: the settings, system and pet procedures, and the namespaces of
// the other domains in their order.
#include "app_lib/local_api/domains.h"

#include "app_lib/app_settings.h"
#include "app_lib/local_api/domains/agents.h"
#include "app_lib/local_api/domains/keyflows.h"
#include "app_lib/local_api/domains/local_agent.h"
#include "app_lib/local_api/domains/memory_profile.h"
#include "app_lib/local_api/domains/models.h"
#include "app_lib/local_api/domains/polish_activity.h"
#include "app_lib/local_api/domains/voice_inbox.h"
#include "app_lib/local_api/domains/voice_personalization.h"
#include "app_lib/settings_store.h"
#include "base/log.h"

namespace app_lib::local_api::domains {

namespace {

constexpr base::log::Target kSettingsLog{"app_lib::app_settings"};

constexpr Access R = Access::read;
constexpr Access C = Access::change;

}  // namespace

namespace system {
ProcedureTable router() {
  ProcedureTable t;
  t.add_inline<Nothing, LocalApiInfo>("info", Access::read, {},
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
  t.nest("keyflows", keyflows::procedures());
  t.nest("models", models::router());
  t.nest("activity", activity::router());
  t.nest("agentIntegrations", agent_integrations::router());
  t.nest("agentSessions", agent_sessions::router());
  t.nest("localAgent", local_agent::router());
  t.nest("memoryProfile", memory_profile::router());
  t.nest("voiceInbox", voice_inbox::procedures());
  t.nest("voiceDictionary", voice_personalization::dictionary_router());
  t.nest("voiceMemory", voice_personalization::memory_history_router());
  t.nest("polish", polish::router());
  t.nest("pet", pet::router());
  return t;
}

}  // namespace app_lib::local_api::domains
