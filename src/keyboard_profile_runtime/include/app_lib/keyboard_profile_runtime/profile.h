// The keyboard profile runtime: the managed global-shortcut actions of the classic keys
// (F20, F19, F18; F16, F17, F18 on Linux), the source of a managed shortcut's voice, the commands that read and
// save the work modes, the device keymap restore at start-up, the voice activation
// options, and the module that wires them into the application.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/agent_session_conversation/unified.h"
#include "app_lib/app_handle_fwd.h"
#include "app_lib/keyboard_profile_runtime/work_modes.h"
#include "app_lib/keyflows/desktop_apps.h"
#include "app_lib/murmex_devices/keymaps.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/voice_session/recognition_context.h"
#include "base/runtime/clock.h"

namespace app_lib {
struct AppOptions;
namespace ipc {
class CommandTable;
}  // namespace ipc
}  // namespace app_lib

namespace app_lib::keyboard_profile_runtime {

// ---- managed shortcuts ----

struct ClassicSlot {
  std::string_view shortcut;
  std::string_view action_id;
};
// On the keys the keyboard's keymap is written with for them (F20, F19, F18; on Linux
// F16, F17, F18: see `murmex_devices::model::kClassicKeys`).
inline constexpr std::array<ClassicSlot, 3> kClassicSlots = {{
    {murmex_devices::model::kClassicKeys[0], "keyboard-profile-classic-key-1"},
    {murmex_devices::model::kClassicKeys[1], "keyboard-profile-classic-key-2"},
    {murmex_devices::model::kClassicKeys[2], "keyboard-profile-classic-key-3"},
}};

// The fourteen ids the keyboard profile owns (exact comparison).
[[nodiscard]] bool is_keyboard_profile_owned_id(std::string_view id) noexcept;
// True for a slot's key (`kClassicSlots`) when that slot's classic action is one a global shortcut
// starts (voice, activation, agent selection, keyflow, screenshot).
[[nodiscard]] bool classic_mode_owns_shortcut(const WorkModesConfig& config, std::string_view shortcut);
// The generated action of slot 0, 1 or 2; none for the software kinds, an agent selection
// without agent and a keyflow without id.
[[nodiscard]] std::optional<shortcut::ShortcutAction> managed_action_for_slot(const WorkModesConfig& config,
                                                                             std::size_t slot);
// The list a refresh installs: the user's actions without owned ids or owned shortcut
// texts, then the managed actions, every one in normal form.
[[nodiscard]] std::vector<shortcut::ShortcutAction> next_shortcut_actions(
    const WorkModesConfig& config, const std::vector<shortcut::ShortcutAction>& current);
// "voice_action(scenario=Dictation)", "select_agent(unassigned)", "-" ...
[[nodiscard]] std::string describe_classic_action(const std::optional<WorkModeKeyAction>& action);

// What a refresh runs on. Registration is register_all_shortcuts unless given; the hook
// runs after the new list is computed and before it replaces the old one (tests
// interleave another writer there).
struct RefreshShortcutsServices {
  std::function<base::Status(const AppHandle&)> register_shortcuts{};
  std::function<void(const AppHandle&)> before_replace{};
};

// Brings the managed actions in line with `config` (normal form): replaces the list,
// registers it and saves it. A list changed by another writer meanwhile is never
// overwritten: the refresh starts again from a new copy. A registration failure puts
// the previous list back (unless another writer replaced it) and returns the error;
// nothing is saved then. Blocks on file I/O; holds the list mutex only for copies, the
// conditional replacements and the save.
[[nodiscard]] base::Status refresh_shortcuts(const AppHandle& app, const WorkModesConfig& config);
// The refresh command's body: the saved configuration (or the default) refreshed.
[[nodiscard]] base::Status refresh_keyboard_profile_runtime_shortcuts(const AppHandle& app);

// SystemKeyboard for "murmex-input-system-key-…", KeyboardProfile (with the selected
// QV71640 of an enabled device configuration) for the owned ids, else Unmanaged.
[[nodiscard]] voice_input::ManagedShortcutSource managed_voice_shortcut_source(const AppHandle& app,
                                                                               std::string_view action_id);

// ---- the work modes commands ----

struct WorkModesConfigResponse {
  WorkModesConfig config{};
  bool has_saved_config = false;
};
constexpr auto json_record(base::json::Tag<WorkModesConfigResponse>) {
  using namespace base::json;
  using R = WorkModesConfigResponse;
  return record<R>("WorkModesConfigResponse", field("config", &R::config),
                   field("hasSavedConfig", &R::has_saved_config));
}
[[nodiscard]] WorkModesConfigResponse get_keyboard_profile_runtime_config(const AppHandle& app);
// Saves the normal form, resets the per-session status lights, refreshes the managed
// shortcuts, and stops running status-light work when the lights are now off.
[[nodiscard]] base::Result<WorkModesConfigResponse> set_keyboard_profile_runtime_config(const AppHandle& app,
                                                                                      WorkModesConfig config);

// ---- device keymap restore ----

// The bindings of keys 0 to 2 of an enabled keymap-mode configuration with a selected
// device, when exactly three are below index 3.
[[nodiscard]] std::optional<murmex_devices::MurmexKeyboardProfileKeymapWriteRequest>
keyboard_profile_device_keymap_restore_request(const murmex_devices::model::MurmexDeviceConfig& config);
// The start-up task: up to three writes, 500 ms and 1500 ms apart. Before them, a
// shortcut list saved with a classic key's managed action on another key than its
// slot's (by a build that put the classic keys elsewhere) is refreshed.
[[nodiscard]] boost::asio::awaitable<void> restore_saved_keyboard_profile_device_keymap(AppHandle app);

// ---- voice activation options ----

enum class KeyboardVoiceActivationGroupId : std::uint8_t {
  CurrentInput,
  Applications,
  CodexDesktop,
  CodexCli,
  ClaudeDesktop,
  ClaudeCli
};
constexpr auto json_enum(base::json::Tag<KeyboardVoiceActivationGroupId>) {
  using namespace base::json;
  using G = KeyboardVoiceActivationGroupId;
  return enumeration<G>("KeyboardVoiceActivationGroupId", enumerator(G::CurrentInput, "current_input"),
                        enumerator(G::Applications, "applications"), enumerator(G::CodexDesktop, "codex_desktop"),
                        enumerator(G::CodexCli, "codex_cli"), enumerator(G::ClaudeDesktop, "claude_desktop"),
                        enumerator(G::ClaudeCli, "claude_cli"));
}
struct KeyboardVoiceActivationOption {
  std::string id{};
  std::string label{};
  std::optional<std::string> description{};
  std::optional<std::string> client_kind{};
  std::optional<std::int64_t> updated_at_unix_seconds{};
  std::optional<std::string> logo_id{};
  std::optional<std::string> icon_cache_key{};
  bool current = false;
  KeyboardVoiceActivationTarget target{};
  friend bool operator==(const KeyboardVoiceActivationOption&, const KeyboardVoiceActivationOption&) = default;
};
constexpr auto json_record(base::json::Tag<KeyboardVoiceActivationOption>) {
  using namespace base::json;
  using O = KeyboardVoiceActivationOption;
  return record<O>("KeyboardVoiceActivationOption", field("id", &O::id), field("label", &O::label),
                   field("description", &O::description), field("clientKind", &O::client_kind),
                   field("updatedAtUnixSeconds", &O::updated_at_unix_seconds), field("logoId", &O::logo_id),
                   field("iconCacheKey", &O::icon_cache_key), field("current", &O::current),
                   field("target", &O::target));
}
struct KeyboardVoiceActivationGroup {
  KeyboardVoiceActivationGroupId id = KeyboardVoiceActivationGroupId::CurrentInput;
  std::string label{};
  std::vector<KeyboardVoiceActivationOption> options{};
  friend bool operator==(const KeyboardVoiceActivationGroup&, const KeyboardVoiceActivationGroup&) = default;
};
constexpr auto json_record(base::json::Tag<KeyboardVoiceActivationGroup>) {
  using namespace base::json;
  using G = KeyboardVoiceActivationGroup;
  return record<G>("KeyboardVoiceActivationGroup", field("id", &G::id), field("label", &G::label),
                   field("options", &G::options));
}
struct KeyboardVoiceActivationOptions {
  std::vector<KeyboardVoiceActivationGroup> groups{};
};
constexpr auto json_record(base::json::Tag<KeyboardVoiceActivationOptions>) {
  using namespace base::json;
  return record<KeyboardVoiceActivationOptions>("KeyboardVoiceActivationOptions",
                                                field("groups", &KeyboardVoiceActivationOptions::groups));
}

using agent_session_conversation::unified::UnifiedAgentSession;
using keyflows::KeyflowDesktopApp;

// The session id without "claude-code:" / "claude:" (Claude) or "codex:" (Codex).
[[nodiscard]] std::string canonical_session_id(std::string_view provider, std::string_view session_id);
// True when `a` is the more recent (updated, then last active; the ids break ties): a
// strict weak order.
[[nodiscard]] bool compare_session_recency(std::string_view provider, const UnifiedAgentSession& a,
                                           const UnifiedAgentSession& b);
[[nodiscard]] KeyboardVoiceActivationOption session_option(const UnifiedAgentSession& session, bool current);
[[nodiscard]] KeyboardVoiceActivationGroup provider_group(KeyboardVoiceActivationGroupId id, std::string label,
                                                          std::string_view provider, std::string_view client_kind,
                                                          const std::vector<UnifiedAgentSession>& sessions);
// The six groups, each present even when empty.
[[nodiscard]] KeyboardVoiceActivationOptions project_activation_options(const std::vector<KeyflowDesktopApp>& apps,
                                                                        const std::vector<UnifiedAgentSession>& sessions);

// ---- the module ----

// get_keyboard_profile_runtime_config, set_keyboard_profile_runtime_config {config},
// refresh_keyboard_profile_runtime_shortcuts, list_keyboard_voice_activation_options.
void register_keyboard_profile_commands(ipc::CommandTable& table);

// The status lights (the session store's light, so register this before the session
// store module), the managed voice shortcut sources, the commands, the local-data reset
// hook and the "device_keymap_restore" set-up step.
struct KeyboardProfileRuntimeOptions {
  RefreshShortcutsServices refresh{};
  // The clock of the status lights' repeat filter; null: the runtime's.
  std::shared_ptr<base::rt::Clock> clock{};
};
void register_keyboard_profile_runtime_module(AppOptions& options, KeyboardProfileRuntimeOptions runtime = {});

}  // namespace app_lib::keyboard_profile_runtime
