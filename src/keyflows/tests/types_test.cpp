// Keyflow records: defaults and omissions of the wire form, refusals, equality.
#include "app_lib/keyflows/types.h"

#include <gtest/gtest.h>

#include <string>

#include "builders.h"

namespace app_lib::keyflows {
namespace {

namespace json = base::json;

std::string round_trip_step(std::string_view text) {
  auto step = json::decode<KeyflowStep>(text);
  if (!step) return "error: " + step.error();
  return json::encode(*step);
}

TEST(KeyflowRecords, StepsReadWithDefaultsAndWriteWithOmissions) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"wake gains its timeout, no wait", R"({"type":"wake_app","app":{"macosBundleId":"com.figma.Desktop"}})",
       R"({"type":"wake_app","app":{"macosBundleId":"com.figma.Desktop"},"timeoutMs":5000})"},
      {"hotkey with only a shortcut", R"({"shortcut":"Cmd+K","type":"send_system_hotkey"})",
       R"({"type":"send_system_hotkey","shortcut":"Cmd+K","timeoutMs":1000,"waitForTriggerRelease":true,"debounceMs":120})"},
      {"double press is kept", R"({"type":"send_system_hotkey","shortcut":"Cmd+K","behavior":"double_press"})",
       R"({"type":"send_system_hotkey","behavior":"double_press","shortcut":"Cmd+K","timeoutMs":1000,"waitForTriggerRelease":true,"debounceMs":120})"},
      {"screenshot alone", R"({"type":"screenshot"})", R"({"type":"screenshot"})"},
      {"screenshot ignores unknown keys", R"({"type":"screenshot","zoom":2})", R"({"type":"screenshot"})"},
      {"if_frontmost defaults", R"({"type":"if_frontmost","app":{"displayName":"Codex"},"thenSteps":[]})",
       R"({"type":"if_frontmost","app":{"displayName":"Codex"},"titleKeywords":[],"timeoutMs":250,"thenSteps":[],"elseSteps":[]})"},
      {"type_text default preflight left out", R"({"type":"type_text","text":"hi","voicePreflight":"type_immediately"})",
       R"({"type":"type_text","text":"hi"})"},
      {"type_text skip kept", R"({"type":"type_text","text":"hi","voicePreflight":"skip"})",
       R"({"type":"type_text","text":"hi","voicePreflight":"skip"})"},
      {"ensure_input_method", R"({"type":"ensure_input_method","inputSourceId":"com.apple.keylayout.ABC"})",
       R"({"type":"ensure_input_method","inputSourceId":"com.apple.keylayout.ABC","timeoutMs":2000})"},
      {"nested repeat", R"({"type":"repeat","count":3,"steps":[{"type":"key_event","key":"A","event":"tap"}]})",
       R"({"type":"repeat","count":3,"steps":[{"type":"key_event","key":"A","event":"tap"}]})"},
      {"if_frontmost without thenSteps", R"({"type":"if_frontmost","app":{}})", "error: missing field `thenSteps`"},
      {"repeat without steps", R"({"type":"repeat","count":3})", "error: missing field `steps`"},
      {"repeat count is 8-bit", R"({"type":"repeat","count":300,"steps":[]})",
       "error: invalid value: integer `300`, expected u8"},
      {"no type", R"({"millis":5})", "error: missing field `type`"},
      {"duplicate key", R"({"type":"wait","millis":5,"millis":6})", "error: duplicate field `millis`"},
      {"negative duration", R"({"type":"wait","millis":-1})", "error: invalid value: integer `-1`, expected u64"},
      {"mouse_click without clicks", R"({"type":"mouse_click","button":"left"})", "error: missing field `clicks`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip_step(c.in), c.out);
  }
}

TEST(KeyflowRecords, RetiredAndUnknownStepTypesDoNotRead) {
  auto retired = json::decode<KeyflowStep>(R"({"type":"activate_agent_binding"})");
  ASSERT_FALSE(retired);
  EXPECT_TRUE(retired.error().starts_with("unknown variant `activate_agent_binding`, expected one of `wake_app`, "))
      << retired.error();
  EXPECT_TRUE(retired.error().ends_with("`repeat`, `if_frontmost`")) << retired.error();
  EXPECT_EQ(keyflow_step_type_names().size(), 17u);
}

TEST(KeyflowRecords, KeyflowDefaultsAndOmissions) {
  auto read = json::decode<Keyflow>(
      R"({"id":"k","name":"N","builtIn":false,"libraryCategories":[],"steps":[{"type":"wait","millis":150}],)"
      R"("createdAtMs":1,"updatedAtMs":2,"extra":true})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->description, "");
  EXPECT_EQ(json::encode(*read),
            R"({"id":"k","name":"N","description":"","steps":[{"type":"wait","millis":150}],"createdAtMs":1,"updatedAtMs":2})");

  read->built_in = true;
  read->library_categories = {"ai"};
  read->logo_id = "lucide:target";
  EXPECT_EQ(json::encode(*read),
            R"({"id":"k","name":"N","description":"","logoId":"lucide:target","libraryCategories":["ai"],"builtIn":true,)"
            R"("steps":[{"type":"wait","millis":150}],"createdAtMs":1,"updatedAtMs":2})");

  EXPECT_EQ(json::decode<Keyflow>(R"({"id":"k","name":"N","steps":[],"createdAtMs":1})").error(),
            "missing field `updatedAtMs`");
  EXPECT_EQ(json::decode<Keyflow>(R"({"id":"k","name":"N","steps":[],"createdAtMs":"1","updatedAtMs":2})").error(),
            "invalid type: string \"1\", expected u64");
}

TEST(KeyflowRecords, EqualityIsDeepAndOptionalAware) {
  auto make = [](std::uint64_t inner_wait) {
    Keyflow k = test::keyflow("k", "N", {});
    k.steps.push_back(Repeat{2, {Wait{inner_wait}}});
    k.steps.push_back(test::if_front({}, {Comment{"a"}}, {}));
    return k;
  };
  EXPECT_EQ(make(5), make(5));
  EXPECT_NE(make(5), make(6));
  Keyflow copy = make(5);
  auto& branch = std::get<IfFrontmost>(copy.steps[1].kind);
  branch.else_steps.push_back(Comment{"b"});
  EXPECT_NE(copy, make(5));
  EXPECT_NE(test::wake({}, 5000, 0), test::wake({}, 5000, std::nullopt));
  EXPECT_NE(KeyflowStep(DeliveryTextPrefix{"x"}), KeyflowStep(DeliveryTextSuffix{"x"}));
}

}  // namespace
}  // namespace app_lib::keyflows
