// The local assistant's records in JSON: key order, nested kinds, optional versus
// nullable keys, the readers' refusals, sorted generic values and the type descriptions.
#include "app_lib/local_agent/types.h"

#include <gtest/gtest.h>

namespace app_lib::local_agent::types {
namespace {

using base::json::decode;
using base::json::encode;
using Json = base::json::Value;

LocalAgentMessage message() {
  return LocalAgentMessage{.id = "lam_1", .session_id = "las_1", .role = "assistant", .content = "hi",
                           .created_at = "2026-03-01T08:15:30+00:00"};
}

TEST(LocalAgentRecords, WrittenForms) {
  LocalAgentMessage with_turn = message();
  with_turn.turn_id = "lat_1";
  with_turn.web_search_summary = LocalAgentWebSearchSummary{LocalAgentWebSearchStatus::Unavailable};
  with_turn.presentation = SmartAssistantRequestPresentation{.selected_text = "sel", .result_revision = true};
  voice_inbox::VoiceInboxItem item;
  item.id = "i1";
  item.type = voice_inbox::VoiceInboxItemType::idea;
  item.title = "t";
  item.content = "c";
  item.created_at = "a";
  item.updated_at = "b";
  struct Case {
    const char* name;
    std::string written;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"message without presentation, summary or turn", encode(message()),
       R"({"id":"lam_1","sessionId":"las_1","role":"assistant","content":"hi","createdAt":"2026-03-01T08:15:30+00:00","turnId":null,"status":"completed","metadataJson":"{}"})"},
      {"message with everything", encode(with_turn),
       R"({"id":"lam_1","sessionId":"las_1","role":"assistant","content":"hi","createdAt":"2026-03-01T08:15:30+00:00","turnId":"lat_1","status":"completed","metadataJson":"{}","presentation":{"kind":"smartAssistantRequest","selectedText":"sel","resultRevision":true},"webSearchSummary":{"status":"unavailable"}})"},
      {"request without selection", encode(LocalAgentMessagePresentation{SmartAssistantRequestPresentation{}}),
       R"({"kind":"smartAssistantRequest","resultRevision":false})"},
      {"nested result kind",
       encode(LocalAgentMessagePresentation{SmartAssistantResultMessagePresentation{
           ResultSelectionReplacement{SmartAssistantSelectionReplacementOutcome::Prepared}}}),
       R"({"kind":"smartAssistantResult","result":{"kind":"selectionReplacement","outcome":"prepared"}})"},
      {"unit result kind", encode(LocalAgentMessagePresentation{SmartAssistantResultMessagePresentation{ResultError{}}}),
       R"({"kind":"smartAssistantResult","result":{"kind":"error"}})"},
      {"voice inbox result", encode(SmartAssistantResultPresentation{ResultVoiceInbox{item}}),
       R"({"kind":"voiceInbox","item":{"id":"i1","type":"idea","title":"t","content":"c","payload":null,"transcript":"","status":"new","createdAt":"a","updatedAt":"b","exportedAt":null,"taskDay":null}})"},
      {"failed event without a session",
       encode(LocalAgentLifecycleEvent{TurnFailed{.session_id = std::nullopt, .turn_id = "lat_1", .message = "boom"}}),
       R"({"kind":"failed","session_id":null,"turn_id":"lat_1","message":"boom"})"},
      {"completed event carries the message record",
       encode(LocalAgentLifecycleEvent{TurnCompleted{.session_id = "las_1", .turn_id = "lat_1", .message = message()}}),
       R"({"kind":"completed","session_id":"las_1","turn_id":"lat_1","message":{"id":"lam_1","sessionId":"las_1","role":"assistant","content":"hi","createdAt":"2026-03-01T08:15:30+00:00","turnId":null,"status":"completed","metadataJson":"{}"}})"},
      {"tool activity", encode(LocalAgentLifecycleEvent{ToolActivity{"s", "t", LocalAgentToolKind::FlashNote,
                                                                      LocalAgentToolActivityStatus::Unavailable}}),
       R"({"kind":"toolActivity","session_id":"s","turn_id":"t","tool":"flashNote","status":"unavailable"})"},
      {"app context without display name",
       encode(SmartAssistantAppContext::from({.platform_identity = "com.example", .process_id = 7})),
       R"({"display_name":null,"platform_identity":"com.example"})"},
      {"session", encode(LocalAgentSession{"las_1", "Smart Assistant", "a", "b"}),
       R"({"id":"las_1","title":"Smart Assistant","createdAt":"a","updatedAt":"b","metadataJson":"{}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.want);
  }
  const Json response = base::json::encode_value(
      LocalAgentSendMessageResponse{LocalAgentSession{"s", "t", "a", "b"}, message(), message(), "lat_1"});
  std::vector<std::string> keys;
  for (const auto& [key, _] : response.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "userMessage", "assistantMessage", "turnId"}));
}

TEST(LocalAgentRecords, Readers) {
  auto request_only = decode<LocalAgentSendMessageRequest>(R"({"message":"hello"})");
  ASSERT_TRUE(request_only) << request_only.error();
  EXPECT_EQ(*request_only, (LocalAgentSendMessageRequest{std::nullopt, "hello", std::nullopt}));
  auto with_null = decode<LocalAgentSendMessageRequest>(R"({"sessionId":null,"extra":1,"message":"hello"})");
  ASSERT_TRUE(with_null) << with_null.error();
  EXPECT_EQ(*with_null, *request_only);
  EXPECT_EQ(decode<LocalAgentSendMessageRequest>(R"({"title":"x"})").error(), "missing field `message`");

  EXPECT_EQ(decode<LocalAgentMessagePresentation>(R"({"kind":"smartAssistantRequest"})").error(),
            "missing field `resultRevision`");
  auto revision = decode<LocalAgentMessagePresentation>(R"({"resultRevision":true,"kind":"smartAssistantRequest"})");
  ASSERT_TRUE(revision) << revision.error();
  EXPECT_EQ(*revision, LocalAgentMessagePresentation(SmartAssistantRequestPresentation{std::nullopt, true}));

  EXPECT_EQ(decode<LocalAgentMessagePresentation>(R"({"kind":"smartAssistantResult","result":{"kind":"shown"}})")
                .error(),
            "unknown variant `shown`, expected one of `preview`, `voiceInbox`, `selectionReplacement`, `invalid`, "
            "`error`");
  auto preview = decode<SmartAssistantResultPresentation>(R"({"kind":"preview","ignored":true})");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_TRUE(std::holds_alternative<ResultPreview>(*preview));
  EXPECT_EQ(decode<LocalAgentWebSearchSummary>(R"({"status":"done"})").error(),
            "unknown variant `done`, expected `completed` or `unavailable`");
}

TEST(LocalAgentRecords, GenericValuesSortKeysAtEveryDepth) {
  LocalAgentMessage m = message();
  m.presentation = SmartAssistantRequestPresentation{.selected_text = "s", .result_revision = false};
  EXPECT_EQ(base::json::write(to_generic_value(m)),
            R"({"content":"hi","createdAt":"2026-03-01T08:15:30+00:00","id":"lam_1","metadataJson":"{}","presentation":{"kind":"smartAssistantRequest","resultRevision":false,"selectedText":"s"},"role":"assistant","sessionId":"las_1","status":"completed","turnId":null})");
  EXPECT_EQ(debug_name(LocalAgentToolKind::WebSearch), "WebSearch");
  EXPECT_EQ(debug_name(LocalAgentToolActivityStatus::Unavailable), "Unavailable");
}

TEST(LocalAgentRecords, TypeDescriptionsMarkOptionalAndNullableKeys) {
  const Json& d = type_descriptions();
  std::vector<std::string> names;
  for (const auto& [name, _] : d.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "LocalAgentSession", "LocalAgentMessage", "LocalAgentMessagePresentation",
                       "SmartAssistantResultPresentation", "SmartAssistantSelectionReplacementOutcome",
                       "LocalAgentWebSearchStatus", "LocalAgentWebSearchSummary", "LocalAgentSendMessageRequest",
                       "LocalAgentSendMessageResponse"}));
  const Json& message_schema = d["LocalAgentMessage"];
  EXPECT_EQ(message_schema["required"],
            Json::parse(R"(["id","sessionId","role","content","createdAt","turnId","status","metadataJson"])"));
  EXPECT_EQ(message_schema["properties"]["turnId"], Json::parse(R"({"anyOf":[{"type":"string"},{"type":"null"}]})"));
  EXPECT_EQ(message_schema["properties"]["presentation"],
            Json::parse(R"({"anyOf":[{"$ref":"LocalAgentMessagePresentation"},{"type":"null"}]})"));
  EXPECT_EQ(d["LocalAgentSendMessageRequest"]["required"], Json::parse(R"(["message"])"));
  const Json& request_kind = d["LocalAgentMessagePresentation"]["oneOf"][0];
  EXPECT_EQ(request_kind["required"], Json::parse(R"(["kind","resultRevision"])"));
  EXPECT_EQ(d["SmartAssistantResultPresentation"]["oneOf"].size(), 5u);
}

}  // namespace
}  // namespace app_lib::local_agent::types
