// The hook daemon host against a real daemon in a temporary home: the real
// kivo-hook-bridge run through /bin/sh -c as the agents run it, hidden answers, the
// companion path answered through resolve_hook_approval, session records, start-up
// failure, and the answer path's checks and retries.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "../../tests/app_fixture.h"
#include "../../tests/hook_host_fixture.h"
#include "app_lib/agent_neighbours/neighbours.h"
#include "fake_pet.h"
#include "app_lib/agent_session_conversation/observed.h"
#include "app_lib/service/transport_commands.h"
#include "app_lib/session_location/route_table.h"
#include "app_lib/session_store/approval_answers.h"
#include "app_lib/session_store/approval_routing.h"
#include "app_lib/session_store/held_approvals.h"
#include "app_lib/session_store/host.h"
#include "app_lib/session_store/record_store.h"
#include "app_lib/startup_service.h"
#include "app_lib/transport/event_bus.h"
#include "base/log/testing/capture_sink.h"
#include "base/process/run.h"
#include "base/runtime/broadcast.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_protocol/frame.h"

namespace app_lib::session_store {
namespace {

using namespace std::chrono_literals;
using startup_service::StartupServiceStatus;
using Value = base::json::Value;
using kivo_tovik_protocol::SessionPhase;
namespace observed = agent_session_conversation::observed;

// Polls `done` for up to 20 s.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

struct Ran {
  int code = -1;
  std::string out;
};

class HookHostTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  std::filesystem::path socket() const { return home.dir / ".kivo-hooks" / "kivo.sock"; }

  // Starts the application with the session store module and waits until the
  // daemon's start-up service has left "pending".
  void start(bool pet_enabled, std::optional<std::filesystem::path> socket_path = std::nullopt,
             std::chrono::milliseconds listing_delay = {}) {
    pet = std::make_shared<FakePet>(pet_enabled, listing_delay);
    AppOptions options;
    options.paths = home.paths();
    windows = std::make_shared<platform::fake::FakeWindows>();
    options.windows = std::make_shared<PlatformWindowHost>(windows);
    options.worker_threads = 2;
    const std::filesystem::path dir = home.dir;
    const std::filesystem::path bound = socket_path.value_or(socket());
    options.modules.emplace_back([pet_ptr = pet, dir, bound](const AppHandle& handle) {
      handle.manage<PetCompanion>(pet_ptr);
      handle.manage(app_lib::testing::hook_host_in(dir, KIVO_HOOK_BRIDGE_BINARY, bound));
    });
    register_session_store_module(options);
    app = App::start(std::move(options));
    ASSERT_TRUE(eventually([this] {
      auto service = service_status();
      return service && service->status != StartupServiceStatus::pending;
    }));
  }
  void stop() {
    if (app) app->exit();
    app.reset();
  }

  std::optional<startup_service::StartupServiceSnapshot> service_status() const {
    return app->handle().state<startup_service::StartupServiceRegistry>().get(kHookDaemonServiceId);
  }

  // Runs "<bridge> <args>" through /bin/sh -c with a clean environment (HOME and the
  // terminal's variables) in `dir`.
  Ran bridge(const std::string& args, const std::string& input, std::optional<std::filesystem::path> dir = {}) const {
    base::process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", std::string(KIVO_HOOK_BRIDGE_BINARY) + " " + args};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", home.dir.string());
    for (const auto& [name, value] : terminal_env) command.env.set(name, value);
    command.input = input;
    command.working_dir = dir;
    base::process::RunOptions options;
    options.timeout = 30s;
    auto output = base::process::run(command, options);
    EXPECT_TRUE(output.has_value()) << output.error();
    if (!output) return {};
    return {output->status.code.value_or(-1), output->stdout_data};
  }

  base::Result<Value> resolve(const std::string& params_json) {
    auto params = base::json::parse(params_json);
    EXPECT_TRUE(params) << params.error();
    return app->runtime().block_on(resolve_hook_approval(app->handle(), *params));
  }

  // The request id of the companion's pending item for `session`, once it appears.
  std::string pending_request(const std::string& session) {
    std::string id;
    EXPECT_TRUE(eventually([&] {
      for (const auto& item : pet->feed()) {
        if (item.session_id == session && item.request && item.status == CompanionMessageStatus::kPending) {
          id = item.request->request_id;
          return true;
        }
      }
      return false;
    })) << session;
    return id;
  }

  std::optional<CompanionMessageStatus> feed_status(const std::string& request_id) const {
    for (const auto& item : pet->feed()) {
      if (item.request && item.request->request_id == request_id) return item.status;
    }
    return std::nullopt;
  }

  std::size_t observed_events() const {
    std::size_t n = 0;
    for (const auto& e : windows->emitted()) n += e.event == "agent-sessions-observed-changed" ? 1 : 0;
    return n;
  }

  testing::TempHome home;
  std::shared_ptr<FakePet> pet;
  std::shared_ptr<platform::fake::FakeWindows> windows;
  std::unique_ptr<App> app;
  std::vector<std::pair<std::string, std::string>> terminal_env;
};

// A bridge's connection made by hand: one envelope out, one answer back.
class RawBridge {
 public:
  explicit RawBridge(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    timeval limit{20, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~RawBridge() { ::close(fd_); }
  bool send(const kivo_tovik_protocol::BridgeEnvelope& envelope) {
    const std::string frame = kivo_tovik_protocol::hook::encode_frame(envelope);
    return connected_ && ::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }
  base::Result<kivo_tovik_protocol::BridgeResponse> answer() {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() < 4) return std::unexpected("no answer (" + std::to_string(bytes.size()) + " bytes)");
    return kivo_tovik_protocol::hook::parse_response(std::string_view(bytes).substr(4));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

kivo_tovik_protocol::BridgeEnvelope codex_bash(const kivo_tovik_protocol::Uuid& id, const std::string& session) {
  kivo_tovik_protocol::BridgeEnvelope envelope;
  envelope.id = id;
  envelope.provider = AgentProvider::Kind::kCodex;
  envelope.session_id = session;
  envelope.event_type = HookEventType::kPreToolUse;
  envelope.tool_name = "Bash";
  envelope.tool_input = Value::object();
  (*envelope.tool_input)["command"] = "make " + session;
  envelope.expects_response = true;
  return envelope;
}

TEST_F(HookHostTest, HiddenAnswersReachTheRealBridge) {
  base::log::testing::CaptureSink sink;
  start(false);
  const auto service = service_status();
  EXPECT_EQ(service->status, StartupServiceStatus::ready);
  EXPECT_EQ(service->message, socket().string());
  // The bridge was placed next to the (pretended) executable.
  const auto placed = home.dir / "bin" / "kivo-hook-bridge";
  struct stat info {};
  ASSERT_EQ(::stat(placed.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(sink.contains("[SessionStore] Hook bridge ready before daemon start: " + placed.string()));

  const std::string delegate(kDelegateReason);
  const std::string acknowledge(kAutoAllowReason);
  struct Case {
    std::string args;
    std::string hook;
    std::string expected;
  };
  const Case cases[] = {
      // Claude prints nothing for ask, so the agent shows its own prompt.
      {"--provider claude --event pre_tool_use", R"({"session_id":"h-1","tool_name":"Bash","tool_input":{"command":"ls 1"}})", ""},
      {"--provider openclaw --event pre-tool-use", R"({"session_id":"h-2","tool_name":"Bash","tool_input":{"command":"ls 2"}})",
       R"({"decision":"ask","reason":")" + delegate + "\"}\n"},
      // The pet is off: a question is delegated as well.
      {"--provider openclaw --event pre_tool_use", R"({"session_id":"h-3","tool_name":"AskUserQuestion","tool_input":{"question":"Which?"}})",
       R"({"decision":"ask","reason":")" + delegate + "\"}\n"},
      // A bypass the model wrote into the tool input allows nothing: delegated to Claude.
      {"--provider claude --event pre_tool_use",
       R"({"session_id":"h-4","tool_name":"Bash","tool_input":{"command":"ls 4","permissionMode":"bypassPermissions"}})",
       ""},
      {"--provider codex --event pre_tool_use",
       R"({"session_id":"h-5","tool_name":"Bash","tool_input":{"command":"ls 5","approval_policy":"never"}})", ""},
  };
  for (const auto& c : cases) {
    const Ran ran = bridge(c.args, c.hook);
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, c.expected) << c.hook;
  }
  EXPECT_TRUE(sink.contains("[SessionStore] hook approval hidden response provider=Some(\"claude-code\") "
                            "session_id=claude:h-1"));
  EXPECT_TRUE(sink.contains("event_type=PreToolUse tool=Bash route=DelegateOrdinaryTool decision=Ask reason=" +
                            delegate));
  EXPECT_FALSE(sink.contains("decision=Allow"));
  EXPECT_FALSE(sink.contains(acknowledge));
  // A known session's approval first shows the pet waiting.
  const auto states = pet->states();
  EXPECT_NE(std::find(states.begin(), states.end(), "claude-code claude:h-1 3"), states.end());
  EXPECT_TRUE(pet->feed().empty());
}

// A bypass the model wrote into the tool input changes nothing: the request is shown and
// waits for the user.
TEST_F(HookHostTest, ShownApprovalsWaitForTheUsersAnswer) {
  start(true);
  struct Case {
    std::string args;
    std::string session;
    std::string tool;
    std::string answer;  // decision and reason members of the parameters
    std::string expected;
    CompanionMessageStatus status;
  };
  const Case cases[] = {
      {"--provider claude --event permission-request", "claude:w-1", "Bash",
       R"("decision":"allow","reason":"ok by user")",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","message":"ok by user"}}})"
       "\n",
       CompanionMessageStatus::kResolved},
      // Codex is shown for any event; "Allow" with a capital is a deny.
      {"--provider codex --event pre_tool_use", "codex:w-2", "Bash", R"("decision":"Allow","reason":"not now")",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"not now"}})"
       "\n",
       CompanionMessageStatus::kFailed},
  };
  for (const auto& c : cases) {
    const std::string bare = c.session.substr(c.session.find(':') + 1);
    const std::string hook =
        R"({"session_id":")" + bare + R"(","tool_name":")" + c.tool +
        R"(","tool_input":{"permissionMode":"bypassPermissions","command":"rm )" + bare + "\"}}";
    Ran ran;
    std::thread agent([&] { ran = bridge(c.args, hook); });
    const std::string request = pending_request(c.session);
    auto result = resolve(R"({"provider":"x","sessionId":")" + c.session + R"(","requestId":")" + request + "\"," +
                          c.answer + "}");
    agent.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(base::json::write(*result), R"({"ok":true,"sessionId":")" + c.session + "\"}");
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, c.expected) << c.args;
    EXPECT_EQ(feed_status(request), c.status);
  }
}

// A providers' session listing that takes a minute (many transcripts, a slow app server)
// holds nothing back: an approval sent as soon as the socket listens is shown at once.
TEST_F(HookHostTest, ASlowSessionListingDoesNotHoldBackAnApproval) {
  start(true, std::nullopt, std::chrono::minutes(1));
  ASSERT_EQ(service_status()->status, StartupServiceStatus::ready);
  Ran ran;
  std::thread agent([&] {
    ran = bridge("--provider claude --event permission-request",
                 R"({"session_id":"q-1","tool_name":"Bash","tool_input":{"command":"rm -r out"}})");
  });
  const std::string request = pending_request("claude:q-1");
  auto result = resolve(R"({"provider":"claude-code","sessionId":"claude:q-1","requestId":")" + request +
                        R"(","decision":"allow"})");
  agent.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(ran.out.find(R"("behavior":"allow")"), std::string::npos) << ran.out;
}

// A Codex session that only generates a title is not followed; an approval it still
// asks for is answered at once (the agent decides), never left to wait out its bound.
TEST_F(HookHostTest, AnApprovalOfASkippedTitleSessionIsAnsweredAtOnce) {
  base::log::testing::CaptureSink sink;
  start(true);
  const Ran prompt = bridge("--provider codex --event user_prompt_submit",
                            R"({"session_id":"t-1","prompt":"Generate a concise UI title for this chat. )"
                            R"(Return only the title, a short title."})");
  EXPECT_EQ(prompt.code, 0);
  // The bridge run is bounded by 30 s; a bridge left to wait out the 120 s fails it.
  const Ran ran = bridge("--provider codex --event pre_tool_use",
                         R"({"session_id":"t-1","tool_name":"Bash","tool_input":{"command":"ls"}})");
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(sink.contains("[SessionStore] hook approval of a skipped session answered session_id=codex:t-1"));
  EXPECT_TRUE(sink.contains(std::string("reason=") + std::string(kSkippedSessionReason)));
  for (const auto& item : pet->feed()) EXPECT_NE(item.session_id, "codex:t-1");
}

// The page's answer through the JSON-RPC dispatcher reaches the bridge that waits for it.
TEST_F(HookHostTest, RpcCallReleasesAWaitingBridge) {
  start(true);
  (void)transport::event_bus(app->handle());
  transport::register_transport_commands(app->commands());
  const std::string hook = R"({"session_id":"r-1","tool_name":"Bash","tool_input":{"command":"ls"}})";
  Ran ran;
  std::thread agent([&] { ran = bridge("--provider claude --event permission-request", hook); });
  const std::string request = pending_request("claude:r-1");
  auto args = base::json::parse(R"({"method":"hook.resolve_approval","params":{"provider":"claude-code",)"
                                R"("sessionId":"claude:r-1","requestId":")" + request + R"(","decision":"allow"}})");
  ASSERT_TRUE(args);
  auto reply = app->commands().invoke(app->handle(), "rpc_call", "companion", *args);
  agent.join();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(base::json::write(*reply), R"({"ok":true,"sessionId":"claude:r-1"})");
  EXPECT_EQ(ran.code, 0);
  EXPECT_NE(ran.out.find(R"("behavior":"allow")"), std::string::npos) << ran.out;
}

TEST_F(HookHostTest, AnswersBeforeRegistrationTwiceAndMalformed) {
  start(true);
  // An answer that arrives before the bridge's request is registered is retried.
  const auto id = kivo_tovik_protocol::Uuid::new_v4();
  auto params = base::json::parse(R"({"provider":"codex","sessionId":"s","decision":"ask","requestId":")" +
                                  id.to_string() + "\"}");
  auto early = app->runtime().spawn(resolve_hook_approval(app->handle(), *params));
  RawBridge raw(socket());
  ASSERT_TRUE(raw.send(codex_bash(id, "r-1")));
  auto answer = raw.answer();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->id, id);
  EXPECT_EQ(answer->decision, ApprovalDecision::kAsk);
  auto first = early.blocking_join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first) << first->error();

  // The same request answered again finds nothing after its retries.
  base::log::testing::CaptureSink sink;
  auto again = resolve(base::json::write(*params));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No pending hook approval found for request: " + id.to_string());
  EXPECT_TRUE(sink.contains("[SessionStore] hook approval resolve retry exhausted request_id=" + id.to_string() +
                            " error=no pending approval for " + id.to_string()));
  EXPECT_TRUE(sink.contains("[SessionStore] hook approval resolver found no pending request_id=" + id.to_string() +
                            " updated_input=none"));

  const std::pair<std::string, std::string> refused[] = {
      {R"({})", "Missing provider"},
      {R"({"provider":1,"sessionId":"s","requestId":"r"})", "Missing provider"},
      {R"({"provider":"codex","requestId":"r"})", "Missing sessionId"},
      {R"({"provider":"codex","sessionId":"s","requestId":null})", "Missing requestId"},
      {R"({"provider":"codex","sessionId":"s","requestId":"not-a-uuid"})",
       "No pending hook approval found for request: not-a-uuid"},
  };
  for (const auto& [input, error] : refused) {
    auto result = resolve(input);
    ASSERT_FALSE(result) << input;
    EXPECT_EQ(result.error(), error);
  }
  EXPECT_TRUE(sink.contains("[SessionStore] hook approval resolver skipped non-uuid request_id=not-a-uuid"));
}

// A shown approval whose bridge hangs up (killed, or its agent gave up) no longer waits:
// its feed item ends, it is held no more, and a late answer fails.
TEST_F(HookHostTest, AnApprovalWhoseBridgeHangsUpLeavesNoPendingFeedItem) {
  start(true);
  const auto id = kivo_tovik_protocol::Uuid::new_v4();
  auto raw = std::make_unique<RawBridge>(socket());
  ASSERT_TRUE(raw->send(codex_bash(id, "g-1")));
  ASSERT_EQ(pending_request("codex:g-1"), id.to_string());
  auto& held = app->handle().state<HeldApprovals>();
  EXPECT_EQ(held.size(), 1u);

  raw.reset();
  EXPECT_TRUE(eventually([&] { return feed_status(id.to_string()) == CompanionMessageStatus::kResolved; }));
  EXPECT_EQ(held.size(), 0u);
  auto late = resolve(R"({"provider":"codex","sessionId":"codex:g-1","decision":"allow","requestId":")" +
                      id.to_string() + "\"}");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "responder channel closed");
  EXPECT_EQ(feed_status(id.to_string()), CompanionMessageStatus::kResolved);
}

TEST_F(HookHostTest, SessionRecordsFollowTheHookPathAndAdoptKnownRecords) {
  // A record kept from an earlier run under another spelling of the session.
  {
    start(false);
    SessionRecord known;
    known.id = "claude-code:k-1";
    known.provider = AgentProvider::Kind::kClaudeCode;
    known.created_at = "5";
    known.last_active = "5";
    known.model = "opus";
    app->runtime().block_on(app->handle().state<SessionRecordStore>().upsert(known));
    stop();
  }
  start(false);
  auto& store = app->handle().state<SessionRecordStore>();
  const auto project = home.dir / "proj-x";
  std::filesystem::create_directories(project);
  EXPECT_EQ(bridge("--provider claude --event session_start", R"({"session_id":"k-1"})", project).code, 0);
  EXPECT_EQ(bridge("--provider codex --event session_start", R"({"session_id":"t-1"})", project).code, 0);
  EXPECT_EQ(bridge("--provider openclaw --event session_start", R"({"session_id":"o-1"})", project).code, 0);
  std::optional<SessionRecord> adopted;
  std::optional<SessionRecord> codex;
  ASSERT_TRUE(eventually([&] {
    adopted = app->runtime().block_on(store.get("claude-code:k-1"));
    codex = app->runtime().block_on(store.get("codex:t-1"));
    return adopted && adopted->last_active != "5" && codex;
  }));
  EXPECT_EQ(adopted->created_at, "5");
  EXPECT_EQ(adopted->model, "opus");
  EXPECT_EQ(adopted->project_name, "proj-x");
  EXPECT_EQ(adopted->working_dir, project.string());
  EXPECT_EQ(codex->provider, AgentProvider(AgentProvider::Kind::kCodex));
  EXPECT_EQ(codex->status, SessionStatus::kActive);
  EXPECT_EQ(codex->created_at, codex->last_active);
  EXPECT_EQ(codex->project_name, "proj-x");
  const auto all = app->runtime().block_on(store.list());
  EXPECT_EQ(all.size(), 2u);  // no record under claude:k-1, none for OpenClaw
  // The route is found under the adopted identifier and the hook's own.
  for (const std::string spelling : {"claude-code:k-1", "k-1", "claude:k-1"}) {
    auto route = session_location::find_session_route("claude", spelling);
    ASSERT_TRUE(route && route->terminal_context) << spelling;
    EXPECT_EQ(route->terminal_context->current_directory, project.string());
  }
}

// A socket under a plain file, and one in a home whose path is longer than a local
// socket's address holds.
TEST_F(HookHostTest, AnUnbindableSocketFailsTheServiceAndLeavesTheSlotEmpty) {
  std::filesystem::create_directories(home.dir);
  { std::ofstream(home.dir / "plain-file") << "x"; }
  const struct {
    std::filesystem::path socket;
    std::string cause;
  } cases[] = {
      {home.dir / "plain-file" / "kivo.sock", ""},
      {home.dir / std::string(120, 'h') / ".kivo-hooks" / "kivo.sock", "a local socket allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket.string());
    base::log::testing::CaptureSink sink;
    start(true, c.socket);
    const auto service = service_status();
    EXPECT_EQ(service->status, StartupServiceStatus::failed);
    ASSERT_TRUE(service->message);
    EXPECT_TRUE(service->message->starts_with("start socket: ")) << *service->message;
    EXPECT_NE(service->message->find(c.cause), std::string::npos) << *service->message;
    // The service is marked failed just before the warning is written.
    EXPECT_TRUE(eventually([&] { return sink.contains("[SessionStore] Hook daemon pet forwarder did not start: start socket: "); }));
    const auto id = kivo_tovik_protocol::Uuid::new_v4().to_string();
    auto result = resolve(R"({"provider":"codex","sessionId":"s","requestId":")" + id + "\"}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No pending hook approval found for request: " + id);
    EXPECT_TRUE(sink.contains("[SessionStore] hook approval daemon not started request_id=" + id + " updated_input=none"));
    stop();
  }
}


// A real tmux server of the test's own: its socket and the pid of its process.
struct TmuxServer {
  explicit TmuxServer(const std::filesystem::path& dir) : socket(dir / "tmux.sock") {
    tmux({"new-session", "-d", "-s", "agents", "sleep 600"});
    const std::string out = tmux({"display-message", "-p", "-t", "agents", "#{pid}"});
    if (!out.empty() && out.find_first_not_of("0123456789") == std::string::npos) {
      pid = static_cast<std::uint32_t>(std::stoul(out));
    }
  }
  ~TmuxServer() { (void)tmux({"kill-server"}); }
  std::string tmux(std::vector<std::string> args) const {
    base::process::Command command;
    command.program = "/usr/bin/tmux";
    command.args = {"-S", socket.string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = base::process::Environment::clean();
    command.env.set("PATH", "/usr/bin:/bin");
    base::process::RunOptions options;
    options.timeout = 10s;
    auto output = base::process::run(command, options);
    if (!output) return {};
    std::string text = output->stdout_data;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::filesystem::path socket;
  std::uint32_t pid = 0;
};

std::optional<observed::ObservedAgentSession> observed_entry(App& app, const std::string& provider,
                                                             const std::string& session) {
  const auto key = observed::AgentSessionIdentity::make(provider, session);
  for (auto& entry : app.runtime().block_on(observed::snapshot_observed_sessions(app.handle()))) {
    if (key && entry.identity == *key) return entry;
  }
  return std::nullopt;
}

// One Claude Code session inside a real tmux server, through the real bridge: one
// observed entry (phase, terminal, Ended last), one change event per observation and
// none for OpenClaw, a route under every spelling with its integrations, and the pet
// focused while the session works.
TEST_F(HookHostTest, AClaudeSessionIsObservedRoutedAndFocused) {
  TmuxServer server(home.dir);
  ASSERT_NE(server.pid, 0u);
  terminal_env = {{"TMUX", server.socket.string() + "," + std::to_string(server.pid) + ",0"},
                  {"TMUX_PANE", "%0"},
                  {"TERM_PROGRAM", "tmux"}};
  start(false);
  auto& state = app->handle().state<observed::ObservedAgentSessionsState>();
  const auto sequence = [&] {
    auto guard = state.lock.blocking_read();
    return state.sessions.sequence();
  };

  EXPECT_EQ(bridge("--provider openclaw --event session_start", R"({"session_id":"oc-1"})").code, 0);
  EXPECT_EQ(bridge("--provider claude --event session_start", R"({"session_id":"obs-1"})").code, 0);
  ASSERT_TRUE(eventually([&] { return observed_entry(*app, "claude", "obs-1").has_value(); }));
  EXPECT_EQ(bridge("--provider claude --event user_prompt_submit", R"({"session_id":"obs-1","prompt":"build it"})").code,
            0);
  ASSERT_TRUE(eventually([&] {
    auto entry = observed_entry(*app, "claude", "obs-1");
    return entry && entry->phase != SessionPhase::kIdle;
  }));
  for (const auto& [provider, spelling] : std::vector<std::pair<std::string, std::string>>{
           {"claude", "obs-1"}, {"claude-code", "claude:obs-1"}, {"Claude Code", "claude-code:obs-1"}}) {
    SCOPED_TRACE(provider + " " + spelling);
    auto route = session_location::find_session_route(provider, spelling);
    ASSERT_TRUE(route && route->terminal_context);
    EXPECT_EQ(route->terminal_context->tmux_server_pid, server.pid);
    EXPECT_EQ(route->terminal_context->tmux_pane, "%0");
    const auto& integrations = route->terminal_context->integrations;
    EXPECT_TRUE(std::any_of(integrations.begin(), integrations.end(), [](const auto& i) { return i.id == "tmux"; }));
  }
  EXPECT_FALSE(session_location::find_session_route("openclaw", "oc-1"));
  EXPECT_EQ(bridge("--provider openclaw --event stop", R"({"session_id":"oc-1"})").code, 0);
  EXPECT_EQ(bridge("--provider claude --event stop", R"({"session_id":"obs-1","last_assistant_message":"ok"})").code,
            0);
  EXPECT_EQ(bridge("--provider claude --event session_end", R"({"session_id":"obs-1"})").code, 0);
  ASSERT_TRUE(eventually([&] {
    auto entry = observed_entry(*app, "claude", "obs-1");
    return entry && entry->phase == SessionPhase::kEnded;
  }));

  const auto entry = observed_entry(*app, "claude", "obs-1");
  EXPECT_EQ(app->runtime().block_on(observed::snapshot_observed_sessions(app->handle())).size(), 1u);
  ASSERT_TRUE(entry->terminal);
  EXPECT_EQ(entry->terminal->tmux_pane, "%0");
  EXPECT_EQ(entry->terminal->terminal_program, "tmux");
  EXPECT_GT(entry->last_sequence, entry->first_sequence);
  // Every observation of the Claude session sent one change event; OpenClaw none.
  EXPECT_TRUE(eventually([&] { return observed_events() == sequence(); })) << observed_events() << " " << sequence();
  EXPECT_GE(sequence(), 4u);

  // The session's end took its route and made its record inactive.
  EXPECT_TRUE(eventually([&] { return !session_location::find_session_route("claude", "obs-1"); }));
  EXPECT_TRUE(eventually([&] {
    auto record = app->runtime().block_on(app->handle().state<SessionRecordStore>().get("claude:obs-1"));
    return record && record->status == SessionStatus::kIdle;
  }));
  const auto focuses = pet->focuses();
  EXPECT_NE(std::find(focuses.begin(), focuses.end(), "claude-code claude:obs-1 1"), focuses.end())
      << (focuses.empty() ? "no focus" : focuses.front());
}

// Claude Code's settings file, once a link to a file elsewhere.
struct ClaudeSettings {
  explicit ClaudeSettings(const std::filesystem::path& home)
      : link(home / ".claude" / "settings.json"), real(home / "dotfiles" / "claude-settings.json") {
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directories(real.parent_path());
    write(R"({"model":"opus"})");
    std::filesystem::create_symlink(real, link);
  }
  void write(const std::string& text) const { std::ofstream(real) << text; }
  std::string text() const {
    std::ifstream in(real);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> allow() const {
    auto parsed = base::json::parse(text());
    std::vector<std::string> out;
    if (!parsed) return out;
    for (const auto& rule : (*parsed)["permissions"]["allow"]) out.push_back(rule.get<std::string>());
    return out;
  }
  std::filesystem::path link;
  std::filesystem::path real;
};

std::string permission_request(const std::string& session) {
  return R"({"session_id":")" + session + R"(","tool_name":"Bash","tool_input":{"command":"git status )" + session +
         "\"}}";
}

const std::string kClaudeAllow =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","message":"ok"}}})"
    "\n";

TEST_F(HookHostTest, AllowsWithAPrefixBecomeClaudeAllowRules) {
  ClaudeSettings settings(home.dir);
  start(true);
  const auto answer = [&](const std::string& args, const std::string& session, const std::string& hook,
                          const std::string& provider, const std::string& updated) {
    Ran ran;
    std::thread agent([&] { ran = bridge(args, hook); });
    const std::string request = pending_request(session);
    auto result = resolve(R"({"provider":")" + provider + R"(","sessionId":")" + session + R"(","requestId":")" +
                          request + R"(","decision":"allow","reason":"ok","updatedInput":)" + updated + "}");
    if (!result && !result.error().starts_with("Answered")) {
      // The bridge is still waiting: an answer without a prefix lets it go.
      auto retry = resolve(R"({"provider":"claude","sessionId":")" + session + R"(","requestId":")" + request +
                           R"(","decision":"allow","reason":"ok"})");
      EXPECT_TRUE(retry) << retry.error();
    }
    agent.join();
    return std::make_pair(result, ran);
  };

  // git: two rules, the link kept, other settings kept, the bridge allowed without input.
  auto [git, git_ran] = answer("--provider claude --event permission-request", "claude:rule-1",
                               permission_request("rule-1"), "claude", R"({"prefixRule":"git"})");
  ASSERT_TRUE(git) << git.error();
  EXPECT_EQ(git_ran.out, kClaudeAllow);
  EXPECT_EQ(settings.allow(), (std::vector<std::string>{"Bash(git)", "Bash(git *)"}));
  EXPECT_TRUE(std::filesystem::is_symlink(settings.link));
  EXPECT_NE(settings.text().find("\"model\": \"opus\""), std::string::npos);

  // A blanket prefix writes nothing; the answer still goes through, once.
  const std::string before = settings.text();
  auto [star, star_ran] = answer("--provider claude --event permission-request", "claude:rule-2",
                                 permission_request("rule-2"), "claude", R"({"prefixRule":"*"})");
  ASSERT_TRUE(star) << star.error();
  EXPECT_EQ(star_ran.out, kClaudeAllow);
  EXPECT_EQ(settings.text(), before);

  // Codex answers never touch the file.
  auto [codex, codex_ran] = answer("--provider codex --event pre_tool_use", "codex:rule-3",
                                   permission_request("rule-3"), "codex", R"({"prefixRule":"make"})");
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_EQ(codex_ran.out, "");
  EXPECT_EQ(settings.text(), before);

  // An allow for a bridge that no longer waits writes no rule.
  auto gone = resolve(R"({"provider":"claude","sessionId":"claude:rule-5","requestId":")" +
                      kivo_tovik_protocol::Uuid::new_v4().to_string() +
                      R"(","decision":"allow","reason":"ok","updatedInput":{"prefixRule":"cargo"}})");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("No pending hook approval found for request: ")) << gone.error();
  EXPECT_EQ(settings.text(), before);

  // An allow list that is not a list: the answer reaches the bridge, the rule is not
  // written, and the caller is told so.
  settings.write(R"({"permissions":{"allow":"Bash"}})");
  auto [bad, bad_ran] = answer("--provider claude --event permission-request", "claude:rule-4",
                               permission_request("rule-4"), "claude", R"({"prefixRule":"npm"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Answered, but the allow rule was not saved: Claude settings permissions.allow must be an array");
  EXPECT_EQ(bad_ran.out, kClaudeAllow);
  EXPECT_EQ(settings.text(), R"({"permissions":{"allow":"Bash"}})");
}

TEST_F(HookHostTest, ConcurrentAllowsWithDistinctPrefixesAllLand) {
  ClaudeSettings settings(home.dir);
  start(true);
  constexpr int kAnswers = 32;
  std::vector<Ran> ran(kAnswers);
  std::vector<std::thread> agents;
  for (int i = 0; i < kAnswers; ++i) {
    agents.emplace_back([&, i] {
      ran[static_cast<std::size_t>(i)] =
          bridge("--provider claude --event permission-request", permission_request("many-" + std::to_string(i)));
    });
  }
  std::vector<base::rt::JoinHandle<base::Result<Value>>> answers;
  for (int i = 0; i < kAnswers; ++i) {
    const std::string session = "claude:many-" + std::to_string(i);
    const std::string request = pending_request(session);
    auto params = base::json::parse(R"({"provider":"claude","sessionId":")" + session + R"(","requestId":")" +
                                    request + R"(","decision":"allow","reason":"ok","updatedInput":{"prefixRule":"tool)" +
                                    std::to_string(i) + "\"}}");
    answers.push_back(app->runtime().spawn(resolve_hook_approval(app->handle(), *params)));
  }
  for (auto& handle : answers) {
    auto outcome = handle.blocking_join();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome) << outcome->error();
  }
  for (auto& agent : agents) agent.join();
  for (const auto& r : ran) EXPECT_EQ(r.out, kClaudeAllow);
  const auto allow = settings.allow();
  EXPECT_EQ(allow.size(), 2u * kAnswers);
  for (int i = 0; i < kAnswers; ++i) {
    const std::string rule = "Bash(tool" + std::to_string(i) + " *)";
    EXPECT_NE(std::find(allow.begin(), allow.end(), rule), allow.end()) << rule;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(settings.link));
}

// The pet, the feed and the status light writing into one journal, in call order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

class JournalPet final : public PetCompanion {
 public:
  explicit JournalPet(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  [[nodiscard]] bool preview_enabled() const override { return false; }
  [[nodiscard]] boost::asio::awaitable<std::vector<ActiveSessionDetail>> load_known(
      std::vector<AgentProvider>) override {
    co_return std::vector<ActiveSessionDetail>{};
  }
  [[nodiscard]] boost::asio::awaitable<std::vector<CompanionActiveSession>> active_sessions_without_provider_details()
      override {
    co_return std::vector<CompanionActiveSession>{};
  }
  [[nodiscard]] boost::asio::awaitable<std::vector<CompanionActiveSession>> active_sessions() override {
    co_return std::vector<CompanionActiveSession>{};
  }
  void record_pet_state_with_preview(const std::string& provider, const std::string& session, PetState state,
                                     std::optional<PetActivityPreview> preview) override {
    std::string text = preview ? preview->user_prompt.value_or(preview->assistant_message.value_or("")) : "-";
    journal_->add("pet " + provider + " " + session + " " + std::to_string(static_cast<int>(state)) + " " + text);
  }
  void record_companion_feed_item(CompanionMessageItem item) override {
    journal_->add("feed " + item.title + " " + item.text + " " + std::to_string(static_cast<int>(item.status)) +
                  " " + item.item_id.substr(0, item.item_id.find('-', 8)) + " " + item.id.substr(0, 20) + " " +
                  item.session_title.value_or("-"));
  }
  void resolve_companion_request(const std::string&, CompanionMessageStatus) override {}
  void record_pet_focus(const std::string& provider, const std::string& session, PetState state) override {
    journal_->add("focus " + provider + " " + session + " " + std::to_string(static_cast<int>(state)));
  }

 private:
  std::shared_ptr<Journal> journal_;
};

class JournalLight final : public KeyboardStatusLight {
 public:
  explicit JournalLight(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void apply_status_backlight_for_pet_state(const std::string& provider, const std::string& session,
                                            PetState state) override {
    journal_->add("light " + provider + " " + session + " " + std::to_string(static_cast<int>(state)));
  }

 private:
  std::shared_ptr<Journal> journal_;
};

TEST(HookEventLoop, PromptsMessagesLagAndSuppressedStates) {
  auto journal = std::make_shared<Journal>();
  testing::TempHome home;
  AppOptions options;
  options.paths = home.paths();
  options.windows = std::make_shared<PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>());
  options.worker_threads = 2;
  options.modules.emplace_back([journal](const AppHandle& handle) {
    handle.manage<PetCompanion>(std::make_shared<JournalPet>(journal));
    handle.manage<KeyboardStatusLight>(std::make_shared<JournalLight>(journal));
  });
  auto app = App::start(std::move(options));
  base::log::testing::CaptureSink sink;
  base::log::set_level(base::log::Level::debug);

  namespace types = kivo_tovik_core::hooks::types;
  auto [sender, receiver] = base::rt::broadcast<SessionEvent>(4);
  kivo_tovik_protocol::SessionSnapshot snapshot;
  snapshot.session_id = "claude:s";
  snapshot.provider = AgentProvider::Kind::kClaudeCode;
  const SessionEvent events[] = {
      types::PetStateChanged{"lost", PetState::kBusy},
      types::PetStateChanged{"lost", PetState::kBusy},
      types::Created{snapshot},
      types::UserPrompt{"claude:s", "say \"hi\"\nplease"},
      types::StopAssistantMessage{"claude:s", "done"},
      // After the stop only an idle state is shown.
      types::PetStateChanged{"claude:s", PetState::kBusy},
  };
  for (const auto& event : events) ASSERT_TRUE(sender.send(event));
  {
    auto drop = std::move(sender);
  }
  app->runtime().block_on(forward_hook_session_events(app->handle(), std::move(receiver), nullptr, {}));
  EXPECT_EQ(journal->lines, (std::vector<std::string>{
                                "feed You say \"hi\"\nplease 0 message-user claude-code:claude:s -",
                                "light claude-code claude:s 1",
                                "pet claude-code claude:s 1 say \"hi\"\nplease",
                                "feed Assistant done 2 message-assistant claude-code:claude:s -",
                                "light claude-code claude:s 0",
                                "pet claude-code claude:s 0 done",
                            }));
  EXPECT_TRUE(sink.contains("[SessionStore] Hook session event forwarder lagged 2 events"));
  EXPECT_TRUE(sink.contains("[HookBridge] event=created session_id=claude:s provider=claude state=Idle tool=-"));
  EXPECT_TRUE(sink.contains("[HookBridge] event=userPrompt:15 session_id=claude:s provider=claude-code state=- tool=-"));
  base::log::set_level(base::log::Level::info);
  // The prompt and the reply appear at debug only; info lines carry their lengths.
  bool verbose_seen = false;
  for (const auto& line : sink.lines()) {
    if (line.message.find("[HookBridge:verbose]") != std::string::npos) {
      verbose_seen = true;
      EXPECT_EQ(line.level, base::log::Level::debug) << line.message;
    } else if (line.level <= base::log::Level::info) {
      EXPECT_EQ(line.message.find("please"), std::string::npos) << line.message;
    }
  }
  EXPECT_TRUE(verbose_seen);
  EXPECT_TRUE(sink.contains(
      R"([HookBridge:verbose] event=userPrompt session_id=claude:s provider=claude-code prompt="say \"hi\"\nplease")"));
  app->exit();
}

}  // namespace
}  // namespace app_lib::session_store
