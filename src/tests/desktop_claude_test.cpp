// The shipped `murmex` dictating into the real Claude Code (see desktop_road.h): claude
// runs in a tmux pane shown by an xterm on the test's display, against the scripted
// model server; the Claude Code and tmux integrations are switched on through the
// loopback API, so claude's own hooks tell the running application which pane it is in;
// a held shortcut whose action targets that exact session dictates, and the text goes
// into claude's prompt through tmux and is submitted with Enter: the model server gets
// it as the user's message. MURMEX_ROAD_PRESSES (default 1) repeats the press; the
// release-to-text times (to the prompt claude's hook reports submitted, and to the model's
// request) are printed (bench/desktop_dictation.sh reads them), never asserted.
//
// Its own main installs (or reuses) the pinned agent tools, then enters a network
// namespace with only loopback up before any thread starts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "desktop_road.h"
#include "murmex_peer_tests/peer_agents.h"

namespace murmex_desktop_road {
namespace {

using base::json::Value;

constexpr const char* kAnswer = "Peer model finished.";

int presses() {
  const char* text = std::getenv("MURMEX_ROAD_PRESSES");
  const int n = text != nullptr ? std::atoi(text) : 1;
  return std::clamp(n, 1, 50);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// The texts of a message's content: a string, or the text blocks of a list.
std::vector<std::string> texts_of(const Value& message) {
  std::vector<std::string> out;
  const auto content = message.find("content");
  if (content == message.end()) return out;
  if (content->is_string()) out.push_back(content->get<std::string>());
  if (content->is_array()) {
    for (const auto& block : *content) {
      if (block.is_object() && block.value("type", "") == "text") out.push_back(block.value("text", ""));
    }
  }
  return out;
}

class DesktopClaude : public DesktopRoad {
 protected:
  void SetUp() override {
    const auto& peers = murmex_peer_tests::peer_environment();
    if (!peers.skip_reason.empty()) GTEST_SKIP() << peers.skip_reason;
    ASSERT_TRUE(peers.setup_error.empty()) << peers.setup_error;
    // The application and the tmux server meet at tmux's default socket under this
    // directory, as a user's tmux and the programs of their session do.
    tmux_dir = fs::path(::testing::TempDir()) / ("murmex-claude-tmux-" + std::to_string(::getpid()));
    fs::remove_all(tmux_dir);
    fs::create_directories(tmux_dir);
    murmex_env["TMUX_TMPDIR"] = tmux_dir.string();
    DesktopRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home = murmex->home;
    fs::create_directories(home / "work");
    fs::create_directories(home / "tmp");
    requests = home / "model-requests.jsonl";
    auto server = murmex_peer_tests::ModelServer::start(murmex_peer_tests::ModelServer::Api::kMessages, requests,
                                                        "{}", kAnswer);
    ASSERT_TRUE(server) << server.error();
    model = std::move(*server);

    // Claude Code's hooks into the application's hook socket, and tmux as a terminal
    // the application may type into.
    ASSERT_TRUE(rpc("agentIntegrations/setProviderEnabled", {{"provider", "claude"}, {"enabled", true}}));
    ASSERT_TRUE(rpc("agentIntegrations/setTerminalEnabled", {{"integrationId", "tmux"}, {"enabled", true}}));
    // A user who has onboarded, trusts the project and accepted the key.
    const std::string work = fs::canonical(home / "work").string();
    const Value state{{"hasCompletedOnboarding", true},
                      {"customApiKeyResponses", {{"approved", Value::array({kKey})}, {"rejected", Value::array()}}},
                      {"projects", {{work, {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}}};
    std::ofstream(home / ".claude.json") << base::json::write(state);

    const std::string env = "HOME=" + home.string() + " PATH=/usr/bin:/bin LANG=C.UTF-8 TMPDIR=" +
                            (home / "tmp").string() + " CLAUDE_CODE_TMPDIR=" + (home / "tmp").string() +
                            " ANTHROPIC_BASE_URL=http://127.0.0.1:" + model->port() + " ANTHROPIC_API_KEY=" + kKey +
                            " DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1"
                            " DISABLE_ERROR_REPORTING=1";
    // No tools: every prompt is answered with the final text, nothing waits for approval.
    const auto started = tmux({"-f", "/dev/null", "new-session", "-d", "-s", "agent", "-x", "140", "-y", "40", "-c",
                               work, "env " + env + " " + murmex_peer_tests::claude_binary().string() + " --tools ''"});
    ASSERT_TRUE(started) << "tmux did not start";

    base::process::Command xterm{.program = "/usr/bin/xterm",
                                 .args = {"-class", "MurmexClaudeTerm", "-geometry", "140x40", "-e", "/usr/bin/tmux",
                                          "attach", "-t", "agent"}};
    xterm.env = base::process::Environment::clean();
    xterm.env.set("DISPLAY", xvfb->display()).set("HOME", home.string()).set("PATH", "/usr/bin:/bin");
    xterm.env.set("TMUX_TMPDIR", tmux_dir.string());
    auto shown = base::process::Child::start(xterm, {.stderr_mode = base::process::ChildStderr::kCapture});
    ASSERT_TRUE(shown) << shown.error();
    terminal.emplace(std::move(*shown));

    // claude's first hooks bind the session's route to the pane.
    ASSERT_TRUE(wait_line("[SessionLocation] bound provider=claude-code session_id=", 90s)) << murmex->log() << pane();
    const auto bound = find_line("[SessionLocation] bound provider=claude-code session_id=");
    const auto at = bound->text.find("session_id=") + 11;
    session = bound->text.substr(at, bound->text.find(' ', at) - at);
    ASSERT_NE(bound->text.find("tmux_pane"), std::string::npos) << bound->text;
    ASSERT_TRUE(until([&] { return pane().find("\xe2\x9d\xaf") != std::string::npos; }, 60s))
        << "no prompt (❯)\n"
        << pane();

    // Control+Alt+J held: dictation into exactly that session.
    bind_session_dictation("claude-pane", "claude-code", session);
  }

  void TearDown() override {
    if (terminal) {
      (void)terminal->kill();
      (void)terminal->wait(5s);
    }
    if (!home.empty()) (void)tmux({"kill-server"});
    model.reset();
    DesktopRoad::TearDown();
    std::error_code ignored;
    if (!tmux_dir.empty()) fs::remove_all(tmux_dir, ignored);
  }

  // One loopback API call with the run's token; true on a 200 answer.
  ::testing::AssertionResult rpc(const std::string& procedure, const Value& input) {
    base::process::Command curl{.program = "/usr/bin/curl",
                                .args = {"-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
                                         "-H", "Authorization: Bearer " + murmex->token, "-H",
                                         "Content-Type: application/json", "--data-binary", "@-",
                                         "http://127.0.0.1:" + std::to_string(murmex->port) + "/rpc/" + procedure}};
    curl.input = base::json::write(Value{{"json", input}});
    auto out = base::process::run(curl, {.timeout = 40s});
    if (!out) return ::testing::AssertionFailure() << procedure << ": " << out.error();
    if (!out->stdout_data.ends_with("\n200")) {
      return ::testing::AssertionFailure() << procedure << ": " << out->stdout_data << out->stderr_data;
    }
    return ::testing::AssertionSuccess();
  }

  std::optional<std::string> tmux(std::vector<std::string> args) const {
    base::process::Command command{.program = "/usr/bin/tmux", .args = std::move(args)};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", home.string()).set("PATH", "/usr/bin:/bin").set("TMUX_TMPDIR", tmux_dir.string());
    auto out = base::process::run(command, {.timeout = 10s});
    if (!out || !out->status.success()) return std::nullopt;
    return out->stdout_data;
  }
  // The pane's screen and its history.
  [[nodiscard]] std::string pane() const {
    return tmux({"capture-pane", "-p", "-J", "-S", "-200", "-t", "agent"}).value_or("");
  }

  // Polls `done` (reading the log meanwhile) until it holds, for at most `bound`.
  template <class Done>
  bool until(Done done, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      const auto pause = Clock::now() + 20ms;
      while (Clock::now() < pause) pump();
    }
    return true;
  }

  // The model requests so far, as logged by the model server.
  [[nodiscard]] std::vector<Value> model_requests() const {
    std::vector<Value> out;
    std::ifstream in(requests);
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = base::json::parse(line);
      if (parsed && parsed->is_object()) out.push_back(std::move((*parsed)["body"]));
    }
    return out;
  }
  // How many user turns of the longest conversation claude sent are exactly the words.
  [[nodiscard]] std::size_t dictated_turns() const {
    std::size_t most = 0;
    for (const auto& body : model_requests()) {
      const auto messages = body.find("messages");
      if (messages == body.end() || !messages->is_array()) continue;
      std::size_t turns = 0;
      for (const auto& m : *messages) {
        if (!m.is_object() || m.value("role", "") != "user") continue;
        const auto texts = texts_of(m);
        turns += std::ranges::any_of(texts, [](const std::string& t) { return t == kFinal; }) ? 1 : 0;
      }
      most = std::max(most, turns);
    }
    return most;
  }

  fs::path home;
  fs::path requests;
  fs::path tmux_dir;
  std::string session;
  std::unique_ptr<murmex_peer_tests::ModelServer> model;
  std::optional<base::process::Child> terminal;
  static constexpr const char* kKey = "sk-peer-test";
};

TEST_F(DesktopClaude, TheTextLandsInClaudesPromptThroughTmuxAndIsSubmittedAsTheUsersMessage) {
  std::vector<double> times;  // to the prompt submitted
  std::vector<double> asked;  // to the model's request with the words
  for (int press = 0; press < presses(); ++press) {
    const auto n = static_cast<std::size_t>(press) + 1;
    ASSERT_TRUE(start_recording()) << murmex->log();
    speaker->play(speech);
    const auto spoken = Clock::now() + 20s;
    while (!speaker->idle() && Clock::now() < spoken) pump();
    const auto tail = Clock::now() + 300ms;  // the words' tail reaches the recorder
    while (Clock::now() < tail) pump();
    const std::size_t from = lines.size();
    const auto released = Clock::now();
    release_chord();
    ASSERT_TRUE(until([&] { return dictated_turns() >= n; }, 30s))
        << "claude did not send the words as the user's message\n"
        << pane() << "\n"
        << murmex->log();
    asked.push_back(ms_between(released, Clock::now()));
    // The text is in the prompt and Enter took it when claude's own prompt hook reports
    // the prompt submitted (the log is read meanwhile, so the line's time is when it came).
    const auto submitted = find_line("[HookBridge] event=userPrompt:", from);
    ASSERT_TRUE(submitted) << "no prompt hook after the release\n" << murmex->log();
    times.push_back(ms_between(released, submitted->at));
    EXPECT_TRUE(volcano->wait_for_ended(n, 20s));
    // The answer is on the screen before the next press, the words above it.
    ASSERT_TRUE(until(
        [&] {
          const auto screen = pane();
          const auto words = screen.rfind(kFinal);
          const auto answer = screen.rfind(kAnswer);
          return words != std::string::npos && answer != std::string::npos && answer > words;
        },
        30s))
        << pane();
  }
  EXPECT_EQ(dictated_turns(), static_cast<std::size_t>(presses())) << "one user message a press, nothing else";
  std::printf("release-to-text p50 claude in tmux: %.0f ms over %d presses (%.0f-%.0f ms), to the prompt claude's "
              "hook reports; the model asked %.0f ms (%.0f-%.0f ms) after the release\n",
              median(times), presses(), *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()), median(asked),
              *std::min_element(asked.begin(), asked.end()), *std::max_element(asked.begin(), asked.end()));
}

}  // namespace
}  // namespace murmex_desktop_road

int main(int argc, char** argv) { return murmex_peer_tests::run_peer_tests(argc, argv); }
