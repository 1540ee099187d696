// Diagnostic markers, sanitizing and the choice of a turn's deliverable text.
#include "app_lib/voice_session/final_text.h"

#include <utility>

#include "base/text.h"

namespace app_lib::voice_input {

std::optional<std::size_t> earliest_diagnostic_marker(std::string_view text) noexcept {
  std::optional<std::size_t> earliest;
  for (const std::string_view marker : kDiagnosticMarkers) {
    const std::size_t at = text.find(marker);
    if (at != std::string_view::npos && (!earliest || at < *earliest)) earliest = at;
  }
  return earliest;
}

SanitizedFinalText sanitize_final_text(std::string text) {
  const auto at = earliest_diagnostic_marker(text);
  if (!at) return SanitizedFinalText{std::move(text), std::nullopt};
  const std::string_view view(text);
  return SanitizedFinalText{std::string(base::text::trim(view.substr(0, *at))),
                            std::string(base::text::trim(view.substr(*at)))};
}

DeliverableFinalText select_deliverable_final_text(std::string final_text,
                                                   std::optional<std::string> provider_segment_final,
                                                   std::optional<std::string> latest_partial) {
  const std::string_view view(final_text);
  const std::string_view clean = view.substr(0, earliest_diagnostic_marker(view).value_or(view.size()));
  if (!base::text::is_blank(clean)) return DeliverableFinalText{std::move(final_text), false, false};
  if (provider_segment_final && !base::text::is_blank(*provider_segment_final)) {
    return DeliverableFinalText{std::move(*provider_segment_final), true, false};
  }
  if (latest_partial && !base::text::is_blank(*latest_partial)) {
    return DeliverableFinalText{std::move(*latest_partial), false, true};
  }
  return DeliverableFinalText{std::move(final_text), false, false};
}

}  // namespace app_lib::voice_input
