// The checks of a proposed decision, in the order the messages name them.
#include "app_lib/memory_profile/extractor.h"

#include <string>
#include <unordered_set>

#include "app_lib/voice_personalization/types.h"
#include "base/text.h"

namespace app_lib::memory_profile::extractor {
namespace {

using types::MemoryRemove;
using types::MemoryUpsert;
using types::ValidatedMemoryMutation;

struct Seen {
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> targets;
  std::unordered_set<std::string> slots;
};

[[nodiscard]] base::Status claim_target(Seen& seen, const std::string& id) {
  if (!seen.targets.insert("id:" + id).second) return base::fail("memory extractor repeated item target", id);
  return {};
}

// Normalised `text` of 1 to `max` characters, or the empty / too-long message for `field`.
[[nodiscard]] base::Result<std::string> bounded_text(std::string_view text, std::string_view field, std::size_t max) {
  std::string normalized = voice_personalization::normalize_text(text);
  const std::size_t count = base::text::scalar_count(normalized);
  if (count == 0) return base::fail("memory extractor returned an empty " + std::string(field));
  if (count > max) {
    return base::fail("memory extractor " + std::string(field) + " is too long: " + std::to_string(count) + "/" +
                      std::to_string(max));
  }
  return normalized;
}

[[nodiscard]] base::Result<ValidatedMemoryMutation> check_upsert(Seen& seen, const MemoryUpsert& upsert) {
  if (upsert.id) {
    if (!seen.ids.contains(*upsert.id)) return base::fail("memory extractor targeted unknown item id", *upsert.id);
    if (auto claimed = claim_target(seen, *upsert.id); !claimed) return std::unexpected(claimed.error());
  }
  auto subject = bounded_text(upsert.subject, "subject", kMaxSubjectChars);
  if (!subject) return std::unexpected(subject.error());
  auto value = bounded_text(upsert.value, "value", kMaxValueChars);
  if (!value) return std::unexpected(value.error());
  if (upsert.aliases.size() > types::kMaxAliases) {
    return base::fail("memory extractor returned too many aliases: " + std::to_string(upsert.aliases.size()) + "/" +
                      std::to_string(types::kMaxAliases));
  }
  for (const auto& alias : upsert.aliases) {
    if (base::text::scalar_count(alias) > types::kMaxAliasChars) {
      return base::fail("memory extractor returned an alias that is too long");
    }
  }
  std::vector<std::string> aliases = types::normalize_aliases(upsert.aliases);
  std::string subject_key = types::normalize_subject_key(*subject);
  if (subject_key.empty()) return base::fail("memory extractor returned an invalid subject");
  std::string slot = std::string(types::as_str(upsert.kind)) + ":" + subject_key;
  if (!seen.slots.insert(slot).second) return base::fail("memory extractor repeated profile slot", slot);
  return types::ValidatedMemoryUpsert{upsert.id,        upsert.kind,      std::move(*subject),
                                      std::move(subject_key), std::move(*value), std::move(aliases)};
}

[[nodiscard]] base::Result<ValidatedMemoryMutation> check_remove(Seen& seen, const MemoryRemove& remove) {
  if (!seen.ids.contains(remove.id)) return base::fail("memory extractor targeted unknown item id", remove.id);
  if (!remove.explicit_user_request) {
    return base::fail("memory extractor proposed removal without structured explicit user request");
  }
  if (auto claimed = claim_target(seen, remove.id); !claimed) return std::unexpected(claimed.error());
  return types::ValidatedMemoryRemove{remove.id};
}

}  // namespace

base::Result<std::vector<ValidatedMemoryMutation>> validate_decision(const types::MemoryExtractionDecision& decision,
                                                                     std::span<const types::MemoryProfileItem> items) {
  const auto* proposed = std::get_if<types::MemoryMutations>(&decision);
  if (proposed == nullptr) return std::vector<ValidatedMemoryMutation>{};
  const auto& mutations = proposed->mutations;
  if (mutations.size() > kMaxMutations) {
    return base::fail("memory extractor returned too many mutations: " + std::to_string(mutations.size()) + "/" +
                      std::to_string(kMaxMutations));
  }
  Seen seen;
  for (const auto& item : items) seen.ids.insert(item.id);
  std::vector<ValidatedMemoryMutation> out;
  out.reserve(mutations.size());
  for (const auto& mutation : mutations) {
    auto checked = std::visit(
        [&](const auto& m) -> base::Result<ValidatedMemoryMutation> {
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, MemoryUpsert>) {
            return check_upsert(seen, m);
          } else {
            return check_remove(seen, m);
          }
        },
        mutation);
    if (!checked) return std::unexpected(checked.error());
    out.push_back(std::move(*checked));
  }
  return out;
}

}  // namespace app_lib::memory_profile::extractor
