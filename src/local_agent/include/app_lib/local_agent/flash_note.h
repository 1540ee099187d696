// The "save_flash_note" tool: the model stages one voice inbox item (a task checklist,
// an idea or draft in Markdown, or a note with an excerpt); the turn commits it after the
// run. Nothing durable is written during the run, and at most one note is staged.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/local_agent/engine.h"
#include "app_lib/local_agent/framework.h"
#include "app_lib/voice_inbox/types.h"
#include "base/error.h"

namespace app_lib::local_agent::flash_note {

inline constexpr std::string_view kToolName = "save_flash_note";

// The tool's arguments and the staged note: exactly these five keys (others, and
// repeated ones, are refused by the reader).
struct StagedFlashNote {
  voice_inbox::VoiceInboxItemType type = voice_inbox::VoiceInboxItemType::note;
  std::string title{};
  std::string content{};
  std::optional<std::string> task_day{};
  voice_inbox::VoiceInboxPayload payload{};
  friend bool operator==(const StagedFlashNote&, const StagedFlashNote&) = default;
};
constexpr auto json_record(base::json::Tag<StagedFlashNote>) {
  using namespace base::json;
  using N = StagedFlashNote;
  return record<N>("StagedFlashNote", field("type", &N::type), field("title", &N::title),
                   field("content", &N::content), field("taskDay", &N::task_day), field("payload", &N::payload))
      .deny_unknown_fields()
      .without_array_form();
}

// One message; shown as the message alone.
struct SaveFlashNoteError {
  std::string message{};
  // SaveFlashNoteError("<message>")
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const SaveFlashNoteError&, const SaveFlashNoteError&) = default;
};

enum class SaveFlashNoteStatus { staged, already_staged };
constexpr auto json_enum(base::json::Tag<SaveFlashNoteStatus>) {
  using namespace base::json;
  return enumeration<SaveFlashNoteStatus>("SaveFlashNoteStatus", enumerator(SaveFlashNoteStatus::staged, "staged"),
                                          enumerator(SaveFlashNoteStatus::already_staged, "already_staged"));
}
struct SaveFlashNoteOutput {
  SaveFlashNoteStatus status = SaveFlashNoteStatus::staged;
};
constexpr auto json_record(base::json::Tag<SaveFlashNoteOutput>) {
  using namespace base::json;
  return record<SaveFlashNoteOutput>("SaveFlashNoteOutput", field("status", &SaveFlashNoteOutput::status));
}

// Trimmed; blank: "save_flash_note <field> cannot be empty"; more than `max` Unicode
// scalar values: "save_flash_note <field> exceeds <max> characters".
[[nodiscard]] std::expected<std::string, SaveFlashNoteError> trimmed_bounded(std::string_view field,
                                                                             std::string_view text, std::size_t max);
// Absent stays absent, blank becomes absent, anything else is trimmed.
[[nodiscard]] std::optional<std::string> trimmed_optional(const std::optional<std::string>& text);

// The note normalised, or the first rule it breaks (title, content, task day, payload).
[[nodiscard]] std::expected<StagedFlashNote, SaveFlashNoteError> validate(StagedFlashNote note);

// Saves the note as a new voice inbox item with its own type, title, task day and
// payload, and `transcript`; save_voice_capture's item or its error text.
[[nodiscard]] base::Result<voice_inbox::VoiceInboxItem> commit(StagedFlashNote note, const AppHandle& app,
                                                               std::string_view transcript);

namespace schema {
// The parameter schema the model sees.
[[nodiscard]] base::json::Value parameters();
}  // namespace schema

// The note staged in one run, shared by every copy of the tool and its turn.
struct FlashNoteTrace {
  std::mutex mu;
  std::optional<StagedFlashNote> staged;
};

class SaveFlashNoteTool final : public framework::Tool {
 public:
  explicit SaveFlashNoteTool(engine::ToolActivityObserver observer = nullptr)
      : trace_(std::make_shared<FlashNoteTrace>()), observer_(std::move(observer)) {}

  [[nodiscard]] agent_completion::ToolDefinition definition() const override;
  [[nodiscard]] boost::asio::awaitable<framework::ToolOutput> call(base::rt::Runtime& runtime,
                                                                   framework::ToolCall call) const override;
  // The typed body: validates, then stages the first accepted note; "started" is
  // reported to the observer (outside the lock) only for the call that staged.
  [[nodiscard]] std::expected<SaveFlashNoteOutput, SaveFlashNoteError> stage(StagedFlashNote note) const;
  // A copy of the staged note, if any.
  [[nodiscard]] std::optional<StagedFlashNote> trace() const;

 private:
  std::shared_ptr<FlashNoteTrace> trace_;
  engine::ToolActivityObserver observer_;
};

}  // namespace app_lib::local_agent::flash_note
