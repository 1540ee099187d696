// Selection, ordering and rendering of the profile lines within their budget.
#include "app_lib/memory_profile/projection.h"

#include <algorithm>

#include "base/text.h"

namespace app_lib::memory_profile::projection {

MemoryProjection project(std::span<const MemoryProfileItem> items, std::span<const MemoryProfileKind> kinds,
                         std::size_t max_items, std::size_t max_chars, bool include_ids) {
  std::vector<const MemoryProfileItem*> chosen;
  for (const auto& item : items) {
    if (std::find(kinds.begin(), kinds.end(), item.kind) != kinds.end()) chosen.push_back(&item);
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const MemoryProfileItem* a, const MemoryProfileItem* b) {
    if (a->kind != b->kind) return a->kind < b->kind;
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
    if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
    return a->subject < b->subject;
  });
  if (chosen.size() > max_items) chosen.resize(max_items);

  MemoryProjection out;
  std::size_t total = 0;
  std::string line;
  for (const MemoryProfileItem* item : chosen) {
    line.clear();
    if (include_ids) line.append("id=").append(item->id).append(" | ");
    line.append(types::as_str(item->kind)).append(" | ").append(item->subject).append(" = ").append(item->value);
    for (std::size_t i = 0; i < item->aliases.size(); ++i) line.append(i == 0 ? "; aliases=" : ", ").append(item->aliases[i]);
    total += base::text::scalar_count(line) + (out.items.empty() ? 0 : 1);
    if (total > max_chars) break;
    if (!out.items.empty()) out.text.push_back('\n');
    out.text.append(line);
    out.items.push_back(*item);
  }
  return out;
}

}  // namespace app_lib::memory_profile::projection
