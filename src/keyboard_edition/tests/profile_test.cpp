// The keyboard edition profile: normalisation, its commands, and the legacy handoff
// files under the test's home with the Smart Key import.
#include "app_lib/keyboard_edition/profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "../../tests/app_fixture.h"
#include "app_lib/keyflows/persistence.h"
#include "app_lib/settings_store.h"

namespace app_lib::keyboard_edition {
namespace {

namespace fs = std::filesystem;
using agent_session_conversation::unified::UnifiedAgentSession;

KeyboardEditionProfile profile_with(std::vector<KeyboardEditionSlot> changes) {
  auto p = default_profile();
  for (auto& change : changes) {
    for (auto& slot : p.slots) {
      if (slot.id == change.id) slot.action = change.action;
    }
  }
  return p;
}

std::string keyflow_json(std::string_view id, std::string_view steps = R"([{"type":"wait","millis":5}])") {
  return std::string(R"({"id":")") + std::string(id) + R"(","name":"N","steps":)" + std::string(steps) +
         R"(,"createdAtMs":1,"updatedAtMs":2})";
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KeyboardEditionProfile, Normalize) {
  auto m1_twice = default_profile();
  m1_twice.slots[1].id = "m1";
  auto reversed = profile_with({{"k1", SendKey{" Cmd+K "}}});
  std::reverse(reversed.slots.begin(), reversed.slots.end());
  struct Case {
    const char* name;
    KeyboardEditionProfile profile;
    std::string error;
  };
  auto fifteen = default_profile();
  fifteen.slots.pop_back();
  auto seventeen = default_profile();
  seventeen.slots.push_back({"k13", Unassigned{}});
  const Case cases[] = {
      {"15 slots", fifteen, "Keyboard profile must contain exactly 16 slots"},
      {"17 slots", seventeen, "Keyboard profile must contain exactly 16 slots"},
      {"m1 twice", m1_twice, "Keyboard profile is missing m2"},
      {"provider claude", profile_with({{"m1", SelectAgent{"claude", "s1"}}}),
       "m1 only accepts a concrete Codex or Claude Code session"},
      {"blank session", profile_with({{"m2", SelectAgent{"codex", "  "}}}),
       "m2 only accepts a concrete Codex or Claude Code session"},
      {"key on an agent slot", profile_with({{"m3", SendKey{"K"}}}),
       "m3 only accepts a concrete Codex or Claude Code session"},
      {"agent on a key slot", profile_with({{"k2", SelectAgent{"codex", "s1"}}}),
       "k2 only accepts a shortcut, remap, software macro, or Smart Key"},
      {"blank shortcut", profile_with({{"k1", SendKey{"   "}}}),
       "k1 only accepts a shortcut, remap, software macro, or Smart Key"},
      {"21 macro steps",
       profile_with({{"k3", SoftwareMacroAction{std::vector<software_remap::SoftwareMacroStep>(21, {"K", 0})}}}),
       "must contain between 1 and 20 steps"},
      {"the first slot decides", profile_with({{"k12", SendKey{""}}, {"m4", SelectAgent{"x", "y"}}}),
       "m4 only accepts a concrete Codex or Claude Code session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize(c.profile), std::unexpected(c.error));
  }
  auto ok = normalize(profile_with({{"k1", SendKey{" Cmd+K "}}, {"k4", SoftwareMacroAction{{{"cmd + k", 5}}}}}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(std::get<SendKey>(ok->slots[4].action).shortcut, " Cmd+K ");
  EXPECT_EQ(std::get<SoftwareMacroAction>(ok->slots[7].action).steps[0].shortcut, "Cmd+K");
  EXPECT_EQ(normalize(reversed), normalize(profile_with({{"k1", SendKey{" Cmd+K "}}})));
  EXPECT_EQ(base::json::encode(ok->slots[7]),
            R"({"id":"k4","action":{"type":"software_macro","steps":[{"shortcut":"Cmd+K","delayAfterMs":5}]}})");
}

class KeyboardEdition : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    register_keyboard_edition_module(options, [this](AppHandle) -> boost::asio::awaitable<
                                                                   base::Result<std::vector<UnifiedAgentSession>>> {
      co_return sessions;
    });
    start(std::move(options));
    auto paths = legacy_handoff_paths(handle());
    ASSERT_TRUE(paths);
    handoff = paths->handoff;
    completed = paths->completed;
  }
  ipc::CommandReply set(const KeyboardEditionProfile& p) {
    return invoke("set_keyboard_edition_profile", R"({"profile":)" + base::json::encode(p) + "}");
  }
  ipc::CommandReply export_migration(const KeyboardEditionProfile& p, const std::string& keyflows = "[]") {
    return invoke("export_keyboard_edition_legacy_migration",
                  R"({"migration":{"profile":)" + base::json::encode(p) + R"(,"keyflows":)" + keyflows + "}}");
  }
  KeyboardEditionProfile get() {
    auto got = invoke("get_keyboard_edition_profile");
    EXPECT_TRUE(got) << got.error();
    return *base::json::decode_value<KeyboardEditionProfile>(*got);
  }

  base::Result<std::vector<UnifiedAgentSession>> sessions = std::vector<UnifiedAgentSession>{};
  fs::path handoff, completed;
};

TEST_F(KeyboardEdition, AFreshInstallReadsTheDefaultAndWritesNothing) {
  EXPECT_EQ(get(), default_profile());
  EXPECT_FALSE(fs::exists(home.dir / ".murmex"));
  EXPECT_FALSE(fs::exists(home.config_dir() / settings_store::kSettingsFileName));
  EXPECT_EQ(handoff, home.dir / ".murmex" / "keyboard-migrations" / "quelm-v1.json");
}

TEST_F(KeyboardEdition, TheHandoffGoesFromNoneToPendingToCompleted) {
  const auto profile = profile_with({{"k1", KeyflowAction{"legacy-1"}}, {"k2", KeyflowAction{"gone"}},
                                     {"k3", SoftwareRemapAction{"cmd+c"}}});
  const auto keyflows = "[" + keyflow_json("legacy-1") + "," + keyflow_json("builtin-codex-screenshot-area") + "]";
  auto exported = export_migration(profile, keyflows);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, true);
  const auto pending = read(handoff);
  EXPECT_TRUE(pending.starts_with(R"({"profile":{"slots":[{"id":"m1","action":{"type":"unassigned"}})")) << pending;
  EXPECT_EQ(*export_migration(default_profile()), false);  // pending: refused, file unchanged
  EXPECT_EQ(read(handoff), pending);

  auto imported = get();
  EXPECT_EQ(imported.slots[4].action, KeyboardEditionAction(KeyflowAction{"legacy-1"}));
  EXPECT_EQ(imported.slots[5].action, KeyboardEditionAction(Unassigned{}));  // no such Smart Key
  EXPECT_EQ(read(completed), "completed");
  EXPECT_FALSE(fs::exists(handoff));
  auto user = keyflows::persistence::load_user_keyflows(handle());
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].id, "legacy-1");
  EXPECT_EQ(settings_store::load_config_value<KeyboardEditionProfile>(handle(), kProfileKey), imported);

  EXPECT_EQ(*export_migration(default_profile()), false);  // completed: refused
  EXPECT_FALSE(fs::exists(handoff));
}

TEST_F(KeyboardEdition, AnInvalidLegacySmartKeyAbandonsTheKeyflowImportOnly) {
  const auto keyflows =
      "[" + keyflow_json("ok") + "," + keyflow_json("slow", R"([{"type":"wait","millis":40000}])") + "]";
  ASSERT_TRUE(export_migration(profile_with({{"k1", KeyflowAction{"ok"}}, {"k2", SendKey{"F5"}}}), keyflows));
  auto imported = get();
  EXPECT_TRUE(keyflows::persistence::load_user_keyflows(handle()).empty());
  EXPECT_EQ(imported.slots[4].action, KeyboardEditionAction(Unassigned{}));
  EXPECT_EQ(imported.slots[5].action, KeyboardEditionAction(SendKey{"F5"}));
  EXPECT_TRUE(fs::exists(completed));
}

// An edit holding the store lock reads the list before the import runs and writes it
// after: the import waits for it and appends to what it wrote, so neither is lost.
TEST_F(KeyboardEdition, TheSmartKeyImportWaitsForAnEditInProgress) {
  ASSERT_TRUE(export_migration(profile_with({{"k1", KeyflowAction{"legacy-1"}}}), "[" + keyflow_json("legacy-1") + "]"));
  auto edit = std::make_unique<std::unique_lock<std::mutex>>(keyflows::persistence::keyflow_store_lock());
  auto before = keyflows::persistence::load_user_keyflows(handle());
  auto import = std::async(std::launch::async, [this] { return get_keyboard_edition_profile(handle()); });
  // An import that ignored the lock would finish here and have its write overwritten
  // below; an import that waits passes however long this takes.
  (void)import.wait_for(std::chrono::milliseconds(500));
  before.push_back(*base::json::decode<keyflows::Keyflow>(keyflow_json("edited-meanwhile")));
  ASSERT_TRUE(keyflows::persistence::save_keyflows(handle(), before));
  edit.reset();
  EXPECT_EQ(import.get().slots[4].action, KeyboardEditionAction(KeyflowAction{"legacy-1"}));
  std::vector<std::string> ids;
  for (const auto& keyflow : keyflows::persistence::load_user_keyflows(handle())) ids.push_back(keyflow.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"edited-meanwhile", "legacy-1"}));
}

TEST_F(KeyboardEdition, AStoredProfileCompletesAnyHandoffWithoutImportingIt) {
  ASSERT_TRUE(set(profile_with({{"k1", SendKey{"F1"}}})));
  ASSERT_TRUE(export_migration(profile_with({{"k1", SendKey{"F9"}}})));
  EXPECT_EQ(get(), profile_with({{"k1", SendKey{"F1"}}}));
  EXPECT_FALSE(fs::exists(handoff));
  EXPECT_EQ(read(completed), "completed");

  // A handoff left next to the marker is deleted on the next read without a profile.
  ASSERT_TRUE(settings_store::remove_config_value(handle(), kProfileKey));
  std::ofstream(handoff) << read(completed);
  EXPECT_EQ(get(), default_profile());
  EXPECT_FALSE(fs::exists(handoff));
}

// A profile saved after a read found none, while that read imports the handoff, stands:
// the import does not write over it, and the read gives the saved profile and completes
// the handoff as any stored profile does.
TEST_F(KeyboardEdition, AProfileSavedWhileAHandoffIsImportedStands) {
  ASSERT_TRUE(export_migration(profile_with({{"k1", SendKey{"F9"}}})));
  const auto users = profile_with({{"k1", SendKey{"F1"}}});
  static thread_local bool reader = false;
  static thread_local bool read_once = false;
  settings_store::testing::set_load_observer([&](std::string_view key) {
    if (key != kProfileKey || !reader || std::exchange(read_once, true)) return;
    ASSERT_TRUE(settings_store::save_config_value(handle(), kProfileKey, users));
  });
  KeyboardEditionProfile got;
  std::thread([&] {
    reader = true;
    got = get_keyboard_edition_profile(handle());
  }).join();
  settings_store::testing::set_load_observer(nullptr);

  EXPECT_EQ(got, users);
  EXPECT_EQ(settings_store::load_config_value<KeyboardEditionProfile>(handle(), kProfileKey), users);
  EXPECT_EQ(read(completed), "completed");
  EXPECT_FALSE(fs::exists(handoff));
}

TEST_F(KeyboardEdition, SavingChecksSessionsAndSmartKeysStillExist) {
  UnifiedAgentSession live;
  live.provider = "codex";
  live.session_id = "s1";
  sessions = std::vector{live};
  EXPECT_EQ(set(profile_with({{"m1", SelectAgent{"claude-code", "s1"}}})).error(),
            "m1 no longer references an enabled local Agent session");
  EXPECT_EQ(set(profile_with({{"k5", KeyflowAction{"nope"}}})).error(),
            "k5 references a Smart Key that is no longer available");
  EXPECT_FALSE(settings_store::load_config_json(handle(), kProfileKey));
  auto saved =
      set(profile_with({{"m1", SelectAgent{"codex", "s1"}}, {"k5", KeyflowAction{"builtin-codex-screenshot-area"}}}));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(get().slots[0].action, KeyboardEditionAction(SelectAgent{"codex", "s1"}));
  sessions = std::unexpected(std::string("list sessions: offline"));
  EXPECT_EQ(set(default_profile()).error(), "list sessions: offline");
}

}  // namespace
}  // namespace app_lib::keyboard_edition
