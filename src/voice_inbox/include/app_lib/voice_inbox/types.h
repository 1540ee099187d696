// The records of the voice inbox: item types and statuses, the stored item, its payload
// (task checklist, Markdown text or excerpt), the save request and the export's request
// and result, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/codec.h"

namespace app_lib::voice_inbox {

enum class VoiceInboxItemType { task, idea, draft, note };
enum class VoiceInboxItemStatus { new_, reviewed, exported, archived };

// "Task", "Idea", "Draft", "Note": how log lines name a type.
[[nodiscard]] std::string_view display_name(VoiceInboxItemType type) noexcept;
// "task", "idea", "draft", "note".
[[nodiscard]] std::string_view json_name(VoiceInboxItemType type) noexcept;

// One checklist entry.
struct VoiceInboxTaskItem {
  std::string text;
  bool completed = false;
  friend bool operator==(const VoiceInboxTaskItem&, const VoiceInboxTaskItem&) = default;
};

struct TaskPayload {
  std::vector<VoiceInboxTaskItem> items;
  friend bool operator==(const TaskPayload&, const TaskPayload&) = default;
};
struct MarkdownPayload {
  std::string markdown;
  friend bool operator==(const MarkdownPayload&, const MarkdownPayload&) = default;
};
struct ExcerptPayload {
  std::optional<std::string> source;
  std::optional<std::string> source_time;
  std::optional<std::string> source_title;
  std::vector<std::string> keywords;
  std::optional<std::string> summary;
  std::string original_text;
  friend bool operator==(const ExcerptPayload&, const ExcerptPayload&) = default;
};

// The structured body of an item, tagged by "kind": "task", "markdown" or "excerpt".
using VoiceInboxPayload = std::variant<TaskPayload, MarkdownPayload, ExcerptPayload>;

// One inbox item; all eleven keys are written, absent values as null.
struct VoiceInboxItem {
  std::string id;
  VoiceInboxItemType type = VoiceInboxItemType::note;
  std::string title;
  std::string content;
  std::optional<VoiceInboxPayload> payload;
  std::string transcript;
  VoiceInboxItemStatus status = VoiceInboxItemStatus::new_;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> exported_at;
  std::optional<std::string> task_day;  // %Y-%m-%d, tasks only
  friend bool operator==(const VoiceInboxItem&, const VoiceInboxItem&) = default;
};

// The input of a save: the save itself sets status, updatedAt and exportedAt.
struct SaveVoiceInboxItemRequest {
  std::optional<std::string> id;
  VoiceInboxItemType type = VoiceInboxItemType::note;
  std::string title;
  std::string content;
  std::optional<VoiceInboxPayload> payload;
  std::string transcript;
  std::optional<std::string> created_at;
  std::optional<std::string> task_day;
  friend bool operator==(const SaveVoiceInboxItemRequest&, const SaveVoiceInboxItemRequest&) = default;
};

enum class VoiceInboxExportTarget { clipboard, markdown };
enum class VoiceInboxExportStatus { ready };

struct PrepareVoiceInboxExportRequest {
  std::vector<std::string> item_ids;
  VoiceInboxExportTarget target = VoiceInboxExportTarget::markdown;
  friend bool operator==(const PrepareVoiceInboxExportRequest&, const PrepareVoiceInboxExportRequest&) = default;
};

struct VoiceInboxExportResult {
  VoiceInboxExportTarget target = VoiceInboxExportTarget::markdown;
  VoiceInboxExportStatus status = VoiceInboxExportStatus::ready;
  std::uint32_t item_count = 0;
  std::string text;
  friend bool operator==(const VoiceInboxExportResult&, const VoiceInboxExportResult&) = default;
};

// ---- JSON forms ----

constexpr auto json_enum(base::json::Tag<VoiceInboxItemType>) {
  using namespace base::json;
  using T = VoiceInboxItemType;
  return enumeration<T>("VoiceInboxItemType", enumerator(T::task, "task"), enumerator(T::idea, "idea"),
                        enumerator(T::draft, "draft"), enumerator(T::note, "note"));
}

constexpr auto json_enum(base::json::Tag<VoiceInboxItemStatus>) {
  using namespace base::json;
  using S = VoiceInboxItemStatus;
  return enumeration<S>("VoiceInboxItemStatus", enumerator(S::new_, "new"), enumerator(S::reviewed, "reviewed"),
                        enumerator(S::exported, "exported"), enumerator(S::archived, "archived"));
}

// Unknown keys are refused.
constexpr auto json_record(base::json::Tag<VoiceInboxTaskItem>) {
  using namespace base::json;
  using I = VoiceInboxTaskItem;
  return record<I>("VoiceInboxTaskItem", field("text", &I::text), field("completed", &I::completed).defaulted())
      .deny_unknown_fields();
}

constexpr auto json_record(base::json::Tag<TaskPayload>) {
  using namespace base::json;
  return record<TaskPayload>("TaskPayload", field("items", &TaskPayload::items).defaulted()).deny_unknown_fields();
}

constexpr auto json_record(base::json::Tag<MarkdownPayload>) {
  using namespace base::json;
  return record<MarkdownPayload>("MarkdownPayload", field("markdown", &MarkdownPayload::markdown))
      .deny_unknown_fields();
}

constexpr auto json_record(base::json::Tag<ExcerptPayload>) {
  using namespace base::json;
  using E = ExcerptPayload;
  return record<E>("ExcerptPayload", field("source", &E::source), field("sourceTime", &E::source_time),
                   field("sourceTitle", &E::source_title), field("keywords", &E::keywords).defaulted(),
                   field("summary", &E::summary), field("originalText", &E::original_text).defaulted())
      .deny_unknown_fields();
}

constexpr auto json_union(base::json::Tag<VoiceInboxPayload>) {
  using namespace base::json;
  return internally_tagged<VoiceInboxPayload>("VoiceInboxPayload", "kind", alternative("task"),
                                              alternative("markdown"), alternative("excerpt"));
}

constexpr auto json_record(base::json::Tag<VoiceInboxItem>) {
  using namespace base::json;
  using I = VoiceInboxItem;
  return record<I>("VoiceInboxItem", field("id", &I::id), field("type", &I::type), field("title", &I::title),
                   field("content", &I::content), field("payload", &I::payload), field("transcript", &I::transcript),
                   field("status", &I::status), field("createdAt", &I::created_at),
                   field("updatedAt", &I::updated_at), field("exportedAt", &I::exported_at),
                   field("taskDay", &I::task_day));
}

constexpr auto json_record(base::json::Tag<SaveVoiceInboxItemRequest>) {
  using namespace base::json;
  using R = SaveVoiceInboxItemRequest;
  return record<R>("SaveVoiceInboxItemRequest", field("id", &R::id), field("type", &R::type),
                   field("title", &R::title), field("content", &R::content), field("payload", &R::payload),
                   field("transcript", &R::transcript).defaulted(), field("createdAt", &R::created_at),
                   field("taskDay", &R::task_day));
}

constexpr auto json_enum(base::json::Tag<VoiceInboxExportTarget>) {
  using namespace base::json;
  using T = VoiceInboxExportTarget;
  return enumeration<T>("VoiceInboxExportTarget", enumerator(T::clipboard, "clipboard"),
                        enumerator(T::markdown, "markdown"));
}

constexpr auto json_enum(base::json::Tag<VoiceInboxExportStatus>) {
  using namespace base::json;
  return enumeration<VoiceInboxExportStatus>("VoiceInboxExportStatus",
                                             enumerator(VoiceInboxExportStatus::ready, "ready"));
}

constexpr auto json_record(base::json::Tag<PrepareVoiceInboxExportRequest>) {
  using namespace base::json;
  using R = PrepareVoiceInboxExportRequest;
  return record<R>("PrepareVoiceInboxExportRequest", field("itemIds", &R::item_ids).defaulted(),
                   field("target", &R::target));
}

constexpr auto json_record(base::json::Tag<VoiceInboxExportResult>) {
  using namespace base::json;
  using R = VoiceInboxExportResult;
  return record<R>("VoiceInboxExportResult", field("target", &R::target), field("status", &R::status),
                   field("itemCount", &R::item_count), field("text", &R::text));
}

}  // namespace app_lib::voice_inbox
