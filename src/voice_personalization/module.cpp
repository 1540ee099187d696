// The vocabulary module's managed state, reset hook and start-up hydration.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_personalization/module.h"

#include "app_lib/local_data.h"
#include "app_lib/run.h"
#include "app_lib/startup_service.h"
#include "app_lib/voice_personalization/runtime.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::voice_personalization {
namespace {

constexpr base::log::Target kVoicePersonalizationModuleLog{"app_lib::voice_personalization"};

boost::asio::awaitable<void> hydrate_at_start(AppHandle app, std::shared_ptr<VoicePersonalizationRuntime> runtime) {
  using startup_service::StartupServiceStatus;
  const AppHandle handle = app;
  const auto held = runtime;
  const base::Status hydrated = co_await held->hydrate(handle);
  if (hydrated) {
    startup_service::mark(handle, kVoiceDataServiceId, kVoiceDataServiceLabel, StartupServiceStatus::ready);
  } else {
    kVoicePersonalizationModuleLog.warn("[VoicePersonalization] Startup hydration failed: {}", hydrated.error());
    startup_service::mark(handle, kVoiceDataServiceId, kVoiceDataServiceLabel, StartupServiceStatus::failed,
                          hydrated.error());
  }
}

}  // namespace

void register_voice_personalization_module(AppOptions& options) {
  options.modules.emplace_back([](const AppHandle& app) {
    app.manage(std::make_shared<VoicePersonalizationRuntime>());
    app.manage(std::make_shared<VoiceDictionaryConfigState>());
    app.manage(std::make_shared<VoiceDictionarySaveLock>());
    app.state<local_data::LocalDataReset>().add("voice_personalization", [](const AppHandle& a) -> base::Status {
      a.state<VoiceDictionaryConfigState>().clear();
      a.state<VoicePersonalizationRuntime>().blocking_reset();
      return {};
    });
  });
}

void start_voice_data_hydration(const AppHandle& app) {
  auto runtime = app.try_state<VoicePersonalizationRuntime>();
  if (!runtime) {
    kVoicePersonalizationModuleLog.debug("[VoicePersonalization] No vocabulary runtime in this build; start-up hydration skipped");
    return;
  }
  startup_service::mark(app, kVoiceDataServiceId, kVoiceDataServiceLabel,
                        startup_service::StartupServiceStatus::pending, std::string(kVoiceDataPendingMessage));
  (void)app.runtime().spawn(hydrate_at_start(app, std::move(runtime)));
}

}  // namespace app_lib::voice_personalization
