// SessionRecordStore: the shared store of stored session records, keyed by id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kivo_tovik_protocol/stream.h"

namespace kivo_tovik_core::active::store {

using kivo_tovik_protocol::SessionRecord;
using kivo_tovik_protocol::SessionStatus;

// Thread-safe, shared by reference counting, called from any task. No operation fails
// towards its caller: an implementation logs its own failures and answers an empty
// list, nothing or false. A record that no longer reads back is skipped by list and
// answered as nothing by get.
class SessionRecordStore {
 public:
  virtual ~SessionRecordStore() = default;
  // Most recently active first.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<SessionRecord>> list() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<SessionRecord>> get(std::string id) = 0;
  virtual boost::asio::awaitable<void> upsert(SessionRecord record) = 0;
  // Changes status and last_active of an existing record; an unknown id changes nothing.
  virtual boost::asio::awaitable<void> update_status(std::string id, SessionStatus status,
                                                     std::string last_active) = 0;
  // Whether a record was deleted.
  [[nodiscard]] virtual boost::asio::awaitable<bool> remove(std::string id) = 0;
  virtual boost::asio::awaitable<void> clear() = 0;
};

}  // namespace kivo_tovik_core::active::store
