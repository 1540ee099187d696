// The local clients' requests beside start and stop: interrupting the running turn,
// reporting a change of interaction settings, and configuring the voice device policy.
// None of them creates or removes a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"

namespace app_lib::voice_input {

// Wire values "push_to_talk", "wake_word"; log names "PushToTalk", "WakeWord".
enum class VoiceInteraction : std::uint8_t { PushToTalk, WakeWord };
// Wire values "half", "full"; log names "Half", "Full".
enum class VoiceDuplex : std::uint8_t { Half, Full };
[[nodiscard]] std::string_view log_name(VoiceInteraction interaction) noexcept;
[[nodiscard]] std::string_view log_name(VoiceDuplex duplex) noexcept;

// The interaction settings a client reports (decoded by the local API).
struct VoiceInteractionSettings {
  VoiceInteraction interaction = VoiceInteraction::PushToTalk;
  VoiceDuplex duplex = VoiceDuplex::Half;
};

// A client's voice device policy (decoded by the local API).
struct VoiceDevicePolicy {
  VoiceDuplex duplex = VoiceDuplex::Half;
  bool half_duplex_kws_enabled = false;
};

// Queues Cancel(0) to the active session's pipeline without waiting; the session stays
// registered. A session whose start has not attached its sender yet is left unchanged.
// Errors: "Voice engine not initialized", "Unknown voice session: <id>",
// "Failed to interrupt voice session: <queue error>".
[[nodiscard]] boost::asio::awaitable<base::Status> interrupt_voice_input_internal(AppHandle app,
                                                                                  std::string session_id);

// Checks the given id and window against the active session and gives its id; the
// settings are not stored. Errors: "Voice engine not initialized", "No active voice
// session", "Unknown voice session: <id>", "No active voice session for source_window: <w>".
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> update_voice_interaction_internal(
    AppHandle app, std::optional<std::string> session_id, std::optional<std::string> source_window,
    VoiceInteractionSettings settings);

namespace policy {
// Initialises the voice engine when no manager exists yet; for the window "tovik" tells
// the requesting client "voice.activation_state_changed" with "kws_disabled". The policy
// is not stored. Error: "Voice engine not initialized".
[[nodiscard]] boost::asio::awaitable<base::Status> configure_voice_policy_internal(AppHandle app,
                                                                                   std::optional<std::string> client_id,
                                                                                   std::string source_window,
                                                                                   VoiceDevicePolicy device_policy);
}  // namespace policy
using policy::configure_voice_policy_internal;

}  // namespace app_lib::voice_input
