// MemoryUsageStore: cursors and records in memory, each behind its own async mutex.
#include "kivo_tovik_core/usage/store.h"

#include <algorithm>
#include <functional>

#include "kivo_tovik_core/usage/helpers.h"

namespace kivo_tovik_core::usage::store {

std::size_t MemoryUsageStore::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<AgentProvider>{}(k.provider) * 31 + std::hash<std::string>{}(k.path);
}

boost::asio::awaitable<std::optional<UsageFileCursor>> MemoryUsageStore::get_cursor(AgentProvider provider,
                                                                                   std::string path) {
  auto guard = co_await cursors_mutex_.lock();
  const auto it = cursors_.find(Key{std::move(provider), std::move(path)});
  if (it == cursors_.end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<void> MemoryUsageStore::put_cursor(UsageFileCursor cursor) {
  auto guard = co_await cursors_mutex_.lock();
  Key key{cursor.provider, cursor.path};
  cursors_.insert_or_assign(std::move(key), std::move(cursor));
}

boost::asio::awaitable<void> MemoryUsageStore::append_records(std::vector<UsageRecord> records) {
  auto guard = co_await records_mutex_.lock();
  records_.insert(records_.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
}

boost::asio::awaitable<std::vector<UsageRecord>> MemoryUsageStore::records_for_session(AgentProvider provider,
                                                                                      std::string session_id) {
  auto guard = co_await records_mutex_.lock();
  std::vector<UsageRecord> out;
  for (const auto& r : records_) {
    if (r.provider == provider && r.session_id && *r.session_id == session_id) out.push_back(r);
  }
  co_return out;
}

boost::asio::awaitable<void> MemoryUsageStore::prune_records_before(std::int64_t cutoff_unix_seconds) {
  auto guard = co_await records_mutex_.lock();
  std::erase_if(records_, [cutoff_unix_seconds](const UsageRecord& r) {
    if (!r.timestamp) return false;
    const auto seconds = helpers::timestamp_unix_seconds(*r.timestamp);
    return seconds && *seconds < cutoff_unix_seconds;
  });
}

boost::asio::awaitable<std::vector<UsageRecord>> MemoryUsageStore::records() {
  auto guard = co_await records_mutex_.lock();
  co_return records_;
}

boost::asio::awaitable<std::size_t> MemoryUsageStore::cursor_count() {
  auto guard = co_await cursors_mutex_.lock();
  co_return cursors_.size();
}

}  // namespace kivo_tovik_core::usage::store
