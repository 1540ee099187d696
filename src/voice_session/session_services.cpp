// The session manager behind the voice session interface the shortcut flows use.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/session_services.h"

#include <utility>

#include "app_lib/app_handle.h"
#include "app_lib/voice_session/engine.h"
#include "app_lib/voice_session/latency.h"

namespace app_lib::voice_input {
namespace {

using delivery::DeliveryOperationReceipt;
using voice_surface::VoiceSurfaceRevision;

class SessionManagerServices final : public VoiceSessionServices {
 public:
  boost::asio::awaitable<std::optional<ActiveSessionView>> active_session(AppHandle app) override {
    auto& slot = manager_slot(app);
    auto guard = co_await slot.mutex.lock();
    if (!slot.manager || !slot.manager->active) co_return std::nullopt;
    co_return ActiveSessionView{slot.manager->active->surface_generation};
  }

  boost::asio::awaitable<ShortcutVoiceStartAdmission> admit(DeliveryOperationReceipt receipt, AppHandle app,
                                                            std::string source_window) override {
    auto task = admit_shortcut_voice_start(receipt, app, std::move(source_window));
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<base::Status> ensure_voice_engine_ready(AppHandle app) override {
    auto task = voice_input::ensure_voice_engine_ready(app);
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<VoiceStartResult> start(AppHandle app, VoiceStartRequest request) override {
    auto& slot = manager_slot(app);
    auto task = start_voice_input_internal(app, slot, std::move(request));
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<StopResult> stop(AppHandle app, std::string source_window,
                                          std::optional<VoiceSurfaceRevision> expected) override {
    auto& slot = manager_slot(app);
    std::optional<AppHandle> marks = app;
    std::optional<std::string> no_client;
    auto task = stop_voice_input_core_with_metadata(slot, std::move(marks), std::move(no_client),
                                                    std::move(source_window), expected, VoiceStopReason::PttRelease);
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<base::Result<CancelledVoiceInput>> cancel(AppHandle app, std::string source_window,
                                                                   std::optional<VoiceSurfaceRevision> expected) override {
    auto& slot = manager_slot(app);
    std::optional<std::string> no_client;
    auto task = cancel_voice_input_core_with_metadata(slot, std::move(no_client), std::move(source_window), expected);
    auto cancelled = co_await std::move(task);
    if (cancelled) finish_cancelled_trace(app, *cancelled);
    co_return cancelled;
  }

  boost::asio::awaitable<PolishCommitResult> commit_auto_polish(AppHandle app, std::string source_window,
                                                                std::optional<VoiceSurfaceRevision> expected) override {
    auto& slot = manager_slot(app);
    auto task = commit_auto_polish_input_internal(app, slot, std::move(source_window), expected);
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

}  // namespace app_lib::voice_input
