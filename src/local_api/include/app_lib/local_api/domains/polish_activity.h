// The polish settings procedures ("polish") and the usage statistics of voice input
// with the dashboard's figures ("activity").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/activity.h"
#include "app_lib/local_api/router.h"
#include "app_lib/polish/templates.h"

namespace app_lib::local_api::domains {

namespace polish {

[[nodiscard]] ProcResult<app_lib::polish::PolishConfigDto> get_config(const LocalApiContext& ctx);
// Saves through the polish storage, then answers the configuration as read back.
[[nodiscard]] ProcResult<app_lib::polish::PolishConfigDto> set_config(const LocalApiContext& ctx,
                                                                      app_lib::polish::PolishConfigDto input);
[[nodiscard]] ProcResult<std::vector<app_lib::polish::PolishTemplateDto>> get_default_templates(
    const LocalApiContext& ctx);

// getConfig, setConfig, getDefaultTemplates; all internal.
[[nodiscard]] ProcedureTable router();

}  // namespace polish

namespace activity {

// One finished voice session as the page that ran it reports it.
struct RecordVoiceSessionInput {
  std::string started_at;
  std::string ended_at;
  std::int64_t duration_ms = 0;
  std::int64_t word_count = 0;
  std::string source_window;
  std::optional<std::string> recognized_text;
};
constexpr auto json_record(base::json::Tag<RecordVoiceSessionInput>) {
  using namespace base::json;
  using R = RecordVoiceSessionInput;
  return record<R>("RecordVoiceSessionInput", field("startedAt", &R::started_at), field("endedAt", &R::ended_at),
                   field("durationMs", &R::duration_ms), field("wordCount", &R::word_count),
                   field("sourceWindow", &R::source_window), field("recognizedText", &R::recognized_text));
}

// Stores the session and adds it to its day (the first ten characters of `startedAt`)
// in one transaction, then tells every window "dashboard-stats-changed".
[[nodiscard]] ProcResult<Nothing> record_voice_session(const LocalApiContext& ctx, RecordVoiceSessionInput input);
// The dashboard's six queries, relative to the database's UTC date.
[[nodiscard]] ProcResult<stats::DashboardSnapshot> get_dashboard_snapshot(const LocalApiContext& ctx);

// recordVoiceSession, getDashboardSnapshot; both internal.
[[nodiscard]] ProcedureTable router();

}  // namespace activity

}  // namespace app_lib::local_api::domains
