// The process-wide vocabulary runtime: the store opened once, the vocabulary hydrated
// once (legacy import, then the load into the live list), both kept until a reset; and
// the live list itself, which recognition and polish read.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/voice_personalization/store.h"
#include "app_lib/voice_personalization/types.h"
#include "base/error.h"
#include "base/runtime/mutex.h"

namespace app_lib::voice_personalization {

// Managed state: the live vocabulary under one plain mutex, held only to take or swap
// the list, never across a wait. The list is an immutable snapshot, so a reader's copy
// is one reference count, however long the vocabulary. Thread-safe.
class VoiceDictionaryConfigState {
 public:
  using Entries = std::vector<VoiceDictionaryEntry>;
  [[nodiscard]] std::shared_ptr<const Entries> snapshot() const;
  [[nodiscard]] VoiceDictionaryConfig copy() const;
  void replace(Entries entries);
  void clear() { replace({}); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Entries> entries_ = std::make_shared<const Entries>();
};

// Managed state: serialises the vocabulary saves (voice_dictionary::set_config), so two
// saves at once each merge against the list the other left and neither is lost.
struct VoiceDictionarySaveLock {
  base::rt::AsyncMutex mutex;
};

// Managed state, one per process. Two slots, each an async mutex over the outcome of the
// first use: the store slot (the shared store or the opening's error) and the hydration
// slot (success or the hydration's error). An outcome, a failure included, stays until
// reset(); nothing retries on its own. Lock order: hydration slot, store slot, then the
// live list's mutex (only to replace it). Thread-safe; the awaitables resume on the
// caller's executor and run SQLite on the runtime's blocking pool.
class VoicePersonalizationRuntime {
 public:
  using StoreOutcome = base::Result<std::shared_ptr<VoicePersonalizationStore>>;

  // The kept opening, or VoicePersonalizationStore::open now (its error kept as well).
  [[nodiscard]] boost::asio::awaitable<StoreOutcome> store(AppHandle app);
  // The kept outcome, or now, under the hydration slot throughout: open the store,
  // import the legacy vocabulary, load the table ("load voice vocabulary: ..." on
  // failure) and replace the managed live list with it (when one is registered). A
  // failure leaves the live list as it was.
  [[nodiscard]] boost::asio::awaitable<base::Status> hydrate(AppHandle app);
  // Empties the store slot, then the hydration slot, never holding both; the next use
  // opens and hydrates again. The live list is not touched.
  [[nodiscard]] boost::asio::awaitable<void> reset();
  // reset() for plain threads (the local data reset); blocks while a hydration runs.
  void blocking_reset();

 private:
  base::rt::AsyncMutex store_mu_;
  std::optional<StoreOutcome> store_;
  base::rt::AsyncMutex hydration_mu_;
  std::optional<base::Status> hydration_;
};

}  // namespace app_lib::voice_personalization
