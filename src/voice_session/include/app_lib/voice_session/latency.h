// Voice latency traces: one trace per session id in a process-wide table; every mark is
// logged with the time since the start and since the previous mark and sent to every
// window as "voice-latency-marked".
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/json/codec.h"
#include "base/runtime/clock.h"

namespace app_lib::voice_latency {

struct VoiceLatencyTrace {
  std::string session_id;
  std::string surface_generation;  // wire form, fixed at the start
  std::string source_window;
  std::string mode;
  std::string activation;
  base::rt::Clock::TimePoint started_at{};
  base::rt::Clock::TimePoint last_mark_at{};
  std::set<std::string, std::less<>> seen_stages;
};

// Managed state: the trace table. When it is not managed, marks do nothing. Thread-safe;
// the lock is held only for the lookup, the arithmetic and the map update.
class VoiceLatencyTraces {
 public:
  std::mutex mu;
  std::unordered_map<std::string, VoiceLatencyTrace> traces;
};

// Whole milliseconds of `d` (negative counts as 0), saturating at the largest u64.
[[nodiscard]] std::uint64_t saturating_millis(base::rt::Clock::Duration d) noexcept;

// Opens (or replaces) the session's trace and marks "voice_start_requested".
void start_trace(const AppHandle& app, std::string_view session_id, voice_surface::VoiceSurfaceRevision generation,
                 std::string_view source_window, std::string_view mode, std::string_view activation);

// Records one mark on the session's trace: nothing without a trace, nothing for a
// first-only stage already seen; a finishing mark ends the trace. Never fails.
void emit_mark(const AppHandle& app, std::string_view session_id, std::string_view stage,
               std::optional<base::json::Value> detail, bool first_only, bool finishing);

}  // namespace app_lib::voice_latency
