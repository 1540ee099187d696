// Endpoint auto-completion of sessions started with `auto_complete`: the grace timer,
// the one automatic commit, completing a turn into an AutoCompletedVoiceSession and
// finishing it (direct delivery, staging for confirmation or done without delivery);
// also taking a failed session out of the manager and typing text by simulated input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/voice_session/state.h"
#include "base/error.h"

namespace app_lib::voice_input {

struct AutoCompletedVoiceSession {
  DeliveryOperationReceipt receipt;  // after the lease take, with the surface generation
  std::string session_id;
  std::string text;
  std::string asr_text;
  std::string source_window;
  std::optional<std::string> confirmation_text;
  std::optional<PreparedPolishContext> polish_context;
  std::optional<delivery::DeliveryProfileContext> delivery_profile;
  // The lease's optional text: the agent conversation it delivers to.
  std::optional<delivery::AgentConversationDelivery> lease_text;
  std::optional<delivery::SessionDeliveryLease> session_lease;
  std::optional<delivery::FocusedAppProfileContext> focused_app;
  std::optional<PipelineCommandSender> pipeline_handle;
  bool commit_to_target = false;
  bool lease_flag = false;
};

struct NotApplicable {};
// A completed session, "not applicable", or an error text for the client.
using AutoCompletion = std::variant<AutoCompletedVoiceSession, NotApplicable, std::string>;

struct PolishConfirmationInput {
  std::string recognized_text;
  std::string final_text;
  std::string confirmation_text;
  friend bool operator==(const PolishConfirmationInput&, const PolishConfirmationInput&) = default;
};

// What a failed session leaves to release.
struct FailedVoiceSession {
  DeliveryOperationReceipt receipt;  // with the surface generation
  std::optional<PipelineCommandSender> command_sender;
};

// grace + 200 ms, saturating at the largest u64.
[[nodiscard]] std::uint64_t auto_commit_delay_ms(std::uint64_t grace_ms) noexcept;

[[nodiscard]] boost::asio::awaitable<void> schedule_endpoint_auto_commit(AppHandle app, std::string session_id,
                                                                         std::uint64_t grace_ms);
// Commits an endpoint-managed session at most once. Error: "Failed to commit
// endpoint-managed voice turn: <cause>".
[[nodiscard]] boost::asio::awaitable<base::Status> commit_auto_voice_session_on_provider_final(AppHandle app,
                                                                                               std::string session_id);
[[nodiscard]] boost::asio::awaitable<AutoCompletion> complete_auto_voice_session(AppHandle app, std::string session_id);
[[nodiscard]] boost::asio::awaitable<void> finish_auto_completed_session(AutoCompletedVoiceSession session,
                                                                         AppHandle app,
                                                                         std::optional<std::string> client_id);
[[nodiscard]] boost::asio::awaitable<bool> clear_empty_auto_polish_session(AppHandle app, std::string session_id);
[[nodiscard]] boost::asio::awaitable<std::optional<FailedVoiceSession>> take_failed_active_session(
    AppHandle app, std::string session_id, bool only_if_endpoint_managed);
[[nodiscard]] std::optional<PolishConfirmationInput> pipeline_polish_confirmation_input(
    const std::string& final_text, const std::string& recognized_text, const std::string& confirmation_text,
    bool has_polish_context);

}  // namespace app_lib::voice_input
