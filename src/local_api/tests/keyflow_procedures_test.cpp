// The keyflow procedures over real HTTP on a settings file in a temporary home: the
// fresh list, creation order, the refusals of the router and of the store, the values
// the store writes back (also for every member a caller may leave out), nested steps,
// and creates at once that all survive.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "app_lib/keyflows/operations.h"
#include "app_lib/local_api/domains/keyflows.h"
#include "local_api_fixture.h"

namespace app_lib::local_api {
namespace {

using base::json::Value;
using testing::LocalApiTest;

Value json_from(std::string_view text) { return base::json::parse(text).value(); }

// The stored "keyflows" value, or null when the settings file or the key is missing.
Value stored_keyflows(const std::filesystem::path& config_dir) {
  std::ifstream in(config_dir / "settings.json");
  if (!in) return nullptr;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Value settings = json_from(text);
  return settings.contains("keyflows") ? settings["keyflows"] : Value(nullptr);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

constexpr std::string_view kComment = R"([{"type":"comment","text":"hello"}])";

TEST_F(LocalApiTest, KeyflowsListFreshCreateInOrderAndRefuseWhatTheyMust) {
  const Value fresh = ok("keyflows/list");
  ASSERT_EQ(fresh.size(), keyflows::list_keyflows(handle()).size());
  ASSERT_FALSE(fresh.empty());
  for (const auto& k : fresh) {
    EXPECT_EQ(k["builtIn"], true) << k.dump();
    EXPECT_TRUE(k["id"].get<std::string>().starts_with("builtin-")) << k["id"];
    EXPECT_TRUE(k.contains("libraryCategories")) << k["id"];
  }
  EXPECT_TRUE(stored_keyflows(home.config_dir()).is_null());  // listing stores nothing

  const Value first = ok("keyflows/create", R"({"name":"  Daily  ","description":" notes ","steps":)" +
                                                std::string(kComment) + "}");
  const Value second = ok("keyflows/create", R"({"name":"Daily","description":"","logoId":"lucide:sun","steps":)" +
                                                 std::string(kComment) + "}");
  const std::string id = first["id"];
  EXPECT_TRUE(id.starts_with("keyflow-"));
  EXPECT_EQ(id.size(), 8u + 36u);
  EXPECT_NE(second["id"], first["id"]);  // names need not be unique
  EXPECT_EQ(first["name"], "Daily");
  EXPECT_EQ(first["description"], "notes");
  EXPECT_EQ(first["createdAtMs"], first["updatedAtMs"]);
  // A user keyflow carries neither the library's categories nor the built-in mark.
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "steps", "createdAtMs", "updatedAtMs"}));
  EXPECT_EQ(second["logoId"], "lucide:sun");

  Value listed = ok("keyflows/list");
  ASSERT_EQ(listed.size(), fresh.size() + 2);
  EXPECT_EQ(listed[fresh.size()], first);
  EXPECT_EQ(listed[fresh.size() + 1], second);
  const Value stored = stored_keyflows(home.config_dir());
  ASSERT_EQ(stored.size(), 2u);  // only the user's keyflows are written

  const std::string builtin = fresh[0]["id"];
  struct Case {
    const char* name;
    std::string procedure, input;
    long status;
    std::string message;  // for 400, the beginning
  };
  const std::string steps = std::string(kComment);
  for (const auto& c : std::vector<Case>{
           {"blank name", "create", R"({"name":"   ","description":"","steps":)" + steps + "}", 500, "name is required"},
           {"empty logo", "create", R"({"name":"a","description":"","logoId":"","steps":)" + steps + "}", 500,
            "logoId is required"},
           {"no step", "create", R"({"name":"a","description":"","steps":[]})", 500,
            "Keyflow must include at least one step"},
           {"unknown kind", "create", R"({"name":"a","description":"","steps":[{"type":"teleport"}]})", 400,
            "Bad request: unknown variant `teleport`"},
           {"step without type", "create", R"({"name":"a","description":"","steps":[{"text":"x"}]})", 400,
            "Bad request: missing field `type`"},
           {"wait without millis", "create", R"({"name":"a","description":"","steps":[{"type":"wait"}]})", 400,
            "Bad request: missing field `millis`"},
           {"clicks over u8", "create",
            R"({"name":"a","description":"","steps":[{"type":"mouse_click","button":"left","clicks":256}]})", 400,
            "Bad request: "},
           {"negative count", "create",
            R"({"name":"a","description":"","steps":[{"type":"repeat","count":-1,"steps":[]}]})", 400,
            "Bad request: "},
           {"unknown behaviour", "create",
            R"({"name":"a","description":"","steps":[{"type":"send_system_hotkey","shortcut":"Cmd+K","behavior":"triple"}]})",
            400, "Bad request: unknown variant `triple`, expected `single_press` or `double_press`"},
           {"missing description", "create", R"({"name":"a","steps":)" + steps + "}", 400,
            "Bad request: missing field `description`"},
           {"input to list", "list", "{}", 400, "Bad request: "},
           {"update a built-in", "update",
            R"({"keyflowId":")" + builtin + R"(","name":"x","description":"","steps":)" + steps + "}", 500,
            "System Smart Keys are read-only"},
           {"update unknown", "update", R"({"keyflowId":"keyflow-nope","name":"x","description":"","steps":)" + steps + "}",
            500, "Keyflow not found"},
           {"delete a built-in", "delete", R"({"keyflowId":" )" + builtin + R"( "})", 500,
            "System Smart Keys are read-only"},
           {"validate blank name", "validate", R"({"name":" ","steps":)" + steps + "}", 500, "name is required"},
           {"validate no step", "validate", R"({"name":"v","steps":[]})", 500, "Keyflow must include at least one step"},
       }) {
    SCOPED_TRACE(c.name);
    auto [status, json] = rpc("keyflows/" + c.procedure, c.input);
    EXPECT_EQ(status, c.status);
    const std::string message = json.value("message", "");
    if (c.status == 400) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(json["code"], "INTERNAL_SERVER_ERROR");
    }
  }
  // Validation and an unknown id's deletion change nothing.
  EXPECT_EQ(ok("keyflows/validate", R"({"name":"v","steps":)" + steps + "}"), nullptr);
  EXPECT_EQ(ok("keyflows/delete", R"({"keyflowId":"keyflow-unknown"})"), nullptr);
  EXPECT_EQ(ok("keyflows/list"), listed);
  EXPECT_EQ(stored_keyflows(home.config_dir()), stored);

  // Update by a padded id: the logo goes when left out, the creation time stays.
  const std::uint64_t before = now_ms();
  const Value updated = ok("keyflows/update", R"({"keyflowId":"  )" + second["id"].get<std::string>() +
                                                  R"(  ","name":" Nightly ","description":"d","steps":)" + steps + "}");
  EXPECT_EQ(updated["id"], second["id"]);
  EXPECT_EQ(updated["name"], "Nightly");
  EXPECT_FALSE(updated.contains("logoId"));
  EXPECT_EQ(updated["createdAtMs"], second["createdAtMs"]);
  EXPECT_GE(updated["updatedAtMs"].get<std::uint64_t>(), before);
  listed = ok("keyflows/list");
  EXPECT_EQ(listed[fresh.size() + 1], updated);  // in its place

  EXPECT_EQ(ok("keyflows/delete", R"({"keyflowId":" )" + id + R"( "})"), nullptr);
  listed = ok("keyflows/list");
  ASSERT_EQ(listed.size(), fresh.size() + 1);
  EXPECT_EQ(listed.back()["id"], second["id"]);
}

TEST_F(LocalApiTest, KeyflowStepsComeBackWithTheStoresValuesAndInOrder) {
  const Value sent = json_from(R"([
    {"type":"wake_app","app":{"displayName":"Notes","unknown":1},"timeoutMs":null},
    {"type":"send_system_hotkey","shortcut":"Cmd+K","behavior":"single_press"},
    {"type":"send_system_hotkey","shortcut":"Cmd+J","behavior":"double_press","app":{"macosAppName":"Notes"}},
    {"type":"type_text","text":"hi","voicePreflight":"type_immediately"},
    {"type":"type_text","text":"later","voicePreflight":"skip"},
    {"type":"screenshot","region":"all"},
    {"type":"mouse_scroll","axis":"horizontal","amount":-3},
    {"type":"verify_frontmost","app":{"displayName":"Notes"}},
    {"type":"if_frontmost","app":{"displayName":"Notes"},"thenSteps":[
      {"type":"wait","millis":10},{"type":"comment","text":"then"}]},
    {"type":"repeat","count":2,"steps":[{"type":"comment","text":"one"},{"type":"wait","millis":20}]}
  ])");
  const Value expected = json_from(R"([
    {"type":"wake_app","app":{"displayName":"Notes"},"timeoutMs":5000},
    {"type":"send_system_hotkey","shortcut":"Cmd+K","timeoutMs":1000,"waitForTriggerRelease":true,"debounceMs":120},
    {"type":"send_system_hotkey","app":{"macosAppName":"Notes"},"behavior":"double_press","shortcut":"Cmd+J",
     "timeoutMs":1000,"waitForTriggerRelease":true,"debounceMs":120},
    {"type":"type_text","text":"hi"},
    {"type":"type_text","text":"later","voicePreflight":"skip"},
    {"type":"screenshot"},
    {"type":"mouse_scroll","axis":"horizontal","amount":-3},
    {"type":"verify_frontmost","app":{"displayName":"Notes"},"titleKeywords":[],"timeoutMs":1500},
    {"type":"if_frontmost","app":{"displayName":"Notes"},"titleKeywords":[],"timeoutMs":250,"thenSteps":[
      {"type":"wait","millis":10},{"type":"comment","text":"then"}],"elseSteps":[]},
    {"type":"repeat","count":2,"steps":[{"type":"comment","text":"one"},{"type":"wait","millis":20}]}
  ])");
  const Value created = ok("keyflows/create", R"({"name":"steps","description":"","steps":)" + sent.dump() + "}");
  EXPECT_EQ(created["steps"], expected);
  EXPECT_EQ(ok("keyflows/list").back(), created);

  // Three levels deep, which the store's validation would refuse, survive both
  // conversions in place and order.
  const Value deep = json_from(R"([{"type":"if_frontmost","app":{"displayName":"A"},"titleKeywords":["x"],"timeoutMs":300,
    "thenSteps":[{"type":"repeat","count":3,"steps":[
      {"type":"if_frontmost","app":{"windowsExe":"b.exe"},"titleKeywords":[],"timeoutMs":250,
       "thenSteps":[{"type":"comment","text":"deepest"},{"type":"wait","millis":5}],"elseSteps":[]}]}],
    "elseSteps":[{"type":"open_url","url":"https://example.com"}]}])");
  auto api_steps = base::json::decode_value<std::vector<domains::keyflows::KeyflowStep>>(deep);
  ASSERT_TRUE(api_steps) << api_steps.error();
  auto store_steps = domains::keyflows::convert_json<std::vector<keyflows::KeyflowStep>>(*api_steps);
  ASSERT_TRUE(store_steps) << store_steps.error();
  auto back = domains::keyflows::convert_json<std::vector<domains::keyflows::KeyflowStep>>(*store_steps);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *api_steps);
  EXPECT_EQ(base::json::encode_value(*back), deep);
  // A value of another kind where a record is wanted: the reader's invalid-type message.
  auto wrong = domains::keyflows::convert_json<domains::keyflows::Keyflow>(std::string("steps"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("deserialize Keyflow API value: invalid type: ")) << wrong.error();
}

// Every step member a caller may leave out, left out and null alike, comes back as the
// store's own reading of the step without it.
TEST_F(LocalApiTest, KeyflowStepMembersLeftOutOrNullTakeTheStoresDefaults) {
  struct Case {
    const char* minimal;
    std::vector<const char*> may_leave_out;
  };
  const std::vector<Case> cases = {
      {R"({"type":"wake_app","app":{"displayName":"A"}})", {"timeoutMs", "waitMs"}},
      {R"({"type":"verify_frontmost","app":{"displayName":"A"}})", {"titleKeywords", "timeoutMs"}},
      {R"({"type":"send_system_hotkey","shortcut":"Cmd+K"})",
       {"app", "behavior", "timeoutMs", "waitForTriggerRelease", "debounceMs"}},
      {R"({"type":"ensure_input_method","inputSourceId":"xkb:us::eng"})", {"displayName", "timeoutMs", "waitMs"}},
      {R"({"type":"type_text","text":"hi"})", {"voicePreflight"}},
      {R"({"type":"if_frontmost","app":{"displayName":"A"},"thenSteps":[{"type":"wait","millis":5}]})",
       {"titleKeywords", "timeoutMs", "elseSteps"}},
  };
  Value sent = Value::array();
  Value expected = Value::array();
  for (const auto& c : cases) {
    const Value minimal = json_from(c.minimal);
    auto stored = base::json::decode_value<keyflows::KeyflowStep>(minimal);
    ASSERT_TRUE(stored) << c.minimal << ": " << stored.error();
    Value nulls = minimal;
    for (const char* key : c.may_leave_out) nulls[key] = nullptr;
    sent.push_back(minimal);
    sent.push_back(nulls);
    expected.push_back(base::json::encode_value(*stored));
    expected.push_back(base::json::encode_value(*stored));
  }
  const Value created = ok("keyflows/create", R"({"name":"defaults","description":"","steps":)" + sent.dump() + "}");
  EXPECT_EQ(created["steps"], expected);
}

TEST_F(LocalApiTest, KeyflowCreatesAtOnceAllSurvive) {
  const std::size_t builtins = ok("keyflows/list").size();
  std::vector<std::thread> callers;
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([this, i] {
      (void)ok("keyflows/create", R"({"name":"k)" + std::to_string(i) + R"(","description":"","steps":)" +
                                      std::string(kComment) + "}");
    });
  }
  for (auto& t : callers) t.join();
  const Value listed = ok("keyflows/list");
  ASSERT_EQ(listed.size(), builtins + 20);
  std::set<std::string> names, ids;
  for (std::size_t i = builtins; i < listed.size(); ++i) {
    names.insert(listed[i]["name"]);
    ids.insert(listed[i]["id"]);
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(ids.size(), 20u);
}

}  // namespace
}  // namespace app_lib::local_api
