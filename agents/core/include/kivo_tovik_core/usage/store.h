// UsageStore: where the usage scanner keeps file cursors and usage records, and the
// in-memory MemoryUsageStore the quota probe fills with one full scan.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/mutex.h"
#include "kivo_tovik_core/usage/records.h"

namespace kivo_tovik_core::usage::store {

// Every operation is asynchronous and never fails towards its caller. Implementations
// are shared by reference counting and may be used from any task concurrently.
class UsageStore {
 public:
  virtual ~UsageStore() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<UsageFileCursor>> get_cursor(AgentProvider provider,
                                                                                         std::string path) = 0;
  // Stores under the cursor's own (provider, path), replacing what was there.
  virtual boost::asio::awaitable<void> put_cursor(UsageFileCursor cursor) = 0;
  // Appends in order, duplicates kept.
  virtual boost::asio::awaitable<void> append_records(std::vector<UsageRecord> records) = 0;
  // Records of this provider whose session id is present and equal, in stored order.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<UsageRecord>> records_for_session(
      AgentProvider provider, std::string session_id) = 0;
  // Removes records whose timestamp converts (timestamp_unix_seconds) to before
  // `cutoff_unix_seconds`; others keep their order.
  virtual boost::asio::awaitable<void> prune_records_before(std::int64_t cutoff_unix_seconds) = 0;
};

// Cursors and records each behind their own asynchronous mutex, held for one
// operation; no operation holds both.
class MemoryUsageStore final : public UsageStore {
 public:
  MemoryUsageStore() = default;
  [[nodiscard]] boost::asio::awaitable<std::optional<UsageFileCursor>> get_cursor(AgentProvider provider,
                                                                                 std::string path) override;
  boost::asio::awaitable<void> put_cursor(UsageFileCursor cursor) override;
  boost::asio::awaitable<void> append_records(std::vector<UsageRecord> records) override;
  [[nodiscard]] boost::asio::awaitable<std::vector<UsageRecord>> records_for_session(AgentProvider provider,
                                                                                    std::string session_id) override;
  boost::asio::awaitable<void> prune_records_before(std::int64_t cutoff_unix_seconds) override;

  // A copy of every record in stored order.
  [[nodiscard]] boost::asio::awaitable<std::vector<UsageRecord>> records();
  [[nodiscard]] boost::asio::awaitable<std::size_t> cursor_count();

 private:
  struct Key {
    AgentProvider provider;
    std::string path;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  base::rt::AsyncMutex cursors_mutex_;
  std::unordered_map<Key, UsageFileCursor, KeyHash> cursors_;
  base::rt::AsyncMutex records_mutex_;
  std::vector<UsageRecord> records_;
};

}  // namespace kivo_tovik_core::usage::store
