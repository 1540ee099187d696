// Socket delivery against scripted listeners, with a clock that jumps so that the
// time-outs take no real waiting; and the capped standard-input read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "kivo_hook_bridge/delivery.h"
#include "kivo_hook_bridge/envelope.h"
#include "scripted_listener.h"

namespace {

using bridge_test::Script;
using bridge_test::ScriptedListener;
using kivo_hook_bridge::Clock;
using kivo_hook_bridge::DeliveryOutcome;
using kivo_tovik_protocol::ApprovalDecision;
using std::chrono::seconds;

// Every reading of the clock is `step` later than the one before.
class JumpingClock final : public Clock {
 public:
  explicit JumpingClock(std::chrono::milliseconds step) : step_(step) {}
  [[nodiscard]] TimePoint now() const override { return now_ += step_; }
  [[nodiscard]] std::chrono::milliseconds poll_slice() const override { return std::chrono::milliseconds(1); }

 private:
  std::chrono::milliseconds step_;
  mutable TimePoint now_{};
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvbd-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ / "kivo.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  kivo_hook_bridge::BridgeEnvelope envelope(kivo_tovik_protocol::HookEventType event, std::string input = "{}") {
    kivo_hook_bridge::ProcessFacts facts;
    facts.env = base::map_env({});
    auto e = kivo_hook_bridge::build_envelope(kivo_tovik_protocol::AgentProvider::Kind::kClaudeCode, event, input,
                                              facts);
    EXPECT_TRUE(e.has_value());
    return e.value_or(kivo_hook_bridge::BridgeEnvelope{});
  }

  kivo_hook_bridge::DeliveryResult deliver(const kivo_hook_bridge::BridgeEnvelope& e, const Clock& clock,
                                           DeliveryOutcome& outcome) {
    return kivo_hook_bridge::send_to_daemon_with_options(socket_, e, {}, clock, std::nullopt, &outcome);
  }

  std::filesystem::path dir_;
  std::filesystem::path socket_;
};

TEST_F(DeliveryTest, AnswerAndOrdinaryDelivery) {
  const auto pre = envelope(kivo_tovik_protocol::HookEventType::kPreToolUse);
  const kivo_tovik_protocol::BridgeResponse reply{pre.id, ApprovalDecision::kDeny, "no", std::nullopt};
  {
    ScriptedListener listener(socket_, Script::kAnswer, kivo_tovik_protocol::hook::encode_frame(reply));
    ASSERT_TRUE(listener.bound());
    DeliveryOutcome outcome{};
    auto result = deliver(pre, kivo_hook_bridge::steady_clock(), outcome);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(outcome, DeliveryOutcome::kResponseReceived);
    EXPECT_EQ(*result, reply);
    EXPECT_EQ(listener.received(), base::json::encode(pre));
  }
  {
    ScriptedListener listener(socket_, Script::kClose);
    const auto stop = envelope(kivo_tovik_protocol::HookEventType::kStop);
    DeliveryOutcome outcome{};
    auto result = deliver(stop, kivo_hook_bridge::steady_clock(), outcome);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(outcome, DeliveryOutcome::kDelivered);
    EXPECT_EQ(listener.received(), base::json::encode(stop));
  }
}

TEST_F(DeliveryTest, BrokenAnswersAreResponseErrors) {
  const auto pre = envelope(kivo_tovik_protocol::HookEventType::kPermissionRequest);
  struct Case {
    Script script;
    std::string bytes;
    std::string error_prefix;
  };
  const Case cases[] = {
      {Script::kAnswer, std::string("\0\0\0\0", 4), "parse resp: EOF while parsing a value"},
      {Script::kAnswer, std::string("\x64\0\0\0{\"id\"", 9), "read resp: "},
      {Script::kAnswer, std::string("\x02\0", 2), "read resp len: "},
      {Script::kClose, {}, "read resp len: "},
      {Script::kAnswer, std::string("\x02\0\0\0{}", 6), "parse resp: missing field `id`"},
  };
  for (const auto& c : cases) {
    ScriptedListener listener(socket_, c.script, c.bytes);
    DeliveryOutcome outcome{};
    auto result = deliver(pre, kivo_hook_bridge::steady_clock(), outcome);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    EXPECT_EQ(outcome, DeliveryOutcome::kResponseError);
  }
}

TEST_F(DeliveryTest, SilenceIsAResponseTimeout) {
  ScriptedListener listener(socket_, Script::kSilence);
  const JumpingClock clock(seconds(30));
  DeliveryOutcome outcome{};
  auto result = deliver(envelope(kivo_tovik_protocol::HookEventType::kPreToolUse), clock, outcome);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(outcome, DeliveryOutcome::kResponseTimeout);
}

TEST_F(DeliveryTest, AFrameTheSocketCannotTakeIsADeliveryTimeout) {
  ScriptedListener listener(socket_, Script::kNeverRead);
  const std::string big = R"({"tool_input":")" + std::string(16 << 20, 'x') + R"("})";
  const JumpingClock clock(std::chrono::milliseconds(20));
  DeliveryOutcome outcome{};
  auto result = deliver(envelope(kivo_tovik_protocol::HookEventType::kNotification, big), clock, outcome);
  ASSERT_TRUE(result);
  EXPECT_EQ(outcome, DeliveryOutcome::kDeliveryTimeout);
}

TEST_F(DeliveryTest, NoSocketOrNoListenerIsUnavailable) {
  DeliveryOutcome outcome{};
  auto result = deliver(envelope(kivo_tovik_protocol::HookEventType::kPreToolUse), kivo_hook_bridge::steady_clock(),
                        outcome);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(outcome, DeliveryOutcome::kDaemonUnavailable);

  // A plain file where the socket should be is not talked to either.
  { std::ofstream(socket_) << "x"; }
  outcome = {};
  EXPECT_TRUE(deliver(envelope(kivo_tovik_protocol::HookEventType::kStop), kivo_hook_bridge::steady_clock(), outcome));
  EXPECT_EQ(outcome, DeliveryOutcome::kDaemonUnavailable);
}

TEST_F(DeliveryTest, ASocketOfAnotherUserIsNeverTalkedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The file owned by another user.
  {
    ScriptedListener listener(socket_, Script::kAnswer, "\x02\0\0\0{}");
    ASSERT_EQ(::chown(socket_.c_str(), 65534, 65534), 0);
    DeliveryOutcome outcome{};
    EXPECT_TRUE(deliver(envelope(kivo_tovik_protocol::HookEventType::kPreToolUse), kivo_hook_bridge::steady_clock(),
                        outcome));
    EXPECT_EQ(outcome, DeliveryOutcome::kDaemonUnavailable);
  }
  // Our file, but the listening process runs as another user.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.c_str(), socket_.native().size() + 1);
    std::filesystem::remove(socket_);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    const int conn = ::accept(fd, nullptr, nullptr);
    (void)kivo_tovik_core::hooks::frame_io::read_frame(conn, 1 << 20);
    (void)::send(conn, "\x02\0\0\0{}", 6, MSG_NOSIGNAL);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  DeliveryOutcome outcome{};
  EXPECT_TRUE(deliver(envelope(kivo_tovik_protocol::HookEventType::kPreToolUse), kivo_hook_bridge::steady_clock(),
                      outcome));
  EXPECT_EQ(outcome, DeliveryOutcome::kDaemonUnavailable);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(ReadStdin, CapDropsInputThatStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "{\"session_id\":", 14), 14);
  const JumpingClock clock(std::chrono::milliseconds(40));
  auto capped = kivo_hook_bridge::read_hook_stdin(fds[0], kivo_tovik_protocol::HookEventType::kNotification, clock);
  ASSERT_TRUE(capped);
  EXPECT_FALSE(*capped);

  ASSERT_EQ(::write(fds[1], "\"s\"}", 4), 4);
  ::close(fds[1]);
  auto whole = kivo_hook_bridge::read_hook_stdin(fds[0], kivo_tovik_protocol::HookEventType::kPreToolUse, clock);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, "\"s\"}");
  ::close(fds[0]);
}

}  // namespace
