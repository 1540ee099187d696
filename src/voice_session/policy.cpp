// Interrupt, interaction update and device policy requests of local clients: checks
// against the manager slot under its lock, one non-waiting queue send, one notification.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/policy.h"

#include <utility>

#include "app_lib/app_handle.h"
#include "app_lib/voice_session/engine.h"
#include "app_lib/voice_session/events.h"
#include "app_lib/voice_session/state.h"
#include "base/log.h"

namespace app_lib::voice_input {
namespace {

constexpr base::log::Target kPolicyLog{"app_lib::voice_input::policy"};

std::string unknown_session(std::string_view id) { return "Unknown voice session: " + std::string(id); }

}  // namespace

std::string_view log_name(VoiceInteraction interaction) noexcept {
  return interaction == VoiceInteraction::WakeWord ? "WakeWord" : "PushToTalk";
}
std::string_view log_name(VoiceDuplex duplex) noexcept { return duplex == VoiceDuplex::Full ? "Full" : "Half"; }

boost::asio::awaitable<base::Status> interrupt_voice_input_internal(AppHandle app, std::string session_id) {
  auto& slot = manager_slot(app);
  auto guard = co_await slot.mutex.lock();
  if (!slot.manager) co_return std::unexpected(std::string("Voice engine not initialized"));
  ActiveVoiceSession* session = slot.manager->matching(session_id);
  if (session == nullptr) co_return std::unexpected(unknown_session(session_id));
  // The turn is over already: a second Cancel would only meet a pipeline without a turn.
  if (session->interrupted) co_return base::Status{};
  if (session->command_sender) {
    auto sent = session->command_sender->try_send(kivo_voice_pipeline::command::Cancel{0});
    if (!sent) {
      const char* cause = sent.error().is_full() ? "no available capacity" : "channel closed";
      co_return std::unexpected("Failed to interrupt voice session: " + std::string(cause));
    }
    session->interrupted = true;
    slot.notify_changed();
  }
  co_return base::Status{};
}

boost::asio::awaitable<base::Result<std::string>> update_voice_interaction_internal(
    AppHandle app, std::optional<std::string> session_id, std::optional<std::string> source_window,
    VoiceInteractionSettings settings) {
  auto& slot = manager_slot(app);
  auto guard = co_await slot.mutex.lock();
  if (!slot.manager) co_return std::unexpected(std::string("Voice engine not initialized"));
  if (!slot.manager->active) co_return std::unexpected(std::string("No active voice session"));
  const ActiveVoiceSession& session = *slot.manager->active;
  if (session_id && *session_id != session.session_id) co_return std::unexpected(unknown_session(*session_id));
  if (source_window && *source_window != session.source_window) {
    co_return std::unexpected("No active voice session for source_window: " + *source_window);
  }
  kPolicyLog.debug("[VoiceInput] interaction update accepted session={} interaction={} duplex={}", session.session_id,
             log_name(settings.interaction), log_name(settings.duplex));
  co_return session.session_id;
}

namespace policy {

boost::asio::awaitable<base::Status> configure_voice_policy_internal(AppHandle app,
                                                                     std::optional<std::string> client_id,
                                                                     std::string source_window,
                                                                     VoiceDevicePolicy device_policy) {
  (void)device_policy;  // keyword activation stays off whatever the client asks for
  auto& slot = manager_slot(app);
  auto guard = co_await slot.mutex.lock();
  if (!slot.manager) {
    guard.unlock();
    co_await init_voice_engine(app);
    guard = co_await slot.mutex.lock();
    if (!slot.manager) co_return std::unexpected(std::string("Voice engine not initialized"));
  }
  if (source_window == "tovik") {
    events::emit_voice_activation_state_changed(app, client_id, source_window, "kws_disabled");
  }
  co_return base::Status{};
}

}  // namespace policy
}  // namespace app_lib::voice_input
