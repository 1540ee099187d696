// Voice engine initialisation and status: unknown -> loading -> ready, the manager slot
// created, the start-up service "voice_engine" marked and each change announced to every
// window and client; the readiness check of session starts and the two named commands.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/voice_session/state.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "base/runtime/runtime.h"

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::voice_input {

// {"status", "message"}: the status name and the message of an error status (else null).
struct VoiceEngineStatusSnapshot {
  std::string status;
  std::optional<std::string> message;
  friend bool operator==(const VoiceEngineStatusSnapshot&, const VoiceEngineStatusSnapshot&) = default;
};
constexpr auto json_record(base::json::Tag<VoiceEngineStatusSnapshot>) {
  using namespace base::json;
  using S = VoiceEngineStatusSnapshot;
  return record<S>("VoiceEngineStatusSnapshot", field("status", &S::status), field("message", &S::message));
}

inline constexpr std::string_view kVoiceEngineServiceId = "voice_engine";
inline constexpr std::string_view kVoiceEngineServiceLabel = "Voice Engine";

// Never fails. A caller that finds the engine loading returns at once.
[[nodiscard]] boost::asio::awaitable<void> init_voice_engine(AppHandle app);
// After `wait`, runs init_voice_engine unless `page_connected` says a page that would
// ask for it has connected: the start-up initialisation where no main page exists.
base::rt::JoinHandle<void> init_voice_engine_unless_page(AppHandle app, std::function<bool()> page_connected,
                                                         std::chrono::milliseconds wait);
// Nothing when ready; otherwise the status's not-ready text.
[[nodiscard]] boost::asio::awaitable<base::Status> ensure_voice_engine_ready(AppHandle app);
// Stores the status, then announces it (window event and client broadcast).
[[nodiscard]] boost::asio::awaitable<void> emit_engine_status(AppHandle app, VoiceEngineStatus status);
[[nodiscard]] boost::asio::awaitable<VoiceEngineStatusSnapshot> get_voice_engine_status(AppHandle app);

// "init_voice_engine" (answers null) and "get_voice_engine_status" (the snapshot).
void register_voice_engine_commands(ipc::CommandTable& table);

}  // namespace app_lib::voice_input
