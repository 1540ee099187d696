// Tests of Child: conversations, timeouts, kills and reaping with real children.
#include "base/process/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace base::process {
namespace {

using namespace std::chrono_literals;
using testing::expect_no_children;

// Generous bound for things that happen at once; only reached when something is broken.
constexpr auto kSoon = 10s;

Command sh(std::string script) { return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// The value of a read, failing the test on an error.
std::optional<std::string> got(const Result<std::optional<std::string>>& read) {
  if (!read) {
    ADD_FAILURE() << read.error();
    return std::nullopt;
  }
  return *read;
}

Child start(const Command& command, const ChildOptions& options = {}) {
  auto child = Child::start(command, options);
  if (!child) ADD_FAILURE() << child.error();
  return std::move(*child);
}

TEST(ProcessChild, TalksLineByLineThroughCat) {
  Child cat = start(Command{.program = "cat", .input = "first\n"});
  EXPECT_GT(cat.pid(), 0);
  EXPECT_EQ(got(cat.read_line(kSoon)), std::optional<std::string>("first"));

  ASSERT_TRUE(cat.write_stdin("a b\r\n\nc", kSoon));
  EXPECT_EQ(got(cat.read_line(kSoon)), std::optional<std::string>("a b\r"));
  EXPECT_EQ(got(cat.read_line(kSoon)), std::optional<std::string>(""));
  cat.close_stdin();
  EXPECT_EQ(got(cat.read_line(kSoon)), std::optional<std::string>("c")) << "unterminated last line";
  EXPECT_EQ(got(cat.read_line(kSoon)), std::optional<std::string>());
  EXPECT_EQ(got(cat.read_chunk(kSoon)), std::optional<std::string>());

  const auto status = cat.wait(kSoon);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
  EXPECT_EQ(cat.write_stdin("late", kSoon).error(), "write stdin of cat: stdin closed");
}

TEST(ProcessChild, ReadChunkReturnsWhatIsBuffered) {
  Child child = start(sh("printf xyz"));
  std::string all;
  while (true) {
    auto chunk = child.read_chunk(kSoon);
    ASSERT_TRUE(chunk) << chunk.error();
    if (!*chunk) break;
    EXPECT_FALSE((*chunk)->empty());
    all += **chunk;
  }
  EXPECT_EQ(all, "xyz");
}

TEST(ProcessChild, TimeoutsLeaveTheChildRunningUntilKilled) {
  Child child = start(Command{.program = "sleep", .args = {"30"}});
  EXPECT_EQ(child.read_line(200ms).error(), "read stdout of sleep: timed out after 200 ms");
  EXPECT_EQ(child.read_chunk(50ms).error(), "read stdout of sleep: timed out after 50 ms");
  EXPECT_EQ(child.wait(50ms).error(), "wait for sleep: timed out after 50 ms");
  EXPECT_EQ(child.exit_status(), std::nullopt);

  ASSERT_TRUE(child.kill());
  const auto status = child.wait(kSoon);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(child.kill()) << "killing a reaped child is a no-op";
  expect_no_children();
}

TEST(ProcessChild, DestructionKillsTheGroupAndReaps) {
  int grandchild_fd = -1;
  {
    Child child = start(sh("sleep 30 & echo $!; wait"));
    const auto line = child.read_line(kSoon);
    ASSERT_TRUE(line && *line) << (line ? "eof" : line.error());
    grandchild_fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(**line), 0));
    ASSERT_GE(grandchild_fd, 0);
  }
  expect_no_children();
  pollfd entry{.fd = grandchild_fd, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&entry, 1, 10000), 1) << "grandchild still running";
  ::close(grandchild_fd);
}

TEST(ProcessChild, KillFromAnotherThreadEndsABlockedRead) {
  Child child = start(Command{.program = "sleep", .args = {"30"}});
  std::thread killer([&] { EXPECT_TRUE(child.kill()); });
  // sleep holds stdout until it dies; the kill makes the read see end of stream.
  const auto line = child.read_line(kSoon);
  killer.join();
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, std::nullopt);
  EXPECT_EQ(child.wait(kSoon)->signal, SIGKILL);
}

TEST(ProcessChild, WaitKeepsReadingSoAChattyChildCanExit) {
  // 300 KB is several pipe buffers: the child finishes only if stdout is drained.
  Child child = start(sh("head -c 300000 /dev/zero; echo oops >&2; exit 4"),
                      ChildOptions{.stderr_mode = ChildStderr::kCapture});
  const auto status = child.wait(kSoon);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 4);
  EXPECT_EQ(child.stderr_data(), "oops\n");
  EXPECT_FALSE(child.stderr_truncated());

  std::size_t total = 0;
  while (auto chunk = child.read_chunk(kSoon)) {
    if (!*chunk) break;
    total += (*chunk)->size();
  }
  EXPECT_EQ(total, 300000u);
}

TEST(ProcessChild, BoundsUnreadStdout) {
  Child child = start(sh("printf '%040d\\nrest\\n' 0"), ChildOptions{.stdout_buffer = 16});
  EXPECT_EQ(child.read_line(kSoon).error(), "read stdout of /bin/sh: line longer than 16 bytes");
  EXPECT_EQ(got(child.read_chunk(kSoon)), std::optional<std::string>(std::string(16, '0')));
  EXPECT_EQ(got(child.read_chunk(kSoon)), std::optional<std::string>(std::string(16, '0')));
  EXPECT_EQ(got(child.read_line(kSoon)), std::optional<std::string>("00000000"));
  EXPECT_EQ(got(child.read_line(kSoon)), std::optional<std::string>("rest"));
}

TEST(ProcessChild, WriteToAChildThatStoppedReadingFails) {
  // With SIGPIPE's default action, as a program that never ignored it has.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &default_action, &before), 0);
  Child child = start(Command{.program = "/bin/true"});
  ASSERT_TRUE(child.wait(kSoon));
  // The write raises SIGPIPE, which must come back as an error instead of ending us.
  EXPECT_EQ(child.write_stdin("x", kSoon).error(), "write stdin of /bin/true: broken pipe");
  EXPECT_EQ(child.write_stdin("x", kSoon).error(), "write stdin of /bin/true: broken pipe");
  ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(ProcessChild, WriteTimesOutWhenTheChildDoesNotRead) {
  Child child = start(Command{.program = "sleep", .args = {"30"}});
  EXPECT_EQ(child.write_stdin(std::string(1u << 20, 'x'), 200ms).error(),
            "write stdin of sleep: timed out after 200 ms");
}

TEST(ProcessChild, StartFailsLikeRun) {
  const auto child = Child::start(Command{.program = "murmex-no-such-program"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "run murmex-no-such-program: program not found on PATH");
  const auto missing = Child::start(Command{.program = "/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "run /nonexistent/tool: program not found");
  expect_no_children();
}

}  // namespace
}  // namespace base::process
