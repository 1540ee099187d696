// Hotwords from the live vocabulary, the merge of an edited vocabulary into the stored
// one, and the read and save behind the vocabulary procedures. Hotwords are taken when a
// turn starts; a saved vocabulary reaches recognition from the next turn on.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/voice_personalization/runtime.h"
#include "app_lib/voice_personalization/types.h"
#include "base/error.h"
#include "kivo_voice_provider/types.h"

namespace app_lib::voice_dictionary {

using kivo_voice_provider::types::AsrHotword;
using kivo_voice_provider::types::AsrHotwords;
using voice_personalization::VoiceDictionaryConfig;
using voice_personalization::VoiceDictionaryConfigState;
using voice_personalization::VoiceDictionaryEntry;
using voice_personalization::VoiceDictionarySaveLock;

// Most hotwords one recognition stream receives.
inline constexpr std::size_t kMaxHotwords = 24;

// The hotwords of the managed live list (an unregistered list reads as empty). Takes the
// list's snapshot under its lock and ranks without it. Never fails; does not block.
[[nodiscard]] std::optional<AsrHotwords> current_hotwords(const AppHandle& app);

// The enabled entries ranked (pinned first; rank score higher first in the floats' total
// order, so -0 below +0 and a positive NaN above every number; usage higher first; a
// last-use time before none, the greater text first; sort order lower first; phrase
// bytes), their phrases normalised, empty and repeated ones skipped, at most 24, each
// with the entry's boost. None when nothing is produced, never an empty list.
[[nodiscard]] std::optional<AsrHotwords> hotwords_from_config(const VoiceDictionaryConfig& config);
[[nodiscard]] std::optional<AsrHotwords> hotwords_from_entries(std::span<const VoiceDictionaryEntry> entries);

// The list a save stores: each incoming phrase (normalised; blank dropped) enabled at its
// position in the sent list, keeping the id and statistics of the existing entry with the
// same normalised phrase (a blank id gets a new UUID, a non-finite boost is dropped, a
// missing boost keeps the existing one); every existing entry not matched follows,
// disabled and otherwise unchanged. Sorted by sort order, then phrase bytes.
[[nodiscard]] std::vector<VoiceDictionaryEntry> merge_dictionary_entries(std::span<const VoiceDictionaryEntry> existing,
                                                                         std::span<const VoiceDictionaryEntry> incoming);

// The live list after making sure hydration has run (a failure is logged, the list as
// it stands is returned). Never fails.
[[nodiscard]] boost::asio::awaitable<VoiceDictionaryConfig> get_config(AppHandle app);

// Hydrates, opens the store, merges `config` into the live list, saves the merge in one
// transaction and then replaces the live list with it. Errors: hydration's, the store's
// or the upsert's text unchanged; on any error the live list and the table stay as they
// were. Saves run one at a time.
[[nodiscard]] boost::asio::awaitable<base::Status> set_config(AppHandle app, VoiceDictionaryConfig config);

}  // namespace app_lib::voice_dictionary
