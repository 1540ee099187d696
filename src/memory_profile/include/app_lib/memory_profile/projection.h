// The memory profile rendered into a bounded text block, one line per fact, for
// recognition context, polish prompts and assistant instructions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "app_lib/memory_profile/types.h"

namespace app_lib::memory_profile::projection {

using types::MemoryProfileItem;
using types::MemoryProfileKind;

// The rendered items in rendering order and their lines joined by "\n" (empty when
// nothing was rendered).
struct MemoryProjection {
  std::vector<MemoryProfileItem> items;
  std::string text;
};

// The items of `kinds`, sorted stably by kind order, then `updated_at` descending, then
// `subject` ascending (both byte by byte), at most `max_items` of them, rendered as
// "[id=<id> | ]<kind> | <subject> = <value>[; aliases=<a>, <b>]". Lines are taken while
// their characters plus one per joining line break stay within `max_chars`; the first
// line that does not fit ends the block. Never fails; reads no settings.
[[nodiscard]] MemoryProjection project(std::span<const MemoryProfileItem> items,
                                       std::span<const MemoryProfileKind> kinds, std::size_t max_items,
                                       std::size_t max_chars, bool include_ids);

}  // namespace app_lib::memory_profile::projection
