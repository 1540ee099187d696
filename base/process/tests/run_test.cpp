// Tests of run(): real children, real pipes, no shell between us and them.
#include "base/process/run.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process/launch.h"
#include "test_util.h"

namespace base::process {
namespace {

using namespace std::chrono_literals;
using testing::expect_no_children;
using testing::TempDir;

Command run_sh(std::string script) { return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(ProcessRun, PassesArgumentsExactly) {
  const std::vector<std::string> args = {"two words", "\"double\" 'single'", "$HOME ${PATH}", "a;b && c | d",
                                         "line1\nline2",  "",         "*",             "`id` $(id)"};
  Command command{.program = "printf", .args = {"[%s]\n"}};
  command.args.insert(command.args.end(), args.begin(), args.end());

  const auto result = run(command);
  ASSERT_TRUE(result) << result.error();
  std::string expected;
  for (const auto& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(result->stdout_data, expected);
  EXPECT_TRUE(result->status.success());
}

TEST(ProcessRun, BuildsTheChildEnvironment) {
  const auto clean = run(Command{.program = "/usr/bin/env", .env = Environment::clean().set("A", "1 2")});
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(clean->stdout_data, "A=1 2\n");

  const auto changed =
      run(Command{.program = "/usr/bin/env", .env = Environment().set("MURMEX_PROBE", "x;y").remove("PATH")});
  ASSERT_TRUE(changed) << changed.error();
  const std::string lines = "\n" + changed->stdout_data;
  EXPECT_NE(lines.find("\nMURMEX_PROBE=x;y\n"), std::string::npos);
  EXPECT_EQ(lines.find("\nPATH="), std::string::npos);
  if (::getenv("HOME") != nullptr) {
    EXPECT_NE(lines.find("\nHOME="), std::string::npos);
  }
}

TEST(ProcessRun, LooksUpBareNamesOnTheChildsPath) {
  TempDir dir;
  dir.write("murmex-probe", "#!/bin/sh\necho found \"$@\"\n", 0755);

  const auto found = run(Command{.program = "murmex-probe",
                                 .args = {"it"},
                                 .env = Environment::clean().set("PATH", "/nonexistent:" + dir.path().string())});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->stdout_data, "found it\n");

  const auto missing = run(Command{.program = "murmex-probe", .env = Environment().set("PATH", "/nonexistent")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "run murmex-probe: program not found on PATH");
}

TEST(ProcessRun, StartsInTheWorkingDirectory) {
  TempDir dir;
  const auto result = run(Command{.program = "/bin/pwd", .args = {"-P"}, .working_dir = dir.path()});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_data, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessRun, ChildInheritsOnlyTheStandardDescriptors) {
  // A descriptor this process left inheritable (no close-on-exec) must not reach the child.
  const int stray = ::dup(STDERR_FILENO);
  ASSERT_GE(stray, 0);
  const auto result = run(Command{.program = "/bin/ls", .args = {"/proc/self/fd"}});
  ::close(stray);
  ASSERT_TRUE(result) << result.error();
  // 3 is the directory ls itself reads.
  EXPECT_EQ(result->stdout_data, "0\n1\n2\n3\n");
}

TEST(ProcessRun, ChildStartsWithDefaultSignalsAndTheLimitsRecordedAtStart) {
  // A mask and ignored dispositions survive exec: a child of a thread that blocks SIGTERM
  // and ignores SIGPIPE would outlive a kill and spin on EPIPE. A limit this process
  // raised (or lowered) for itself after recording is not the child's.
  sigset_t blocked, before_mask;
  ::sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) ::sigaddset(&blocked, sig);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before_mask), 0);
  struct sigaction ignore {}, before_pipe {}, before_hup {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before_pipe), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before_hup), 0);
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  record_child_limits();
  rlimit ours = start;
  ours.rlim_cur = start.rlim_cur / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  const auto status = run(Command{.program = "/bin/cat", .args = {"/proc/self/status"}});
  const auto limits = run(Command{.program = "/bin/cat", .args = {"/proc/self/limits"}});
  ::setrlimit(RLIMIT_NOFILE, &start);
  ::sigaction(SIGHUP, &before_hup, nullptr);
  ::sigaction(SIGPIPE, &before_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(limits) << limits.error();

  const auto mask_of = [&](const std::string& key) -> unsigned long long {
    const auto at = status->stdout_data.find("\n" + key + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status->stdout_data.substr(at + key.size() + 3, 16), nullptr, 16);
  };
  EXPECT_EQ(mask_of("SigBlk"), 0u) << status->stdout_data;
  EXPECT_EQ(mask_of("SigIgn"), 0u) << status->stdout_data;
  EXPECT_EQ(testing::soft_limit(limits->stdout_data, "Max open files"), std::to_string(start.rlim_cur))
      << limits->stdout_data;
}

// A child the caller owns (waits for and kills by group) starts as clean as any: default
// signals, stdio on /dev/null, its own process group.
TEST(ProcessSpawnOwned, StartsCleanInItsOwnGroup) {
  sigset_t blocked, before_mask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before_mask), 0);
  struct sigaction ignore {}, before_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before_pipe), 0);
  auto pid = spawn_owned(Command{.program = "/bin/sleep", .args = {"600"}}, true);
  ::sigaction(SIGPIPE, &before_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
  ASSERT_TRUE(pid) << pid.error();

  std::ifstream status("/proc/" + std::to_string(*pid) + "/status");
  std::string all((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << all;
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(fd), ec),
              "/dev/null");
  }
  EXPECT_EQ(::getpgid(*pid), *pid);
  ASSERT_EQ(::kill(-*pid, SIGTERM), 0);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(*pid, &wait_status, 0), *pid);
  EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGTERM);

  EXPECT_EQ(spawn_owned(Command{.program = "murmex-no-such-program"}, true).error(),
            "start murmex-no-such-program: program not found on PATH");
  expect_no_children();
}

TEST(ProcessRun, FeedsInputWhileReadingOutput) {
  // Far more than a pipe buffer in both directions: cat blocks on stdout unless we read
  // while we write.
  std::string input;
  for (int i = 0; input.size() < (3u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  const auto result = run(Command{.program = "/bin/cat", .input = input}, RunOptions{.stdout_cap = 4u << 20});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_data.size(), input.size());
  EXPECT_TRUE(result->stdout_data == input);
  EXPECT_FALSE(result->stdout_truncated);

  const auto empty = run(Command{.program = "/bin/cat", .input = ""});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->stdout_data, "");
}

TEST(ProcessRun, ConcurrentRunsStayIndependent) {
  // Each child must see only its own pipes: a pipe end leaking into another thread's
  // child would hold that run open until the other child exits.
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 10; ++i) {
        const std::string input(100000 + t, static_cast<char>('a' + t));
        const auto result = run(Command{.program = "/bin/cat", .input = input});
        if (result && result->stdout_data == input && result->status.success()) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 80);
  expect_no_children();
}

TEST(ProcessRun, IgnoresInputTheChildDoesNotRead) {
  const auto result = run(Command{.program = "/bin/true", .input = std::string(1u << 20, 'x')});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->status.success());
}

TEST(ProcessRun, CapsBothFloodedStreamsWithoutBlockingTheChild) {
  // stderr first: a reader that only drains stdout would leave the child stuck there.
  const auto result = run(run_sh("head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; echo end >&2"),
                          RunOptions{.stdout_cap = 1000, .stderr_cap = 10});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_data, std::string(1000, '\0'));
  EXPECT_TRUE(result->stdout_truncated);
  EXPECT_EQ(result->stderr_data, std::string(10, '\0'));
  EXPECT_TRUE(result->stderr_truncated);
  EXPECT_TRUE(result->status.success());
}

TEST(ProcessRun, OutputOfExactlyTheCapIsNotTruncated) {
  const auto result = run(run_sh("printf 12345; printf abc >&2"), RunOptions{.stdout_cap = 5, .stderr_cap = 2});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_data, "12345");
  EXPECT_FALSE(result->stdout_truncated);
  EXPECT_EQ(result->stderr_data, "ab");
  EXPECT_TRUE(result->stderr_truncated);
}

TEST(ProcessRun, ReportsExitCodeAndSignal) {
  struct Case {
    const char* script;
    ExitStatus status;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", {.code = 0}, "exit code 0"},
      {"exit 3", {.code = 3}, "exit code 3"},
      {"kill -TERM $$", {.signal = 15}, "killed by signal 15 (SIGTERM)"},
      {"kill -KILL $$", {.signal = 9}, "killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto result = run(run_sh(c.script));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->status.describe(), c.text);
  }
  expect_no_children();
}

TEST(ProcessRun, DoesNotWaitForOutputHeldOpenByLeftoverProcesses) {
  // The background sleep keeps stdout open; the child itself is done at once.
  const auto result = run(run_sh("sleep 30 & echo $!"), RunOptions{.timeout = 20s});
  ASSERT_TRUE(result) << result.error();
  const int leftover = std::stoi(result->stdout_data);
  ASSERT_GT(leftover, 0);
  ::kill(leftover, SIGKILL);
}

TEST(ProcessRun, TimeoutKillsTheProcessGroupAndReaps) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  // On a loaded machine the shell may not get as far as starting the grandchild before
  // the timeout; try again with more time until it has.
  pid_t grandchild = 0;
  for (const auto timeout : {300ms, 1000ms, 3000ms, 10000ms}) {
    const auto result =
        run(run_sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), RunOptions{.timeout = timeout});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "run /bin/sh: timed out after " + std::to_string(timeout.count()) + " ms");
    expect_no_children();
    std::ifstream(pid_file) >> grandchild;
    if (grandchild > 0) break;
  }
  ASSERT_GT(grandchild, 0);

  // The grandchild in the same group is gone too: its pidfd turns readable on exit.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  if (pidfd >= 0) {
    pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&entry, 1, 10000), 1) << "grandchild still running";
    ::close(pidfd);
  }
}

TEST(ProcessRun, ReportsStartFailures) {
  TempDir dir;
  const auto plain = dir.write("plain", "#!/bin/sh\n", 0644);
  const auto no_shebang = dir.write("no-shebang", "echo hi\n", 0755);
  // Inside our own directory: a machine's /nonexistent can exist (a program run with
  // that home made one here).
  const auto missing = dir.path() / "missing";
  struct Case {
    const char* name;
    Command command;
    std::string error;
  };
  const Case cases[] = {
      {"bare name", {.program = "murmex-no-such-program"}, "run murmex-no-such-program: program not found on PATH"},
      {"missing path",
       {.program = (missing / "tool").string()},
       "run " + (missing / "tool").string() + ": program not found"},
      {"not executable", {.program = plain.string()}, "run " + plain.string() + ": not executable (permission denied)"},
      {"no interpreter line",
       {.program = no_shebang.string()},
       "run " + no_shebang.string() + ": not executable (exec format error)"},
      {"missing directory",
       {.program = "/bin/echo", .working_dir = missing},
       "run /bin/echo: working directory `" + missing.string() + "`: no such directory"},
      {"empty program", {}, "run: empty program name"},
      {"NUL in argument",
       {.program = "/bin/echo", .args = {"ok", std::string("a\0b", 3)}},
       "run /bin/echo: argument 2 contains a NUL byte"},
      {"bad variable",
       {.program = "/bin/echo", .env = Environment().set("A=B", "1")},
       "run /bin/echo: invalid environment variable name `A=B`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.command);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  expect_no_children();
}

}  // namespace
}  // namespace base::process
