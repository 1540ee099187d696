// The flash note and personalization tools: the readers' refusals, validation in its
// order, staging once per run with the observer outside the lock, the schemas as the
// model sees them, and the commit into the voice inbox.
#include "app_lib/local_agent/flash_note.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app_lib/local_agent/personalization.h"
#include "app_lib/voice_inbox/store.h"
#include "../../tests/app_fixture.h"

namespace app_lib::local_agent {
namespace {

using flash_note::SaveFlashNoteStatus;
using flash_note::SaveFlashNoteTool;
using flash_note::StagedFlashNote;
using Json = base::json::Value;

framework::ToolCall call_with(std::string name, std::string text) {
  framework::ToolCall call;
  call.id = "c1";
  call.name = std::move(name);
  call.arguments_text = std::move(text);
  return call;
}

std::string note_json(std::string_view type, std::string_view title, std::string_view content,
                      std::string_view task_day, std::string_view payload) {
  return std::string(R"({"type":")") + std::string(type) + R"(","title":)" + base::json::write(Json(title)) +
         R"(,"content":)" + base::json::write(Json(content)) + R"(,"taskDay":)" + std::string(task_day) +
         R"(,"payload":)" + std::string(payload) + "}";
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string task_items(int n, std::string_view text = "do it", bool completed = false) {
  std::string items;
  for (int i = 0; i < n; ++i) {
    items += std::string(i ? "," : "") + R"({"text":")" + std::string(text) + R"(","completed":)" +
             (completed ? "true" : "false") + "}";
  }
  return R"({"kind":"task","items":[)" + items + "]}";
}

constexpr std::string_view kMarkdown = R"({"kind":"markdown","markdown":"# idea"})";
constexpr std::string_view kExcerpt = R"({"kind":"excerpt","source":null,"sourceTime":null,"sourceTitle":null,)"
                                      R"("keywords":[],"summary":null,"originalText":"text"})";

TEST(FlashNote, ReaderRefusesUnknownAndRepeatedKeys) {
  const std::vector<std::string> refused = {
      note_json("idea", "t", "c", "null", kMarkdown).insert(1, R"("extra":1,)"),
      note_json("idea", "t", "c", "null", kMarkdown).insert(1, R"("title":"x",)"),
      R"({"type":"idea","title":"t","content":"c","payload":{"kind":"markdown","markdown":"a","markdown":"b"}})",
      R"({"type":"memo","title":"t","content":"c","payload":{"kind":"markdown","markdown":"a"}})",
      R"({"type":"idea","content":"c","payload":{"kind":"markdown","markdown":"a"}})"};
  for (const auto& text : refused) {
    auto args = framework::decode_arguments<StagedFlashNote>(flash_note::kToolName, call_with("save_flash_note", text));
    ASSERT_FALSE(args) << text;
    EXPECT_EQ(args.error().kind, framework::ToolFailureKind::invalid_arguments);
    EXPECT_TRUE(args.error().message.starts_with("save_flash_note arguments: ")) << args.error().message;
  }
  // A missing or null task day reads as none.
  auto args = framework::decode_arguments<StagedFlashNote>(
      flash_note::kToolName,
      call_with("save_flash_note", R"({"type":"idea","title":"t","content":"c","payload":{"kind":"markdown","markdown":"a"}})"));
  ASSERT_TRUE(args) << args.error().message;
  EXPECT_FALSE(args->task_day);
}

TEST(FlashNote, ValidationInOrder) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: accepted
  };
  const std::string han120 = repeat("字", 120);
  const std::vector<Case> cases = {
      {"120 Chinese characters", note_json("idea", han120, "c", "null", kMarkdown), ""},
      {"121 characters", note_json("idea", han120 + "字", "c", "null", kMarkdown),
       "save_flash_note title exceeds 120 characters"},
      {"blank title before empty content", note_json("idea", "   ", "", "null", kMarkdown),
       "save_flash_note title cannot be empty"},
      {"blank content", note_json("idea", "t", " \n", "null", kMarkdown), "save_flash_note content cannot be empty"},
      {"content of 20001", note_json("idea", "t", repeat("a", 20001), "null", kMarkdown),
       "save_flash_note content exceeds 20000 characters"},
      {"blank task day on a note", note_json("note", "t", "c", R"("  ")", kExcerpt), ""},
      {"task day on an idea", note_json("idea", "t", "c", R"("2026-03-01")", kMarkdown),
       "save_flash_note taskDay is only valid for task notes"},
      {"30th of February", note_json("task", "t", "c", R"("2026-02-30")", task_items(1)),
       "save_flash_note taskDay must be a valid YYYY-MM-DD date"},
      {"20 open items", note_json("task", "t", "c", "null", task_items(20)), ""},
      {"21 items", note_json("task", "t", "c", "null", task_items(21)),
       "save_flash_note task payload requires 1-20 incomplete non-empty items"},
      {"no items", note_json("task", "t", "c", "null", task_items(0)),
       "save_flash_note task payload requires 1-20 incomplete non-empty items"},
      {"blank item", note_json("task", "t", "c", "null", task_items(1, "   ")),
       "save_flash_note task payload requires 1-20 incomplete non-empty items"},
      {"completed item", note_json("task", "t", "c", "null", task_items(1, "x", true)),
       "save_flash_note task payload requires 1-20 incomplete non-empty items"},
      {"blank markdown", note_json("draft", "t", "c", "null", R"({"kind":"markdown","markdown":" "})"),
       "save_flash_note payload.markdown cannot be empty"},
      {"note with markdown", note_json("note", "t", "c", "null", kMarkdown),
       "save_flash_note payload kind does not match type"},
      {"task with excerpt", note_json("task", "t", "c", "null", kExcerpt),
       "save_flash_note payload kind does not match type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = base::json::decode<StagedFlashNote>(c.json);
    ASSERT_TRUE(args) << args.error();
    auto valid = flash_note::validate(std::move(*args));
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().message;
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().message, c.error);
    }
  }
  EXPECT_EQ(flash_note::SaveFlashNoteError{"m\"x"}.debug(), R"(SaveFlashNoteError("m\"x"))");
}

TEST(FlashNote, NormalisedNote) {
  auto task = flash_note::validate(*base::json::decode<StagedFlashNote>(
      note_json("task", "  Buy milk ", " remember ", R"(" 2026-03-01 ")", task_items(1, "  milk  "))));
  ASSERT_TRUE(task) << task.error().message;
  EXPECT_EQ(task->title, "Buy milk");
  EXPECT_EQ(task->content, "remember");
  EXPECT_EQ(task->task_day, "2026-03-01");
  EXPECT_EQ(std::get<voice_inbox::TaskPayload>(task->payload).items[0].text, "milk");

  std::string keywords = R"([" a","a","","B","b")";
  for (int i = 0; i < 20; ++i) keywords += ",\"w" + std::to_string(i) + "\"";
  keywords += "]";
  auto note = flash_note::validate(*base::json::decode<StagedFlashNote>(note_json(
      "note", "t", "c", "null",
      R"({"kind":"excerpt","source":"  ","sourceTime":" 9am ","sourceTitle":null,"keywords":)" + keywords +
          R"(,"summary":"","originalText":"   "})")));
  ASSERT_TRUE(note) << note.error().message;
  const auto& excerpt = std::get<voice_inbox::ExcerptPayload>(note->payload);
  EXPECT_EQ(excerpt.keywords, (std::vector<std::string>{"a", "B", "b", "w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7",
                                                        "w8"}));
  EXPECT_FALSE(excerpt.source);
  EXPECT_EQ(excerpt.source_time, "9am");
  EXPECT_FALSE(excerpt.summary);
  EXPECT_EQ(excerpt.original_text, "");
}

TEST(FlashNote, StagesOncePerRunAndReportsOutsideTheLock) {
  std::atomic<int> started{0};
  std::shared_ptr<SaveFlashNoteTool> tool;
  auto observer = std::make_shared<const std::function<void(LocalAgentToolKind, LocalAgentToolActivityStatus)>>(
      [&](LocalAgentToolKind kind, LocalAgentToolActivityStatus status) {
        EXPECT_EQ(kind, LocalAgentToolKind::FlashNote);
        EXPECT_EQ(status, LocalAgentToolActivityStatus::Started);
        EXPECT_TRUE(tool->trace());  // would deadlock if the lock were held
        started.fetch_add(1);
      });
  tool = std::make_shared<SaveFlashNoteTool>(observer);
  const SaveFlashNoteTool copy = *tool;

  auto refused = tool->stage(*base::json::decode<StagedFlashNote>(note_json("idea", " ", "c", "null", kMarkdown)));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(tool->trace());
  EXPECT_EQ(started.load(), 0);

  auto first = copy.stage(*base::json::decode<StagedFlashNote>(note_json("idea", "first", "c", "null", kMarkdown)));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(base::json::encode(*first), R"({"status":"staged"})");
  auto second = tool->stage(*base::json::decode<StagedFlashNote>(note_json("idea", "second", "c", "null", kMarkdown)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, SaveFlashNoteStatus::already_staged);
  EXPECT_EQ(tool->trace()->title, "first");
  EXPECT_EQ(started.load(), 1);
}

TEST(FlashNote, ConcurrentCallsStageOnce) {
  const SaveFlashNoteTool tool;
  std::atomic<int> staged{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto out = tool.stage(*base::json::decode<StagedFlashNote>(
          note_json("idea", "note " + std::to_string(i), "c", "null", kMarkdown)));
      if (out && out->status == SaveFlashNoteStatus::staged) staged.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(staged.load(), 1);
  EXPECT_TRUE(tool.trace()->title.starts_with("note "));
}

TEST(FlashNote, SchemaAsTheModelSeesIt) {
  const Json schema = flash_note::schema::parameters();
  EXPECT_EQ(base::json::write(schema["required"]), R"(["type","title","content","taskDay","payload"])");
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(base::json::write(schema["properties"]["taskDay"]), R"({"type":["string","null"],"pattern":"^\\d{4}-\\d{2}-\\d{2}$"})");
  const Json& forms = schema["properties"]["payload"]["oneOf"];
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(base::json::write(forms[0]),
            R"({"type":"object","additionalProperties":false,"required":["kind","items"],"properties":{"kind":{"type":"string","const":"task"},"items":{"type":"array","minItems":1,"maxItems":20,"items":{"type":"object","additionalProperties":false,"required":["text","completed"],"properties":{"text":{"type":"string","minLength":1},"completed":{"type":"boolean","const":false}}}}}})");
  EXPECT_EQ(base::json::write(forms[2]["required"]),
            R"(["kind","source","sourceTime","sourceTitle","keywords","summary","originalText"])");
  EXPECT_EQ(base::json::write(forms[2]["properties"]["keywords"]), R"({"type":"array","maxItems":12,"items":{"type":"string"}})");
  const auto definition = SaveFlashNoteTool().definition();
  EXPECT_EQ(definition.name, "save_flash_note");
  EXPECT_TRUE(definition.description.ends_with("commits it after this terminal tool succeeds."));
}

class FlashNoteCommit : public app_lib::testing::AppTest {};

TEST_F(FlashNoteCommit, SavesTheStagedNoteIntoTheVoiceInbox) {
  auto note = flash_note::validate(*base::json::decode<StagedFlashNote>(
      note_json("task", "Call Ana", "call her about the trip", R"("2026-03-02")", task_items(2, "call"))));
  ASSERT_TRUE(note);
  auto saved = flash_note::commit(*note, handle(), "remind me to call Ana");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->title, "Call Ana");
  EXPECT_EQ(saved->type, voice_inbox::VoiceInboxItemType::task);
  EXPECT_EQ(saved->transcript, "remind me to call Ana");
  EXPECT_EQ(saved->task_day, "2026-03-02");
  auto items = voice_inbox::load_items(handle());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, saved->id);
  EXPECT_EQ(std::get<voice_inbox::TaskPayload>(*items[0].payload).items.size(), 2u);
}

// ---- personalization ----

using personalization::StagedPersonalization;
using personalization::UpdatePersonalizationTool;

std::string mutations(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) {
    list += std::string(i ? "," : "") +
            R"({"operation":"upsert","kind":"terminology","subject":"s)" + std::to_string(i) + R"(","value":"v"})";
  }
  return R"({"mutations":[)" + list + "]}";
}

TEST(Personalization, CountsStagesOnceAndReadsLeniently) {
  UpdatePersonalizationTool tool;
  const UpdatePersonalizationTool copy = tool;
  auto stage = [&](const UpdatePersonalizationTool& t, const std::string& json) {
    auto args = framework::decode_arguments<StagedPersonalization>(personalization::kToolName,
                                                                   call_with("update_personalization", json));
    EXPECT_TRUE(args) << args.error().message;
    return t.stage(std::move(*args));
  };
  EXPECT_EQ(stage(tool, mutations(0)).error().message, "update_personalization requires at least one mutation");
  EXPECT_EQ(stage(tool, mutations(13)).error().message, "update_personalization has too many mutations: 13/12");
  EXPECT_EQ(tool.trace().accepted_calls, 0u);
  EXPECT_FALSE(tool.trace().staged_mutations);

  auto first = stage(copy, mutations(12));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(base::json::encode(*first), R"({"status":"staged"})");
  auto second = stage(tool, mutations(1));
  EXPECT_EQ(base::json::encode(*second), R"({"status":"already_staged"})");
  EXPECT_EQ(tool.trace().accepted_calls, 2u);
  EXPECT_EQ(tool.trace().staged_mutations->size(), 12u);

  // An upsert without aliases or id and a remove without reason read; duplicates stay.
  auto lenient = framework::decode_arguments<StagedPersonalization>(
      personalization::kToolName,
      call_with("update_personalization",
                R"({"mutations":[{"operation":"upsert","kind":"boundary","subject":"a","value":"b"},)"
                R"({"operation":"upsert","kind":"boundary","subject":"a","value":"b"},{"operation":"remove","id":"mpi_1"}],"other":1})"));
  ASSERT_TRUE(lenient) << lenient.error().message;
  EXPECT_EQ(lenient->mutations.size(), 3u);
  for (const char* bad : {R"({"mutations":[{"operation":"upsert","kind":"Boundary","subject":"a","value":"b"}]})",
                          R"({"mutations":[{"operation":"upsert","kind":"boundary","value":"b"}]})",
                          R"({"mutations":[],"mutations":[]})"}) {
    EXPECT_FALSE(framework::decode_arguments<StagedPersonalization>(personalization::kToolName,
                                                                    call_with("update_personalization", bad)))
        << bad;
  }
  EXPECT_EQ(personalization::UpdatePersonalizationError{"x"}.debug(), R"(UpdatePersonalizationError("x"))");
}

TEST(Personalization, SchemaAsTheModelSeesIt) {
  EXPECT_EQ(
      base::json::write(personalization::parameters()),
      R"({"type":"object","additionalProperties":false,"required":["mutations"],"properties":{"mutations":{"type":"array","minItems":1,"maxItems":12,"items":{"oneOf":[)"
      R"({"type":"object","additionalProperties":false,"required":["operation","id","kind","subject","value","aliases"],"properties":{"operation":{"type":"string","const":"upsert"},"id":{"type":["string","null"]},"kind":{"type":"string","enum":["personalContext","communicationPreference","languageInputHabit","workflowScenario","terminology","boundary"]},"subject":{"type":"string","minLength":1},"value":{"type":"string","minLength":1},"aliases":{"type":"array","items":{"type":"string"}}}},)"
      R"({"type":"object","additionalProperties":false,"required":["operation","id","explicit_user_request","reason"],"properties":{"operation":{"type":"string","const":"remove"},"id":{"type":"string","minLength":1},"explicit_user_request":{"type":"boolean","const":true},"reason":{"type":"string"}}}]}}}})");
}

}  // namespace
}  // namespace app_lib::local_agent
