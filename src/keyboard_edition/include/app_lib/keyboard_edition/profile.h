// The keyboard edition profile: sixteen programmable slots of a standalone keyboard
// (agent slots m1 to m4, key slots k1 to k12), stored under "standalone_keyboard_profile",
// and the one-time legacy handoff through files under ~/.murmex/keyboard-migrations.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/agent_session_conversation/unified.h"
#include "app_lib/app_handle_fwd.h"
#include "app_lib/keyflows/types.h"
#include "app_lib/software_remap/config.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib {
struct AppOptions;
namespace ipc {
class CommandTable;
}  // namespace ipc
}  // namespace app_lib

namespace app_lib::keyboard_edition {

inline constexpr std::string_view kProfileKey = "standalone_keyboard_profile";
inline constexpr std::array<std::string_view, 16> kSlotIds = {"m1", "m2", "m3", "m4",  "k1",  "k2",  "k3",  "k4",
                                                              "k5", "k6", "k7", "k8", "k9", "k10", "k11", "k12"};

struct Unassigned {
  friend bool operator==(const Unassigned&, const Unassigned&) = default;
};
struct SelectAgent {
  std::string provider;  // "claude-code" or "codex"
  std::string session_id;
  friend bool operator==(const SelectAgent&, const SelectAgent&) = default;
};
struct SendKey {
  std::string shortcut;
  friend bool operator==(const SendKey&, const SendKey&) = default;
};
struct SoftwareRemapAction {
  std::string target_shortcut;
  friend bool operator==(const SoftwareRemapAction&, const SoftwareRemapAction&) = default;
};
struct SoftwareMacroAction {
  std::vector<software_remap::SoftwareMacroStep> steps;
  friend bool operator==(const SoftwareMacroAction&, const SoftwareMacroAction&) = default;
};
struct KeyflowAction {
  std::string keyflow_id;
  friend bool operator==(const KeyflowAction&, const KeyflowAction&) = default;
};
// Tagged by "type": "unassigned", "select_agent", "send_key", "software_remap",
// "software_macro", "keyflow".
using KeyboardEditionAction =
    std::variant<Unassigned, SelectAgent, SendKey, SoftwareRemapAction, SoftwareMacroAction, KeyflowAction>;

struct KeyboardEditionSlot {
  std::string id;
  KeyboardEditionAction action;
  friend bool operator==(const KeyboardEditionSlot&, const KeyboardEditionSlot&) = default;
};
struct KeyboardEditionProfile {
  std::vector<KeyboardEditionSlot> slots;
  friend bool operator==(const KeyboardEditionProfile&, const KeyboardEditionProfile&) = default;
};
struct KeyboardEditionLegacyMigration {
  KeyboardEditionProfile profile;
  std::vector<keyflows::Keyflow> keyflows;
};

constexpr auto json_record(base::json::Tag<SelectAgent>) {
  using namespace base::json;
  return record<SelectAgent>("SelectAgent", field("provider", &SelectAgent::provider),
                             field("session_id", &SelectAgent::session_id));
}
constexpr auto json_record(base::json::Tag<SendKey>) {
  using namespace base::json;
  return record<SendKey>("SendKey", field("shortcut", &SendKey::shortcut));
}
constexpr auto json_record(base::json::Tag<SoftwareRemapAction>) {
  using namespace base::json;
  return record<SoftwareRemapAction>("SoftwareRemapAction",
                                     field("target_shortcut", &SoftwareRemapAction::target_shortcut));
}
constexpr auto json_record(base::json::Tag<SoftwareMacroAction>) {
  using namespace base::json;
  return record<SoftwareMacroAction>("SoftwareMacroAction", field("steps", &SoftwareMacroAction::steps));
}
constexpr auto json_record(base::json::Tag<KeyflowAction>) {
  using namespace base::json;
  return record<KeyflowAction>("KeyflowAction", field("keyflow_id", &KeyflowAction::keyflow_id));
}
constexpr auto json_union(base::json::Tag<KeyboardEditionAction>) {
  using namespace base::json;
  return internally_tagged<KeyboardEditionAction>(
      "KeyboardEditionAction", "type", alternative("unassigned").unit(), alternative("select_agent"),
      alternative("send_key"), alternative("software_remap"), alternative("software_macro"), alternative("keyflow"));
}
constexpr auto json_record(base::json::Tag<KeyboardEditionSlot>) {
  using namespace base::json;
  return record<KeyboardEditionSlot>("KeyboardEditionSlot", field("id", &KeyboardEditionSlot::id),
                                     field("action", &KeyboardEditionSlot::action));
}
constexpr auto json_record(base::json::Tag<KeyboardEditionProfile>) {
  using namespace base::json;
  return record<KeyboardEditionProfile>("KeyboardEditionProfile", field("slots", &KeyboardEditionProfile::slots));
}
constexpr auto json_record(base::json::Tag<KeyboardEditionLegacyMigration>) {
  using namespace base::json;
  using M = KeyboardEditionLegacyMigration;
  return record<M>("KeyboardEditionLegacyMigration", field("profile", &M::profile),
                   field("keyflows", &M::keyflows).defaulted());
}

// The 16 slots in canonical order, found by id, with the macro steps normalised.
// Errors: "Keyboard profile must contain exactly 16 slots", "Keyboard profile is
// missing <id>", "<id> only accepts a concrete Codex or Claude Code session", "<id> only
// accepts a shortcut, remap, software macro, or Smart Key", or the macro steps' error.
[[nodiscard]] base::Result<KeyboardEditionProfile> normalize(KeyboardEditionProfile profile);
// The 16 canonical slots, all unassigned.
[[nodiscard]] KeyboardEditionProfile default_profile();

struct LegacyHandoffPaths {
  std::filesystem::path handoff;    // .murmex/keyboard-migrations/quelm-v1.json
  std::filesystem::path completed;  // .murmex/keyboard-migrations/quelm-v1.completed
};
// Error: "Failed to find home directory: <cause>".
[[nodiscard]] base::Result<LegacyHandoffPaths> legacy_handoff_paths(const AppHandle& app);
// Writes the completion marker and removes the handoff file.
[[nodiscard]] base::Status complete_legacy_handoff(const AppHandle& app);
// Keyflow slots whose Smart Key is not among `keyflow_ids` become unassigned.
[[nodiscard]] KeyboardEditionProfile validate_profile_references(KeyboardEditionProfile profile,
                                                                 const std::vector<std::string>& keyflow_ids);

// The agent sessions a "select_agent" slot may name.
using SessionLister = std::function<boost::asio::awaitable<base::Result<
    std::vector<agent_session_conversation::unified::UnifiedAgentSession>>>(AppHandle)>;
// The product's lister: the unified agent session list.
[[nodiscard]] SessionLister unified_session_lister();

// The stored profile (completing any handoff), else a pending handoff imported, else
// the default profile; never fails. Blocks on file I/O.
[[nodiscard]] KeyboardEditionProfile get_keyboard_edition_profile(const AppHandle& app);
// Normalises, checks the agent sessions and Smart Keys still exist, and saves.
[[nodiscard]] boost::asio::awaitable<base::Result<KeyboardEditionProfile>> set_keyboard_edition_profile(
    AppHandle app, KeyboardEditionProfile profile, SessionLister sessions);
// True when the handoff file was written, false when a handoff or a completed import
// already exists.
[[nodiscard]] base::Result<bool> export_keyboard_edition_legacy_migration(
    const AppHandle& app, const KeyboardEditionLegacyMigration& migration);

void register_keyboard_edition_commands(ipc::CommandTable& table, SessionLister sessions);
void register_keyboard_edition_module(AppOptions& options, SessionLister sessions = unified_session_lister());

}  // namespace app_lib::keyboard_edition
