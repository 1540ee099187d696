// Voice latency traces: the trace table, its marks, their log lines and window events.
#include "app_lib/voice_session/latency.h"

#include <chrono>
#include <limits>

#include "app_lib/app_handle.h"
#include "app_lib/ipc/events.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/log.h"

namespace app_lib::voice_latency {
namespace {

constexpr base::log::Target kLatencyLog{"app_lib::voice_latency"};

}  // namespace

std::uint64_t saturating_millis(base::rt::Clock::Duration d) noexcept {
  if (d <= base::rt::Clock::Duration::zero()) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto sub_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - seconds).count();
  const auto whole = static_cast<std::uint64_t>(seconds.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (whole > kMax / 1000) return kMax;
  const std::uint64_t millis = whole * 1000;
  const auto extra = static_cast<std::uint64_t>(sub_nanos / 1'000'000);
  return millis > kMax - extra ? kMax : millis + extra;
}

void start_trace(const AppHandle& app, std::string_view session_id, voice_surface::VoiceSurfaceRevision generation,
                 std::string_view source_window, std::string_view mode, std::string_view activation) {
  auto table = app.try_state<VoiceLatencyTraces>();
  if (!table) return;
  const auto now = voice_input::voice_clock(app).now();
  VoiceLatencyTrace trace{std::string(session_id), generation.as_wire(), std::string(source_window),
                          std::string(mode), std::string(activation), now, now, {}};
  {
    std::lock_guard lock(table->mu);
    table->traces.insert_or_assign(std::string(session_id), std::move(trace));
  }
  emit_mark(app, session_id, "voice_start_requested", std::nullopt, false, false);
}

void emit_mark(const AppHandle& app, std::string_view session_id, std::string_view stage,
               std::optional<base::json::Value> detail, bool first_only, bool finishing) {
  auto table = app.try_state<VoiceLatencyTraces>();
  if (!table) return;
  ipc::event::VoiceLatencyMarked payload;
  {
    std::lock_guard lock(table->mu);
    auto it = table->traces.find(std::string(session_id));
    if (it == table->traces.end()) return;
    VoiceLatencyTrace& trace = it->second;
    if (first_only && !trace.seen_stages.emplace(stage).second) return;
    const auto now = voice_input::voice_clock(app).now();
    payload.session_id = trace.session_id;
    payload.surface_generation = trace.surface_generation;
    payload.source_window = trace.source_window;
    payload.mode = trace.mode;
    payload.activation = trace.activation;
    payload.stage = std::string(stage);
    payload.elapsed_ms = saturating_millis(now - trace.started_at);
    payload.since_previous_ms = saturating_millis(now - trace.last_mark_at);
    payload.detail = std::move(detail);
    trace.last_mark_at = now;
    if (finishing) table->traces.erase(it);
  }
  if (kLatencyLog.enabled(base::log::Level::info)) {
    kLatencyLog.info("[VoiceLatency] session={} source_window={} mode={} activation={} stage={} elapsed_ms={} "
              "since_previous_ms={} detail={}",
              payload.session_id, payload.source_window, payload.mode, payload.activation, payload.stage,
              payload.elapsed_ms, payload.since_previous_ms,
              payload.detail ? base::json::write(*payload.detail) : std::string("{}"));
  }
  (void)ipc::emit_event(app, ipc::DrevanEvent(std::move(payload)));
}

}  // namespace app_lib::voice_latency
