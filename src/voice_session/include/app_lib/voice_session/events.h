// Voice events to clients and windows: each operation logs, sends its window event only
// while the turn's voice surface generation is current, and addresses its JSON-RPC
// notification to the session's client (dropped without one). Synchronous; none fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/voice_surface/voice_surface.h"

namespace app_lib::voice_input::events {

using voice_surface::VoiceSurfaceRevision;
using ClientId = std::optional<std::string>;

void emit_voice_started(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                        std::string_view source_window, std::string_view mode, std::string_view activation,
                        bool remote_audio);
// `stream_kind` is "asr" or "polish".
void emit_voice_partial(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                        std::string_view source_window, std::string_view text, std::string_view stream_kind);
// Windows see the segment final as an "asr" partial; the client gets "voice.asr_final".
void emit_voice_provider_final(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                               std::string_view source_window, std::string_view text);
void emit_voice_processing(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                           std::string_view source_window);
// Afterwards restores the keyboard's idle backlight for the generation.
void emit_voice_done_with_commit(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                                 std::string_view source_window, std::string_view text, bool committed_to_target);
void emit_voice_error(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                      std::string_view source_window, std::string_view message);
// A level that is not finite is sent as null.
void emit_voice_level(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                      std::string_view source_window, float level);
// To every window unguarded and broadcast to every client.
void emit_voice_engine_status(const AppHandle& app, std::string_view status, const std::optional<std::string>& message);
void emit_voice_activation_state_changed(const AppHandle& app, const ClientId& client, std::string_view source_window,
                                         std::string_view state);
void emit_voice_turn_state_changed_with_grace(const AppHandle& app, const ClientId& client,
                                              std::string_view source_window, std::string_view state,
                                              std::uint64_t grace_ms);

// The first 64 characters of `text` (code points), for log lines.
[[nodiscard]] std::string text_prefix(std::string_view text);
// Characters (code points) of UTF-8 `text`.
[[nodiscard]] std::size_t char_count(std::string_view text) noexcept;

}  // namespace app_lib::voice_input::events
