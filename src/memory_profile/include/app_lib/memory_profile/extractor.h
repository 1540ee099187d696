// Validation of the profile changes a language model proposed after an assistant turn.
#pragma once

#include <span>
#include <vector>

#include "app_lib/memory_profile/types.h"
#include "base/error.h"

namespace app_lib::memory_profile::extractor {

inline constexpr std::size_t kMaxMutations = 12;
inline constexpr std::size_t kMaxSubjectChars = 120;
inline constexpr std::size_t kMaxValueChars = 600;

// The mutations of `decision` checked in order against the current `items` (whose ids
// only are looked at) and returned normalised, in input order; "no change" gives none.
// The first bad mutation rejects the whole decision with its message ("memory extractor
// ..."). Collisions with existing slots are the store's to refuse or merge.
[[nodiscard]] base::Result<std::vector<types::ValidatedMemoryMutation>> validate_decision(
    const types::MemoryExtractionDecision& decision, std::span<const types::MemoryProfileItem> items);

}  // namespace app_lib::memory_profile::extractor
