// The memory profile store: three tables of drevan.db over the shared connection pool.
// It keeps no cache and takes no lock of its own: every call reads or writes the
// database, and a batch of changes is one SQLite transaction under the 96-item limit.
// Every call blocks (SQLite I/O, up to the pool's wait for a connection): async callers
// run it on the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/db.h"
#include "app_lib/memory_profile/types.h"
#include "base/error.h"

namespace app_lib::memory_profile::store {

using types::MemoryProfile;
using types::MemoryProfileItem;
using types::MemoryProfileSettings;
using types::MemoryProfileSettingsPatch;
using types::ValidatedMemoryMutation;

// Most items the profile holds; a listing returns at most this many rows.
inline constexpr std::size_t kMaxItems = 96;

// What apply_mutations stamps on every item it writes.
struct MemoryMutationSource {
  std::string id;
  types::MemoryProfileSourceKind kind = types::MemoryProfileSourceKind::local_agent_turn;
};

// A handle on the shared pool; cheap to copy, opened anew for each use.
class MemoryProfileStore {
 public:
  // The shared pool of drevan.db (its errors as they are), then open().
  [[nodiscard]] static base::Result<MemoryProfileStore> from_app(const AppHandle& app);
  // Creates the tables when missing, runs the one-time legacy migration, seeds the
  // settings row; stops at the first error ("ensure memory profile schema: ...",
  // the migration's messages, "seed memory profile settings: ...").
  [[nodiscard]] static base::Result<MemoryProfileStore> open(std::shared_ptr<db::SqlitePool> pool);

  // The "default" row; a switch that is not an integer counts as on, an unreadable time
  // is now. Errors: "load memory profile settings: ...", "memory profile settings row is
  // missing".
  [[nodiscard]] base::Result<MemoryProfileSettings> load_settings() const;
  // At most 96 items by kind order, latest update first, then subject ignoring ASCII case.
  // One damaged row fails the listing with its message ("unknown memory profile kind:
  // Terminology", "read memory profile ...: ...", "list memory profile items: ...").
  [[nodiscard]] base::Result<std::vector<MemoryProfileItem>> list_items() const;
  // load_settings, then list_items.
  [[nodiscard]] base::Result<MemoryProfile> load_profile() const;
  // load_profile without the rows that do not read: their messages go to `damaged`.
  [[nodiscard]] base::Result<MemoryProfile> load_readable_profile(std::vector<std::string>& damaged) const;
  // load_readable_profile, the damaged rows reported with report_damaged_rows.
  [[nodiscard]] base::Result<MemoryProfile> load_reading_past_damage(std::string_view reader) const;
  // The patched switches with updated_at now, read and written in one immediate
  // transaction; created_at never changes.
  [[nodiscard]] base::Result<MemoryProfileSettings> update_settings(const MemoryProfileSettingsPatch& patch) const;
  // Deletes every item; settings and the migration marker stay.
  [[nodiscard]] base::Status clear_items() const;
  // Applies `mutations` in order in one transaction and returns the listing after it
  // (read inside it, past damaged rows, which are reported: a listing whose query fails
  // undoes the batch, a committed one is success).
  // Nothing is applied when any step fails: an empty source id, a missing target ("memory
  // profile item not found: <id>"), a slot collision ("update memory profile item: ..."),
  // or more than 96 rows ("memory profile item limit exceeded: <n>/96").
  [[nodiscard]] base::Result<std::vector<MemoryProfileItem>> apply_mutations(
      const MemoryMutationSource& source, std::span<const ValidatedMemoryMutation> mutations) const;

  [[nodiscard]] const std::shared_ptr<db::SqlitePool>& pool() const noexcept { return pool_; }

 private:
  explicit MemoryProfileStore(std::shared_ptr<db::SqlitePool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::SqlitePool> pool_;
};

// Logs one warning naming `reader`, the count and the first message, unless every one of
// `damaged` was reported before in this process (a damaged row is told once, not at each
// reading).
void report_damaged_rows(std::string_view reader, const std::vector<std::string>& damaged);

// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
[[nodiscard]] std::string now_rfc3339();

}  // namespace app_lib::memory_profile::store
