// Hotword ranking over the live vocabulary, the merge of an edited vocabulary, and the
// vocabulary read and save.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_dictionary/dictionary.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app_lib/app_handle.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "base/uuid.h"

namespace app_lib::voice_dictionary {
namespace {

constexpr base::log::Target kDictionaryLog{"app_lib::voice_dictionary"};

using voice_personalization::normalize_text;
using voice_personalization::VoicePersonalizationRuntime;

// The IEEE total order as a signed integer: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
[[nodiscard]] std::int64_t total_order_key(double value) noexcept {
  auto bits = std::bit_cast<std::int64_t>(value);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

// True when `a` ranks before `b`. The last key, the position in the list, makes the order
// total, so any sort of the pointers gives the stable sort's order.
[[nodiscard]] bool ranks_before(const VoiceDictionaryEntry* a, const VoiceDictionaryEntry* b) noexcept {
  if (a->pinned != b->pinned) return a->pinned;
  const std::int64_t ra = total_order_key(a->rank_score);
  const std::int64_t rb = total_order_key(b->rank_score);
  if (ra != rb) return ra > rb;
  if (a->usage_count != b->usage_count) return a->usage_count > b->usage_count;
  if (a->last_used_at.has_value() != b->last_used_at.has_value()) return a->last_used_at.has_value();
  if (a->last_used_at && *a->last_used_at != *b->last_used_at) return *a->last_used_at > *b->last_used_at;
  if (a->sort_order != b->sort_order) return a->sort_order < b->sort_order;
  if (const int c = a->phrase.compare(b->phrase); c != 0) return c < 0;
  return a < b;
}

[[nodiscard]] std::int32_t clamp_i32(std::size_t n) {
  return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

[[nodiscard]] std::string new_id() { return base::Uuid::new_v4().to_string(); }

}  // namespace

std::optional<AsrHotwords> hotwords_from_entries(std::span<const VoiceDictionaryEntry> entries) {
  std::vector<const VoiceDictionaryEntry*> ranked;
  ranked.reserve(entries.size());
  for (const auto& entry : entries) {
    if (entry.enabled) ranked.push_back(&entry);
  }
  AsrHotwords out;
  // Only the head is ever read: sort it in chunks, a little past the limit so that a few
  // skipped phrases need no second pass.
  constexpr std::size_t kChunk = kMaxHotwords + 8;
  std::size_t sorted = 0;
  for (std::size_t i = 0; i < ranked.size() && out.items.size() < kMaxHotwords; ++i) {
    if (i == sorted) {
      const std::size_t end = std::min(ranked.size(), sorted + kChunk);
      std::partial_sort(ranked.begin() + static_cast<std::ptrdiff_t>(sorted),
                        ranked.begin() + static_cast<std::ptrdiff_t>(end), ranked.end(), ranks_before);
      sorted = end;
    }
    std::string word = normalize_text(ranked[i]->phrase);
    if (word.empty()) continue;
    const bool taken = std::any_of(out.items.begin(), out.items.end(),
                                   [&](const AsrHotword& h) { return h.word == word; });
    if (taken) continue;
    AsrHotword hotword;
    hotword.word = std::move(word);
    hotword.boost = ranked[i]->boost;
    out.items.push_back(std::move(hotword));
  }
  if (out.items.empty()) return std::nullopt;
  return out;
}

std::optional<AsrHotwords> hotwords_from_config(const VoiceDictionaryConfig& config) {
  return hotwords_from_entries(config.entries);
}

std::optional<AsrHotwords> current_hotwords(const AppHandle& app) {
  const auto live = app.try_state<VoiceDictionaryConfigState>();
  if (!live) return std::nullopt;
  const auto entries = live->snapshot();
  return hotwords_from_entries(*entries);
}

std::vector<VoiceDictionaryEntry> merge_dictionary_entries(std::span<const VoiceDictionaryEntry> existing,
                                                           std::span<const VoiceDictionaryEntry> incoming) {
  std::unordered_map<std::string, const VoiceDictionaryEntry*> by_phrase;
  by_phrase.reserve(existing.size());
  for (const auto& entry : existing) by_phrase.insert_or_assign(normalize_text(entry.phrase), &entry);

  std::vector<VoiceDictionaryEntry> merged;
  merged.reserve(existing.size() + incoming.size());
  std::unordered_set<std::string> recorded;
  std::size_t n = 0;
  for (const auto& sent : incoming) {
    std::string phrase = normalize_text(sent.phrase);
    if (phrase.empty()) continue;
    std::optional<float> boost;
    if (sent.boost && std::isfinite(*sent.boost)) boost = sent.boost;
    VoiceDictionaryEntry result;
    if (auto found = by_phrase.find(phrase); found != by_phrase.end()) {
      const VoiceDictionaryEntry& old = *found->second;
      result = old;
      result.boost = boost ? boost : old.boost;
    } else {
      result.id = base::text::is_blank(sent.id) ? new_id() : sent.id;
      result.boost = boost;
      result.pinned = false;
      result.usage_count = 0;
      result.last_used_at.reset();
      result.rank_score = 0;
    }
    result.phrase = std::move(phrase);
    result.enabled = true;
    result.sort_order = clamp_i32(n++);
    recorded.insert(result.id);
    merged.push_back(std::move(result));
  }
  for (const auto& old : existing) {
    if (recorded.contains(old.id)) continue;
    VoiceDictionaryEntry kept = old;
    kept.enabled = false;
    merged.push_back(std::move(kept));
  }
  std::stable_sort(merged.begin(), merged.end(), [](const VoiceDictionaryEntry& a, const VoiceDictionaryEntry& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.phrase < b.phrase;
  });
  return merged;
}

boost::asio::awaitable<VoiceDictionaryConfig> get_config(AppHandle app) {
  const AppHandle handle = app;
  const auto runtime = handle.state_ptr<VoicePersonalizationRuntime>();
  if (auto hydrated = co_await runtime->hydrate(handle); !hydrated) {
    kDictionaryLog.warn("[VoiceDictionary] Failed to hydrate before read: {}", hydrated.error());
  }
  co_return handle.state<VoiceDictionaryConfigState>().copy();
}

boost::asio::awaitable<base::Status> set_config(AppHandle app, VoiceDictionaryConfig config) {
  const AppHandle handle = app;
  const VoiceDictionaryConfig sent = std::move(config);
  const auto runtime = handle.state_ptr<VoicePersonalizationRuntime>();
  const auto live = handle.state_ptr<VoiceDictionaryConfigState>();
  auto& save_lock = handle.state<VoiceDictionarySaveLock>();
  auto serialised = co_await save_lock.mutex.lock();

  if (auto hydrated = co_await runtime->hydrate(handle); !hydrated) co_return hydrated;
  auto store = co_await runtime->store(handle);
  if (!store) co_return std::unexpected(store.error());

  const auto existing = live->snapshot();
  auto merged = std::make_shared<std::vector<VoiceDictionaryEntry>>(merge_dictionary_entries(*existing, sent.entries));
  const auto hotwords = hotwords_from_entries(*merged);
  const std::size_t enabled =
      static_cast<std::size_t>(std::count_if(merged->begin(), merged->end(), [](const auto& e) { return e.enabled; }));

  std::shared_ptr<voice_personalization::VoicePersonalizationStore> opened = *store;
  auto write = [opened, merged] { return opened->upsert_vocabulary(*merged); };
  auto written = co_await handle.runtime().spawn_blocking(std::move(write));
  if (!written) co_return std::unexpected(written.error());
  if (!*written) co_return std::unexpected(written->error());

  const std::size_t total = merged->size();
  live->replace(std::move(*merged));
  kDictionaryLog.info("[VoiceDictionary] Saved vocabulary total_entries={} enabled_entries={} hotwords={}", total, enabled,
            hotwords ? hotwords->items.size() : 0);
  kDictionaryLog.info("[VoiceDictionary] Hotwords apply on next turn only limit={}", kMaxHotwords);
  co_return base::Status{};
}

}  // namespace app_lib::voice_dictionary
