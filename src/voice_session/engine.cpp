// Voice engine initialisation and status, and its two named commands.
#include "app_lib/voice_session/engine.h"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include "app_lib/ipc/command_table.h"
#include "app_lib/startup_service.h"
#include "app_lib/voice_session/events.h"
#include "base/log.h"
#include "base/runtime/clock.h"

namespace app_lib::voice_input {
namespace {

constexpr base::log::Target kVoiceSessionEngineLog{"app_lib::voice_input::engine"};
using startup_service::StartupServiceStatus;

void mark_service(const AppHandle& app, StartupServiceStatus status, std::optional<std::string> message) {
  startup_service::mark(app, kVoiceEngineServiceId, kVoiceEngineServiceLabel, status, std::move(message));
}

boost::asio::awaitable<base::Result<VoiceEngineStatusSnapshot>> status_command(ipc::CommandContext context,
                                                                               ipc::NoArgs) {
  co_return co_await get_voice_engine_status(std::move(context.app));
}

boost::asio::awaitable<base::Status> init_command(ipc::CommandContext context, ipc::NoArgs) {
  co_await init_voice_engine(std::move(context.app));
  co_return base::Status{};
}

}  // namespace

boost::asio::awaitable<void> init_voice_engine(AppHandle app) {
  auto& state = engine_status_state(app);
  {
    auto guard = co_await state.mutex.lock();
    switch (state.status.kind) {
      case VoiceEngineStatus::Kind::Ready:
        mark_service(app, StartupServiceStatus::ready, std::nullopt);
        co_return;
      case VoiceEngineStatus::Kind::Loading:
        mark_service(app, StartupServiceStatus::pending, "Initialization already in progress");
        co_return;
      case VoiceEngineStatus::Kind::Error:
        kVoiceSessionEngineLog.warn("[VoiceInput] Retrying after previous init error: {}", state.status.message);
        break;
      case VoiceEngineStatus::Kind::Unknown:
        break;
    }
    state.status = VoiceEngineStatus::loading();
  }
  mark_service(app, StartupServiceStatus::pending, "Initializing voice pipeline");
  co_await emit_engine_status(app, VoiceEngineStatus::loading());
  {
    auto& slot = manager_slot(app);
    auto guard = co_await slot.mutex.lock();
    if (!slot.manager) slot.manager.emplace();
  }
  mark_service(app, StartupServiceStatus::ready, std::nullopt);
  co_await emit_engine_status(app, VoiceEngineStatus::ready());
  kVoiceSessionEngineLog.info("[VoiceInput] Voice pipeline host initialized");
}

namespace {
boost::asio::awaitable<void> init_after(AppHandle app, std::function<bool()> page_connected,
                                        std::chrono::milliseconds wait) {
  co_await base::rt::sleep(app.runtime().clock(), wait);
  if (page_connected()) co_return;
  kVoiceSessionEngineLog.info("[VoiceInput] No main page connected {} ms after start; initializing the voice engine",
                              wait.count());
  co_await init_voice_engine(std::move(app));
}
}  // namespace

base::rt::JoinHandle<void> init_voice_engine_unless_page(AppHandle app, std::function<bool()> page_connected,
                                                         std::chrono::milliseconds wait) {
  auto& runtime = app.runtime();
  return runtime.spawn(init_after(std::move(app), std::move(page_connected), wait));
}

boost::asio::awaitable<base::Status> ensure_voice_engine_ready(AppHandle app) {
  auto& state = engine_status_state(app);
  VoiceEngineStatus copy;
  {
    auto guard = co_await state.mutex.lock();
    copy = state.status;
  }
  if (auto message = copy.not_ready_message()) co_return std::unexpected(std::move(*message));
  co_return base::Status{};
}

boost::asio::awaitable<void> emit_engine_status(AppHandle app, VoiceEngineStatus status) {
  auto& state = engine_status_state(app);
  {
    auto guard = co_await state.mutex.lock();
    state.status = status;
  }
  std::optional<std::string> message;
  if (status.kind == VoiceEngineStatus::Kind::Error) message = status.message;
  events::emit_voice_engine_status(app, status.wire_name(), message);
}

boost::asio::awaitable<VoiceEngineStatusSnapshot> get_voice_engine_status(AppHandle app) {
  auto& state = engine_status_state(app);
  VoiceEngineStatusSnapshot snapshot;
  {
    auto guard = co_await state.mutex.lock();
    snapshot.status = std::string(state.status.wire_name());
    if (state.status.kind == VoiceEngineStatus::Kind::Error) snapshot.message = state.status.message;
  }
  co_return snapshot;
}

void register_voice_engine_commands(ipc::CommandTable& table) {
  table.add_async<ipc::NoArgs>("init_voice_engine", init_command);
  table.add_async<ipc::NoArgs>("get_voice_engine_status", status_command);
}

}  // namespace app_lib::voice_input
