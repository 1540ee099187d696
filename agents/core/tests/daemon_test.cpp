// The hook daemon over a real Unix socket in a temporary home: event order, waiting
// and duplicate approvals, remembered answers, frame limits, peer checks and start-up.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log/testing/capture_sink.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/daemon.h"
#include "kivo_tovik_core/hooks/frame_io.h"
#include "kivo_tovik_protocol/frame.h"

namespace {

namespace hooks = kivo_tovik_core::hooks;
namespace types = kivo_tovik_core::hooks::types;
namespace frame_io = kivo_tovik_core::hooks::frame_io;
using base::json::Value;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::BridgeResponse;
using kivo_tovik_protocol::HookEventType;
using kivo_tovik_protocol::PetState;
using kivo_tovik_protocol::Uuid;

// A connected client socket, closed on destruction; reads give up after 10 s.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    auto fd = frame_io::connect_unix(path.string());
    EXPECT_TRUE(fd.has_value()) << fd.error();
    fd_ = fd.value_or(-1);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send_raw(std::string_view bytes) const { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  void send(const BridgeEnvelope& envelope) const { send_raw(kivo_tovik_protocol::hook::encode_frame(envelope)); }

  [[nodiscard]] BridgeResponse response() const {
    auto payload = frame_io::read_frame(fd_, 1 << 20);
    EXPECT_TRUE(payload.has_value()) << payload.error();
    auto response = kivo_tovik_protocol::hook::parse_response(payload.value_or(""));
    EXPECT_TRUE(response.has_value()) << response.error();
    return response.value_or(BridgeResponse{});
  }
  // Nothing has been written back yet (the daemon keeps the connection waiting).
  [[nodiscard]] bool nothing_yet() const {
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  // Bytes of an answer are waiting to be read (left in place).
  [[nodiscard]] bool answer_waiting() const {
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }
  // The daemon closed the connection without writing anything.
  [[nodiscard]] bool closed_without_answer() const {
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

BridgeEnvelope envelope(HookEventType type, std::string session, std::optional<std::string> tool = std::nullopt,
                        std::optional<Value> input = std::nullopt, Value context = Value::object()) {
  BridgeEnvelope e;
  e.id = Uuid::new_v4();
  e.provider = AgentProvider::Kind::kClaudeCode;
  e.session_id = std::move(session);
  e.event_type = type;
  e.tool_name = std::move(tool);
  e.tool_input = std::move(input);
  e.context = std::move(context);
  e.expects_response = type == HookEventType::kPreToolUse || type == HookEventType::kPermissionRequest;
  return e;
}

// A compact description of an event, for comparing sequences.
std::string describe(const types::SessionEvent& event) {
  struct {
    std::string operator()(const types::Created& e) { return "Created " + e.snapshot.session_id; }
    std::string operator()(const types::Updated& e) {
      return "Updated " + std::string(kivo_tovik_protocol::session::phase_text(e.snapshot.phase));
    }
    std::string operator()(const types::ApprovalRequested& e) { return "ApprovalRequested " + e.tool_name; }
    std::string operator()(const types::AutoResolved& e) {
      return "AutoResolved " + base::json::encode(e.decision) + " " + e.tool_name;
    }
    std::string operator()(const types::PetStateChanged& e) { return "Pet " + base::json::encode(e.state); }
    std::string operator()(const types::UserPrompt& e) { return "UserPrompt " + e.prompt; }
    std::string operator()(const types::StopAssistantMessage& e) { return "Stop " + e.message; }
    std::string operator()(const types::Ended& e) { return "Ended " + e.session_id; }
    std::string operator()(const types::ApprovalEnded& e) { return "ApprovalEnded " + e.request_id.to_string(); }
  } visitor;
  return std::visit(visitor, event);
}

class HookDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvd-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home_ = dir;
    clock_ = std::make_shared<base::rt::ManualClock>();
    base::rt::RuntimeOptions options;
    options.worker_threads = 2;
    options.clock = clock_;
    runtime_ = std::make_unique<base::rt::Runtime>(options);
    config_.socket_path = hooks::default_socket_path(home_);
    config_.home = home_;
    config_.env = base::map_env({});
  }

  void TearDown() override {
    daemon_.reset();
    events_.reset();
    runtime_.reset();
    std::filesystem::remove_all(home_);
  }

  void start() {
    auto started = hooks::HookDaemon::start(*runtime_, config_);
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = *started;
    events_.emplace(daemon_->subscribe());
  }

  std::string next_event() {
    auto event = events_->blocking_recv();
    if (!event) return "recv error";
    return describe(*event);
  }

  base::Status resolve(const Uuid& id, ApprovalDecision decision) {
    return runtime_->block_on(daemon_->resolve_approval(id, decision, std::nullopt));
  }

  std::filesystem::path home_;
  std::shared_ptr<base::rt::ManualClock> clock_;
  std::unique_ptr<base::rt::Runtime> runtime_;
  hooks::DaemonConfig config_;
  std::shared_ptr<hooks::HookDaemon> daemon_;
  std::optional<base::rt::BroadcastReceiver<types::SessionEvent>> events_;
};

TEST_F(HookDaemonTest, FirstBashPreToolUseWaitsForTheUser) {
  start();
  struct stat dir {};
  struct stat sock {};
  ASSERT_EQ(::stat(config_.socket_path.parent_path().c_str(), &dir), 0);
  ASSERT_EQ(::stat(config_.socket_path.c_str(), &sock), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(sock.st_mode & 0777, 0600u);

  const auto bash = envelope(HookEventType::kPreToolUse, "s1", "Bash", Value{{"command", "ls"}});
  Client client(config_.socket_path);
  client.send(bash);
  EXPECT_EQ(next_event(), "Created claude:s1");
  EXPECT_EQ(next_event(), R"(Pet "idle")");
  EXPECT_EQ(next_event(), "ApprovalRequested Bash");
  EXPECT_EQ(next_event(), R"(Pet "pending")");
  EXPECT_TRUE(client.nothing_yet());

  const auto sessions = runtime_->block_on(daemon_->sessions());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].phase, kivo_tovik_protocol::SessionPhase::kWaitingApproval);
  EXPECT_EQ(sessions[0].pending_tool_name, "Bash");

  ASSERT_TRUE(resolve(bash.id, ApprovalDecision::kAllow).has_value());
  // Once the daemon says its answers are written, the bridge can read this one.
  EXPECT_TRUE(runtime_->block_on(daemon_->answers_written(std::chrono::seconds(5))));
  EXPECT_TRUE(client.answer_waiting());
  const BridgeResponse answer = client.response();
  EXPECT_EQ(answer.id, bash.id);
  EXPECT_EQ(answer.decision, ApprovalDecision::kAllow);
  EXPECT_EQ(resolve(bash.id, ApprovalDecision::kAllow).error(), "no pending approval for " + bash.id.to_string());
}

TEST_F(HookDaemonTest, OneAnswerReleasesEveryWaitingDuplicate) {
  start();
  const Value context = {{"tool_use_id", "toolu_1"}};
  const auto first = envelope(HookEventType::kPreToolUse, "s", "Bash", Value{{"command", "rm x"}}, context);
  const auto second = envelope(HookEventType::kPermissionRequest, "s", "Bash", Value{{"command", "rm x"}}, context);
  Client a(config_.socket_path);
  a.send(first);
  for (int i = 0; i < 4; ++i) (void)next_event();
  Client b(config_.socket_path);
  b.send(second);
  EXPECT_EQ(next_event(), "ApprovalRequested Bash");
  EXPECT_EQ(next_event(), R"(Pet "pending")");

  ASSERT_TRUE(resolve(first.id, ApprovalDecision::kDeny).has_value());
  const BridgeResponse answer_a = a.response();
  const BridgeResponse answer_b = b.response();
  EXPECT_EQ(answer_a.id, first.id);
  EXPECT_EQ(answer_b.id, second.id);
  EXPECT_EQ(answer_b.decision, ApprovalDecision::kDeny);
  EXPECT_EQ(resolve(second.id, ApprovalDecision::kDeny).error(), "no pending approval for " + second.id.to_string());

  // The same call again within three seconds is answered from memory, not broadcast.
  const auto again = envelope(HookEventType::kPreToolUse, "s", "Bash", Value{{"command", "rm x"}}, context);
  Client c(config_.socket_path);
  c.send(again);
  const BridgeResponse replayed = c.response();
  EXPECT_EQ(replayed.id, again.id);
  EXPECT_EQ(replayed.decision, ApprovalDecision::kDeny);

  // A different command of the same session and tool is asked anew.
  const auto other = envelope(HookEventType::kPreToolUse, "s", "Bash", Value{{"command", "ls"}});
  Client d(config_.socket_path);
  d.send(other);
  EXPECT_EQ(next_event(), "ApprovalRequested Bash");
  EXPECT_EQ(next_event(), R"(Pet "pending")");
  EXPECT_TRUE(d.nothing_yet());
  ASSERT_TRUE(resolve(other.id, ApprovalDecision::kAsk).has_value());
  EXPECT_EQ(d.response().decision, ApprovalDecision::kAsk);

  // Three seconds later the remembered answer is gone.
  clock_->advance(std::chrono::seconds(3));
  const auto late = envelope(HookEventType::kPreToolUse, "s", "Bash", Value{{"command", "rm x"}}, context);
  Client e(config_.socket_path);
  e.send(late);
  EXPECT_EQ(next_event(), "ApprovalRequested Bash");
  EXPECT_EQ(next_event(), R"(Pet "pending")");
  EXPECT_TRUE(e.nothing_yet());
  ASSERT_TRUE(resolve(late.id, ApprovalDecision::kAllow).has_value());
  EXPECT_EQ(e.response().decision, ApprovalDecision::kAllow);
}

TEST_F(HookDaemonTest, NamePolicyAllowIsAnsweredAskAndCodexMetadataAllow) {
  start();
  const auto read = envelope(HookEventType::kPreToolUse, "s", "Read", Value{{"file_path", "/etc/hosts"}});
  Client client(config_.socket_path);
  client.send(read);
  EXPECT_EQ(next_event(), "Created claude:s");
  EXPECT_EQ(next_event(), R"(Pet "idle")");
  EXPECT_EQ(next_event(), R"(AutoResolved "allow" Read)");
  EXPECT_EQ(next_event(), R"(Pet "busy")");
  EXPECT_EQ(client.response().decision, ApprovalDecision::kAsk);

  auto codex = envelope(HookEventType::kPreToolUse, "t", "shell", Value{{"command", "make"}},
                        Value{{"approval_policy", "never"}});
  codex.provider = AgentProvider::Kind::kCodex;
  Client trusted(config_.socket_path);
  trusted.send(codex);
  EXPECT_EQ(next_event(), "Created codex:t");
  EXPECT_EQ(next_event(), R"(Pet "idle")");
  EXPECT_EQ(next_event(), R"(AutoResolved "allow" shell)");
  EXPECT_EQ(next_event(), R"(Pet "busy")");
  EXPECT_EQ(trusted.response().decision, ApprovalDecision::kAllow);

  // The model-written tool input cannot switch the auto-approval on.
  auto forged = envelope(HookEventType::kPreToolUse, "t", "Bash", Value{{"config", {{"approval_mode", "full_access"}}}});
  forged.provider = AgentProvider::Kind::kCodex;
  Client asked(config_.socket_path);
  asked.send(forged);
  EXPECT_EQ(next_event(), "ApprovalRequested Bash");
  EXPECT_EQ(next_event(), R"(Pet "pending")");
  EXPECT_TRUE(asked.nothing_yet());
}

TEST_F(HookDaemonTest, EnvelopeWithoutResponseGetsNoBytes) {
  base::log::testing::CaptureSink sink;
  start();
  auto read = envelope(HookEventType::kPreToolUse, "s", "Read");
  read.expects_response = false;
  Client client(config_.socket_path);
  client.send(read);
  EXPECT_TRUE(client.closed_without_answer());
  EXPECT_EQ(next_event(), "Created claude:s");
  EXPECT_EQ(next_event(), R"(Pet "idle")");
  EXPECT_EQ(next_event(), R"(AutoResolved "allow" Read)");
  EXPECT_EQ(next_event(), R"(Pet "busy")");

  // Events of one later envelope arrive after the failed automatic answer was logged.
  Client next(config_.socket_path);
  next.send(envelope(HookEventType::kNotification, "s"));
  EXPECT_EQ(next_event(), "Updated processing");
  EXPECT_TRUE(sink.contains("auto-resolve respond failed: no pending approval for " + read.id.to_string()));
}

TEST_F(HookDaemonTest, SessionEventsFollowTheEventTable) {
  start();
  const auto send = [&](BridgeEnvelope e) {
    e.expects_response = false;
    Client client(config_.socket_path);
    client.send(e);
    EXPECT_TRUE(client.closed_without_answer());
  };
  send(envelope(HookEventType::kPostToolUse, "ghost"));  // unknown session: nothing at all
  send(envelope(HookEventType::kUserPromptSubmit, "s", {}, {}, Value{{"prompt", "  fix it "}}));
  EXPECT_EQ(next_event(), "Created claude:s");
  EXPECT_EQ(next_event(), "Updated processing");
  EXPECT_EQ(next_event(), "UserPrompt fix it");
  EXPECT_EQ(next_event(), R"(Pet "busy")");
  send(envelope(HookEventType::kStop, "s", {}, {}, Value{{"last_assistant_message", "done"}}));
  EXPECT_EQ(next_event(), "Updated idle");
  EXPECT_EQ(next_event(), "Stop done");
  EXPECT_EQ(next_event(), R"(Pet "idle")");
  send(envelope(HookEventType::kSessionEnd, "s"));
  EXPECT_EQ(next_event(), R"(Pet "idle")");
  EXPECT_EQ(next_event(), "Ended claude:s");
  send(envelope(HookEventType::kSessionStart, "s", {}, {}, Value{{"TMUX", "/tmp/t,42,3"}}));
  EXPECT_EQ(next_event(), "Created claude:s");
  EXPECT_EQ(next_event(), R"(Pet "idle")");
  const auto sessions = runtime_->block_on(daemon_->sessions());
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_TRUE(sessions[0].terminal_context.has_value());
  EXPECT_EQ(sessions[0].terminal_context->tmux_server_pid, 42u);
}

// An agent that exits without a SessionEnd (killed, crashed, or one whose hooks send
// none) ends within a watch interval though no other hook comes.
TEST_F(HookDaemonTest, AnAgentThatExitsEndsItsSessionWithNoFurtherHook) {
  start();
  const pid_t agent = ::fork();
  if (agent == 0) {
    ::pause();
    ::_exit(0);
  }
  BridgeEnvelope e = envelope(HookEventType::kSessionStart, "s");
  e.terminal_context.process_id = static_cast<std::uint32_t>(agent);
  {
    Client client(config_.socket_path);
    client.send(e);
    EXPECT_TRUE(client.closed_without_answer());
  }
  EXPECT_EQ(next_event(), "Created claude:s");
  EXPECT_EQ(next_event(), R"(Pet "idle")");
  EXPECT_EQ(runtime_->block_on(daemon_->agent_process("claude:s")), hooks::session::AgentProcess::kRunning);
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  ASSERT_EQ(::waitpid(agent, nullptr, 0), agent);
  // The watch sleeps on the runtime's clock: once it waits, one interval passes.
  for (int i = 0; i < 1000 && clock_->pending() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(clock_->pending(), 1u);
  clock_->advance(hooks::session::kAgentWatchInterval);
  EXPECT_EQ(next_event(), R"(Pet "idle")");
  EXPECT_EQ(next_event(), "Ended claude:s");
  EXPECT_TRUE(runtime_->block_on(daemon_->sessions()).empty());
}

// A burst far beyond the broadcast's capacity: the session store still sees every
// envelope (each opens a session of its own), and none is counted as skipped.
TEST_F(HookDaemonTest, BurstBeyondCapacityReachesTheSessionStoreWhole) {
  config_.capacity = 1;
  start();
  auto every = daemon_->subscribe_every();
  constexpr std::size_t kBurst = 300;
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kBurst; ++i) {
      auto e = envelope(HookEventType::kSessionStart, "burst-" + std::to_string(i));
      e.expects_response = false;
      clients.push_back(std::make_unique<Client>(config_.socket_path));
      clients.back()->send(e);
    }
    for (const auto& client : clients) EXPECT_TRUE(client->closed_without_answer());
  }
  std::size_t seen = 0;
  for (int poll = 0; poll < 3000 && seen < kBurst; ++poll) {
    seen = runtime_->block_on(daemon_->sessions()).size();
    if (seen < kBurst) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen, kBurst);
  EXPECT_EQ(daemon_->lagged_envelopes(), 0u);
  // The every-event subscriber got each session's Created.
  std::size_t created = 0;
  while (auto event = every.try_recv()) {
    if (std::holds_alternative<types::Created>(*event)) ++created;
  }
  EXPECT_EQ(created, kBurst);
}

// A bridge may connect the moment the socket listens. A receiver taken once the daemon
// runs holds only later events, so the application's session store takes its receiver
// with the start: the first session's events reach it even when they were all processed
// before anyone else looked.
TEST_F(HookDaemonTest, TheFirstEnvelopesReachTheReceiverTakenWithTheStart) {
  auto started = hooks::HookDaemon::start_subscribed(*runtime_, config_, std::make_shared<kivo_tovik_core::policy::DefaultToolPolicy>());
  ASSERT_TRUE(started.has_value()) << started.error();
  daemon_ = started->daemon;
  {
    auto e = envelope(HookEventType::kSessionStart, "first");
    e.expects_response = false;
    Client client(config_.socket_path);
    client.send(e);
    EXPECT_TRUE(client.closed_without_answer());
  }
  for (int poll = 0; poll < 3000 && runtime_->block_on(daemon_->sessions()).empty(); ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(runtime_->block_on(daemon_->sessions()).size(), 1u);
  auto late = daemon_->subscribe_every();
  auto first = started->every_event.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(describe(*first), "Created claude:first");
  EXPECT_FALSE(late.try_recv().has_value()) << "a receiver taken afterwards holds only later events";
}

TEST_F(HookDaemonTest, FrameLengthLimits) {
  base::log::testing::CaptureSink sink;
  start();
  const auto header = [](std::uint32_t length) {
    const auto bytes = kivo_tovik_protocol::hook::frame_length_bytes(length);
    return std::string(reinterpret_cast<const char*>(bytes.data()), 4);
  };
  {
    Client empty(config_.socket_path);
    empty.send_raw(header(0));
    EXPECT_TRUE(empty.closed_without_answer());
    EXPECT_TRUE(sink.contains("client error: parse envelope: EOF while parsing a value at line 1 column 0"));
  }
  {
    Client too_large(config_.socket_path);
    too_large.send_raw(header(1'048'577));  // no payload byte follows: refused on the length alone
    EXPECT_TRUE(too_large.closed_without_answer());
    EXPECT_TRUE(sink.contains("client error: envelope too large: 1048577"));
  }
  {
    auto big = envelope(HookEventType::kNotification, "s");
    big.expects_response = false;
    big.event_type = HookEventType::kStop;
    big.context = Value{{"padding", ""}};
    const std::size_t base_size = base::json::encode(big).size();
    big.context["padding"] = std::string(1'048'576 - base_size, 'x');
    const std::string payload = base::json::encode(big);
    ASSERT_EQ(payload.size(), 1'048'576u);
    Client largest(config_.socket_path);
    largest.send_raw(header(1'048'576) + payload);
    EXPECT_TRUE(largest.closed_without_answer());
    EXPECT_EQ(next_event(), "Created claude:s");
    EXPECT_EQ(next_event(), "Updated idle");
  }
}

TEST_F(HookDaemonTest, IdleConnectionIsClosedAfterTheReadTimeOut) {
  base::log::testing::CaptureSink sink;
  start();
  Client idle(config_.socket_path);
  // The connection task waits on the clock, beside the watch on the agents' processes.
  while (clock_->pending() < 2) std::this_thread::yield();
  clock_->advance(config_.socket_options.read_timeout);
  EXPECT_TRUE(idle.closed_without_answer());
  EXPECT_TRUE(sink.contains("client error: read envelope: timed out after 10000 ms"));
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Bridges that give up (killed, or their own bound ran out) leave nothing waiting: the
// daemon's descriptors come back and a late answer is told the bridge is gone.
TEST_F(HookDaemonTest, ApprovalsWhoseBridgeWentAwayEndAndLateAnswersFail) {
  start();
  const std::size_t before = open_descriptors();
  constexpr std::size_t kBridges = 200;
  // Sessions waiting for their approval: the daemon took their envelope in.
  const auto waiting = [&] {
    std::size_t n = 0;
    for (const auto& session : runtime_->block_on(daemon_->sessions())) {
      if (session.phase == kivo_tovik_protocol::SessionPhase::kWaitingApproval) ++n;
    }
    return n;
  };
  std::vector<Uuid> ids;
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kBridges; ++i) {
      const auto bash = envelope(HookEventType::kPreToolUse, "s" + std::to_string(i), "Bash",
                                 Value{{"command", "rm " + std::to_string(i)}});
      clients.push_back(std::make_unique<Client>(config_.socket_path));
      clients.back()->send(bash);
      ids.push_back(bash.id);
    }
    while (waiting() < kBridges) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The clients are closed: the daemon's ends of their connections go as it sees that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // None is left over (a descriptor open only for a moment when `before` was counted may
  // have closed since).
  EXPECT_LE(open_descriptors(), before);
  // Each connection's end is closed after its entry went.
  EXPECT_EQ(resolve(ids.front(), ApprovalDecision::kAllow).error(), "responder channel closed");
  EXPECT_EQ(resolve(ids.back(), ApprovalDecision::kDeny).error(), "responder channel closed");
  EXPECT_EQ(resolve(Uuid::new_v4(), ApprovalDecision::kDeny).error().rfind("no pending approval for ", 0), 0u);

  // A bridge that stays connected past the bound gets nothing more from the daemon.
  const auto slow = envelope(HookEventType::kPreToolUse, "late", "Bash", Value{{"command", "sleep"}});
  Client client(config_.socket_path);
  client.send(slow);
  while (waiting() < kBridges + 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  while (clock_->pending() < 2) std::this_thread::yield();  // the wait is on the clock, beside the agents' watch
  clock_->advance(config_.socket_options.approval_wait);
  EXPECT_TRUE(client.closed_without_answer());
  EXPECT_EQ(resolve(slow.id, ApprovalDecision::kAllow).error(), "responder channel closed");
}

// The end of an unanswered wait is announced once, after the approval's own events; an
// answered approval announces no end.
TEST_F(HookDaemonTest, AnApprovalThatEndsUnansweredIsAnnouncedAfterItsRequest) {
  start();
  const auto answered = envelope(HookEventType::kPreToolUse, "s", "Bash", Value{{"command", "ls 1"}});
  Client a(config_.socket_path);
  a.send(answered);
  for (int i = 0; i < 4; ++i) (void)next_event();
  ASSERT_TRUE(resolve(answered.id, ApprovalDecision::kAllow).has_value());
  EXPECT_EQ(a.response().decision, ApprovalDecision::kAllow);

  const auto hung_up = envelope(HookEventType::kPreToolUse, "s", "Bash", Value{{"command", "ls 2"}});
  auto b = std::make_unique<Client>(config_.socket_path);
  b->send(hung_up);
  EXPECT_EQ(next_event(), "ApprovalRequested Bash");
  EXPECT_EQ(next_event(), R"(Pet "pending")");
  b.reset();
  EXPECT_EQ(next_event(), "ApprovalEnded " + hung_up.id.to_string());

  const auto timed_out = envelope(HookEventType::kPermissionRequest, "s", "Bash", Value{{"command", "ls 3"}});
  Client c(config_.socket_path);
  c.send(timed_out);
  EXPECT_EQ(next_event(), "ApprovalRequested Bash");
  EXPECT_EQ(next_event(), R"(Pet "pending")");
  while (clock_->pending() < 2) std::this_thread::yield();  // the wait is on the clock, beside the agents' watch
  clock_->advance(config_.socket_options.approval_wait);
  EXPECT_EQ(next_event(), "ApprovalEnded " + timed_out.id.to_string());
  EXPECT_TRUE(c.closed_without_answer());
  EXPECT_FALSE(events_->try_recv().has_value());
}

TEST_F(HookDaemonTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  base::log::testing::CaptureSink sink;
  start();
  // Open the files up so that only the credential check stands between the peer and us.
  ::chmod(home_.c_str(), 0711);
  ::chmod(config_.socket_path.parent_path().c_str(), 0777);
  ::chmod(config_.socket_path.c_str(), 0777);
  const std::string frame = kivo_tovik_protocol::hook::encode_frame(envelope(HookEventType::kPreToolUse, "x", "Bash"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, config_.socket_path.c_str());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: the parent has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(11);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char byte = 0;
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 12);  // closed (or reset) without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(sink.contains("refused hook connection from uid 65534"));
  EXPECT_TRUE(runtime_->block_on(daemon_->sessions()).empty());
}

// Another instance that is slow to accept (its backlog full) still holds the socket, and
// the probe that finds so returns at once instead of waiting for it.
TEST_F(HookDaemonTest, ListenerWithAFullBacklogIsLiveAndTheProbeDoesNotWait) {
  std::filesystem::create_directories(config_.socket_path.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, config_.socket_path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
  }
  auto started = std::make_shared<std::promise<std::string>>();
  auto result = started->get_future();
  std::thread([this, started] {
    auto second = hooks::HookDaemon::start(*runtime_, config_);
    started->set_value(second ? std::string("started") : second.error());
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the probe blocked";
  EXPECT_EQ(result.get(), "start socket: another instance holds the socket at " + config_.socket_path.string());
  for (const int fd : queued) ::close(fd);
  ::close(listener);
}

TEST_F(HookDaemonTest, StaleSocketIsReplacedLiveOneIsKept) {
  std::filesystem::create_directories(config_.socket_path.parent_path());
  {
    // A socket file left behind by a process that died: bound, never unlinked.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, config_.socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  start();
  auto second = hooks::HookDaemon::start(*runtime_, config_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "start socket: another instance holds the socket at " + config_.socket_path.string());
  EXPECT_TRUE(std::filesystem::exists(config_.socket_path));

  events_.reset();
  daemon_.reset();
  // The accept task removes the file as it stops.
  while (std::filesystem::exists(config_.socket_path)) std::this_thread::yield();
  // A parent that is a regular file cannot hold the socket directory.
  { std::FILE* f = std::fopen((home_ / "file").c_str(), "w"); std::fclose(f); }
  config_.socket_path = home_ / "file" / "dir" / "kivo.sock";
  auto failed = hooks::HookDaemon::start(*runtime_, config_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "start socket: Not a directory (os error 20)");
}

}  // namespace
