// The vocabulary runtime's two slots, hydration and reset, and the live list.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_personalization/runtime.h"

#include <utility>

#include "app_lib/app_handle.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::voice_personalization {
namespace {

constexpr base::log::Target kVoicePersonalizationRuntimeLog{"app_lib::voice_personalization"};

// Import, then load; blocks on SQLite.
[[nodiscard]] base::Result<VoiceDictionaryConfig> import_and_load(const AppHandle& app,
                                                                  const VoicePersonalizationStore& store) {
  auto imported = store.import_legacy_data(app);
  if (!imported) return std::unexpected(imported.error());
  kVoicePersonalizationRuntimeLog.info("[VoicePersonalization] Startup import vocabulary={}", *imported);
  auto loaded = store.load_dictionary_config();
  if (!loaded) return base::fail("load voice vocabulary", loaded.error());
  return std::move(*loaded);
}

}  // namespace

std::shared_ptr<const VoiceDictionaryConfigState::Entries> VoiceDictionaryConfigState::snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

VoiceDictionaryConfig VoiceDictionaryConfigState::copy() const {
  const auto entries = snapshot();
  return VoiceDictionaryConfig{*entries};
}

void VoiceDictionaryConfigState::replace(Entries entries) {
  auto next = std::make_shared<const Entries>(std::move(entries));
  std::shared_ptr<const Entries> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(entries_, std::move(next));
  }
  // `old` is released here, outside the lock.
}

boost::asio::awaitable<VoicePersonalizationRuntime::StoreOutcome> VoicePersonalizationRuntime::store(AppHandle app) {
  const AppHandle handle = app;
  auto guard = co_await store_mu_.lock();
  if (store_) co_return *store_;
  auto open = [handle] { return VoicePersonalizationStore::open(handle); };
  auto opened = co_await handle.runtime().spawn_blocking(std::move(open));
  StoreOutcome outcome = opened ? std::move(*opened) : StoreOutcome(std::unexpected(opened.error()));
  store_ = outcome;
  co_return outcome;
}

boost::asio::awaitable<base::Status> VoicePersonalizationRuntime::hydrate(AppHandle app) {
  const AppHandle handle = app;
  auto guard = co_await hydration_mu_.lock();
  if (hydration_) co_return *hydration_;
  base::Status outcome;
  auto store_outcome = co_await store(handle);
  if (!store_outcome) {
    outcome = std::unexpected(store_outcome.error());
  } else {
    std::shared_ptr<VoicePersonalizationStore> opened = *store_outcome;
    auto work = [handle, opened] { return import_and_load(handle, *opened); };
    auto loaded = co_await handle.runtime().spawn_blocking(std::move(work));
    if (!loaded) {
      outcome = std::unexpected(loaded.error());
    } else if (!*loaded) {
      outcome = std::unexpected(loaded->error());
    } else if (auto live = handle.try_state<VoiceDictionaryConfigState>()) {
      live->replace(std::move((*loaded)->entries));
    }
  }
  hydration_ = outcome;
  co_return outcome;
}

boost::asio::awaitable<void> VoicePersonalizationRuntime::reset() {
  {
    auto guard = co_await store_mu_.lock();
    store_.reset();
  }
  auto guard = co_await hydration_mu_.lock();
  hydration_.reset();
}

void VoicePersonalizationRuntime::blocking_reset() {
  {
    auto guard = store_mu_.blocking_lock();
    store_.reset();
  }
  auto guard = hydration_mu_.blocking_lock();
  hydration_.reset();
}

}  // namespace app_lib::voice_personalization
