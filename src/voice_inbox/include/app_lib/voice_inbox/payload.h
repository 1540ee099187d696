// The normalisation helpers of inbox payloads: optional texts, checklist lines, task
// lists and excerpts. Pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/voice_inbox/types.h"

namespace app_lib::voice_inbox::payload {

inline constexpr std::size_t kMaxTaskItems = 20;
inline constexpr std::size_t kMaxKeywords = 12;

// Absent stays absent; a present text is trimmed, and empty becomes absent.
[[nodiscard]] std::optional<std::string> normalize_optional_string(const std::optional<std::string>& value);

// One checklist line: leading "-", "*", "•" and white space removed, then an opening
// "[ ]" (open) or "[x]"/"[X]" (done) taken off; nothing for a line with no text left.
[[nodiscard]] std::optional<VoiceInboxTaskItem> parse_task_line(std::string_view line);

// Texts trimmed, blank items dropped, the first 20 kept; `completed` unchanged.
[[nodiscard]] std::vector<VoiceInboxTaskItem> task_payload_from_items(std::span<const VoiceInboxTaskItem> items);

// The task list of a content text: parse_task_line on each line ("\r\n" or "\n"); when no
// line gives an item, the whole trimmed content as one open item; then the first 20.
[[nodiscard]] std::vector<VoiceInboxTaskItem> task_items_from_content(std::string_view content);

// The parts an excerpt is built from.
struct ExcerptParts {
  std::optional<std::string> source;
  std::optional<std::string> source_time;
  std::optional<std::string> source_title;
  std::vector<std::string> keywords;
  std::optional<std::string> summary;
  std::optional<std::string> original_text;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> transcript;
};

// An excerpt: source title falls back to the title, summary to the content, original
// text to the transcript, then the content; keywords trimmed, blank and repeated ones
// dropped, at most 12. Nothing when every part is absent or empty.
[[nodiscard]] std::optional<ExcerptPayload> excerpt_payload_from_parts(const ExcerptParts& parts);

}  // namespace app_lib::voice_inbox::payload
