// The work modes record: its JSON forms, the normal form of every field, and the
// rewrite of an older stored form by readers that meet it at once or meet a user's save.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../tests/app_fixture.h"
#include "app_lib/keyboard_profile_runtime/profile.h"
#include "app_lib/keyboard_profile_runtime/status_lights.h"
#include "app_lib/settings_store.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::keyboard_profile_runtime {
namespace {

using base::json::Value;
using kivo_tovik_protocol::PetState;

WorkModesConfig read(std::string_view json) {
  auto config = base::json::decode<WorkModesConfig>(json);
  EXPECT_TRUE(config) << config.error();
  return config ? normalize_config(*config) : WorkModesConfig{};
}
Value action_json(const WorkModesConfig& config, std::size_t slot) {
  return base::json::encode_value(config.classic_actions[slot]);
}

TEST(WorkModes, StatusFieldsAndKeysNormalise) {
  const auto config = read(R"({"mode":"multi","statusBacklightEffect":5,"statusBacklightTimeoutSeconds":45,
      "statusBacklightKeyColors":["  A1B2C3 ","#12345","#zzzzzz"],
      "classicKeys":[{"target":" focused_input ","voiceTrigger":"toggle","confirmBeforeSend":false,
                      "fallbackFocusedInput":false},
                     {"target":"binding:x","voiceTrigger":"hold","confirmBeforeSend":true,"fallbackFocusedInput":true},
                     {"target":"","voiceTrigger":"hold","confirmBeforeSend":true,"fallbackFocusedInput":true},
                     {"target":"focused_input","voiceTrigger":"hold","confirmBeforeSend":true,"fallbackFocusedInput":true}]})");
  EXPECT_EQ(config.status_backlight_key_colors, (std::vector<std::string>{"#a1b2c3", "#ffd700", "#cc0000"}));
  EXPECT_EQ(config.status_backlight_timeout_seconds, 120);
  EXPECT_EQ(config.status_backlight_effect, 5);
  ASSERT_EQ(config.classic_keys.size(), 3u);
  EXPECT_EQ(config.classic_keys[0], (ClassicKeyConfig{"focused_input", WorkModeVoiceTrigger::Hold, false, false}));
  EXPECT_EQ(config.classic_keys[1].target, "unassigned");
  EXPECT_EQ(config.classic_keys[2].target, "unassigned");

  const auto custom = read(R"({"statusBacklightEffect":25,"statusBacklightTimeoutSeconds":0,
      "statusBacklightKeyColors":["#111111","#222222","#333333"]})");
  EXPECT_EQ(custom.status_backlight_effect, 17);
  EXPECT_EQ(custom.status_backlight_key_colors, default_status_backlight_key_colors());
  EXPECT_EQ(custom.status_backlight_timeout_seconds, 0);
  EXPECT_FALSE(status_lights_enabled(custom));

  EXPECT_EQ(read(R"({"statusBacklightMode":{"per_agent":null}})").status_backlight_mode,
            WorkModeStatusBacklightMode::PerAgent);
  EXPECT_EQ(read(R"({"statusBacklightMode":"anything"})").status_backlight_mode, WorkModeStatusBacklightMode::Combined);
  EXPECT_FALSE(base::json::decode<WorkModesConfig>(R"({"statusBacklightMode":{"per_agent":1,"combined":2}})"));
  EXPECT_FALSE(base::json::decode<WorkModesConfig>(R"({"statusBacklightMode":3})"));
  EXPECT_FALSE(base::json::decode<WorkModesConfig>(R"({"statusBacklightPattern":"pulse"})"));
}

TEST(WorkModes, ActionsNormalise) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"legacy translate", R"({"type":"voice_input","templateId":" translate "})",
       R"({"type":"voice_action","scenario":"translate"})"},
      {"legacy vibe coding", R"({"type":"voice_input","templateId":"vibe_coding"})",
       R"({"type":"voice_action","scenario":"dictation","activationTarget":{"type":"focused_input"}})"},
      {"vibe coding keeps a trimmed keyflow", R"({"type":"voice_action","scenario":"vibe_coding","targetKeyflowId":" k1 "})",
       R"({"type":"voice_action","scenario":"dictation","targetKeyflowId":"k1","activationTarget":{"type":"focused_input"}})"},
      {"blank keyflow is dropped", R"({"type":"voice_action","scenario":"dictation","targetKeyflowId":"  "})",
       R"({"type":"voice_action","scenario":"dictation","activationTarget":{"type":"focused_input"}})"},
      {"a bad session gives way to the app",
       R"({"type":"voice_action","scenario":"dictation","targetApp":{"macosBundleId":" com.x "},
           "activationTarget":{"type":"agent_session","provider":"gemini","sessionId":"s"}})",
       R"({"type":"voice_action","scenario":"dictation",
           "activationTarget":{"type":"application","app":{"macosBundleId":"com.x"}}})"},
      {"text assistant drops its language", R"({"type":"voice_action","scenario":"text_assistant","targetLanguage":"fr"})",
       R"({"type":"voice_action","scenario":"text_assistant"})"},
      {"select claude", R"({"type":"select_agent","agentTarget":{"provider":" claude ","sessionId":" s-1 "}})",
       R"({"type":"select_agent","agentTarget":{"provider":"claude-code","sessionId":"s-1"}})"},
      {"select blank session", R"({"type":"select_agent","agentTarget":{"provider":"codex","sessionId":"  "}})",
       R"({"type":"select_agent"})"},
      {"activate without app", R"({"type":"activate","activationTarget":{"type":"application","app":{}}})",
       R"({"type":"activate","activationTarget":{"type":"focused_input"}})"},
      {"macro steps trimmed", R"({"type":"software_macro","steps":[{"shortcut":" Cmd+C ","delayAfterMs":5}]})",
       R"({"type":"software_macro","steps":[{"shortcut":"Cmd+C","delayAfterMs":5}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = read(std::string(R"({"classicActions":[)") + c.in + "]}");
    EXPECT_EQ(action_json(config, 0), Value::parse(c.out));
    EXPECT_EQ(action_json(config, 1), base::json::encode_value(default_work_mode_action()));
  }
  const auto five = read(R"({"classicActions":[{"type":"screenshot"},{"type":"screenshot"},{"type":"screenshot"},
      {"type":"keyflow","keyflowId":"x"},{"type":"screenshot"}]})");
  EXPECT_EQ(five.classic_actions.size(), 3u);
}

TEST(ManagedActions, SlotsOwnershipAndTheirWorkflows) {
  struct Case {
    const char* name;
    const char* action;
    const char* expected;  // the action's JSON, or "" for none
  };
  const std::vector<Case> cases = {
      {"translate without language", R"({"type":"voice_action","scenario":"translate"})",
       R"({"id":"keyboard-profile-classic-key-1","shortcut":"F16","activationMode":"long_press",
           "steps":[{"type":"system_voice_action","scenario":"translate","targetLanguage":"zh-CN"}]})"},
      {"keyflow then voice, the app not woken",
       R"({"type":"voice_action","scenario":"dictation","targetKeyflowId":"k1",
           "activationTarget":{"type":"application","app":{"macosBundleId":"com.x"}}})",
       R"({"id":"keyboard-profile-classic-key-1","shortcut":"F16","activationMode":"long_press",
           "steps":[{"type":"run_keyflow","keyflowId":"k1"},{"type":"system_voice_action","scenario":"dictation"}]})"},
      {"activate an application",
       R"({"type":"activate","activationTarget":{"type":"application","app":{"macosBundleId":"com.x"}}})",
       R"({"id":"keyboard-profile-classic-key-1","shortcut":"F16","activationMode":"short_press",
           "steps":[{"type":"wake_app","app":{"macosBundleId":"com.x"},"timeoutMs":5000,"waitMs":250},
                    {"type":"verify_frontmost","app":{"macosBundleId":"com.x"},"titleKeywords":[],"timeoutMs":1500},
                    {"type":"activate"}]})"},
      {"select an agent", R"({"type":"select_agent","agentTarget":{"provider":"codex","sessionId":"t-1"}})",
       R"({"id":"keyboard-profile-classic-key-1","shortcut":"F16","activationMode":"short_press",
           "steps":[{"type":"activate","activationTarget":{"type":"agent_conversation","provider":"codex","sessionId":"t-1"}}]})"},
      {"select without agent", R"({"type":"select_agent"})", ""},
      {"keyflow without id", R"({"type":"keyflow","keyflowId":"  "})", ""},
      {"send key", R"({"type":"send_key","shortcut":"Cmd+V"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = read(std::string(R"({"classicActions":[)") + c.action + "]}");
    auto managed = managed_action_for_slot(config, 0);
    if (std::string_view(c.expected).empty()) {
      EXPECT_FALSE(managed);
      continue;
    }
    ASSERT_TRUE(managed);
    EXPECT_EQ(base::json::encode_value(managed->normalized()), Value::parse(c.expected));
  }
  const auto keyflow = read(R"({"classicActions":[{"type":"voice_action","scenario":"dictation"},
      {"type":"keyflow","keyflowId":""},{"type":"send_key","shortcut":"A"}]})");
  EXPECT_TRUE(classic_mode_owns_shortcut(keyflow, "F17"));
  EXPECT_FALSE(classic_mode_owns_shortcut(keyflow, "F18"));
  EXPECT_FALSE(classic_mode_owns_shortcut(keyflow, "f17"));
  EXPECT_FALSE(classic_mode_owns_shortcut(keyflow, "F17 "));
  EXPECT_EQ(describe_classic_action(keyflow.classic_actions[0]), "voice_action(scenario=Dictation)");
  EXPECT_EQ(describe_classic_action(SelectAgentKeyAction{}), "select_agent(unassigned)");
}

TEST(StatusLightProjections, IdentitiesColoursAndLogs) {
  namespace sl = agent_status_lighting;
  EXPECT_EQ(sl::session_identity(" Claude ", " claude:abc"), std::string("claude-code\0abc", 15));
  EXPECT_EQ(sl::session_identity("claudecode", "claude-code:abc"), std::string("claude-code\0abc", 15));
  EXPECT_EQ(sl::session_identity("codex", "codex:"), "");
  EXPECT_EQ(sl::session_identity("gemini", "x"), "");
  const auto config = read(R"({"classicActions":[{"type":"select_agent","agentTarget":{"provider":"codex","sessionId":"t"}},
      {"type":"select_agent"}]})");
  EXPECT_EQ(sl::status_light_agent_bindings_log(config), "[k1=codex/t,k2=unassigned_agent,k3=-]");
  EXPECT_TRUE(sl::has_matching_binding(config, "CODEX", "codex:t"));
  EXPECT_FALSE(sl::has_matching_binding(config, "claude", "t"));
  sl::StatusLightsState state;
  EXPECT_EQ(sl::status_light_projection_log(sl::statuses_for_event(state, config, "gemini", "x", PetState::kBusy)),
            "[k1=idle,k2=off,k3=off]");
  EXPECT_EQ(sl::status_light_projection_log(sl::statuses_for_event(state, config, "codex", "t", PetState::kListening)),
            "[k1=busy,k2=off,k3=off]");
  sl::reset(state);
  EXPECT_EQ(sl::status_light_projection_log(sl::statuses_for_event(state, config, "codex", "u", PetState::kBusy)),
            "[k1=idle,k2=off,k3=off]");
  EXPECT_EQ(sl::status_backlight_color(sl::WorkModeSlotStatusKind::Pending, {"#010101"}), "#cc0000");
  // A native effect keeps the configured colours whatever the state.
  const auto native = read(R"({"statusBacklightEffect":5,"statusBacklightKeyColors":["#111111","#222222","#333333"]})");
  auto lit = sl::combined_status_lights_device_config({}, native, PetState::kBusy);
  EXPECT_EQ(lit.lighting.effect, 5);
  EXPECT_EQ(lit.lighting.key_colors[0].static_color, "#111111");
  EXPECT_EQ(lit.lighting.mode, murmex_devices::model::MurmexLightingMode::Static);
}

// Files renamed into place as settings.json in one folder (every save of the store ends
// in one such rename), counted through inotify. The renames away from the temporary names
// are watched too: the kernel folds an event into an identical one just before it, which
// two renames to settings.json in a row would be.
class SettingsWrites {
 public:
  explicit SettingsWrites(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  }
  ~SettingsWrites() { ::close(fd_); }
  SettingsWrites(const SettingsWrites&) = delete;
  SettingsWrites& operator=(const SettingsWrites&) = delete;

  // Renames seen since the watch began.
  int count() {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (ssize_t n; (n = ::read(fd_, buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 &&
            std::string_view(event->name) == settings_store::kSettingsFileName) {
          ++count_;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

// True on the test's reader threads, whose reads the load observer acts on.
thread_local bool t_reader = false;
// Set once this reader's first read of the record has been seen.
thread_local bool t_read_once = false;

constexpr std::string_view kMigrationLine =
    "[KeyboardProfileRuntime] migrating removed single/multi profile config to classic";
constexpr std::string_view kLegacyRecord = R"({"mode":"single","singleTarget":"binding:x"})";

class WorkModesRecord : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    previous_level_ = base::log::level();
    base::log::set_level(base::log::Level::info);
    AppTest::SetUp();
    std::filesystem::create_directories(home.config_dir());
    save(kLegacyRecord);
    ASSERT_TRUE(settings_store::save_config_value(handle(), "other", std::string("kept")));
  }
  void TearDown() override {
    settings_store::testing::set_load_observer(nullptr);
    base::log::set_level(previous_level_);
  }
  void save(std::string_view json) {
    ASSERT_TRUE(settings_store::save_config_json(handle(), kWorkModesConfigKey, Value::parse(json)));
  }
  // Runs `hook` on each reader thread right after its first read of the record, which
  // is before any save of what that read found.
  void after_first_read(std::function<void()> hook) {
    settings_store::testing::set_load_observer([hook = std::move(hook)](std::string_view key) {
      if (key != kWorkModesConfigKey || !t_reader || std::exchange(t_read_once, true)) return;
      hook();
    });
  }
  [[nodiscard]] std::optional<WorkModesConfig> read_on_reader_thread() const {
    std::optional<WorkModesConfig> out;
    std::thread reader([&] {
      t_reader = true;
      out = load_normalized_saved_config(handle());
    });
    reader.join();
    return out;
  }
  [[nodiscard]] std::size_t migrations() const {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.message == kMigrationLine ? 1 : 0;
    return n;
  }
  [[nodiscard]] std::optional<Value> stored(std::string_view key) const {
    return settings_store::load_config_json(handle(), key);
  }

  base::log::testing::CaptureSink logs;

 private:
  base::log::Level previous_level_ = base::log::Level::info;
};

// Both readers have read the legacy record before either saves: one of them migrates it
// and writes once, the other finds it migrated and writes nothing.
TEST_F(WorkModesRecord, TwoReadersAtOnceMigrateALegacyRecordOnce) {
  std::mutex mu;
  std::condition_variable all_read;
  int read = 0;
  after_first_read([&] {
    std::unique_lock lock(mu);
    ++read;
    all_read.notify_all();
    // Bounded: a reader that never came shows as a failure, not a hang.
    EXPECT_TRUE(all_read.wait_for(lock, std::chrono::seconds(30), [&] { return read == 2; }));
  });
  SettingsWrites writes(home.config_dir());
  std::array<std::optional<WorkModesConfig>, 2> got;
  std::vector<std::thread> readers;
  for (auto& out : got) {
    readers.emplace_back([&] {
      t_reader = true;
      out = load_normalized_saved_config(handle());
    });
  }
  for (auto& reader : readers) reader.join();

  for (const auto& config : got) EXPECT_EQ(config, WorkModesConfig{});
  EXPECT_EQ(migrations(), 1u);
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(stored(kWorkModesConfigKey), base::json::encode_value(WorkModesConfig{}));
  EXPECT_EQ(stored("other"), Value("kept"));

  // Migrated: a later read logs nothing and writes nothing.
  EXPECT_EQ(load_normalized_saved_config(handle()), WorkModesConfig{});
  EXPECT_EQ(migrations(), 1u);
  EXPECT_EQ(writes.count(), 1);
}

// A user's save that lands between a reader's read of the legacy record and its rewrite
// is kept, and is what that reader gives.
TEST_F(WorkModesRecord, AUserSaveBetweenAReadAndItsRewriteIsKept) {
  WorkModesConfig users;
  users.status_backlight_timeout_seconds = 30;
  users.status_backlight_effect = 5;
  users = normalize_config(users);
  after_first_read([&] { ASSERT_TRUE(settings_store::save_config_value(handle(), kWorkModesConfigKey, users)); });
  SettingsWrites writes(home.config_dir());

  EXPECT_EQ(read_on_reader_thread(), users);
  EXPECT_EQ(stored(kWorkModesConfigKey), base::json::encode_value(users));
  EXPECT_EQ(writes.count(), 1);  // the user's
  EXPECT_EQ(migrations(), 0u);

  // A user's save of a value that is not in normal form yet is itself normalised.
  settings_store::testing::set_load_observer(nullptr);
  save(R"({"statusBacklightTimeoutSeconds":45})");
  after_first_read([&] {
    ASSERT_TRUE(settings_store::save_config_json(handle(), kWorkModesConfigKey,
                                                 Value::parse(R"({"statusBacklightEffect":5})")));
  });
  WorkModesConfig effect5;
  effect5.status_backlight_effect = 5;
  EXPECT_EQ(read_on_reader_thread(), effect5);
  EXPECT_EQ(stored(kWorkModesConfigKey), base::json::encode_value(effect5));
}

}  // namespace
}  // namespace app_lib::keyboard_profile_runtime
