// The vocabulary and feedback-history procedures: thin adapters over the vocabulary
// operations and the personalization runtime, run as the request's own task since both
// wait on the runtime's slots.
#include "app_lib/local_api/domains/voice_personalization.h"

#include <memory>
#include <vector>

#include "app_lib/local_api/domains.h"
#include "app_lib/voice_dictionary/dictionary.h"
#include "app_lib/voice_personalization/json.h"
#include "app_lib/voice_personalization/runtime.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::local_api::domains::voice_personalization {

namespace {

namespace vp = app_lib::voice_personalization;
using vp::VoiceDictionaryConfig;
using vp::VoiceMemoryFeedbackEvent;
template <class T>
using Async = boost::asio::awaitable<ProcResult<T>>;

constexpr base::log::Target kVoicePersonalizationLog{"app_lib::voice_memory"};

Async<VoiceDictionaryConfig> get_dictionary_config(LocalApiContext ctx) {
  auto pending = voice_dictionary::get_config(ctx.app);
  co_return co_await std::move(pending);
}

Async<VoiceDictionaryConfig> set_dictionary_config(LocalApiContext ctx, VoiceDictionaryConfig config) {
  auto saving = voice_dictionary::set_config(ctx.app, std::move(config));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(ErrorRecord::internal(std::move(saved.error())));
  auto reading = voice_dictionary::get_config(ctx.app);
  co_return co_await std::move(reading);
}

// The feedback listing as one blocking job (a named type: g++ 12 mishandles lambda
// captures inside coroutines).
struct LoadFeedbackEvents {
  std::shared_ptr<vp::VoicePersonalizationStore> store;
  base::Result<std::vector<VoiceMemoryFeedbackEvent>> operator()() const { return store->load_feedback_events(); }
};

Async<std::vector<VoiceMemoryFeedbackEvent>> list_memory_feedback_events(LocalApiContext ctx) {
  const auto runtime = ctx.app.state_ptr<vp::VoicePersonalizationRuntime>();
  auto hydrating = runtime->hydrate(ctx.app);
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) {
    kVoicePersonalizationLog.warn("[VoiceMemory] Failed to hydrate feedback events: {}", hydrated.error());
    co_return std::vector<VoiceMemoryFeedbackEvent>{};
  }
  auto opening = runtime->store(ctx.app);
  auto store = co_await std::move(opening);
  if (!store) co_return std::unexpected(ErrorRecord::internal(std::move(store.error())));
  LoadFeedbackEvents job{std::move(*store)};
  auto loading = ctx.app.runtime().spawn_blocking(std::move(job));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(ErrorRecord::internal(std::move(loaded.error())));
  co_return owner(std::move(*loaded));
}

}  // namespace

ProcedureTable dictionary_router() {
  ProcedureTable t;
  t.add_async<Nothing, VoiceDictionaryConfig>("getConfig", Access::read, {}, get_dictionary_config);
  t.add_async<VoiceDictionaryConfig, VoiceDictionaryConfig>("setConfig", Access::change, {}, set_dictionary_config);
  return t;
}

ProcedureTable memory_history_router() {
  ProcedureTable t;
  t.add_async<Nothing, std::vector<VoiceMemoryFeedbackEvent>>("listFeedbackEvents", Access::read, {},
                                                              list_memory_feedback_events);
  return t;
}

}  // namespace app_lib::local_api::domains::voice_personalization
