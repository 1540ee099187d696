// Locale, theme, sidebar and preferred audio input: stored keys, managed state,
// commands and the change event.
#include "app_lib/app_settings.h"

#include <fmt/format.h>

#include "app_lib/ipc/command_table.h"
#include "app_lib/ipc/events.h"
#include "app_lib/settings_store.h"
#include "base/log.h"

namespace app_lib::app_settings {
namespace {

constexpr base::log::Target kAppSettingsLog{"app_lib::app_settings"};
using settings_store::load_config_value;
using settings_store::save_config_value;

std::string normalize_locale(std::string_view requested) {
  return requested.size() >= 2 && requested.starts_with("zh") ? "zh" : "en";
}

std::string normalize_theme(std::string_view requested) {
  if (requested == "dark" || requested == "light" || requested == "system") return std::string(requested);
  return "dark";
}

void relabel_tray(const AppHandle& app, const std::string& locale) {
  const bool zh = locale == "zh";
  if (auto done = app.windows().relabel_tray(zh ? "打开 Murmex" : "Open Murmex", zh ? "退出" : "Quit"); !done) {
    kAppSettingsLog.debug("[Drevan] Failed to relabel tray menu: {}", done.error());
  }
}

PreferredAudioInput stored_preference(const AppHandle& app) {
  auto stored = load_config_value<PreferredAudioInput>(app, kPreferredAudioInputKey);
  return stored ? normalize(std::move(*stored)) : PreferredAudioInput{};
}

// The effective input for a routing state (its lock held) and a stored preference.
PreferredAudioInput effective(const AudioInputRoutingState& routing, PreferredAudioInput stored) {
  if (routing.forced_keyboard) return *routing.forced_keyboard;
  if (routing.automatic) return std::monostate{};
  return stored;
}

void announce(const AppHandle& app, const PreferredAudioInput& input) {
  if (auto sent = ipc::emit(app, kPreferredAudioInputChangedEvent, base::json::encode_value(input)); !sent) {
    kAppSettingsLog.warn("[Murmex] {}", sent.error());
  }
}

struct SetLocaleArgs {
  std::string locale;
};
constexpr auto json_record(base::json::Tag<SetLocaleArgs>) {
  return base::json::record<SetLocaleArgs>("SetLocaleArgs", base::json::field("locale", &SetLocaleArgs::locale));
}
struct SetThemeArgs {
  std::string theme;
};
constexpr auto json_record(base::json::Tag<SetThemeArgs>) {
  return base::json::record<SetThemeArgs>("SetThemeArgs", base::json::field("theme", &SetThemeArgs::theme));
}
struct SetPreferredAudioInputArgs {
  PreferredAudioInput input;
};
constexpr auto json_record(base::json::Tag<SetPreferredAudioInputArgs>) {
  return base::json::record<SetPreferredAudioInputArgs>(
      "SetPreferredAudioInputArgs", base::json::field("input", &SetPreferredAudioInputArgs::input));
}

}  // namespace

std::string describe(const PreferredAudioInput& input) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "Automatic"; }
    std::string operator()(const SystemAudioInput& s) const {
      return fmt::format("System {{ device_id: \"{}\", label: \"{}\" }}", s.device_id, s.label);
    }
    std::string operator()(const KeyboardAudioInput& k) const {
      return fmt::format(
          "Keyboard {{ device_id: \"{}\", display_name: \"{}\", peripheral_uuid: \"{}\", service_uuid: \"{}\" }}",
          k.device_id, k.display_name, k.peripheral_uuid, k.service_uuid);
    }
  };
  return std::visit(Visitor{}, input);
}

PreferredAudioInput normalize(PreferredAudioInput input) {
  if (const auto* system = std::get_if<SystemAudioInput>(&input); system && system->device_id.empty()) {
    return std::monostate{};
  }
  if (const auto* keyboard = std::get_if<KeyboardAudioInput>(&input); keyboard && keyboard->device_id.empty()) {
    return std::monostate{};
  }
  return input;
}

std::string get_locale(const AppHandle& app) {
  auto& state = app.state<Locale>();
  std::lock_guard lock(state.mu);
  return state.value;
}

base::Result<std::string> set_locale(const AppHandle& app, std::string_view requested) {
  std::string locale = normalize_locale(requested);
  if (auto saved = save_config_value(app, kLocaleKey, locale); !saved) return base::fail(saved.error());
  {
    auto& state = app.state<Locale>();
    std::lock_guard lock(state.mu);
    state.value = locale;
  }
  relabel_tray(app, locale);
  kAppSettingsLog.info("[Drevan] Locale changed to {}", locale);
  return locale;
}

std::string get_theme(const AppHandle& app) {
  auto& state = app.state<Theme>();
  std::lock_guard lock(state.mu);
  return state.value;
}

base::Result<std::string> set_theme(const AppHandle& app, std::string_view requested) {
  std::string theme = normalize_theme(requested);
  if (auto saved = save_config_value(app, kThemeKey, theme); !saved) return base::fail(saved.error());
  {
    auto& state = app.state<Theme>();
    std::lock_guard lock(state.mu);
    state.value = theme;
  }
  kAppSettingsLog.info("[Drevan] Theme changed to {}", theme);
  return theme;
}

SidebarVisibility get_sidebar_visibility(const AppHandle& app) {
  auto& state = app.state<SidebarState>();
  std::lock_guard lock(state.mu);
  return state.value;
}

base::Result<SidebarVisibilityDto> set_sidebar_visibility(const AppHandle& app, bool show_devices, bool show_pet) {
  if (auto saved = save_config_value(app, kSidebarShowDevicesKey, show_devices); !saved) {
    return base::fail(saved.error());
  }
  if (auto saved = save_config_value(app, kSidebarShowPetKey, show_pet); !saved) return base::fail(saved.error());
  {
    auto& state = app.state<SidebarState>();
    std::lock_guard lock(state.mu);
    state.value = {show_devices, show_pet};
  }
  kAppSettingsLog.info("[Drevan] Sidebar visibility changed: devices={}, pet={}", show_devices, show_pet);
  return SidebarVisibilityDto{show_devices, show_pet};
}

PreferredAudioInput get_preferred_audio_input(const AppHandle& app) {
  PreferredAudioInput stored = stored_preference(app);
  auto& routing = app.state<AudioInputRoutingState>();
  std::lock_guard lock(routing.mu);
  return effective(routing, std::move(stored));
}

base::Result<PreferredAudioInput> set_preferred_audio_input(const AppHandle& app,
                                                            const PreferredAudioInput& requested) {
  if (auto saved = save_config_value(app, kPreferredAudioInputKey, requested); !saved) {
    return base::fail(saved.error());
  }
  PreferredAudioInput now;
  {
    auto& routing = app.state<AudioInputRoutingState>();
    std::lock_guard lock(routing.mu);
    now = effective(routing, normalize(requested));
  }
  announce(app, now);
  kAppSettingsLog.info("[Murmex] Preferred audio input changed requested={} effective={}", describe(requested), describe(now));
  return now;
}

base::Result<PreferredAudioInput> set_forced_keyboard_audio_input(const AppHandle& app,
                                                                  const std::optional<PreferredAudioInput>& input) {
  std::optional<KeyboardAudioInput> forced;
  if (input) {
    const auto* keyboard = std::get_if<KeyboardAudioInput>(&*input);
    if (keyboard == nullptr) return base::fail("forced keyboard audio input must use keyboard identity");
    forced = *keyboard;
  }
  PreferredAudioInput stored = stored_preference(app);
  PreferredAudioInput before;
  PreferredAudioInput after;
  {
    auto& routing = app.state<AudioInputRoutingState>();
    std::lock_guard lock(routing.mu);
    before = effective(routing, stored);
    routing.forced_keyboard = std::move(forced);
    after = effective(routing, std::move(stored));
  }
  if (after != before) announce(app, after);
  return after;
}

bool keyboard_audio_routing_initialized(const AppHandle& app) {
  auto& routing = app.state<AudioInputRoutingState>();
  std::lock_guard lock(routing.mu);
  return routing.initialized;
}

void mark_keyboard_audio_routing_initialized(const AppHandle& app) {
  auto& routing = app.state<AudioInputRoutingState>();
  std::lock_guard lock(routing.mu);
  routing.initialized = true;
}

void manage_defaults(const AppHandle& app) {
  app.manage(std::make_shared<Locale>());
  app.manage(std::make_shared<Theme>());
  app.manage(std::make_shared<SidebarState>());
  app.manage(std::make_shared<AudioInputRoutingState>());
}

void load_locale_and_sidebar(const AppHandle& app) {
  if (auto stored = load_config_value<std::string>(app, kLocaleKey)) {
    auto& state = app.state<Locale>();
    std::lock_guard lock(state.mu);
    state.value = normalize_locale(*stored);
  }
  relabel_tray(app, get_locale(app));
  auto& sidebar = app.state<SidebarState>();
  std::lock_guard lock(sidebar.mu);
  sidebar.value.show_devices = load_config_value<bool>(app, kSidebarShowDevicesKey).value_or(true);
  sidebar.value.show_pet = load_config_value<bool>(app, kSidebarShowPetKey).value_or(true);
}

void load_theme(const AppHandle& app) {
  if (auto stored = load_config_value<std::string>(app, kThemeKey)) {
    auto& state = app.state<Theme>();
    std::lock_guard lock(state.mu);
    state.value = normalize_theme(*stored);
  }
}

void register_commands(ipc::CommandTable& table) {
  using ipc::CommandContext;
  using ipc::NoArgs;
  table.add_sync<NoArgs>("get_locale", [](const CommandContext& c, NoArgs) {
    return base::Result<std::string>(get_locale(c.app));
  });
  table.add_sync<SetLocaleArgs>("set_locale",
                                [](const CommandContext& c, SetLocaleArgs a) { return set_locale(c.app, a.locale); });
  table.add_sync<NoArgs>("get_theme", [](const CommandContext& c, NoArgs) {
    return base::Result<std::string>(get_theme(c.app));
  });
  table.add_sync<SetThemeArgs>("set_theme",
                               [](const CommandContext& c, SetThemeArgs a) { return set_theme(c.app, a.theme); });
  table.add_sync<NoArgs>("get_sidebar_visibility", [](const CommandContext& c, NoArgs) {
    auto v = get_sidebar_visibility(c.app);
    return base::Result<SidebarVisibilityDto>(SidebarVisibilityDto{v.show_devices, v.show_pet});
  });
  table.add_sync<SidebarVisibilityDto>("set_sidebar_visibility", [](const CommandContext& c, SidebarVisibilityDto a) {
    return set_sidebar_visibility(c.app, a.show_devices, a.show_pet);
  });
  table.add_sync<NoArgs>("get_preferred_audio_input", [](const CommandContext& c, NoArgs) {
    return base::Result<PreferredAudioInput>(get_preferred_audio_input(c.app));
  });
  table.add_sync<SetPreferredAudioInputArgs>(
      "set_preferred_audio_input",
      [](const CommandContext& c, SetPreferredAudioInputArgs a) { return set_preferred_audio_input(c.app, a.input); });
}

}  // namespace app_lib::app_settings
