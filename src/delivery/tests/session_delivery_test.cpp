// Delivery into an exact agent session: a revalidated tmux pane of a real private tmux
// server, a desktop application named by the revalidation, and refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_lib/delivery/confirmation.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/delivery/target_delivery.h"
#include "base/process/run.h"
#include "delivery_fixture.h"

namespace app_lib::delivery::test {
namespace {

namespace mti = murmex_text_injection;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A tmux server of its own (TMUX_TMPDIR in a short temporary directory) whose pane runs a
// recorder appending every line typed into it to a file.
class SessionDelivery : public DeliveryTest {
 protected:
  SessionDelivery() {
    char pattern[] = "/tmp/mdl-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    services->injection_host.env =
        base::process::Environment::inherit().remove("TMUX").set("TMUX_TMPDIR", dir_.string());
    services->injection_host.tmux_paths = {"/usr/bin/tmux"};
    std::ofstream(dir_ / "recorder") << "#!/bin/sh\nstty -echo\nwhile IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$1\"; done\n";
    std::filesystem::permissions(dir_ / "recorder", std::filesystem::perms::owner_all);
  }
  ~SessionDelivery() override {
    (void)tmux({"kill-server"});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string tmux(std::vector<std::string> args) {
    auto out = base::process::run({.program = "/usr/bin/tmux", .args = std::move(args), .working_dir = {},
                                   .env = services->injection_host.env, .input = {}});
    return out ? out->stdout_data : std::string();
  }
  std::string new_pane(const std::filesystem::path& log) {
    auto id = tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "agent", "-x", "120",
                    "-y", "40", (dir_ / "recorder").string(), log.string()});
    return id.substr(0, id.find('\n'));
  }
  // Polls (real time: the pane's shell runs on its own) until the file holds `expected`.
  std::string wait_for(const std::filesystem::path& path, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string held = read_file(path);
    while (held != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      held = read_file(path);
    }
    return held;
  }
  TargetDeliveryRequest session_request(std::string text, bool press_enter) {
    return {.text = std::move(text), .source_window = "floater", .expected_voice_result_layer = {},
            .delivery_profile = {}, .agent_conversation = {}, .session_lease = SessionDeliveryLease{"route-1"},
            .focused_app = {}, .allow_frontmost = false, .press_enter = press_enter};
  }

  std::filesystem::path dir_;
};

TEST_F(SessionDelivery, TypesIntoTheRevalidatedPaneAndAlwaysSubmits) {
  const auto log = dir_ / "typed";
  const auto pane = new_pane(log);
  ASSERT_FALSE(pane.empty());
  sessions->answer = mti::types::TuiTarget{.id = "session-location-tmux-" + pane, .name = "tmux " + pane,
                                           .backend = mti::types::TmuxBackend{pane}, .current_directory = {}};
  for (bool enter : {true, false}) {
    auto result = drive(type_text_to_target(app, session_request(enter ? "run the tests" : "then $(id) 'quoted'", enter)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(std::get<TargetDelivered>(*result).confirmation_sent);
  }
  const std::string expected = "run the tests\nthen $(id) 'quoted'\n";
  EXPECT_EQ(wait_for(log, expected), expected);
  ASSERT_EQ(sessions->asked.size(), 2u);
  EXPECT_EQ(sessions->asked[0].provider, "route-1");
  EXPECT_TRUE(keys->posted().empty());
  EXPECT_TRUE(clipboard->changes().empty());
}

TEST_F(SessionDelivery, RefusalsAndInjectionFailuresAreTheError) {
  sessions->answer = std::string("Session terminal focused input changed or is unavailable");
  auto refused = drive(type_text_to_target(app, session_request("x", true)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Session terminal focused input changed or is unavailable");

  // No server is running: the pane cannot be found.
  sessions->answer = mti::types::TuiTarget{.id = "t", .name = "t", .backend = mti::types::TmuxBackend{"%9"},
                                           .current_directory = {}};
  auto failed = drive(type_text_to_target(app, session_request("x", true)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Session delivery injection failed: ")) << failed.error();
  EXPECT_NE(failed.error().find("<1 chars>"), std::string::npos) << failed.error();
}

TEST_F(SessionDelivery, ADesktopSessionIsPastedWithoutPlanOrReactivation) {
  voice->profile = DeliveryProfileContext{"apple-notes", "Apple Notes", DeliveryProfilePlanKind::AppleNotesNative, {}};
  voice->plan = [](const auto& profile, std::string_view) {
    return DeliveryPlan{{{DeliveryPlanStep::Kind::MarkAppleNotesChecklistItem, "", {}}}, profile->id};
  };
  const auto notes = mac_app("com.apple.Notes", 50, "Notes");
  focus->set_focus(focused_input(notes));
  sessions->answer = SessionFocusedInput{FocusedAppProfileContext::from(notes), false};
  auto result = drive(type_text_to_target(app, session_request("note", false)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(focus->activations().empty());
  EXPECT_TRUE(voice->typed.empty());
  ASSERT_FALSE(clipboard->changes().empty());
  EXPECT_EQ(clipboard->changes()[0].content.text(), "note");
  EXPECT_EQ(keys->posted().size(), 4u);

  // The frontmost answer checks the frontmost app: another one in front is refused.
  focus->set_frontmost(mac_app("com.other", 60));
  sessions->answer = SessionFrontmostApp{FocusedAppProfileContext::from(notes)};
  auto moved = drive(type_text_to_target(app, session_request("note", false)));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Focused text input changed since voice shortcut started");
}

TEST_F(SessionDelivery, AConfirmedResultIsTypedIntoThePaneAndReleasesItsOwnLayer) {
  const auto log = dir_ / "typed";
  const auto pane = new_pane(log);
  ASSERT_FALSE(pane.empty());
  sessions->answer = mti::types::TuiTarget{.id = "session-location-tmux-" + pane, .name = "tmux " + pane,
                                           .backend = mti::types::TmuxBackend{pane}, .current_directory = {}};
  // Staged while no shortcut process runs, for the session's pane.
  const auto surface = voice_surface::begin_voice_surface();
  auto staged = stage_pending_delivery(
      app, StagingRequest{.text = "git status", .source_window = "floater", .session_lease = SessionDeliveryLease{"route-1"}},
      DeliveryOperationReceipt{std::nullopt, std::nullopt, surface});
  ASSERT_EQ(staged.kind(), TextDeliveryOutcome::Kind::StagedOnFloater);
  ASSERT_TRUE(layer->registered());

  EXPECT_TRUE(drive(confirm_pending_floater_result(surface, app)));
  EXPECT_EQ(wait_for(log, "git status\n"), "git status\n");
  EXPECT_FALSE(layer->registered());  // no Enter was posted, so the result's own layer went here
  EXPECT_TRUE(keys->posted().empty());
  EXPECT_FALSE(has_pending_floater_confirmation());
  std::lock_guard lock(delivery_runtime().pending_mu);
  EXPECT_FALSE(delivery_runtime().pending);
}

}  // namespace
}  // namespace app_lib::delivery::test
