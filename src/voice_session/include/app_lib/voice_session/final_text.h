// Final-text selection: finding recognition diagnostics in a text, cutting them off, and
// choosing a turn's deliverable text with fallbacks to the last segment final and the
// last partial. Pure functions; every path that makes deliverable voice text uses them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::voice_input {

// Texts of the recognition service and engine that mark a diagnostic, matched exactly
// (case-sensitive), in this order.
inline constexpr std::array<std::string_view, 5> kDiagnosticMarkers = {
    "ASR error:", "ASR engine error:", "protocol error: ASR error:", "Timeout waiting next packet",
    "Handle response: pre-handle",
};

// A text split into its clean part and the diagnostic tail (none when it had no marker).
struct SanitizedFinalText {
  std::string text;
  std::optional<std::string> diagnostic{};
  friend bool operator==(const SanitizedFinalText&, const SanitizedFinalText&) = default;
};

// The text chosen for delivery; at most one flag is true.
struct DeliverableFinalText {
  std::string text;
  bool used_provider_segment_final = false;
  bool used_latest_partial = false;
  friend bool operator==(const DeliverableFinalText&, const DeliverableFinalText&) = default;
};

// The smallest byte index at which any marker starts, or none.
[[nodiscard]] std::optional<std::size_t> earliest_diagnostic_marker(std::string_view text) noexcept;

// No marker: the text unchanged (not trimmed) and no diagnostic. Otherwise the part
// before the earliest marker and the part from it on, both trimmed of White_Space.
[[nodiscard]] SanitizedFinalText sanitize_final_text(std::string text);

// `final_text` itself (both flags false) when its part before the earliest marker is not
// blank; else the first non-blank of `provider_segment_final` and `latest_partial`,
// unchanged, with its flag; else `final_text` unchanged. Fallbacks are tested for
// blankness only: a fallback holding a diagnostic is chosen and left to the caller's
// sanitize_final_text.
[[nodiscard]] DeliverableFinalText select_deliverable_final_text(std::string final_text,
                                                                 std::optional<std::string> provider_segment_final,
                                                                 std::optional<std::string> latest_partial);

}  // namespace app_lib::voice_input
