// The Markdown export of inbox items and its selection.
#include "app_lib/voice_inbox/export.h"

#include <algorithm>

#include "app_lib/voice_inbox/store.h"
#include "base/text.h"

namespace app_lib::voice_inbox {

std::vector<VoiceInboxItem> select_items(std::span<const VoiceInboxItem> items, std::span<const std::string> item_ids) {
  std::vector<VoiceInboxItem> out;
  for (const auto& item : items) {
    const bool keep = item_ids.empty() ? item.status != VoiceInboxItemStatus::archived
                                       : std::find(item_ids.begin(), item_ids.end(), item.id) != item_ids.end();
    if (keep) out.push_back(item);
  }
  return out;
}

VoiceInboxExportResult prepare_export_request(const AppHandle& app, const PrepareVoiceInboxExportRequest& request) {
  const auto items = load_items(app);
  const auto selected = select_items(items, request.item_ids);
  return export_::prepare_export(request.target, selected);
}

}  // namespace app_lib::voice_inbox

namespace app_lib::voice_inbox::export_ {
namespace {

using base::text::is_blank;
using base::text::trim;

void append_excerpt(std::string& out, const ExcerptPayload& excerpt) {
  std::vector<std::string> lines;
  const auto line = [&](std::string_view label, const std::optional<std::string>& value) {
    if (value && !is_blank(*value)) lines.push_back(std::string(label) + std::string(trim(*value)));
  };
  line("- Source: ", excerpt.source);
  line("- Source time: ", excerpt.source_time);
  line("- Source title: ", excerpt.source_title);
  if (!excerpt.keywords.empty()) {
    std::string keywords = "- Keywords: ";
    for (std::size_t i = 0; i < excerpt.keywords.size(); ++i) {
      if (i > 0) keywords += ", ";
      keywords += excerpt.keywords[i];
    }
    lines.push_back(std::move(keywords));
  }
  if (!lines.empty()) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    out += "\n\n";
  }
  if (excerpt.summary && !is_blank(*excerpt.summary)) {
    out += "### Summary\n\n";
    out += trim(*excerpt.summary);
    out += "\n\n";
  }
  if (!is_blank(excerpt.original_text)) {
    out += "### Original\n\n";
    out += trim(excerpt.original_text);
  }
}

void append_body(std::string& out, const VoiceInboxItem& item) {
  if (!item.payload) {
    out += item.content;
    return;
  }
  if (const auto* task = std::get_if<TaskPayload>(&*item.payload)) {
    if (task->items.empty()) {
      out += item.content;
      return;
    }
    for (const auto& entry : task->items) {
      out += entry.completed ? "- [x] " : "- [ ] ";
      out += trim(entry.text);
      out += '\n';
    }
    return;
  }
  if (const auto* markdown = std::get_if<MarkdownPayload>(&*item.payload)) {
    if (is_blank(markdown->markdown)) {
      out += item.content;
    } else {
      out += trim(markdown->markdown);
    }
    return;
  }
  append_excerpt(out, std::get<ExcerptPayload>(*item.payload));
}

}  // namespace

VoiceInboxExportResult prepare_export(VoiceInboxExportTarget target, std::span<const VoiceInboxItem> items) {
  std::string text = "# Voice Inbox\n";
  for (const auto& item : items) {
    text += "\n## ";
    text += item.title;
    text += "\n";
    text += "\n- Type: ";
    text += json_name(item.type);
    text += "\n- Created: ";
    text += item.created_at;
    if (item.task_day && !item.task_day->empty()) {
      text += "\n- Task day: ";
      text += *item.task_day;
    }
    text += "\n\n";
    append_body(text, item);
    if (!is_blank(item.transcript)) {
      text += "\n\n<details>\n<summary>Original transcript</summary>\n\n";
      text += item.transcript;
      text += "\n\n</details>\n";
    } else {
      text += "\n";
    }
  }
  VoiceInboxExportResult result;
  result.target = target;
  result.status = VoiceInboxExportStatus::ready;
  result.item_count = static_cast<std::uint32_t>(items.size());
  result.text = std::move(text);
  return result;
}

}  // namespace app_lib::voice_inbox::export_
