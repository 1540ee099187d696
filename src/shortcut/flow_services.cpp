// The session manager behind the shortcut flows' voice session interface, and the module
// that manages it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/flow_services.h"

#include <utility>

#include "app_lib/run.h"
#include "app_lib/shortcut/ask_flows.h"
#include "app_lib/voice_session/engine.h"
#include "app_lib/voice_session/latency.h"

namespace app_lib::shortcut::flows {
namespace {

namespace vi = voice_input;

class SessionManagerServices final : public VoiceSessionServices {
 public:
  boost::asio::awaitable<std::optional<ActiveSessionView>> active_session(AppHandle app) override {
    auto& slot = vi::manager_slot(app);
    auto guard = co_await slot.mutex.lock();
    if (!slot.manager || !slot.manager->active) co_return std::nullopt;
    co_return ActiveSessionView{slot.manager->active->surface_generation};
  }

  boost::asio::awaitable<ShortcutVoiceStartAdmission> admit(DeliveryOperationReceipt receipt, AppHandle app,
                                                            std::string source_window) override {
    auto task = vi::admit_shortcut_voice_start(receipt, app, std::move(source_window));
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<base::Status> ensure_voice_engine_ready(AppHandle app) override {
    auto task = vi::ensure_voice_engine_ready(app);
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<VoiceStartResult> start(AppHandle app, VoiceStartRequest request) override {
    auto& slot = vi::manager_slot(app);
    auto task = vi::start_voice_input_internal(app, slot, std::move(request));
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<StopResult> stop(AppHandle app, std::string source_window,
                                          std::optional<VoiceSurfaceRevision> expected) override {
    auto& slot = vi::manager_slot(app);
    std::optional<AppHandle> marks = app;
    std::optional<std::string> no_client;
    auto task = vi::stop_voice_input_core_with_metadata(slot, std::move(marks), std::move(no_client),
                                                        std::move(source_window), expected,
                                                        vi::VoiceStopReason::PttRelease);
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<base::Result<CancelledVoiceInput>> cancel(AppHandle app, std::string source_window,
                                                                   std::optional<VoiceSurfaceRevision> expected) override {
    auto& slot = vi::manager_slot(app);
    std::optional<std::string> no_client;
    auto task = vi::cancel_voice_input_core_with_metadata(slot, std::move(no_client), std::move(source_window),
                                                          expected);
    auto cancelled = co_await std::move(task);
    if (cancelled) vi::finish_cancelled_trace(app, *cancelled);
    co_return cancelled;
  }

  boost::asio::awaitable<PolishCommitResult> commit_auto_polish(AppHandle app, std::string source_window,
                                                                std::optional<VoiceSurfaceRevision> expected) override {
    auto& slot = vi::manager_slot(app);
    auto task = vi::commit_auto_polish_input_internal(app, slot, std::move(source_window), expected);
    co_return co_await std::move(task);
  }

  void emit_mark(const AppHandle& app, std::string_view session_id, std::string_view stage,
                 std::optional<base::json::Value> detail) override {
    voice_latency::emit_mark(app, session_id, stage, std::move(detail), false, false);
  }
};

}  // namespace

std::shared_ptr<VoiceSessionServices> voice_session_manager_services() {
  return std::make_shared<SessionManagerServices>();
}

VoiceSessionServices& voice_session_services(const AppHandle& app) { return app.state<VoiceSessionServices>(); }

}  // namespace app_lib::shortcut::flows

namespace app_lib::shortcut {

void register_shortcut_flows_module(AppOptions& options, std::shared_ptr<flows::VoiceSessionServices> services,
                                    std::shared_ptr<ask_flows::AskAnythingFlows> ask) {
  options.modules.emplace_back([services = std::move(services), ask = std::move(ask)](const AppHandle& app) {
    app.manage<flows::VoiceSessionServices>(services ? services : flows::voice_session_manager_services());
    app.manage<ask_flows::AskAnythingFlows>(ask ? ask : ask_flows::make_ask_anything_flows());
  });
}

}  // namespace app_lib::shortcut
