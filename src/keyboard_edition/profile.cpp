// The keyboard edition profile: normalisation, the get / set / export commands, and the
// legacy handoff files with their Smart Key import.
#include "app_lib/keyboard_edition/profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "app_lib/ipc/command_table.h"
#include "app_lib/keyflows/operations.h"
#include "app_lib/keyflows/persistence.h"
#include "app_lib/keyflows/validation.h"
#include "app_lib/run.h"
#include "app_lib/settings_store.h"
#include "base/files/safe_write.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::keyboard_edition {
namespace {

constexpr base::log::Target kProfileLog{"app_lib::keyboard_edition"};

namespace fs = std::filesystem;

// Reads of the profile import a handoff at most this many times while other writers keep
// saving a profile in between.
constexpr int kImportRounds = 4;

struct SetProfileArgs {
  KeyboardEditionProfile profile;
};
constexpr auto json_record(base::json::Tag<SetProfileArgs>) {
  using namespace base::json;
  return record<SetProfileArgs>("SetArgs", field("profile", &SetProfileArgs::profile));
}
struct ExportArgs {
  KeyboardEditionLegacyMigration migration;
};
constexpr auto json_record(base::json::Tag<ExportArgs>) {
  using namespace base::json;
  return record<ExportArgs>("ExportArgs", field("migration", &ExportArgs::migration));
}

bool is_agent_slot(std::string_view id) { return id.starts_with('m'); }

base::Status check_action(std::string_view id, KeyboardEditionAction& action) {
  if (std::holds_alternative<Unassigned>(action)) return {};
  if (is_agent_slot(id)) {
    const auto* agent = std::get_if<SelectAgent>(&action);
    if (agent && (agent->provider == "claude-code" || agent->provider == "codex") &&
        !base::text::is_blank(agent->session_id)) {
      return {};
    }
    return base::fail(fmt::format("{} only accepts a concrete Codex or Claude Code session", id));
  }
  const auto refused = [&] {
    return base::fail(fmt::format("{} only accepts a shortcut, remap, software macro, or Smart Key", id));
  };
  return std::visit(
      [&](auto& a) -> base::Status {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, SelectAgent>) {
          return refused();
        } else if constexpr (std::is_same_v<A, SendKey>) {
          return base::text::is_blank(a.shortcut) ? refused() : base::Status{};
        } else if constexpr (std::is_same_v<A, SoftwareRemapAction>) {
          return base::text::is_blank(a.target_shortcut) ? refused() : base::Status{};
        } else if constexpr (std::is_same_v<A, KeyflowAction>) {
          return base::text::is_blank(a.keyflow_id) ? refused() : base::Status{};
        } else if constexpr (std::is_same_v<A, SoftwareMacroAction>) {
          return software_remap::normalize_software_macro_steps(a.steps);
        } else {
          return {};
        }
      },
      action);
}

std::vector<std::string> keyflow_ids(const AppHandle& app) {
  std::vector<std::string> ids;
  for (auto& keyflow : keyflows::list_keyflows(app)) ids.push_back(std::move(keyflow.id));
  return ids;
}

base::Result<KeyboardEditionProfile> parse_handoff(std::string_view text) {
  if (auto migration = base::json::decode<KeyboardEditionLegacyMigration>(text)) return migration->profile;
  if (auto profile = base::json::decode<KeyboardEditionProfile>(text)) return profile;
  return base::fail("data did not match any variant of untagged enum LegacyHandoffFile");
}

std::vector<keyflows::Keyflow> parse_handoff_keyflows(std::string_view text) {
  if (auto migration = base::json::decode<KeyboardEditionLegacyMigration>(text)) return migration->keyflows;
  return {};
}

base::Status create_parent(const fs::path& file, std::string_view no_parent) {
  const auto parent = file.parent_path();
  if (parent.empty()) return base::fail(std::string(no_parent));
  std::error_code ec;
  fs::create_directories(parent, ec);  // mode 0777 before the file-creation mask
  if (ec) return base::fail("Failed to create migration directory", ec.message());
  return {};
}

// Replaced whole by rename; a failure names the cause of the call that failed.
base::Status write_file(const fs::path& path, std::string_view bytes, std::string_view step) {
  if (auto written = base::files::replace_file(path, bytes, {.new_file_mode = 0644}); !written) {
    return base::fail(step, written.error());
  }
  return {};
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The Smart Keys a handoff carries, appended to the user's: built-in ids and ids
// already present are skipped; one invalid keyflow abandons the whole import.
void import_legacy_keyflows(const AppHandle& app, std::vector<keyflows::Keyflow> legacy) {
  if (legacy.empty()) return;
  // The load and the save are one edit of the stored list, as every other edit is.
  std::lock_guard lock(keyflows::persistence::keyflow_store_lock());
  auto user = keyflows::persistence::load_user_keyflows(app);
  bool appended = false;
  for (auto& keyflow : legacy) {
    if (keyflows::persistence::is_system_keyflow_id(keyflow.id)) continue;
    if (std::any_of(user.begin(), user.end(), [&](const keyflows::Keyflow& k) { return k.id == keyflow.id; })) {
      continue;
    }
    keyflow.built_in = false;
    if (auto valid = keyflows::validation::validate_keyflow_record(keyflow); !valid) {
      kProfileLog.warn("[KeyboardEdition] Failed to import legacy Smart Keys: {}", valid.error());
      return;
    }
    user.push_back(std::move(keyflow));
    appended = true;
  }
  if (!appended) return;
  if (auto saved = keyflows::persistence::save_keyflows(app, user); !saved) {
    kProfileLog.warn("[KeyboardEdition] Failed to import legacy Smart Keys: {}", saved.error());
  }
}

// What an import of the handoff came to: the profile it stored, nothing to import, or
// nothing because another writer saved a profile after the read the import replaces.
struct HandoffImport {
  std::optional<KeyboardEditionProfile> profile;
  bool superseded = false;
};

// The import stores its profile only while the key still holds `stored`, the value the
// caller read and found no profile in: a profile saved in between is never overwritten.
HandoffImport import_legacy_handoff(const AppHandle& app, const std::optional<base::json::Value>& stored) {
  auto paths = legacy_handoff_paths(app);
  if (!paths) return {};
  std::error_code ec;
  if (fs::exists(paths->completed, ec)) {
    fs::remove(paths->handoff, ec);
    return {};
  }
  auto text = read_file(paths->handoff);
  if (!text) return {};
  auto parsed = parse_handoff(*text);
  if (!parsed) return {};
  auto profile = normalize(std::move(*parsed));
  if (!profile) return {};  // the file stays for a later attempt
  import_legacy_keyflows(app, parse_handoff_keyflows(*text));
  auto checked = validate_profile_references(std::move(*profile), keyflow_ids(app));
  auto saved =
      settings_store::save_config_json_if_unchanged(app, kProfileKey, stored, base::json::encode_value(checked));
  if (saved && !*saved) return {.profile = std::nullopt, .superseded = true};
  if (saved) (void)complete_legacy_handoff(app);
  return {.profile = std::move(checked), .superseded = false};
}

}  // namespace

KeyboardEditionProfile default_profile() {
  KeyboardEditionProfile profile;
  for (auto id : kSlotIds) profile.slots.push_back({std::string(id), Unassigned{}});
  return profile;
}

base::Result<KeyboardEditionProfile> normalize(KeyboardEditionProfile profile) {
  if (profile.slots.size() != kSlotIds.size()) return base::fail("Keyboard profile must contain exactly 16 slots");
  KeyboardEditionProfile out;
  out.slots.reserve(kSlotIds.size());
  for (auto id : kSlotIds) {
    auto it = std::find_if(profile.slots.begin(), profile.slots.end(),
                           [&](const KeyboardEditionSlot& s) { return s.id == id; });
    if (it == profile.slots.end()) return base::fail(fmt::format("Keyboard profile is missing {}", id));
    out.slots.push_back({std::string(id), it->action});
  }
  for (auto& slot : out.slots) {
    if (auto ok = check_action(slot.id, slot.action); !ok) return std::unexpected(ok.error());
  }
  return out;
}

base::Result<LegacyHandoffPaths> legacy_handoff_paths(const AppHandle& app) {
  auto paths = app.paths();
  if (!paths) return base::fail("Failed to find home directory", paths.error());
  const auto dir = paths->home() / ".murmex" / "keyboard-migrations";
  return LegacyHandoffPaths{dir / "quelm-v1.json", dir / "quelm-v1.completed"};
}

base::Status complete_legacy_handoff(const AppHandle& app) {
  auto paths = legacy_handoff_paths(app);
  if (!paths) return std::unexpected(paths.error());
  if (auto made = create_parent(paths->completed, "Legacy completion path has no parent"); !made) return made;
  if (auto written = write_file(paths->completed, "completed", "Failed to mark migration complete"); !written) {
    return written;
  }
  std::error_code ec;
  fs::remove(paths->handoff, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail("Failed to remove migration handoff", ec.message());
  }
  return {};
}

KeyboardEditionProfile validate_profile_references(KeyboardEditionProfile profile,
                                                   const std::vector<std::string>& ids) {
  for (auto& slot : profile.slots) {
    const auto* keyflow = std::get_if<KeyflowAction>(&slot.action);
    if (keyflow && std::find(ids.begin(), ids.end(), keyflow->keyflow_id) == ids.end()) slot.action = Unassigned{};
  }
  return profile;
}

KeyboardEditionProfile get_keyboard_edition_profile(const AppHandle& app) {
  // A profile saved while a handoff was being imported stands: the next round reads it.
  for (int round = 0; round < kImportRounds; ++round) {
    auto stored = settings_store::load_config_json(app, kProfileKey);
    if (stored) {
      if (auto decoded = base::json::decode_value<KeyboardEditionProfile>(*stored)) {
        if (auto profile = normalize(std::move(*decoded))) {
          (void)complete_legacy_handoff(app);
          return std::move(*profile);
        }
      }
    }
    auto imported = import_legacy_handoff(app, stored);
    if (imported.superseded) continue;
    return imported.profile ? std::move(*imported.profile) : default_profile();
  }
  return default_profile();
}

boost::asio::awaitable<base::Result<KeyboardEditionProfile>> set_keyboard_edition_profile(
    AppHandle app, KeyboardEditionProfile profile, SessionLister sessions) {
  auto normal = normalize(std::move(profile));
  if (!normal) co_return std::unexpected(normal.error());
  auto listed = co_await sessions(app);
  if (!listed) co_return std::unexpected(listed.error());
  const auto ids = keyflow_ids(app);
  for (const auto& slot : normal->slots) {
    if (const auto* agent = std::get_if<SelectAgent>(&slot.action)) {
      const bool found = std::any_of(listed->begin(), listed->end(), [&](const auto& s) {
        return s.provider == agent->provider && s.session_id == agent->session_id;
      });
      if (!found) co_return base::fail(fmt::format("{} no longer references an enabled local Agent session", slot.id));
    } else if (const auto* keyflow = std::get_if<KeyflowAction>(&slot.action)) {
      if (std::find(ids.begin(), ids.end(), keyflow->keyflow_id) == ids.end()) {
        co_return base::fail(fmt::format("{} references a Smart Key that is no longer available", slot.id));
      }
    }
  }
  if (auto saved = settings_store::save_config_value(app, kProfileKey, *normal); !saved) {
    co_return std::unexpected(saved.error());
  }
  co_return std::move(*normal);
}

base::Result<bool> export_keyboard_edition_legacy_migration(const AppHandle& app,
                                                            const KeyboardEditionLegacyMigration& migration) {
  auto profile = normalize(migration.profile);
  if (!profile) return std::unexpected(profile.error());
  auto paths = legacy_handoff_paths(app);
  if (!paths) return std::unexpected(paths.error());
  std::error_code ec;
  if (fs::exists(paths->handoff, ec) || fs::exists(paths->completed, ec)) return false;
  if (auto made = create_parent(paths->handoff, "Legacy handoff path has no parent"); !made) {
    return std::unexpected(made.error());
  }
  const auto text = base::json::encode(KeyboardEditionLegacyMigration{std::move(*profile), migration.keyflows});
  if (auto written = write_file(paths->handoff, text, "Failed to write migration"); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

SessionLister unified_session_lister() {
  using agent_session_conversation::unified::UnifiedAgentSession;
  return [](AppHandle app) -> boost::asio::awaitable<base::Result<std::vector<UnifiedAgentSession>>> {
    co_return co_await agent_session_conversation::unified::list_unified(std::move(app), false);
  };
}

void register_keyboard_edition_commands(ipc::CommandTable& table, SessionLister sessions) {
  using ipc::CommandContext;
  table.add_sync<ipc::NoArgs>("get_keyboard_edition_profile", [](const CommandContext& c, ipc::NoArgs) {
    return base::Result<KeyboardEditionProfile>(get_keyboard_edition_profile(c.app));
  });
  table.add_async<SetProfileArgs>("set_keyboard_edition_profile", [sessions](CommandContext c, SetProfileArgs a) {
    return set_keyboard_edition_profile(std::move(c.app), std::move(a.profile), sessions);
  });
  table.add_sync<ExportArgs>("export_keyboard_edition_legacy_migration", [](const CommandContext& c, ExportArgs a) {
    return export_keyboard_edition_legacy_migration(c.app, a.migration);
  });
}

void register_keyboard_edition_module(AppOptions& options, SessionLister sessions) {
  options.modules.emplace_back([sessions = std::move(sessions)](const AppHandle& app) {
    register_keyboard_edition_commands(app.state<ipc::CommandTable>(), sessions);
  });
}

}  // namespace app_lib::keyboard_edition
