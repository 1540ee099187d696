// The whole path of an agent session in a tmux pane: the real kivo-hook-bridge runs in
// the pane of a private tmux server and reaches the application's hook host, whose
// route lets "go to session" activate the pane, a prepared lease deliver dictated text
// into it through delivery, and a reply typed in the pages land there too, never in
// the neighbouring pane.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../tests/no_companion.h"
#include "../../tests/app_fixture.h"
#include "../../tests/hook_host_fixture.h"
#include "app_lib/agent_integrations/config.h"
#include "app_lib/delivery/services.h"
#include "app_lib/delivery/target_delivery.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/run.h"
#include "app_lib/session_location/module.h"
#include "app_lib/session_location/route_table.h"
#include "app_lib/session_store/host.h"
#include "app_lib/startup_service.h"
#include "base/process/run.h"
#include "kivo_tovik_core/hooks/agent_process.h"
#include "platform/fake/desktop_input.h"
#include "platform/fake/windows.h"

namespace app_lib::session_location {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class HookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mhp-XXXXXX";
    tmp_ = ::mkdtemp(pattern);
    env_ = base::process::Environment::inherit().remove("TMUX").set("TMUX_TMPDIR", tmp_.string());
    std::ofstream(tmp_ / "recorder") << "#!/bin/sh\nstty -echo\nwhile IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$1\"; done\n";
    ::chmod((tmp_ / "recorder").c_str(), 0755);

    AppOptions options;
    options.paths = home.paths();
    options.windows = std::make_shared<PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>());
    options.worker_threads = 2;
    const std::filesystem::path dir = home.dir;
    options.modules.emplace_back([dir](const AppHandle& handle) {
      handle.manage(app_lib::testing::hook_host_in(dir, KIVO_HOOK_BRIDGE_BINARY));
    });
    session_store::register_session_store_module(options);
    delivery::DeliveryServices parts;
    parts.focus = focus;
    parts.clipboard = std::make_shared<platform::fake::FakeClipboard>();
    parts.keys = std::make_shared<platform::fake::FakeKeyEventPoster>();
    parts.urls = urls;
    parts.injection_host.env = env_;
    parts.injection_host.tmux_paths = {"/usr/bin/tmux"};
    parts.companion = std::make_shared<app_lib::testing::NoCompanionWindowServices>();
    parts.sessions = session_delivery_services();
    delivery::register_delivery_module(options, std::move(parts));
    register_session_location_module(options);
    app = App::start(std::move(options));
    // The bridges of the tests must find the daemon listening: it starts on the runtime,
    // after App::start returned.
    ASSERT_TRUE(eventually([&] {
      const auto daemon = app->handle().state<startup_service::StartupServiceRegistry>().get(
          session_store::kHookDaemonServiceId);
      return daemon && daemon->status == startup_service::StartupServiceStatus::ready;
    })) << "the hook daemon never became ready";
  }
  void TearDown() override {
    (void)tmux({"kill-server"});
    if (app) app->exit();
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(tmp_, ignored);
  }

  std::string tmux(std::vector<std::string> args) {
    auto out = base::process::run({.program = "/usr/bin/tmux", .args = std::move(args), .working_dir = {},
                                   .env = env_, .input = {}});
    return out ? out->stdout_data : std::string();
  }
  // A pane in which the agent's hook runs the real bridge, then a recorder takes over.
  std::string agent_pane(const std::string& session, const std::filesystem::path& log) {
    std::ofstream(tmp_ / "hook.json") << R"({"session_id":")" << session << R"(","cwd":"/work/app"})";
    const std::string script = "HOME='" + home.dir.string() + "' KIVO_TOVIK_HOOK_REPORT=0 '" KIVO_HOOK_BRIDGE_BINARY
                               "' --provider claude --event session_start < '" + (tmp_ / "hook.json").string() +
                               "'; exec '" + (tmp_ / "recorder").string() + "' '" + log.string() + "'";
    const auto out = tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "agent", "-x", "120",
                           "-y", "40", "/bin/sh", "-c", script});
    return out.substr(0, out.find('\n'));
  }
  // A pane at an interactive shell in which an agent runs: it runs its SessionStart hook
  // through `sh -c` (as agents run their hooks), then waits for a line and exits without
  // a SessionEnd, leaving the shell's prompt.
  std::string shell_pane_with_agent(const std::string& session) {
    std::ofstream(tmp_ / "hook.json") << R"({"session_id":")" << session << R"(","cwd":"/work/app"})";
    std::ofstream(tmp_ / "agent.sh") << "sh -c \"HOME='" << home.dir.string() << "' KIVO_TOVIK_HOOK_REPORT=0 '"
                                     << KIVO_HOOK_BRIDGE_BINARY << "' --provider claude --event session_start < '"
                                     << (tmp_ / "hook.json").string() << "'; true\"\nread line\n";
    const auto out = tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "agent", "-x", "120",
                           "-y", "40", "env", "PS1=$ ", "ENV=", "/bin/sh"});
    const std::string pane = out.substr(0, out.find('\n'));
    (void)tmux({"send-keys", "-t", pane, "-l", "sh '" + (tmp_ / "agent.sh").string() + "'"});
    (void)tmux({"send-keys", "-t", pane, "Enter"});
    return pane;
  }
  // A pane at an interactive shell (with job control) in which an agent runs: its
  // SessionStart hook through `sh -c`, then it records each line typed to it into `log`,
  // and a line "edit" starts an editor on its terminal, as an agent hands its prompt to
  // $EDITOR.
  std::string shell_pane_with_recording_agent(const std::string& session, const std::filesystem::path& log) {
    std::ofstream(tmp_ / "hook.json") << R"({"session_id":")" << session << R"(","cwd":"/work/app"})";
    std::ofstream(tmp_ / "agent.sh") << "sh -c \"HOME='" << home.dir.string() << "' KIVO_TOVIK_HOOK_REPORT=0 '"
                                     << KIVO_HOOK_BRIDGE_BINARY << "' --provider claude --event session_start < '"
                                     << (tmp_ / "hook.json").string() << "'; true\"\nstty -echo\n"
                                     << "while IFS= read -r line; do\n"
                                     << "  if [ \"$line\" = edit ]; then vi -n -u NONE; continue; fi\n"
                                     << "  printf '%s\\n' \"$line\" >> '" << log.string() << "'\ndone\n";
    const auto out = tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "agent", "-x", "120",
                           "-y", "40", "env", "PS1=$ ", "ENV=", "/bin/sh"});
    const std::string pane = out.substr(0, out.find('\n'));
    (void)tmux({"send-keys", "-t", pane, "-l", "sh '" + (tmp_ / "agent.sh").string() + "'"});
    (void)tmux({"send-keys", "-t", pane, "Enter"});
    return pane;
  }
  base::Result<delivery::TargetDeliveryResult> deliver(const delivery::SessionDeliveryLease& lease, const std::string& text) {
    delivery::TargetDeliveryRequest request{.text = text, .source_window = "floater",
                                            .expected_voice_result_layer = {}, .delivery_profile = {},
                                            .agent_conversation = {}, .session_lease = lease, .focused_app = {},
                                            .allow_frontmost = false, .press_enter = false};
    return app->runtime().block_on(delivery::type_text_to_target(app->handle(), std::move(request)));
  }
  std::shared_ptr<session_store::HookDaemon> daemon() {
    auto& slot = app->handle().state<session_store::HookDaemonSlot>();
    return app->runtime().block_on([](session_store::HookDaemonSlot& held) -> boost::asio::awaitable<std::shared_ptr<session_store::HookDaemon>> {
      auto guard = co_await held.mutex.lock();
      co_return held.daemon;
    }(slot));
  }
  std::string screen(const std::string& pane) { return tmux({"capture-pane", "-p", "-J", "-t", pane}); }
  ipc::CommandReply command(const std::string& name, const std::string& json) {
    auto args = base::json::parse(json);
    EXPECT_TRUE(args) << json;
    return app->handle().state<ipc::CommandTable>().invoke(app->handle(), name, "main", *args);
  }

  testing::TempHome home;
  std::filesystem::path tmp_;
  base::process::Environment env_;
  std::shared_ptr<platform::fake::FakeDesktopFocus> focus = std::make_shared<platform::fake::FakeDesktopFocus>();
  std::shared_ptr<platform::fake::FakeUrlOpener> urls = std::make_shared<platform::fake::FakeUrlOpener>();
  std::unique_ptr<App> app;
};

TEST_F(HookPath, ASessionInATmuxPaneIsActivatedDictatedIntoAndRepliedTo) {
  const auto typed = tmp_ / "typed";
  const auto neighbour = tmp_ / "neighbour";
  const std::string session = "hook-path-1";
  const auto pane = agent_pane(session, typed);
  ASSERT_FALSE(pane.empty());
  const auto other = tmux({"split-window", "-d", "-P", "-F", "#{pane_id}", "-t", "agent",
                           (tmp_ / "recorder").string(), neighbour.string()});
  ASSERT_TRUE(eventually([&] {
    auto route = find_session_route("claude", session);
    return route && route->terminal_context && route->terminal_context->tmux_pane == pane;
  }));
  ASSERT_TRUE(agent_integrations::set_terminal_api_integration_enabled(app->handle(), "tmux", true));

  auto activated = command("activate_session_location", R"({"provider":"claude","sessionId":")" + session + "\"}");
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_EQ(activated->dump(), R"({"status":"activated","method":"terminal_api","integrationId":"tmux"})");

  auto resolved = command("resolve_session_location_target", R"({"provider":"claude","sessionId":")" + session + "\"}");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ((*resolved)["backend"]["paneId"], pane);

  // The voice target of a shortcut bound to the session, then the delivery of its text.
  auto location = agent_session_location();
  auto prepared = app->runtime().block_on(location->prepare_session_voice_target(
      app->handle(), shortcut::SessionVoiceTarget::configured("claude", session, "key-1"), [] { return true; }));
  ASSERT_TRUE(std::holds_alternative<shortcut::SessionPrepared>(prepared));
  const auto lease = std::get<shortcut::SessionPrepared>(prepared).lease;
  EXPECT_TRUE(std::holds_alternative<delivery::SessionDirectMode>(lease.mode));
  delivery::TargetDeliveryRequest request{.text = "run the tests", .source_window = "floater",
                                          .expected_voice_result_layer = {}, .delivery_profile = {},
                                          .agent_conversation = {}, .session_lease = lease, .focused_app = {},
                                          .allow_frontmost = false, .press_enter = false};
  auto delivered = app->runtime().block_on(delivery::type_text_to_target(app->handle(), std::move(request)));
  ASSERT_TRUE(delivered) << delivered.error();

  auto replied = command("send_agent_session_reply",
                         R"({"request":{"provider":"claude","sessionId":")" + session + R"(","text":" git status "}})");
  ASSERT_TRUE(replied) << replied.error();
  EXPECT_TRUE(eventually([&] { return read_file(typed) == "run the tests\ngit status\n"; })) << read_file(typed);
  EXPECT_FALSE(other.empty());
  EXPECT_EQ(read_file(neighbour), "");
}

// An agent that exits without a SessionEnd leaves its pane at the shell: a lease taken
// while it ran, a reply and a new press type nothing into that shell, each told the
// session has ended, and the session leaves the daemon within seconds with no other hook.
TEST_F(HookPath, AnAgentGoneWithoutASessionEndGetsNothingTypedIntoTheShellItLeft) {
  const std::string session = "hook-path-exit";
  const auto pane = shell_pane_with_agent(session);
  ASSERT_FALSE(pane.empty());
  ASSERT_TRUE(eventually([&] {
    auto route = find_session_route("claude", session);
    return route && route->terminal_context && route->terminal_context->tmux_pane == pane;
  }));
  ASSERT_TRUE(agent_integrations::set_terminal_api_integration_enabled(app->handle(), "tmux", true));
  const auto hooks = daemon();
  ASSERT_TRUE(hooks);
  // The agent behind the hook's shell is the one watched.
  EXPECT_EQ(app->runtime().block_on(hooks->agent_process("claude:" + session)),
            kivo_tovik_core::hooks::session::AgentProcess::kRunning);

  auto location = agent_session_location();
  auto prepared = app->runtime().block_on(location->prepare_session_voice_target(
      app->handle(), shortcut::SessionVoiceTarget::configured("claude", session, "key-1"), [] { return true; }));
  ASSERT_TRUE(std::holds_alternative<shortcut::SessionPrepared>(prepared));
  const auto lease = std::get<shortcut::SessionPrepared>(prepared).lease;

  const auto agent = find_session_route("claude", session)->terminal_context->process_id;
  ASSERT_TRUE(agent);
  (void)tmux({"send-keys", "-t", pane, "Enter"});  // the agent exits; the shell's prompt is back
  ASSERT_TRUE(eventually([&] { return !kivo_tovik_core::hooks::session::process_running(*agent); }));
  delivery::TargetDeliveryRequest request{.text = "hello from the harness", .source_window = "floater",
                                          .expected_voice_result_layer = {}, .delivery_profile = {},
                                          .agent_conversation = {}, .session_lease = lease, .focused_app = {},
                                          .allow_frontmost = false, .press_enter = false};
  auto delivered = app->runtime().block_on(delivery::type_text_to_target(app->handle(), std::move(request)));
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error(), "Agent session has ended");
  auto replied = command("send_agent_session_reply",
                         R"({"request":{"provider":"claude","sessionId":")" + session + R"(","text":"git status"}})");
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), "Agent session has ended");

  // Gone from the daemon's sessions within seconds, though no hook came.
  EXPECT_TRUE(eventually([&] { return app->runtime().block_on(hooks->sessions()).empty(); }));
  auto again = app->runtime().block_on(location->prepare_session_voice_target(
      app->handle(), shortcut::SessionVoiceTarget::configured("claude", session, "key-1"), [] { return true; }));
  ASSERT_TRUE(std::holds_alternative<shortcut::SessionUnavailable>(again));
  EXPECT_EQ(std::get<shortcut::SessionUnavailable>(again).reason, "Agent session has ended");
  const auto shown = screen(pane);
  EXPECT_EQ(shown.find("hello from the harness"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("git status"), std::string::npos) << shown;
}

// An agent that does not hold its pane's terminal gets nothing typed, and the session
// stays: suspended with Ctrl+Z (the shell has the terminal back), a lease, a reply and a
// new press are each refused with the reason; after fg the same lease types into the
// agent again. An editor the agent started on its terminal is refused the same way.
TEST_F(HookPath, AnAgentTakesTextOnlyWhileItHoldsItsPane) {
  namespace hs = kivo_tovik_core::hooks::session;
  const std::string session = "hook-path-suspended";
  const auto typed = tmp_ / "typed";
  const auto pane = shell_pane_with_recording_agent(session, typed);
  ASSERT_FALSE(pane.empty());
  ASSERT_TRUE(eventually([&] {
    auto route = find_session_route("claude", session);
    return route && route->terminal_context && route->terminal_context->tmux_pane == pane;
  }));
  ASSERT_TRUE(agent_integrations::set_terminal_api_integration_enabled(app->handle(), "tmux", true));
  const auto agent = find_session_route("claude", session)->terminal_context->process_id;
  ASSERT_TRUE(agent);
  const auto tty = tmux({"display-message", "-p", "-t", pane, "#{pane_tty}"});
  auto hold = [&] { return hs::agent_terminal(*agent, tty.substr(0, tty.find('\n'))).hold; };
  ASSERT_TRUE(eventually([&] { return hold() == hs::TerminalHold::kHolds; }));

  auto location = agent_session_location();
  auto prepare = [&] {
    return app->runtime().block_on(location->prepare_session_voice_target(
        app->handle(), shortcut::SessionVoiceTarget::configured("claude", session, "key-1"), [] { return true; }));
  };
  auto prepared = prepare();
  ASSERT_TRUE(std::holds_alternative<shortcut::SessionPrepared>(prepared));
  const auto lease = std::get<shortcut::SessionPrepared>(prepared).lease;
  auto first = deliver(lease, "while it holds the pane");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(eventually([&] { return read_file(typed) == "while it holds the pane\n"; })) << read_file(typed);

  (void)tmux({"send-keys", "-t", pane, "C-z"});
  ASSERT_TRUE(eventually([&] { return hold() == hs::TerminalHold::kStopped; }));
  const std::string suspended = "Agent is not in the foreground of its pane: it is suspended";
  auto refused = deliver(lease, "hello from the harness");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), suspended);
  auto replied = command("send_agent_session_reply",
                         R"({"request":{"provider":"claude","sessionId":")" + session + R"(","text":"git status"}})");
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), suspended);
  auto again = prepare();
  ASSERT_TRUE(std::holds_alternative<shortcut::SessionUnavailable>(again));
  EXPECT_EQ(std::get<shortcut::SessionUnavailable>(again).reason, suspended);
  // The session stays live.
  const auto hooks = daemon();
  ASSERT_TRUE(hooks);
  EXPECT_EQ(app->runtime().block_on(hooks->agent_process("claude:" + session)), hs::AgentProcess::kRunning);

  (void)tmux({"send-keys", "-t", pane, "-l", "fg"});
  (void)tmux({"send-keys", "-t", pane, "Enter"});
  ASSERT_TRUE(eventually([&] { return hold() == hs::TerminalHold::kHolds; }));
  auto resumed = deliver(lease, "after fg");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(eventually([&] { return read_file(typed) == "while it holds the pane\nafter fg\n"; })) << read_file(typed);

  // The agent hands its terminal to an editor: nothing goes into the editor.
  (void)tmux({"send-keys", "-t", pane, "-l", "edit"});
  (void)tmux({"send-keys", "-t", pane, "Enter"});
  ASSERT_TRUE(eventually([&] { return hold() == hs::TerminalHold::kHandedOver; }));
  auto editing = deliver(lease, "into the editor");
  ASSERT_FALSE(editing);
  EXPECT_EQ(editing.error(), "Agent is not in the foreground of its pane: vi, which it started, holds its terminal");
  (void)tmux({"send-keys", "-t", pane, "Escape"});
  (void)tmux({"send-keys", "-t", pane, "-l", ":q!"});
  (void)tmux({"send-keys", "-t", pane, "Enter"});
  ASSERT_TRUE(eventually([&] { return hold() == hs::TerminalHold::kHolds; }));
  auto back = deliver(lease, "after the editor");
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(eventually([&] { return read_file(typed) == "while it holds the pane\nafter fg\nafter the editor\n"; }))
      << read_file(typed);
  const auto shown = screen(pane);
  EXPECT_EQ(shown.find("hello from the harness"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("git status"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("into the editor"), std::string::npos) << shown;
}

}  // namespace
}  // namespace app_lib::session_location
