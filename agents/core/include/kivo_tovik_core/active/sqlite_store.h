// SqliteSessionRecordStore: SessionRecordStore over one SQLite table, each record kept
// as its JSON text beside its id and last-active text.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/active/store.h"

namespace kivo_tovik_core::active::store {

// Statements run on the runtime's blocking pool under one connection lock; failures
// are logged and answered as the interface says (empty, nothing, false). The runtime
// must outlive the store.
class SqliteSessionRecordStore final : public SessionRecordStore {
 public:
  // Opens (creating) the database and its table "agent_session_records".
  // Error: "open session record store: <cause>".
  [[nodiscard]] static base::Result<std::shared_ptr<SqliteSessionRecordStore>> open(
      base::rt::Runtime& runtime, const std::filesystem::path& database);
  ~SqliteSessionRecordStore() override;

  [[nodiscard]] boost::asio::awaitable<std::vector<SessionRecord>> list() override;
  [[nodiscard]] boost::asio::awaitable<std::optional<SessionRecord>> get(std::string id) override;
  boost::asio::awaitable<void> upsert(SessionRecord record) override;
  boost::asio::awaitable<void> update_status(std::string id, SessionStatus status, std::string last_active) override;
  [[nodiscard]] boost::asio::awaitable<bool> remove(std::string id) override;
  boost::asio::awaitable<void> clear() override;

  struct Impl;

 private:
  SqliteSessionRecordStore(base::rt::Runtime& runtime, std::shared_ptr<Impl> impl);
  base::rt::Runtime& runtime_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo_tovik_core::active::store
