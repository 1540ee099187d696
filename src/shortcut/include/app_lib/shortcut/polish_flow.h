// The polish turn of a shortcut action (templates and the system voice actions mapped onto
// them): its start on the floater, its stop (pipeline commit or the synchronous path), the
// choice between delivering at once into an agent's desktop composer and staging the
// result for confirmation, the language-model readiness check and the terminal error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"

namespace app_lib::shortcut::polish_flow {

using delivery::DeliveryOperationReceipt;
using delivery::DeliveryTargetLease;
using voice_surface::VoiceSurfaceRevision;

// The source window of every polish turn.
inline constexpr std::string_view kPolishSourceWindow = "floater";
// The not-ready texts a language-model readiness failure may show; never the raw error.
inline constexpr std::string_view kLoginRequiredMessage = "请先登录后再使用语音输入";
inline constexpr std::string_view kLlmNotConfiguredMessage =
    "Configure an AI Voice LLM provider and model before using AI polish.";

enum class PolishTurnOutcome : std::uint8_t { NothingRecognized, NoPolishResult, Ready };

// Nothing recognised when `recognized` is blank; no polish result when `final_text` is
// blank; ready otherwise.
[[nodiscard]] PolishTurnOutcome classify_polish_turn_outcome(std::string_view recognized, std::string_view final_text);

// Builds the cloud chat configuration from a copy of the language-model setting; its error
// text unchanged, or nothing.
[[nodiscard]] base::Status validate_polish_llm_ready(const AppHandle& app);

// The message a readiness error shows: the login text when the error asks for it, else
// the configuration hint.
[[nodiscard]] std::string polish_not_ready_message(std::string_view error);

// Shows `message` as a `kind` terminal on a new floater surface; when nothing was staged
// the turn gives its gate and lease back.
void commit_polish_terminal_error(const AppHandle& app, std::string_view action_id, std::string message,
                                  delivery::DeliveryTurn turn, floater_terminal::FloaterTerminalKind kind);

// The start of a polish turn. `lease` is the target that activation prepared; none means
// capture the focused target now.
[[nodiscard]] boost::asio::awaitable<void> start_polish_input_async(
    AppHandle app, std::string action_id, std::string template_id, std::optional<std::string> target_language,
    std::optional<DeliveryTargetLease> lease, DeliveryOperationReceipt receipt,
    VoiceShortcutActivationMode activation_mode, ShortcutStartTrigger start_trigger, bool allow_frontmost);

// The stop of the polish turn on `expected_surface` (any surface when none).
[[nodiscard]] boost::asio::awaitable<void> stop_polish_input_async(std::optional<VoiceSurfaceRevision> expected_surface,
                                                                   AppHandle app, std::string template_id);

}  // namespace app_lib::shortcut::polish_flow
