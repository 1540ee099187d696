// The flash note tool: its schema, the validation and normalisation of a note, staging
// under the trace's lock, and the commit into the voice inbox.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/local_agent/flash_note.h"

#include <chrono>
#include <set>

#include "app_lib/voice_inbox/store.h"
#include "base/debug_quoted.h"
#include "base/text.h"

namespace app_lib::local_agent::flash_note {
namespace {

using Json = base::json::Value;
using voice_inbox::VoiceInboxItemType;

constexpr std::string_view kFlashNoteDescription =
    "Stage one task/reminder, idea, draft, note, or summary for Murmex Flash Notes when the user explicitly asks to "
    "record/save/capture a standalone item, explicitly asks to create one of those artifacts, or gives substantive "
    "idea content in a no-selection turn after a capture lead-in such as 'I have an idea', '我有个想法', '有个想法', "
    "'我想到一个点子', or '突然想到'. A lead-in counts as idea creation only when substantive content follows and the "
    "user does not ask for brainstorming, an answer, evaluation, search, or another response. Do not infer capture "
    "from ordinary idea mentions, empty lead-ins, questions such as '你有什么想法' or '你怎么看', future usefulness, or "
    "phrases such as 'read later'. Names, identity facts, language habits, and response preferences belong to "
    "update_personalization instead. Staging is not a durable write; Murmex validates and commits it after this "
    "terminal tool succeeds.";

constexpr std::size_t kMaxTitle = 120;
constexpr std::size_t kMaxContent = 20000;
constexpr std::size_t kMaxTaskItems = 20;
constexpr std::size_t kMaxKeywords = 12;

[[nodiscard]] std::unexpected<SaveFlashNoteError> refuse(std::string message) {
  return std::unexpected(SaveFlashNoteError{std::move(message)});
}

// Exactly four, two and two ASCII digits that name a real calendar day.
[[nodiscard]] bool is_calendar_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto number = [&](std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day day{std::chrono::year(static_cast<int>(number(0, 4))),
                                        std::chrono::month(number(5, 2)), std::chrono::day(number(8, 2))};
  return day.ok();
}

[[nodiscard]] std::expected<voice_inbox::VoiceInboxPayload, SaveFlashNoteError> validate_payload(
    VoiceInboxItemType type, voice_inbox::VoiceInboxPayload payload) {
  if (auto* task = std::get_if<voice_inbox::TaskPayload>(&payload); task && type == VoiceInboxItemType::task) {
    bool ok = !task->items.empty() && task->items.size() <= kMaxTaskItems;
    for (auto& item : task->items) {
      item.text = std::string(base::text::trim(item.text));
      ok = ok && !item.text.empty() && !item.completed;
    }
    if (!ok) return refuse("save_flash_note task payload requires 1-20 incomplete non-empty items");
    return payload;
  }
  if (auto* markdown = std::get_if<voice_inbox::MarkdownPayload>(&payload);
      markdown && (type == VoiceInboxItemType::idea || type == VoiceInboxItemType::draft)) {
    auto text = trimmed_bounded("payload.markdown", markdown->markdown, kMaxContent);
    if (!text) return std::unexpected(std::move(text.error()));
    markdown->markdown = std::move(*text);
    return payload;
  }
  if (auto* excerpt = std::get_if<voice_inbox::ExcerptPayload>(&payload); excerpt && type == VoiceInboxItemType::note) {
    excerpt->source = trimmed_optional(excerpt->source);
    excerpt->source_time = trimmed_optional(excerpt->source_time);
    excerpt->source_title = trimmed_optional(excerpt->source_title);
    excerpt->summary = trimmed_optional(excerpt->summary);
    std::vector<std::string> keywords;
    std::set<std::string, std::less<>> seen;
    for (const auto& keyword : excerpt->keywords) {
      if (keywords.size() == kMaxKeywords) break;
      const std::string_view trimmed = base::text::trim(keyword);
      if (trimmed.empty() || seen.contains(trimmed)) continue;
      seen.emplace(trimmed);
      keywords.emplace_back(trimmed);
    }
    excerpt->keywords = std::move(keywords);
    excerpt->original_text = std::string(base::text::trim(excerpt->original_text));
    return payload;
  }
  return refuse("save_flash_note payload kind does not match type");
}

[[nodiscard]] Json string_schema() { return Json{{"type", "string"}}; }
[[nodiscard]] Json nullable_string() { return Json{{"type", Json::array({"string", "null"})}}; }

[[nodiscard]] Json object_schema(std::vector<std::pair<std::string, Json>> properties) {
  Json props = Json::object();
  Json required = Json::array();
  for (auto& [name, schema] : properties) {
    required.push_back(name);
    props[name] = std::move(schema);
  }
  return Json{{"type", "object"}, {"additionalProperties", false}, {"required", std::move(required)},
              {"properties", std::move(props)}};
}

[[nodiscard]] Json const_string(std::string_view value) {
  return Json{{"type", "string"}, {"const", std::string(value)}};
}

}  // namespace

std::string SaveFlashNoteError::debug() const { return "SaveFlashNoteError(" + base::text::debug_quoted(message) + ")"; }

std::expected<std::string, SaveFlashNoteError> trimmed_bounded(std::string_view field, std::string_view text,
                                                               std::size_t max) {
  const std::string_view trimmed = base::text::trim(text);
  if (trimmed.empty()) return refuse("save_flash_note " + std::string(field) + " cannot be empty");
  if (base::text::scalar_count(trimmed) > max) {
    return refuse("save_flash_note " + std::string(field) + " exceeds " + std::to_string(max) + " characters");
  }
  return std::string(trimmed);
}

std::optional<std::string> trimmed_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<StagedFlashNote, SaveFlashNoteError> validate(StagedFlashNote note) {
  auto title = trimmed_bounded("title", note.title, kMaxTitle);
  if (!title) return std::unexpected(std::move(title.error()));
  auto content = trimmed_bounded("content", note.content, kMaxContent);
  if (!content) return std::unexpected(std::move(content.error()));
  std::optional<std::string> task_day = trimmed_optional(note.task_day);
  if (task_day) {
    if (note.type != VoiceInboxItemType::task) return refuse("save_flash_note taskDay is only valid for task notes");
    if (!is_calendar_day(*task_day)) return refuse("save_flash_note taskDay must be a valid YYYY-MM-DD date");
  }
  auto payload = validate_payload(note.type, std::move(note.payload));
  if (!payload) return std::unexpected(std::move(payload.error()));
  return StagedFlashNote{note.type, std::move(*title), std::move(*content), std::move(task_day), std::move(*payload)};
}

base::Result<voice_inbox::VoiceInboxItem> commit(StagedFlashNote note, const AppHandle& app,
                                                 std::string_view transcript) {
  return voice_inbox::save_voice_capture(app, note.content, transcript, std::move(note.task_day), note.type,
                                         note.title, std::move(note.payload));
}

Json schema::parameters() {
  Json task_item = object_schema({{"text", Json{{"type", "string"}, {"minLength", 1}}},
                                  {"completed", Json{{"type", "boolean"}, {"const", false}}}});
  Json task = object_schema({{"kind", const_string("task")},
                             {"items", Json{{"type", "array"}, {"minItems", 1}, {"maxItems", 20}, {"items", task_item}}}});
  Json markdown = object_schema(
      {{"kind", const_string("markdown")}, {"markdown", Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 20000}}}});
  Json excerpt = object_schema({{"kind", const_string("excerpt")},
                                {"source", nullable_string()},
                                {"sourceTime", nullable_string()},
                                {"sourceTitle", nullable_string()},
                                {"keywords", Json{{"type", "array"}, {"maxItems", 12}, {"items", string_schema()}}},
                                {"summary", nullable_string()},
                                {"originalText", string_schema()}});
  return object_schema(
      {{"type", Json{{"type", "string"}, {"enum", Json::array({"task", "idea", "draft", "note"})}}},
       {"title", Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 120}}},
       {"content", Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 20000}}},
       {"taskDay", Json{{"type", Json::array({"string", "null"})}, {"pattern", "^\\d{4}-\\d{2}-\\d{2}$"}}},
       {"payload", Json{{"oneOf", Json::array({task, markdown, excerpt})}}}});
}

agent_completion::ToolDefinition SaveFlashNoteTool::definition() const {
  return {std::string(kToolName), std::string(kFlashNoteDescription), schema::parameters()};
}

std::expected<SaveFlashNoteOutput, SaveFlashNoteError> SaveFlashNoteTool::stage(StagedFlashNote note) const {
  auto valid = validate(std::move(note));
  if (!valid) return std::unexpected(std::move(valid.error()));
  SaveFlashNoteStatus status = SaveFlashNoteStatus::already_staged;
  {
    std::lock_guard lock(trace_->mu);
    if (!trace_->staged) {
      trace_->staged = std::move(*valid);
      status = SaveFlashNoteStatus::staged;
    }
  }
  if (status == SaveFlashNoteStatus::staged && observer_) {
    (*observer_)(LocalAgentToolKind::FlashNote, LocalAgentToolActivityStatus::Started);
  }
  return SaveFlashNoteOutput{status};
}

boost::asio::awaitable<framework::ToolOutput> SaveFlashNoteTool::call(base::rt::Runtime& /*runtime*/,
                                                                      framework::ToolCall call) const {
  auto args = framework::decode_arguments<StagedFlashNote>(kToolName, call);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto staged = stage(std::move(*args));
  if (!staged) {
    co_return std::unexpected(framework::ToolFailure{framework::ToolFailureKind::invalid_arguments, staged.error().message});
  }
  co_return base::json::encode_value(*staged);
}

std::optional<StagedFlashNote> SaveFlashNoteTool::trace() const {
  std::lock_guard lock(trace_->mu);
  return trace_->staged;
}

}  // namespace app_lib::local_agent::flash_note
