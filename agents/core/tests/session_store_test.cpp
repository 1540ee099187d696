// The daemon's session map over time: sessions that ended, went idle or fell silent
// leave after their bound, and the map never holds more than its cap; one that leaves
// without its SessionEnd is announced ended; one whose agent process exited leaves at
// the next look at the processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/session_store.h"

namespace {

namespace hooks = kivo_tovik_core::hooks;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::HookEventType;
using kivo_tovik_protocol::SessionPhase;

BridgeEnvelope envelope(const std::string& session, HookEventType type) {
  BridgeEnvelope e;
  e.provider = AgentProvider(AgentProvider::Kind::kClaudeCode);
  e.event_type = type;
  e.session_id = session;
  return e;
}

class SessionMapBounds : public ::testing::Test {
 protected:
  SessionMapBounds() {
    base::rt::RuntimeOptions options;
    options.worker_threads = 1;
    options.clock = clock_;
    runtime_ = std::make_unique<base::rt::Runtime>(options);
    auto [sender, receiver] = base::rt::broadcast<hooks::types::SessionEvent>(16);
    store_ = std::make_unique<hooks::session::SessionStore>(
        std::move(sender), std::make_shared<kivo_tovik_core::policy::DefaultToolPolicy>(), std::nullopt, *clock_);
    auto [every, events] = base::rt::unbounded_channel<hooks::types::SessionEvent>();
    store_->keep_every_event(std::move(every));
    events_.emplace(std::move(events));
  }
  void send(const std::string& session, HookEventType type, std::optional<pid_t> agent = std::nullopt,
            std::optional<std::string> program = std::nullopt) {
    BridgeEnvelope e = envelope(session, type);
    if (agent) e.terminal_context.process_id = static_cast<std::uint32_t>(*agent);
    e.terminal_context.process_name = std::move(program);
    (void)runtime_->block_on(store_->process(e));
  }
  // The events announced since the last call, one line each ("Ended claude:x", "Pet ...").
  std::vector<std::string> announced() {
    namespace types = hooks::types;
    std::vector<std::string> out;
    while (auto event = events_->try_recv()) {
      if (const auto* ended = std::get_if<types::Ended>(&*event)) out.push_back("Ended " + ended->session_id);
      if (const auto* pet = std::get_if<types::PetStateChanged>(&*event)) {
        out.push_back("Pet " + pet->session_id + " " + std::to_string(static_cast<int>(pet->state)));
      }
    }
    return out;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : runtime_->block_on(store_->sessions())) out.push_back(s.session_id);
    return out;
  }

  std::shared_ptr<base::rt::ManualClock> clock_ = std::make_shared<base::rt::ManualClock>();
  std::unique_ptr<base::rt::Runtime> runtime_;
  std::unique_ptr<hooks::session::SessionStore> store_;
  std::optional<base::rt::Receiver<hooks::types::SessionEvent>> events_;
};

TEST_F(SessionMapBounds, EndedIdleAndSilentSessionsLeaveAfterTheirBound) {
  send("ended", HookEventType::kSessionStart);
  send("ended", HookEventType::kSessionEnd);
  send("idle", HookEventType::kSessionStart);
  send("busy", HookEventType::kUserPromptSubmit);  // a terminal closed mid-turn: never ends
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy", "claude:ended", "claude:idle"}));
  (void)announced();
  using Lines = std::vector<std::string>;
  clock_->advance(hooks::session::kEndedSessionLinger);
  send("other", HookEventType::kSessionStart);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy", "claude:idle", "claude:other"}));
  // The ended one had its Ended with its SessionEnd: nothing more.
  EXPECT_EQ(announced(), Lines{"Pet claude:other 0"});
  clock_->advance(hooks::session::kIdleSessionLinger);
  (void)announced();
  send("busy", HookEventType::kNotification);  // still heard from: stays
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy"}));
  // The idle ones leave ended, before the event that let them go is applied.
  EXPECT_EQ(announced(), (Lines{"Pet claude:idle 0", "Ended claude:idle", "Pet claude:other 0", "Ended claude:other"}));
  clock_->advance(hooks::session::kQuietSessionLinger);
  send("new", HookEventType::kSessionStart);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:new"}));
  EXPECT_EQ(announced(), (Lines{"Pet claude:busy 0", "Ended claude:busy", "Pet claude:new 0"}));
  // A session that left and sends again comes back.
  send("busy", HookEventType::kUserPromptSubmit);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy", "claude:new"}));
}

// An agent left idle past the bound is let go of; its SessionEnd, hours later, still
// ends it (once). A session never seen, or one that came back and ended, ends as usual.
TEST_F(SessionMapBounds, ASessionLetGoOfWhileIdleEndsAsItLeavesAndOnlyThen) {
  send("idle", HookEventType::kSessionStart);
  send("back", HookEventType::kSessionStart);
  clock_->advance(hooks::session::kIdleSessionLinger);
  (void)announced();
  send("other", HookEventType::kSessionStart);
  ASSERT_EQ(ids(), (std::vector<std::string>{"claude:other"}));
  // Its pet and rows end with the eviction, not at a SessionEnd that may never come.
  const auto left = announced();
  EXPECT_EQ(std::count(left.begin(), left.end(), "Ended claude:idle"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "Ended claude:back"), 1);
  // A SessionEnd after that ends nothing twice.
  send("idle", HookEventType::kSessionEnd);
  send("never-seen", HookEventType::kSessionEnd);
  const auto after = announced();
  EXPECT_EQ(std::count(after.begin(), after.end(), "Ended claude:idle"), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), "Ended claude:never-seen"), 0);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:other"}));
  // Back after its eviction: an ordinary session again, ended by its own SessionEnd.
  send("back", HookEventType::kUserPromptSubmit);
  send("back", HookEventType::kSessionEnd);
  const auto back = announced();
  EXPECT_EQ(std::count(back.begin(), back.end(), "Ended claude:back"), 1);
}

TEST_F(SessionMapBounds, TheMapKeepsItsCapTheOldestLeavingFirst) {
  for (std::size_t i = 0; i < hooks::session::kMaxSessions + 10; ++i) {
    send("s" + std::to_string(i), HookEventType::kUserPromptSubmit);
    clock_->advance(std::chrono::milliseconds(1));
  }
  send("last", HookEventType::kUserPromptSubmit);
  // The oldest ones left without a SessionEnd: each is announced ended.
  const auto left = announced();
  EXPECT_EQ(std::count(left.begin(), left.end(), "Ended claude:s0"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "Ended claude:last"), 0);
  const auto now = ids();
  EXPECT_LE(now.size(), hooks::session::kMaxSessions + 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), "claude:s0"), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), "claude:last"), 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), "claude:s" + std::to_string(hooks::session::kMaxSessions + 9)), 1);
}

// A child standing for an agent process: it waits until killed.
pid_t agent_process() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

void kill_agent(pid_t pid, bool reap) {
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  if (reap) {
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    return;
  }
  // Left a zombie: wait until it is one without reaping it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(AgentProcess, ARunningProcessRunsAReapedOrZombieOneDoesNot) {
  const pid_t running = agent_process();
  const pid_t zombie = agent_process();
  const pid_t reaped = agent_process();
  kill_agent(zombie, false);
  kill_agent(reaped, true);
  EXPECT_TRUE(hooks::session::process_running(static_cast<std::uint32_t>(running)));
  EXPECT_TRUE(hooks::session::process_running(1));  // another user's process counts
  EXPECT_FALSE(hooks::session::process_running(static_cast<std::uint32_t>(zombie)));
  EXPECT_FALSE(hooks::session::process_running(static_cast<std::uint32_t>(reaped)));
  EXPECT_FALSE(hooks::session::process_running(0));
  kill_agent(running, true);
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

// Agents whose terminal was closed send no SessionEnd: their sessions end once their
// process is gone, not a day later. A process id that named nothing running at the
// session's own event proves nothing and is not watched.
TEST_F(SessionMapBounds, SessionsWhoseAgentExitedLeaveAtTheNextLookAtTheProcesses) {
  const pid_t alive = agent_process();
  const pid_t closed = agent_process();
  const pid_t zombie = agent_process();
  const pid_t ended = agent_process();
  const pid_t before = agent_process();
  kill_agent(before, true);
  send("alive", HookEventType::kSessionStart, alive);
  send("closed", HookEventType::kSessionStart, closed);
  send("closed", HookEventType::kUserPromptSubmit, closed);  // mid-turn when its terminal closed
  send("zombie", HookEventType::kStop, zombie);
  send("ended", HookEventType::kSessionStart, ended);
  send("unwatched", HookEventType::kSessionStart, before);
  send("untold", HookEventType::kSessionStart);
  kill_agent(closed, true);
  kill_agent(zombie, false);
  kill_agent(ended, true);
  send("ended", HookEventType::kSessionEnd, ended);  // taken after its agent exited
  (void)announced();

  // Within the time between two looks nothing changes.
  send("alive", HookEventType::kNotification, alive);
  EXPECT_EQ(ids().size(), 6u);
  clock_->advance(hooks::session::kAgentProcessSweep);
  send("alive", HookEventType::kNotification, alive);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:alive", "claude:untold", "claude:unwatched"}));
  // The unended ones end as a SessionEnd ends them; the ended one leaves silently.
  EXPECT_EQ(announced(), (std::vector<std::string>{"Pet claude:closed 0", "Ended claude:closed", "Pet claude:zombie 0",
                                                   "Ended claude:zombie"}));

  kill_agent(alive, true);
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

// An agent left open overnight is still there in the morning: the idle and quiet bounds
// let go only of sessions whose agent is not watched. A watched one goes when its agent
// exits, at a look at the processes; an ended one still leaves after its own bound.
TEST_F(SessionMapBounds, AWatchedAgentStaysQuietPastEveryBoundUntilItExits) {
  const pid_t idle = agent_process();
  const pid_t busy = agent_process();
  const pid_t ended = agent_process();
  send("idle", HookEventType::kStop, idle);
  send("busy", HookEventType::kUserPromptSubmit, busy);
  send("ended", HookEventType::kSessionStart, ended);
  send("ended", HookEventType::kSessionEnd, ended);
  send("unwatched", HookEventType::kSessionStart);
  (void)announced();
  clock_->advance(hooks::session::kQuietSessionLinger);
  send("other", HookEventType::kSessionStart);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy", "claude:idle", "claude:other"}));
  EXPECT_EQ(announced(), (std::vector<std::string>{"Pet claude:unwatched 0", "Ended claude:unwatched",
                                                   "Pet claude:other 0"}));

  kill_agent(idle, true);
  runtime_->block_on(store_->sweep());
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy", "claude:other"}));
  EXPECT_EQ(announced(), (std::vector<std::string>{"Pet claude:idle 0", "Ended claude:idle"}));
  kill_agent(busy, true);
  kill_agent(ended, true);
}

// Asked just before text goes into an agent's terminal: a watched agent that exited ends
// its session there (once); the other answers change nothing.
TEST_F(SessionMapBounds, AskingForTheAgentEndsTheSessionOfOneThatExited) {
  using hooks::session::AgentProcess;
  const pid_t alive = agent_process();
  const pid_t gone = agent_process();
  const pid_t zombie = agent_process();
  const pid_t before = agent_process();
  kill_agent(before, true);
  send("alive", HookEventType::kSessionStart, alive);
  send("gone", HookEventType::kSessionStart, gone);
  send("zombie", HookEventType::kUserPromptSubmit, zombie);
  send("unwatched", HookEventType::kSessionStart, before);
  send("ended", HookEventType::kSessionStart);
  send("ended", HookEventType::kSessionEnd);
  kill_agent(gone, true);
  kill_agent(zombie, false);
  (void)announced();
  const std::vector<std::pair<std::string, AgentProcess>> cases{
      {"claude:alive", AgentProcess::kRunning},     {"claude:gone", AgentProcess::kExited},
      {"claude:zombie", AgentProcess::kExited},     {"claude:unwatched", AgentProcess::kUnwatched},
      {"claude:ended", AgentProcess::kEnded},       {"claude:never", AgentProcess::kNoSession},
      {"claude:gone", AgentProcess::kNoSession}};
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(runtime_->block_on(store_->agent_process(key)), expected) << key;
  }
  EXPECT_EQ(announced(), (std::vector<std::string>{"Pet claude:gone 0", "Ended claude:gone", "Pet claude:zombie 0",
                                                   "Ended claude:zombie"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:alive", "claude:ended", "claude:unwatched"}));
  kill_agent(alive, true);
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

// A long-running agent (Codex sends no SessionEnd) that starts a new session in its
// pane replaces the one it ran there: that one ends. A session of the same process in
// another pane, of another process in the same pane, or of another provider stays.
TEST_F(SessionMapBounds, ASessionTheSameAgentReplacedInItsPaneEnds) {
  const pid_t agent = agent_process();
  const pid_t other_agent = agent_process();
  auto start = [&](const std::string& session, pid_t pid, const std::string& pane,
                   AgentProvider::Kind provider = AgentProvider::Kind::kCodex) {
    BridgeEnvelope e = envelope(session, HookEventType::kSessionStart);
    e.provider = AgentProvider(provider);
    e.terminal_context.process_id = static_cast<std::uint32_t>(pid);
    e.terminal_context.tmux_session = "/tmp/tmux-0/default,1,0";
    e.terminal_context.tmux_pane = pane;
    e.terminal_context.tty = "/dev/pts/" + pane.substr(1);
    e.terminal_context.is_tmux = true;
    (void)runtime_->block_on(store_->process(e));
  };
  start("first", agent, "%1");
  start("elsewhere", agent, "%2");
  start("neighbour", other_agent, "%1");
  start("claude", agent, "%1", AgentProvider::Kind::kClaudeCode);
  (void)announced();
  start("second", agent, "%1");
  EXPECT_EQ(announced(), (std::vector<std::string>{"Pet codex:second 0", "Pet codex:first 0", "Ended codex:first"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:claude", "codex:elsewhere", "codex:neighbour", "codex:second"}));
  // Back to the first (a resume in the same process): the second is replaced in turn.
  start("first", agent, "%1");
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:claude", "codex:elsewhere", "codex:first", "codex:neighbour"}));
  kill_agent(agent, true);
  kill_agent(other_agent, true);
}

TEST(AgentProcess, AProcessIsNamedByItsPidAndItsStartTime) {
  const pid_t child = agent_process();
  const auto started = hooks::session::process_start_time(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(hooks::session::process_start_time(static_cast<std::uint32_t>(child)), started);
  hooks::types::SessionState state;
  state.agent_process_id = static_cast<std::uint32_t>(child);
  state.agent_process_started = started;
  EXPECT_TRUE(hooks::session::watched_agent_running(state));
  // The same pid with another start time is another process: the watched one is gone.
  state.agent_process_started = *started + 1;
  EXPECT_FALSE(hooks::session::watched_agent_running(state));
  kill_agent(child, true);
  state.agent_process_started = started;
  EXPECT_FALSE(hooks::session::watched_agent_running(state));
}

// Whether /proc shows `pid` running a command line that contains `text`.
bool runs_command(pid_t pid, const std::string& text) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return cmdline.find(text) != std::string::npos;
}

// A hook run through a shell that does not exec the bridge (dash's `sh -c`): the shell
// comes and goes with each hook while the agent behind it runs on, so the agent is
// watched, not the shell.
TEST_F(SessionMapBounds, AnAgentBehindAHookShellIsWatchedRatherThanTheShell) {
#ifndef __linux__
  GTEST_SKIP() << "the hook shell is recognised from /proc";
#else
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("hook-shell-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path bridge = dir / "kivo-hook-bridge";
  std::filesystem::remove(bridge);
  std::filesystem::create_symlink("/bin/sleep", bridge);
  const std::string command = bridge.string() + " 30; true";  // no exec of the last command
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The agent starts the hook's shell, reports its pid, reaps it when it ends and waits.
  const pid_t agent = ::fork();
  if (agent == 0) {
    const pid_t shell = ::fork();
    if (shell == 0) {
      (void)::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(report[1], &shell, sizeof shell);
    (void)::waitpid(shell, nullptr, 0);
    ::pause();
    ::_exit(0);
  }
  pid_t shell = 0;
  ASSERT_EQ(::read(report[0], &shell, sizeof shell), static_cast<ssize_t>(sizeof shell));
  ::close(report[0]);
  ::close(report[1]);
  for (int i = 0; i < 500 && !runs_command(shell, "kivo-hook-bridge"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(runs_command(shell, "kivo-hook-bridge"));
  EXPECT_EQ(hooks::session::hook_agent_process(static_cast<std::uint32_t>(shell)),
            std::optional<std::uint32_t>(static_cast<std::uint32_t>(agent)));
  send("hooked", HookEventType::kSessionStart, shell, "kivo-hook-bridge");

  // The hook is over: its shell and the bridge are gone, the agent runs on.
  ASSERT_EQ(::kill(-shell, SIGKILL), 0);
  while (hooks::session::process_running(static_cast<std::uint32_t>(shell))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  clock_->advance(hooks::session::kAgentProcessSweep);
  send("other", HookEventType::kSessionStart);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:hooked", "claude:other"}));

  kill_agent(agent, true);
  (void)announced();
  clock_->advance(hooks::session::kAgentProcessSweep);
  send("other", HookEventType::kNotification);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:other"}));
  EXPECT_EQ(announced(), (std::vector<std::string>{"Pet claude:hooked 0", "Ended claude:hooked"}));
  std::filesystem::remove_all(dir);
#endif
}

// The process that runs `program` (argv[0]) below `ancestor`, and its parent; none yet.
std::optional<std::pair<pid_t, pid_t>> process_below(pid_t ancestor, const std::string& program) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    const auto args = hooks::session::process_arguments(pid, 1);
    if (args.empty() || args.front() != program) continue;
    const auto status = hooks::session::process_status(pid);
    if (!status) continue;
    for (std::uint32_t up = status->parent; up > 1;) {
      if (up == static_cast<std::uint32_t>(ancestor)) {
        return std::pair<pid_t, pid_t>{static_cast<pid_t>(pid), static_cast<pid_t>(status->parent)};
      }
      const auto above = hooks::session::process_status(up);
      if (!above) break;
      up = above->parent;
    }
  }
  return std::nullopt;
}

// The forms agents and users run hooks in: whatever shells stand between the agent and
// the bridge (option clusters carrying `c`, login shells, a wrapper script, a shell in
// a shell), the agent is found above them all.
TEST(AgentProcess, TheAgentIsFoundAboveEveryHookShell) {
#ifndef __linux__
  GTEST_SKIP() << "the hook shells are recognised from /proc";
#else
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("hook-shells-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string bridge = (dir / "kivo-hook-bridge").string();
  std::filesystem::remove(bridge);
  std::filesystem::create_symlink("/bin/sleep", bridge);
  const std::string wrapper = (dir / "hook-wrapper").string();
  std::ofstream(wrapper) << "#!/bin/sh\n'" << bridge << "' 30\necho done\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const std::string run = "'" + bridge + "' 30; true";  // no exec of the last command
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"sh -c", {"/bin/sh", "-c", run}},
      {"bash -lc", {"/bin/bash", "-lc", run}},
      {"sh -ec", {"sh", "-ec", run}},
      {"bash --login -c", {"bash", "--login", "-c", run}},
      {"bash -o pipefail -c", {"bash", "-o", "pipefail", "-c", run}},
      {"a wrapper script", {"/bin/sh", "-c", "'" + wrapper + "' --provider claude; true"}},
      {"a shell in a shell", {"/bin/sh", "-c", "bash -lc \"" + run + "\"; true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent (no shell) starts the hook and waits.
    const pid_t agent = ::fork();
    if (agent == 0) {
      std::vector<char*> argv;
      for (const auto& arg : c.argv) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      const pid_t hook = ::fork();
      if (hook == 0) {
        ::execvp(argv.front(), argv.data());
        ::_exit(127);
      }
      (void)::waitpid(hook, nullptr, 0);
      ::pause();
      ::_exit(0);
    }
    std::optional<std::pair<pid_t, pid_t>> running;
    for (int i = 0; i < 1000 && !(running = process_below(agent, bridge)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(hooks::session::hook_agent_process(static_cast<std::uint32_t>(running->second)),
              std::optional<std::uint32_t>(static_cast<std::uint32_t>(agent)));
    // The agent itself is its own agent: asked again, the daemon keeps it.
    EXPECT_EQ(hooks::session::hook_agent_process(static_cast<std::uint32_t>(agent)),
              std::optional<std::uint32_t>(static_cast<std::uint32_t>(agent)));
    (void)::kill(running->first, SIGKILL);
    kill_agent(agent, true);
  }
  std::filesystem::remove_all(dir);
#endif
}

}  // namespace
