// Payload normalisation: optional texts, checklist lines, task lists, excerpts; and the
// names of the item types.
#include "app_lib/voice_inbox/payload.h"

#include <algorithm>

#include "base/text.h"

namespace app_lib::voice_inbox {

std::string_view display_name(VoiceInboxItemType type) noexcept {
  switch (type) {
    case VoiceInboxItemType::task: return "Task";
    case VoiceInboxItemType::idea: return "Idea";
    case VoiceInboxItemType::draft: return "Draft";
    case VoiceInboxItemType::note: return "Note";
  }
  return "Note";
}

std::string_view json_name(VoiceInboxItemType type) noexcept {
  switch (type) {
    case VoiceInboxItemType::task: return "task";
    case VoiceInboxItemType::idea: return "idea";
    case VoiceInboxItemType::draft: return "draft";
    case VoiceInboxItemType::note: return "note";
  }
  return "note";
}

}  // namespace app_lib::voice_inbox

namespace app_lib::voice_inbox::payload {
namespace {

using base::text::trim;

// Length in bytes of the UTF-8 character at the start of `s` (1 for a stray byte).
[[nodiscard]] std::size_t char_length(std::string_view s) noexcept {
  const auto lead = static_cast<unsigned char>(s.front());
  std::size_t n = 1;
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  return std::min(n, s.size());
}

// Drops leading "-", "*", "•" and white space characters.
[[nodiscard]] std::string_view drop_markers(std::string_view s) noexcept {
  while (!s.empty()) {
    if (s.front() == '-' || s.front() == '*') {
      s.remove_prefix(1);
      continue;
    }
    if (s.starts_with("\u2022")) {
      s.remove_prefix(3);
      continue;
    }
    const std::size_t n = char_length(s);
    if (base::text::is_blank(s.substr(0, n))) {
      s.remove_prefix(n);
      continue;
    }
    break;
  }
  return s;
}

}  // namespace

std::optional<std::string> normalize_optional_string(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<VoiceInboxTaskItem> parse_task_line(std::string_view line) {
  std::string_view text = trim(line);
  if (text.empty()) return std::nullopt;
  text = trim(drop_markers(text));
  bool completed = false;
  if (text.size() > 2 && (text.starts_with("[ ]") || text.starts_with("[x]") || text.starts_with("[X]"))) {
    completed = text[1] != ' ';
    text = trim(text.substr(3));
  }
  if (text.empty()) return std::nullopt;
  return VoiceInboxTaskItem{std::string(text), completed};
}

std::vector<VoiceInboxTaskItem> task_payload_from_items(std::span<const VoiceInboxTaskItem> items) {
  std::vector<VoiceInboxTaskItem> out;
  for (const auto& item : items) {
    if (out.size() == kMaxTaskItems) break;
    const std::string_view text = trim(item.text);
    if (text.empty()) continue;
    out.push_back(VoiceInboxTaskItem{std::string(text), item.completed});
  }
  return out;
}

std::vector<VoiceInboxTaskItem> task_items_from_content(std::string_view content) {
  const std::string_view trimmed = trim(content);
  std::vector<VoiceInboxTaskItem> items;
  std::string_view rest = trimmed;
  while (true) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto item = parse_task_line(line)) items.push_back(std::move(*item));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (items.empty()) items.push_back(VoiceInboxTaskItem{std::string(trimmed), false});
  return task_payload_from_items(items);
}

std::optional<ExcerptPayload> excerpt_payload_from_parts(const ExcerptParts& parts) {
  ExcerptPayload out;
  out.source = normalize_optional_string(parts.source);
  out.source_time = normalize_optional_string(parts.source_time);
  out.source_title = normalize_optional_string(parts.source_title);
  if (!out.source_title) out.source_title = normalize_optional_string(parts.title);
  for (const auto& keyword : parts.keywords) {
    if (out.keywords.size() == kMaxKeywords) break;
    const std::string_view k = trim(keyword);
    if (k.empty() || std::find(out.keywords.begin(), out.keywords.end(), k) != out.keywords.end()) continue;
    out.keywords.emplace_back(k);
  }
  out.summary = normalize_optional_string(parts.summary);
  if (!out.summary) out.summary = normalize_optional_string(parts.content);
  for (const auto* candidate : {&parts.original_text, &parts.transcript, &parts.content}) {
    if (auto text = normalize_optional_string(*candidate)) {
      out.original_text = std::move(*text);
      break;
    }
  }
  if (!out.source && !out.source_time && !out.source_title && !out.summary && out.keywords.empty() &&
      out.original_text.empty()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace app_lib::voice_inbox::payload
