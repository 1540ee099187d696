// Pipeline event handling: each event of a session's pipeline, in arrival order, updates
// the active session, sends the voice notifications and polish window events, records
// latency marks and polish records, schedules the endpoint auto-commit and fails the turn
// cleanly on an error. The manager lock is never held across an emit, a mark, an insert
// or a pipeline send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "app_lib/voice_session/state.h"
#include "base/runtime/clock.h"
#include "kivo_voice_pipeline/types.h"

namespace app_lib::voice_input {

// The polish bookkeeping of one polish turn, owned by the session's event pump and
// updated only by its handler (one event at a time).
struct ActivePolishPipeline {
  PreparedPolishContext context;
  std::string asr_text{};
  std::string polished_text{};
  std::string started_at{};  // RFC 3339 UTC
  base::rt::Clock::TimePoint started{};
  std::uint64_t delta_count = 0;
  bool empty_asr = false;

  // Created now on the voice session clock.
  [[nodiscard]] static ActivePolishPipeline create(const AppHandle& app, PreparedPolishContext context);
};

// What the event pump hands over with every event.
struct PipelineEventContext {
  AppHandle app;
  std::string session_id;
  VoiceSurfaceRevision surface_generation;
  std::optional<std::string> client_id;
  std::string source_window;
  std::string mode;
  bool keyword_activation = false;
  bool remote_audio = false;
  std::shared_ptr<ActivePolishPipeline> polish;  // present exactly in polish mode
  // The cloud account's token the recognition connects with: a refusal of it (401) marks
  // the account as needing sign-in.
  std::optional<std::string> account_token{};
};

// True when a manager exists and its active session has `session_id` and the generation.
[[nodiscard]] boost::asio::awaitable<bool> owns_pipeline_event(AppHandle app, std::string session_id,
                                                               VoiceSurfaceRevision generation);

// (clean text, diagnostic) when the clean text is not blank; (clean text, none) when it is
// blank without a diagnostic; (none, diagnostic) when only a diagnostic is there.
[[nodiscard]] std::pair<std::optional<std::string>, std::optional<std::string>> usable_asr_turn_final_text(
    std::string text);

// Never fails; every failure becomes a notification or a log line.
[[nodiscard]] boost::asio::awaitable<void> handle_pipeline_event(PipelineEventContext context,
                                                                 kivo_voice_pipeline::PipelineEvent event);

// Records the error, writes a polish error record in polish mode, removes the session,
// releases its delivery operation, shuts the pipeline down and tells the client and windows.
[[nodiscard]] boost::asio::awaitable<void> fail_pipeline_turn(PipelineEventContext context, std::string message,
                                                              std::string reason);

}  // namespace app_lib::voice_input
