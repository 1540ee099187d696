// The keyflow store: the user's keyflows under the settings key "keyflows", the read-only
// Smart Key Library shipped in the program, cleaning, merging and the seed on listing.
// Every call reads the settings file afresh and blocks on file I/O.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/keyflows/types.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::keyflows::persistence {

inline constexpr std::string_view kKeyflowsKey = "keyflows";

// What reading the settings key gives: the readable entries in stored order, and whether
// any stored entry was discarded.
struct SavedKeyflows {
  std::vector<Keyflow> keyflows;
  bool discarded = false;
};

// The one process-wide lock of the store: hold it around every read-modify-write of the
// key (the operations below and the listing's write-back take it themselves; the other
// functions do not, so a caller holding it may call them).
[[nodiscard]] std::mutex& keyflow_store_lock();

// The library's 15 keyflows in catalog order (parsed and checked once), or "Failed to
// parse Smart Key Library catalog: ...", "Duplicate Smart Key Library id: ..." or a check's
// message.
[[nodiscard]] base::Result<std::vector<Keyflow>> default_keyflows();
// The library's ids and the 30 retired built-in ids.
[[nodiscard]] const std::set<std::string, std::less<>>& system_keyflow_ids();
[[nodiscard]] bool is_system_keyflow_id(std::string_view id);
// Whether a step of the removed type "activate_agent_binding" occurs anywhere in `value`.
[[nodiscard]] bool contains_removed_agent_binding_keyflow_step(const base::json::Value& value);
// Keeps entries with a non-blank, non-system id and builtIn false; sets builtIn false.
[[nodiscard]] std::vector<Keyflow> sanitize_user_keyflows(std::vector<Keyflow> keyflows);

// The stored entries (unreadable ones dropped with a warning); none when the key is
// absent, unreadable or not an array.
[[nodiscard]] std::optional<SavedKeyflows> load_saved_keyflows(const AppHandle& app);
// The cleaned user keyflows; never fails, never writes.
[[nodiscard]] std::vector<Keyflow> load_user_keyflows(const AppHandle& app);
// Cleans the list and writes it under "keyflows"; the settings store's message.
[[nodiscard]] base::Status save_keyflows(const AppHandle& app, std::span<const Keyflow> keyflows);
// The library, then the cleaned user keyflows (the library left out when it fails).
[[nodiscard]] std::vector<Keyflow> merge_system_and_user_keyflows(std::vector<Keyflow> user);
// The full list, writing the cleaned user list back when cleaning changed it (under the
// store's lock); the library alone, or its message, when nothing is stored.
[[nodiscard]] base::Result<std::vector<Keyflow>> load_or_seed_keyflows(const AppHandle& app);

}  // namespace app_lib::keyflows::persistence
