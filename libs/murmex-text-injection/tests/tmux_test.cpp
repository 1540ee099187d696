// The tmux backend against a real, private tmux server per test.
#include "murmex_text_injection/tmux.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/process/child.h"
#include "base/process/run.h"
#include "base/text.h"
#include "murmex_text_injection/inject.h"
#include "murmex_text_injection/tui_targets/tmux.h"
#include "test_support.h"

namespace mti = murmex_text_injection;
using kivo_tovik_protocol::TerminalContext;
using mti::types::TmuxPaneInfo;

namespace {

// A tmux server of its own (TMUX_TMPDIR in a temporary directory, TMUX unset) whose
// panes run a recorder appending every line typed into the pane to a file.
class TmuxServer : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.env = base::process::Environment::inherit().remove("TMUX").set("TMUX_TMPDIR", dir_.path().string());
    mti_test::write_script(dir_ / "recorder", "stty -echo\nwhile IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$1\"; done\n");
  }
  void TearDown() override { (void)tmux({"kill-server"}); }

  std::string tmux(std::vector<std::string> args) {
    auto out = base::process::run({.program = "/usr/bin/tmux", .args = std::move(args), .working_dir = {},
                                   .env = host_.env, .input = {}});
    EXPECT_TRUE(out.has_value()) << out.error();
    return out ? out->stdout_data : std::string();
  }
  // Starts `session` with one recording pane and returns the pane id.
  std::string new_session(const std::string& session, const std::string& log) {
    std::string id = tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id}", "-s", session, "-x",
                           "120", "-y", "40", dir_ / "recorder", log});
    return id.substr(0, id.find('\n'));
  }
  std::string split(const std::string& session, const std::string& log) {
    std::string id = tmux({"split-window", "-d", "-P", "-F", "#{pane_id}", "-t", session, dir_ / "recorder", log});
    return id.substr(0, id.find('\n'));
  }
  TmuxPaneInfo pane(const std::string& id) {
    auto panes = mti::tmux::discover_tmux_panes(host_);
    EXPECT_TRUE(panes.has_value());
    for (const auto& p : panes.value_or(std::vector<TmuxPaneInfo>{})) {
      if (p.pane_id == id) return p;
    }
    ADD_FAILURE() << "no pane " << id;
    return {};
  }

  mti_test::TempDir dir_;
  mti::Host host_;
};

struct Ctx {
  std::optional<std::string> pane{}, session{}, tty{}, cwd{};
  std::optional<std::uint32_t> pid{};
};
TerminalContext context_of(const Ctx& c) {
  TerminalContext context;
  context.tmux_pane = c.pane;
  context.tmux_session = c.session;
  context.tty = c.tty;
  context.current_directory = c.cwd;
  context.process_id = c.pid;
  return context;
}

mti::types::TuiTarget tmux_target(const std::string& pane) {
  return {.id = "t", .name = "t", .backend = mti::types::TmuxBackend{.pane_id = pane}, .current_directory = {}};
}

TEST_F(TmuxServer, InjectTypesTextLiterallyThenEnter) {
  const std::string log = dir_ / "typed";
  const std::string pane = new_session("main", log);
  const std::vector<std::string> lines{"-n looks like an option", "tab\there", "quotes ' \" `$HOME` ; $(id)",
                                       "non-ASCII: \xC3\xBC\xC3\xB1\xC3\xAF \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC", "Enter"};
  std::string expected;
  for (const auto& line : lines) {
    ASSERT_TRUE(mti::inject_text(tmux_target(" " + pane + " "), line, true, host_));
    expected += line + "\n";
  }
  EXPECT_EQ(mti_test::wait_for_content(log, expected), expected);

  // Without submit the text waits in the pane for Enter.
  ASSERT_TRUE(mti::inject_text(tmux_target(pane), "-partial", false, host_));
  ASSERT_TRUE(mti::inject_text(tmux_target(pane), " rest", true, host_));
  EXPECT_EQ(mti_test::wait_for_content(log, expected + "-partial rest\n"), expected + "-partial rest\n");
}

// tmux's own parser takes an argument ending in ";" as a command separator even after
// "-l --": texts ending in it (or in "\\;") must still arrive exactly.
TEST_F(TmuxServer, TextsEndingInSemicolonsArriveExactly) {
  const std::string log = dir_ / "typed";
  const std::string pane = new_session("main", log);
  const std::vector<std::string> texts{"const x = 1;", ";", ";;", " ;", "a\\;", "a\\\\;", "\\", "x\\",
                                       "{", "a }", "-l;", "\xC3\xBC;"};
  std::string expected;
  for (const auto& text : texts) {
    ASSERT_TRUE(mti::inject_text(tmux_target(pane), text, true, host_)) << text;
    expected += text + "\n";
  }
  EXPECT_EQ(mti_test::wait_for_content(log, expected), expected);
}

// A text longer than one tmux command may carry arrives whole and in order, not refused
// half way; multi-byte characters on a piece boundary stay whole.
TEST_F(TmuxServer, ATextLongerThanOneCommandArrivesWhole) {
  // Not canonical: a terminal line discipline cuts a canonical line at 4 KiB.
  mti_test::write_script(dir_ / "raw-recorder", "stty -echo -icanon min 1 time 0\nexec cat > \"$1\"\n");
  const std::string log = dir_ / "typed";
  std::string id = tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "long", "-x", "120",
                         "-y", "40", dir_ / "raw-recorder", log});
  const std::string pane = id.substr(0, id.find('\n'));
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += "word " + std::to_string(i) + " \xE6\x97\xA5;";
  ASSERT_TRUE(mti::inject_text(tmux_target(pane), text, true, host_));
  EXPECT_EQ(mti_test::wait_for_content(log, text + "\n"), text + "\n");

  for (const std::size_t limit : {std::size_t{3}, std::size_t{4}, std::size_t{5}}) {
    const std::string mixed = "a\xE6\x97\xA5" "b\xC3\xBC";
    std::string joined;
    for (const auto piece : mti::tmux::tmux_text_pieces(mixed, limit)) {
      EXPECT_TRUE(base::text::is_valid_utf8(piece)) << limit;
      EXPECT_LE(piece.size(), limit);
      joined += piece;
    }
    EXPECT_EQ(joined, mixed);
  }
}

TEST_F(TmuxServer, MissingPaneAndStoppedServerGiveTheRunnerError) {
  new_session("main", dir_ / "typed");
  auto gone = mti::inject_text(tmux_target("%99"), "secret words", true, host_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Command: /usr/bin/tmux send-keys -t '%99' -l -- <12 chars>\nError: can't find pane: %99");

  tmux({"kill-server"});
  auto stopped = mti::tmux::discover_tmux_panes(host_);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("Command: /usr/bin/tmux -u list-panes -a -F '#{pane_id}\t")) << stopped.error();
  EXPECT_NE(stopped.error().find("\nError: "), std::string::npos);
  auto resolved = app_lib::tui_targets::tmux::resolve_tmux_target_by_context(context_of({.pane = "%0", .session = {}, .tty = {}, .cwd = {}, .pid = {}}), host_);
  EXPECT_FALSE(resolved);  // an error, not "no target"
}

TEST_F(TmuxServer, EmptyTextAndBlankPaneRunNothing) {
  const std::string log = dir_ / "fake-ran";
  mti_test::write_recorder(dir_ / "fake/tmux", log, "TMUX");
  host_.env.set("PATH", dir_ / "fake");
  EXPECT_TRUE(mti::tmux::send_text_to_tmux_pane("%1", "", true, host_));
  for (const auto* blank : {"", "  \t"}) {
    EXPECT_EQ(mti::tmux::send_text_to_tmux_pane(blank, "x", true, host_).error(), "tmux target requires paneId");
    EXPECT_EQ(mti::tmux::activate_tmux_pane(blank, host_).error(), "tmux target requires paneId");
  }
  EXPECT_FALSE(std::filesystem::exists(log));
  // The fake runs for real commands, with the environment unchanged (TMUX stays unset).
  EXPECT_TRUE(mti::tmux::send_text_to_tmux_pane(" %1 ", "hi", false, host_));
  EXPECT_EQ(mti_test::read_file(log), "send-keys\n-t\n%1\n-l\n--\nhi\nenv=<unset>\n--end--\n");
}

// A server started by a tmux outside every usual place, on a socket of its own: the
// socket and server pid the hooks report bring the text to its pane with that server's
// own binary, not with the tmux found first on PATH or in the fixed list.
TEST_F(TmuxServer, TheReportedServerIsDrivenWithItsOwnBinaryThroughItsSocket) {
  const std::string own = dir_ / "own/tmux";
  std::filesystem::create_directories(dir_ / "own");
  std::filesystem::copy_file("/usr/bin/tmux", own);
  const std::string socket = dir_ / "own.sock";
  const auto own_tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket});
    auto out = base::process::run({.program = own, .args = std::move(args), .working_dir = {}, .env = host_.env,
                                   .input = {}});
    EXPECT_TRUE(out.has_value()) << out.error();
    return out ? out->stdout_data : std::string();
  };
  struct Stop {
    std::function<void()> stop;
    ~Stop() { stop(); }
  } const stop_server{[&] { (void)own_tmux({"kill-server"}); }};
  const std::string log = dir_ / "typed";
  const std::string started = own_tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id} #{pid}", "-s",
                                        "agent", dir_ / "recorder", log});
  const std::string pane = started.substr(0, started.find(' '));
  ASSERT_NE(started.find(' '), std::string::npos) << started;
  const std::optional<std::uint32_t> server_pid = static_cast<std::uint32_t>(std::stoul(started.substr(started.find(' ') + 1)));
  ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*server_pid) + "/exe").string(), own);

  // Another tmux stands first on PATH and in the fixed list; it only notes that it ran.
  const std::string other_log = dir_ / "other-ran";
  mti_test::write_recorder(dir_ / "other/tmux", other_log, "TMUX");
  host_.env.set("PATH", dir_ / "other");
  host_.tmux_paths = {dir_ / "other/tmux"};

  TerminalContext context = context_of({.pane = pane});
  context.is_tmux = true;
  context.tmux_socket_path = socket;
  context.tmux_server_pid = server_pid;
  auto resolved = app_lib::tui_targets::tmux::resolve_tmux_target_by_context(context, host_);
  ASSERT_TRUE(resolved) << resolved.error();
  ASSERT_TRUE(*resolved);
  const mti::types::TmuxBackend reported{.pane_id = pane, .socket_path = socket, .server_pid = server_pid};
  EXPECT_EQ((*resolved)->backend, mti::types::TuiTargetBackend{reported});
  ASSERT_TRUE(mti::inject_text(**resolved, "to the agent's own server;", true, host_));
  ASSERT_TRUE(mti::prepare_target(**resolved, host_));
  EXPECT_EQ(mti_test::wait_for_content(log, "to the agent's own server;\n"), "to the agent's own server;\n");
  EXPECT_FALSE(std::filesystem::exists(other_log)) << mti_test::read_file(other_log);

  // A pid that runs no tmux (reused, or never the server's) lends it nothing: PATH's
  // tmux runs, still on the reported socket.
  base::process::Command sleeper{.program = "/bin/sleep", .args = {"30"}, .working_dir = {}, .env = host_.env,
                                 .input = {}};
  auto child = base::process::Child::start(sleeper);
  ASSERT_TRUE(child) << child.error();
  const mti::types::TuiTarget elsewhere{
      .id = "t", .name = "t",
      .backend = mti::types::TmuxBackend{.pane_id = pane, .socket_path = socket, .server_pid = static_cast<std::uint32_t>(child->pid())},
      .current_directory = {}};
  EXPECT_TRUE(mti::inject_text(elsewhere, "x", false, host_));
  EXPECT_EQ(mti_test::read_file(other_log), "-S\n" + socket + "\nsend-keys\n-t\n" + pane + "\n-l\n--\nx\nenv=<unset>\n--end--\n");
  (void)child->kill();
}

// Outside a UTF-8 locale tmux writes "_" for the tabs between the fields unless asked
// for UTF-8: the panes are still listed whole and the agent's pane is found.
TEST_F(TmuxServer, PanesAreListedAndResolvedInALocaleWithoutUtf8) {
  host_.env.remove("LANG").remove("LC_ALL").remove("LC_CTYPE");
  const std::string id = new_session("main", dir_ / "typed");
  const TmuxPaneInfo listed = pane(id);
  EXPECT_EQ(listed.session_name, "main");
  EXPECT_TRUE(listed.pid && listed.tty);
  auto resolved = app_lib::tui_targets::tmux::resolve_tmux_target_by_context(
      context_of({.pane = id, .session = {}, .tty = {}, .cwd = {}, .pid = {}}), host_);
  ASSERT_TRUE(resolved && *resolved);
  EXPECT_EQ(std::get<mti::types::TmuxBackend>((*resolved)->backend).pane_id, id);
}

TEST_F(TmuxServer, ResolutionRanksPanesByIdentifierThenProcessThenTty) {
  const std::string first = new_session("main", dir_ / "a");
  const std::string second = split("main", dir_ / "b");
  const std::string solo = new_session("solo", dir_ / "c");
  const TmuxPaneInfo p2 = pane(second);
  const TmuxPaneInfo ps = pane(solo);
  ASSERT_TRUE(p2.pid && p2.tty && ps.tty);
  const std::string bare_tty = p2.tty->substr(5);

  struct Case {
    const char* name;
    Ctx ctx;
    std::optional<std::string> pane;
  };
  const std::vector<Case> cases{
      {"pane id of the second pane beats its session", {.pane = second, .session = "main"}, second},
      {"session with two panes alone decides nothing", {.session = "main"}, std::nullopt},
      {"session with one pane", {.session = "solo"}, solo},
      {"process id", {.pid = *p2.pid}, second},
      {"process beats an earlier session match", {.session = "main", .pid = *p2.pid}, second},
      {"tty with /dev/", {.tty = *p2.tty}, second},
      {"bare tty", {.tty = " " + bare_tty + " "}, second},
      {"pane id beats a tty naming another pane", {.pane = first, .tty = *ps.tty}, first},
      {"unknown pane id", {.pane = "%999"}, std::nullopt},
      {"no criteria", {.cwd = "/work"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = app_lib::tui_targets::tmux::resolve_tmux_target_by_context(context_of(c.ctx), host_);
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error();
    ASSERT_EQ(resolved->has_value(), c.pane.has_value()) << c.name;
    if (!c.pane) continue;
    EXPECT_EQ((*resolved)->id, "session-location-tmux-" + *c.pane) << c.name;
    EXPECT_EQ((*resolved)->name, "tmux " + *c.pane) << c.name;
    EXPECT_EQ((*resolved)->backend, mti::types::TuiTargetBackend{mti::types::TmuxBackend{.pane_id = *c.pane}});
    EXPECT_EQ((*resolved)->current_directory, c.ctx.cwd) << c.name;
  }
  EXPECT_TRUE(app_lib::tui_targets::tmux::pane_matches_context(p2, context_of(Ctx{.tty = bare_tty})));
  EXPECT_TRUE(app_lib::tui_targets::tmux::pane_matches_context(p2, context_of(Ctx{.session = "main"})));
  EXPECT_FALSE(app_lib::tui_targets::tmux::pane_matches_context(p2, context_of(Ctx{.session = "mai"})));
}

TEST_F(TmuxServer, PrepareSelectsThePaneWithoutClientAndSwitchesAnAttachedClient) {
  const std::string first = new_session("main", dir_ / "a");
  const std::string second = split("main", dir_ / "b");
  const std::string solo = new_session("solo", dir_ / "c");
  ASSERT_EQ(tmux({"display-message", "-p", "-t", "main", "#{pane_id}"}), first + "\n");
  // No client: switch-client fails and select-pane decides.
  ASSERT_TRUE(mti::prepare_target(tmux_target(second), host_));
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "main", "#{pane_id}"}), second + "\n");
  EXPECT_FALSE(mti::prepare_target(tmux_target("%999"), host_));

  // A client attached to "solo" through a pseudo-terminal is switched to "main".
  base::process::Command attach{.program = "/usr/bin/script",
                                .args = {"-qfec", "/usr/bin/tmux attach -t solo", "/dev/null"},
                                .working_dir = {}, .env = host_.env, .input = {}};
  attach.env.set("TERM", "xterm");
  auto client = base::process::Child::start(attach);
  ASSERT_TRUE(client) << client.error();
  std::string sessions;
  for (int i = 0; i < 500 && sessions != "solo\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sessions = tmux({"list-clients", "-F", "#{client_session}"});
  }
  ASSERT_EQ(sessions, "solo\n");
  ASSERT_TRUE(mti::prepare_target(tmux_target(first), host_));
  for (int i = 0; i < 500 && sessions != "main\n"; ++i) {
    sessions = tmux({"list-clients", "-F", "#{client_session}"});
    if (sessions != "main\n") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sessions, "main\n");
  (void)solo;
  (void)client->kill();
}

// Two terminals, each attached to its own session; the user works in the second. The
// agent's pane is brought forward in the client that already shows the agent's session:
// the other client's session is unchanged.
TEST_F(TmuxServer, PrepareSwitchesTheClientShowingThePanesSessionAndLeavesTheOtherOne) {
  const std::string agent_first = new_session("agent", dir_ / "a");
  const std::string agent = split("agent", dir_ / "b");
  new_session("mine", dir_ / "c");
  std::vector<base::process::Child> clients;
  const auto attach = [&](const std::string& session, const std::string& expected) {
    base::process::Command command{.program = "/usr/bin/script",
                                   .args = {"-qfec", "/usr/bin/tmux attach -t " + session, "/dev/null"},
                                   .working_dir = {}, .env = host_.env, .input = {}};
    command.env.set("TERM", "xterm");
    auto child = base::process::Child::start(command);
    ASSERT_TRUE(child) << child.error();
    clients.push_back(std::move(*child));
    std::string listed;
    for (int i = 0; i < 500 && listed != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      listed = tmux({"list-clients", "-F", "#{client_session}"});
    }
    ASSERT_EQ(listed, expected);
  };
  attach("agent", "agent\n");
  // The later client is tmux's current one: a plain "switch-client -t" would take it.
  attach("mine", "agent\nmine\n");
  const auto sessions_by_client = [&] {
    std::string out = tmux({"list-clients", "-F", "#{client_pid} #{client_session} #{pane_id}"});
    return out;
  };
  const std::string before = tmux({"list-clients", "-F", "#{client_tty} #{client_session}"});
  ASSERT_EQ(tmux({"display-message", "-p", "-t", "agent", "#{pane_id}"}), agent_first + "\n");

  ASSERT_TRUE(mti::prepare_target(tmux_target(agent), host_));
  EXPECT_EQ(tmux({"list-clients", "-F", "#{client_tty} #{client_session}"}), before) << sessions_by_client();
  // The agent's client shows the pane asked for.
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "agent", "#{pane_id}"}), agent + "\n");
  for (auto& client : clients) (void)client.kill();
}

TEST(TmuxClients, TheClientAlreadyOnThePaneThenTheOneUsedLast) {
  const std::string panes = "%0\t$0\t@0\n%1\t$0\t@0\n%2\t$1\t@1\n%1\t$2\t@0\n";
  struct Case {
    const char* name;
    std::string clients;
    std::optional<mti::tmux::TmuxClientChoice> chosen;
  };
  const std::vector<Case> cases{
      {"no client", "", std::nullopt},
      {"only a client of another session", "/dev/pts/1\t10\t$1\t%2\t500\n", std::nullopt},
      {"the client of the session, not the later one elsewhere",
       "/dev/pts/1\t10\t$0\t%0\t100\n/dev/pts/2\t20\t$1\t%2\t900\n",
       mti::tmux::TmuxClientChoice{"/dev/pts/1", 10u, "$0:@0.%1"}},
      {"a client already on the pane beats later ones",
       "/dev/pts/1\t10\t$0\t%0\t100\n/dev/pts/3\t30\t$2\t%1\t50\n/dev/pts/4\t40\t$0\t%0\t300\n",
       mti::tmux::TmuxClientChoice{"/dev/pts/3", 30u, "$2:@0.%1"}},
      {"without one on the pane, the last used",
       "/dev/pts/1\t10\t$0\t%0\t100\n/dev/pts/4\t40\t$0\t%0\t300\n",
       mti::tmux::TmuxClientChoice{"/dev/pts/4", 40u, "$0:@0.%1"}},
      {"a line without a tty is no client", "\t10\t$0\t%1\t100\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mti::tmux::client_showing_pane("%1", panes, c.clients), c.chosen) << c.name;
  }
}

TEST(TmuxPaneLine, ParsesFieldsAndSkipsShortLines) {
  struct Case {
    std::string line;
    std::optional<TmuxPaneInfo> pane;
  };
  const std::vector<Case> cases{
      {"%1\tmain\twin\tzsh", std::nullopt},
      {"%1\tmain\twin\tzsh\t/home/u", TmuxPaneInfo{"%1", "main", "win", "zsh", "/home/u", "", {}, {}}},
      {"%1\t\t\t\t\tt\t 42 \t /dev/pts/3 ", TmuxPaneInfo{"%1", "", "", "", "", "t", 42u, "/dev/pts/3"}},
      {"%1\ts\tw\tc\tp\tt\t+7\t", TmuxPaneInfo{"%1", "s", "w", "c", "p", "t", 7u, {}}},
      {"%1\ts\tw\tc\tp\tt\t12a\ttty\textra", TmuxPaneInfo{"%1", "s", "w", "c", "p", "t", {}, "tty\textra"}},
      {"%1\ts\tw\tc\tp\tt\t4294967296\t", TmuxPaneInfo{"%1", "s", "w", "c", "p", "t", {}, {}}},
      {" %1 \ts\tw\tc\tp", TmuxPaneInfo{" %1 ", "s", "w", "c", "p", "", {}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(mti::tmux::parse_tmux_pane_line(c.line), c.pane) << c.line;
}

TEST(TmuxRunner, QuotesDisplayAndBoundsAHungTool) {
  EXPECT_EQ(mti::tmux::shell_quote(""), "");
  EXPECT_EQ(mti::tmux::shell_quote("a-Z_0.9/:x"), "a-Z_0.9/:x");
  EXPECT_EQ(mti::tmux::shell_quote("it's here"), "'it'\\''s here'");
  EXPECT_EQ(mti::tmux::shell_quote("#{pane_id}"), "'#{pane_id}'");

  mti_test::TempDir dir;
  mti::Host host;
  host.env = base::process::Environment::inherit().set("PATH", dir.path().string());
  host.tmux_paths = {};
  mti_test::write_script(dir / "tmux", "exec /bin/sleep 30\n");
  host.run_timeout = std::chrono::milliseconds(200);
  auto hung = mti::tmux::run_tmux({"list-panes", "it's"}, host);
  EXPECT_EQ(hung.error(), "Command: " + (dir / "tmux") + " list-panes 'it'\\''s'\nError: tmux timed out after 200 ms");

  mti_test::write_script(dir / "tmux", "exit 3\n");
  EXPECT_EQ(mti::tmux::run_tmux({"x"}, host).error(), "Command: " + (dir / "tmux") + " x\nError: tmux exited with status 3");
  mti_test::write_script(dir / "tmux", "printf ' out\\n'; exit 0\n");
  EXPECT_EQ(mti::tmux::run_tmux({"x"}, host).value(), " out\n");

  host.env = base::process::Environment::inherit().set("PATH", (dir / "none"));
  auto missing = mti::tmux::run_tmux({"x"}, host);
  EXPECT_TRUE(missing.error().starts_with("Command: tmux x\nError: ")) << missing.error();
}

}  // namespace
