// The memory profile procedures over the memory profile store. Synchronous: the store
// blocks on SQLite, and synchronous procedures run on the blocking pool.
#include "app_lib/local_api/domains/memory_profile.h"

#include "app_lib/local_api/domains.h"
#include "app_lib/memory_profile/json.h"
#include "app_lib/memory_profile/store.h"

namespace app_lib::local_api::domains::memory_profile {

namespace {

using app_lib::memory_profile::store::MemoryProfileStore;
using app_lib::memory_profile::types::MemoryProfile;
using app_lib::memory_profile::types::MemoryProfileSettingsPatch;

ProcResult<MemoryProfile> get_profile(const LocalApiContext& ctx) {
  auto store = MemoryProfileStore::from_app(ctx.app);
  if (!store) return std::unexpected(ErrorRecord::internal(std::move(store.error())));
  return owner(store->load_reading_past_damage("memory profile page"));
}

ProcResult<MemoryProfile> update_settings(const LocalApiContext& ctx, MemoryProfileSettingsPatch patch) {
  auto store = MemoryProfileStore::from_app(ctx.app);
  if (!store) return std::unexpected(ErrorRecord::internal(std::move(store.error())));
  if (auto updated = store->update_settings(patch); !updated) {
    return std::unexpected(ErrorRecord::internal(std::move(updated.error())));
  }
  return owner(store->load_reading_past_damage("memory profile page"));
}

ProcResult<MemoryProfile> clear_profile(const LocalApiContext& ctx) {
  auto store = MemoryProfileStore::from_app(ctx.app);
  if (!store) return std::unexpected(ErrorRecord::internal(std::move(store.error())));
  if (auto cleared = store->clear_items(); !cleared) {
    return std::unexpected(ErrorRecord::internal(std::move(cleared.error())));
  }
  return owner(store->load_reading_past_damage("memory profile page"));
}

constexpr std::string_view kNs = "memoryProfile";

}  // namespace

ProcedureTable router() {
  ProcedureTable t;
  t.add<Nothing, MemoryProfile>("getProfile", Access::read, api_route(kNs, "getProfile"), get_profile);
  t.add<MemoryProfileSettingsPatch, MemoryProfile>("updateSettings", Access::change, api_route(kNs, "updateSettings"),
                                                   update_settings);
  t.add<Nothing, MemoryProfile>("clearProfile", Access::change, api_route(kNs, "clearProfile"), clear_profile);
  return t;
}

}  // namespace app_lib::local_api::domains::memory_profile
