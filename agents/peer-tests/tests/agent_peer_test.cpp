// The real Claude Code and Codex command-line tools, offline against a scripted model
// server, run their hooks through kivo-hook-bridge into the hook daemon: every event
// arrives whole, approvals wait for the host's answer and are obeyed, and with no
// application running every hook gets out of the agent's way.
//
// Each test process enters its own network namespace with only loopback up, so the
// agents and the model server reach nothing outside; the pinned agent tools are
// installed (or reused) before that (murmex_peer_tests::run_peer_tests).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/json/codec.h"
#include "base/process/child.h"
#include "base/process/run.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_claude/installer.h"
#include "kivo_tovik_agent_claude/quota.h"
#include "kivo_tovik_agent_claude/repository.h"
#include "kivo_tovik_agent_codex/hook_trust.h"
#include "kivo_tovik_agent_codex/installer.h"
#include "kivo_tovik_agent_codex/quota.h"
#include "kivo_tovik_agent_codex/repository.h"
#include "kivo_tovik_protocol/frame.h"
#include "murmex_peer_tests/hook_reports.h"
#include "murmex_peer_tests/peer_agents.h"
#include "murmex_peer_tests/peer_host.h"

namespace {

namespace fs = std::filesystem;
namespace process = base::process;
using base::json::Value;
using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::BridgeResponse;
using kivo_tovik_protocol::HookEventType;
using kivo_tovik_protocol::HookReport;
using murmex_peer_tests::Answer;
using murmex_peer_tests::ModelServer;
using murmex_peer_tests::PeerHost;
using murmex_peer_tests::ReportListener;
namespace types = murmex_peer_tests::types;

constexpr auto kAgentLimit = std::chrono::seconds(90);
constexpr auto kSettleLimit = std::chrono::seconds(10);
// For each answer of `codex app-server` in the trust step and the quota probe (the
// application waits 3 to 8 s): several of these tests at once on two busy cores were
// seen to keep its first answer past 8 s.
constexpr auto kAppServerAnswerLimit = std::chrono::seconds(60);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One envelope as the bridge wrote it, decoded by our record, and what came back.
struct Seen {
  Value raw;
  BridgeEnvelope envelope;
  std::optional<BridgeResponse> answer;
};

std::string event_name(HookEventType type) {
  return std::string(kivo_tovik_protocol::hook::event_type_name(type));
}

// The string under `key` of the hook's own fields; empty when absent (or no envelope).
std::string context_string(const Seen* seen, const char* key) {
  if (seen == nullptr) return {};
  const auto it = seen->envelope.context.find(key);
  return it != seen->envelope.context.end() && it->is_string() ? it->get<std::string>() : std::string();
}

enum class Agent { kClaude, kCodex };

class AgentPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& peers = murmex_peer_tests::peer_environment();
    if (!peers.skip_reason.empty()) GTEST_SKIP() << peers.skip_reason;
    ASSERT_TRUE(peers.setup_error.empty()) << peers.setup_error;
    char dir[] = "/tmp/murmex-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home_ = dir;
    fs::create_directories(home_ / "work");
    fs::create_directories(home_ / "tmp");
    write_bridge_in_front();
  }

  void TearDown() override {
    host_.reset();
    server_.reset();
    if (!home_.empty()) {
      std::error_code ignored;
      fs::remove_all(home_, ignored);
    }
  }

  // The scripted model: one shell-tool call with `tool_input`, then `kFinalText`.
  void start_model(Agent agent, const Value& tool_input) {
    agent_ = agent;
    auto server = ModelServer::start(agent == Agent::kClaude ? ModelServer::Api::kMessages : ModelServer::Api::kResponses,
                                     home_ / "model-requests.jsonl", base::json::write(tool_input), kFinalText);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    port_ = server_->port();
  }

  void start_host(std::function<Answer(const types::ApprovalRequested&)> rule) {
    auto host = PeerHost::start(home_, std::move(rule));
    ASSERT_TRUE(host.has_value()) << host.error();
    host_ = std::move(*host);
  }

  // The hooks run the bridge the build made behind the script that hands it the agent's
  // whole input (murmex_peer_tests::write_bridge_in_front).
  void write_bridge_in_front() {
    bridge_dir_ = murmex_peer_tests::write_bridge_in_front(home_ / "bridge", KIVO_HOOK_BRIDGE_BINARY, home_ / "hook-input")
                      .parent_path();
  }

  // Claude Code's settings in the test's home, the bridge (behind the script above).
  kivo_tovik_agent_claude::installer::InstallTarget claude_target() const {
    return {.home = home_, .bridge_dir = bridge_dir_};
  }

  // Codex's children (the trust step, the quota probe) as the application starts them
  // with the executable configured: the pinned codex; CODEX_HOME and HOME are the test's.
  // Left to discovery, each would first be verified with `codex --version`, whose 3 s
  // bound a loaded machine running several of these tests at once was seen to exceed
  // ("Codex executable verification timed out"); discovery of the real codex has its
  // own test through the application's runtime. `discoverable` false leaves the
  // executable to discovery, which finds none.
  kivo_tovik_agent_codex::stdio_rpc::CodexChildConfig codex_child(bool discoverable = true) const {
    kivo_tovik_agent_codex::stdio_rpc::CodexChildConfig child;
    child.discovery = kivo_tovik_agent_codex::discovery::CodexDiscoveryConfig::for_home(home_);
    if (discoverable) {
      child.codex_bin = codex_binary().string();
    } else {
      child.discovery.search_directories = std::vector<fs::path>{home_ / "nowhere"};
    }
    child.env.set("HOME", home_.string()).set("CODEX_HOME", (home_ / ".codex").string());
    return child;
  }

  // `codex_approval_policy` goes into Codex's config.toml. Codex's hooks are written by
  // our installer and trusted by our trust step, which must succeed.
  void install_hooks(std::string_view codex_approval_policy = "on-request") {
    if (agent_ == Agent::kClaude) {
      auto installed = kivo_tovik_agent_claude::installer::install(claude_target());
      ASSERT_TRUE(installed.has_value()) << installed.error();
      return;
    }
    auto trusted = install_codex_hooks(codex_approval_policy, true);
    ASSERT_TRUE(trusted.has_value()) << trusted.error();
  }

  // Codex's configuration, our hooks and the trust step, whose outcome is returned;
  // `discoverable` false hides codex from the trust step's discovery.
  base::Result<std::string> install_codex_hooks(std::string_view codex_approval_policy, bool discoverable) {
    std::string config;
    config += "model = \"peer-model\"\nmodel_provider = \"peer\"\n";
    config += "approval_policy = \"" + std::string(codex_approval_policy) + "\"\n\n";
    config += "[model_providers.peer]\nname = \"peer\"\n";
    config += "base_url = \"http://127.0.0.1:" + port_ + "/v1\"\n";
    config += "wire_api = \"responses\"\nenv_key = \"MURMEX_PEER_KEY\"\n";
    config += "request_max_retries = 0\nstream_max_retries = 0\n\n";
    config += "[features]\nhooks = true\n\n[analytics]\nenabled = false\n";
    write_file(home_ / ".codex" / "config.toml", config);
    namespace codex = kivo_tovik_agent_codex;
    auto installed = codex::installer::install({home_, bridge_dir_});
    EXPECT_TRUE(installed.has_value()) << installed.error();
    if (!installed) return std::unexpected(installed.error());
    codex::hook_trust::HookTrustConfig trust;
    trust.child = codex_child(discoverable);
    trust.cwd = home_ / "data";
    trust.initialize_limit = trust.request_limit = kAppServerAnswerLimit;
    fs::create_directories(trust.cwd);
    return codex::hook_trust::trust_managed_hooks(trust, installed->hooks_file, installed->commands);
  }

  static fs::path codex_binary() { return murmex_peer_tests::peer_environment().cache / "node_modules/.bin/codex"; }

  // Runs the agent to its end and checks that it finished normally with the final text.
  // `extra_env` is added to the agent's (and so its hooks') environment.
  process::Output run_agent(const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                            const std::vector<std::string>& extra_args = {}) {
    process::Command command;
    if (agent_ == Agent::kClaude) {
      command = murmex_peer_tests::claude_print_command(home_, port_, kPrompt);
      command.args.insert(command.args.end(), extra_args.begin(), extra_args.end());
    } else {
      command.working_dir = home_ / "work";
      command.env = process::Environment::clean();
      command.env.set("PATH", "/usr/local/bin:/usr/bin:/bin").set("HOME", home_.string()).set("LANG", "C.UTF-8");
      command.env.set("TMPDIR", (home_ / "tmp").string());
      command.program = codex_binary().string();
      command.args = {"exec", "--skip-git-repo-check", "--json", kPrompt};
      command.env.set("CODEX_HOME", (home_ / ".codex").string()).set("MURMEX_PEER_KEY", "peer-test");
    }
    for (const auto& [name, value] : extra_env) command.env.set(name, value);
    process::RunOptions options;
    options.timeout = kAgentLimit;
    auto output = process::run(command, options);
    EXPECT_TRUE(output.has_value()) << output.error();
    if (!output) return {};
    EXPECT_TRUE(output->status.success()) << output->status.describe() << "\nstdout:\n"
                                          << output->stdout_data << "\nstderr:\n"
                                          << output->stderr_data;
    EXPECT_NE(output->stdout_data.find(kFinalText), std::string::npos) << output->stdout_data;
    return std::move(*output);
  }

  // Every envelope that crossed the socket, in arrival order, each decoded by our
  // record; a payload our record refuses fails the test.
  std::vector<Seen> seen() {
    EXPECT_TRUE(host_->wait_idle(kSettleLimit));
    std::vector<Seen> out;
    for (const auto& exchange : host_->exchanges()) {
      Seen s;
      auto raw = base::json::parse(exchange.envelope);
      EXPECT_TRUE(raw.has_value()) << exchange.envelope;
      auto envelope = kivo_tovik_protocol::hook::parse_envelope(exchange.envelope);
      EXPECT_TRUE(envelope.has_value()) << envelope.error() << "\n" << exchange.envelope;
      if (!raw || !envelope) continue;
      s.raw = std::move(*raw);
      s.envelope = std::move(*envelope);
      if (!exchange.answer.empty()) {
        auto answer = kivo_tovik_protocol::hook::parse_response(exchange.answer);
        EXPECT_TRUE(answer.has_value()) << exchange.answer;
        if (answer) s.answer = std::move(*answer);
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // The text the model was given back for its tool call, and whether the agent marked it
  // as an error; nullopt when no request carried a tool result.
  struct ToolResult {
    std::string text;
    bool is_error = false;
  };
  std::optional<ToolResult> tool_result() const {
    std::optional<ToolResult> found;
    std::istringstream lines(read_file(home_ / "model-requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto parsed = base::json::parse(line);
      if (!parsed) continue;
      const Value& body = (*parsed)["body"];
      const char* list_key = agent_ == Agent::kClaude ? "messages" : "input";
      if (!body.is_object() || !body.contains(list_key) || !body[list_key].is_array()) continue;
      for (const Value& item : body[list_key]) {
        if (agent_ == Agent::kCodex) {
          if (item.value("type", "") == "function_call_output") found = ToolResult{item.value("output", ""), false};
          continue;
        }
        if (!item.contains("content") || !item["content"].is_array()) continue;
        for (const Value& block : item["content"]) {
          if (block.value("type", "") != "tool_result") continue;
          ToolResult result{"", block.value("is_error", false)};
          const Value& content = block["content"];
          if (content.is_string()) {
            result.text = content.get<std::string>();
          } else if (content.is_array()) {
            for (const Value& part : content) result.text += part.value("text", "");
          }
          found = result;
        }
      }
    }
    return found;
  }

  static constexpr const char* kPrompt = "Run the command, please.";
  static constexpr const char* kFinalText = "Peer model finished.";

  fs::path home_;
  fs::path bridge_dir_;
  Agent agent_ = Agent::kClaude;
  std::string port_;
  std::unique_ptr<ModelServer> server_;
  std::unique_ptr<PeerHost> host_;
};

std::string event_session(const types::SessionEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (requires { e.snapshot; }) {
          return e.snapshot.session_id;
        } else {
          return e.session_id;
        }
      },
      event);
}

// Each envelope of one run: decodes into our record and encodes back to exactly what
// the bridge sent (no key of the agent's payload lost), names the provider and the one
// session of the run, and was not refused by the daemon, which adopted them all into
// that one session.
void expect_whole_envelopes(const std::vector<Seen>& seen, std::string_view provider, const PeerHost& host) {
  ASSERT_FALSE(seen.empty());
  const std::string session = seen.front().envelope.session_id;
  EXPECT_NE(session, "unknown");
  EXPECT_FALSE(session.empty());
  for (const Seen& s : seen) {
    SCOPED_TRACE(event_name(s.envelope.event_type));
    EXPECT_EQ(base::json::encode_value(s.envelope), s.raw);
    EXPECT_EQ(s.envelope.provider.display(), provider);
    EXPECT_EQ(s.envelope.session_id, session);
    EXPECT_EQ(context_string(&s, "session_id"), session);
    EXPECT_EQ(s.envelope.expects_response, s.envelope.event_type == HookEventType::kPreToolUse ||
                                               s.envelope.event_type == HookEventType::kPermissionRequest);
  }
  EXPECT_TRUE(host.refusals().empty()) << host.refusals().front();
  const std::string key = std::string(provider) + ":" + session;
  for (const auto& event : host.events()) EXPECT_EQ(event_session(event), key);
}

std::vector<std::string> event_names(const std::vector<Seen>& seen) {
  std::vector<std::string> names;
  for (const Seen& s : seen) names.push_back(event_name(s.envelope.event_type));
  return names;
}

const Seen* find_event(const std::vector<Seen>& seen, HookEventType type) {
  for (const Seen& s : seen) {
    if (s.envelope.event_type == type) return &s;
  }
  return nullptr;
}

template <class T>
bool has_event(const std::vector<types::SessionEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<T>(e); });
}

Answer ask_for_everything(const types::ApprovalRequested&) { return {}; }

TEST_F(AgentPeerTest, ClaudeRunSendsEveryEventWhole) {
  start_model(Agent::kClaude, Value{{"command", "echo peer-read-only"}, {"description", "Print a word"}});
  start_host(ask_for_everything);
  install_hooks();
  run_agent();
  ASSERT_TRUE(host_->wait_for_events(has_event<types::Ended>, kSettleLimit));

  const auto envelopes = seen();
  expect_whole_envelopes(envelopes, "claude", *host_);
  EXPECT_EQ(event_names(envelopes),
            (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PostToolUse", "Stop", "SessionEnd"}));

  const Seen* post = find_event(envelopes, HookEventType::kPostToolUse);
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(post->envelope.tool_name, "Bash");
  ASSERT_TRUE(post->envelope.tool_input && post->envelope.tool_input->is_object());
  EXPECT_EQ(post->envelope.tool_input->value("command", ""), "echo peer-read-only");
  // Claude reports the tool's result as an object.
  ASSERT_TRUE(post->envelope.context.contains("tool_response"));
  EXPECT_TRUE(post->envelope.context["tool_response"].is_object());
  EXPECT_EQ(context_string(find_event(envelopes, HookEventType::kUserPromptSubmit), "prompt"), kPrompt);
  EXPECT_EQ(context_string(find_event(envelopes, HookEventType::kStop), "last_assistant_message"), kFinalText);

  const auto events = host_->events();
  EXPECT_TRUE(has_event<types::Created>(events));
  EXPECT_TRUE(has_event<types::UserPrompt>(events));
  EXPECT_TRUE(has_event<types::StopAssistantMessage>(events));
  EXPECT_FALSE(has_event<types::ApprovalRequested>(events));
  const auto result = tool_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->text.find("peer-read-only"), std::string::npos);
}

TEST_F(AgentPeerTest, CodexRunSendsEveryEventWhole) {
  start_model(Agent::kCodex, Value{{"cmd", "echo peer-read-only"}});
  start_host(ask_for_everything);
  install_hooks();
  run_agent();
  ASSERT_TRUE(host_->wait_for_events(has_event<types::StopAssistantMessage>, kSettleLimit));

  const auto envelopes = seen();
  expect_whole_envelopes(envelopes, "codex", *host_);
  EXPECT_EQ(event_names(envelopes),
            (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"}));

  // The Bash pre-tool-use waited in the daemon for the host; "ask" lets Codex go on.
  const Seen* pre = find_event(envelopes, HookEventType::kPreToolUse);
  ASSERT_NE(pre, nullptr);
  EXPECT_EQ(pre->envelope.tool_name, "Bash");
  ASSERT_TRUE(pre->answer.has_value()) << base::json::write(pre->raw);
  EXPECT_EQ(pre->answer->decision, ApprovalDecision::kAsk) << base::json::write(pre->raw);
  EXPECT_TRUE(has_event<types::ApprovalRequested>(host_->events()));

  const Seen* post = find_event(envelopes, HookEventType::kPostToolUse);
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(post->envelope.tool_name, "Bash");
  ASSERT_TRUE(post->envelope.tool_input && post->envelope.tool_input->is_object());
  EXPECT_EQ(post->envelope.tool_input->value("command", ""), "echo peer-read-only");
  // Codex reports the tool's result as the output text.
  ASSERT_TRUE(post->envelope.context.contains("tool_response"));
  EXPECT_TRUE(post->envelope.context["tool_response"].is_string());
  EXPECT_EQ(context_string(find_event(envelopes, HookEventType::kStop), "last_assistant_message"), kFinalText);

  const auto result = tool_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->text.find("peer-read-only"), std::string::npos);
}

// Under "never" Codex's hooks report the mode bypassPermissions: the daemon allows the
// Bash call at once from that metadata, without asking the host, and the tool runs.
TEST_F(AgentPeerTest, CodexNeverPolicyIsAllowedByTheDaemonAtOnce) {
  start_model(Agent::kCodex, Value{{"cmd", "echo peer-read-only"}});
  start_host([](const types::ApprovalRequested& request) -> Answer {
    ADD_FAILURE() << "the host was asked about " << request.tool_name;
    return {};
  });
  install_hooks("never");
  run_agent();
  ASSERT_TRUE(host_->wait_for_events(has_event<types::StopAssistantMessage>, kSettleLimit));

  const auto envelopes = seen();
  expect_whole_envelopes(envelopes, "codex", *host_);
  const Seen* pre = find_event(envelopes, HookEventType::kPreToolUse);
  ASSERT_NE(pre, nullptr);
  EXPECT_EQ(context_string(pre, "permission_mode"), "bypassPermissions");
  ASSERT_TRUE(pre->answer.has_value());
  EXPECT_EQ(pre->answer->decision, ApprovalDecision::kAllow);
  const auto events = host_->events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const types::SessionEvent& e) {
    const auto* resolved = std::get_if<types::AutoResolved>(&e);
    return resolved != nullptr && resolved->decision == ApprovalDecision::kAllow && resolved->tool_name == "Bash";
  }));
  const auto result = tool_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->text.find("peer-read-only"), std::string::npos);
}

// A Bash command that needs the user's approval (Claude: it writes a file in the default
// mode; Codex: an escalated command under "on-request") waits in the daemon, and the
// host's answer decides whether it runs: allowed, the model sees its output; denied, it
// does not run and the model sees the reason.
struct ApprovalCase {
  const char* name;
  Agent agent;
  HookEventType answered_at;  // the host answers this event; "ask" to the other
  ApprovalDecision decision;
};

// Test names carry the case's name, not its bytes.
void PrintTo(const ApprovalCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(Agent agent, std::ostream* out) { *out << (agent == Agent::kClaude ? "Claude" : "Codex"); }

class AgentApprovalTest : public AgentPeerTest, public ::testing::WithParamInterface<ApprovalCase> {};

// Without a final full stop: Codex drops one from a pre-tool-use reason.
constexpr const char* kDenyReason = "The peer test host said no";

TEST_P(AgentApprovalTest, WaitsForTheHostsAnswer) {
  const ApprovalCase& c = GetParam();
  const std::string command = "echo approved-output | tee written.txt";
  if (c.agent == Agent::kClaude) {
    start_model(c.agent, Value{{"command", command}, {"description", "Write a file"}});
  } else {
    start_model(c.agent, Value{{"cmd", command},
                               {"sandbox_permissions", "require_escalated"},
                               {"justification", "Write written.txt?"}});
  }
  start_host([decision = c.decision, at = c.answered_at](const types::ApprovalRequested& request) -> Answer {
    if (request.event_type != at) return {};
    if (decision == ApprovalDecision::kDeny) return {decision, std::string(kDenyReason)};
    return {decision, std::nullopt};
  });
  install_hooks();
  run_agent();

  const auto envelopes = seen();
  expect_whole_envelopes(envelopes, c.agent == Agent::kClaude ? "claude" : "codex", *host_);
  const Seen* request = find_event(envelopes, c.answered_at);
  ASSERT_NE(request, nullptr);
  if (c.answered_at == HookEventType::kPreToolUse) {
    EXPECT_EQ(find_event(envelopes, HookEventType::kPermissionRequest), nullptr);
  }
  const auto events = host_->events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const types::SessionEvent& e) {
    const auto* asked = std::get_if<types::ApprovalRequested>(&e);
    return asked != nullptr && asked->event_type == c.answered_at && asked->request_id == request->envelope.id;
  }));
  EXPECT_EQ(request->envelope.tool_name, "Bash");
  ASSERT_TRUE(request->envelope.tool_input && request->envelope.tool_input->is_object());
  EXPECT_EQ(request->envelope.tool_input->value("command", ""), command);
  ASSERT_TRUE(request->answer.has_value());
  EXPECT_EQ(request->answer->decision, c.decision);

  const auto result = tool_result();
  ASSERT_TRUE(result.has_value());
  if (c.decision == ApprovalDecision::kAllow) {
    EXPECT_TRUE(fs::exists(home_ / "work" / "written.txt"));
    EXPECT_NE(result->text.find("approved-output"), std::string::npos) << result->text;
    EXPECT_FALSE(result->is_error);
  } else {
    EXPECT_FALSE(fs::exists(home_ / "work" / "written.txt"));
    EXPECT_NE(result->text.find(kDenyReason), std::string::npos) << result->text;
    EXPECT_EQ(result->text.find("approved-output"), std::string::npos) << result->text;
  }
}

constexpr ApprovalCase kApprovalCases[] = {
    {"ClaudeAllow", Agent::kClaude, HookEventType::kPermissionRequest, ApprovalDecision::kAllow},
    {"ClaudeDeny", Agent::kClaude, HookEventType::kPermissionRequest, ApprovalDecision::kDeny},
    {"CodexAllow", Agent::kCodex, HookEventType::kPermissionRequest, ApprovalDecision::kAllow},
    {"CodexDeny", Agent::kCodex, HookEventType::kPermissionRequest, ApprovalDecision::kDeny},
    {"CodexPreToolUseDeny", Agent::kCodex, HookEventType::kPreToolUse, ApprovalDecision::kDeny},
};

INSTANTIATE_TEST_SUITE_P(Peers, AgentApprovalTest, ::testing::ValuesIn(kApprovalCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// With nothing listening on the hook socket every hook ends at once with nothing
// printed, and the agent runs its tool and finishes as it would without hooks.
class AgentWithoutApplicationTest : public AgentPeerTest, public ::testing::WithParamInterface<Agent> {};

TEST_P(AgentWithoutApplicationTest, HooksGetOutOfTheWay) {
  const Agent agent = GetParam();
  if (agent == Agent::kClaude) {
    start_model(agent, Value{{"command", "echo peer-read-only"}, {"description", "Print a word"}});
  } else {
    start_model(agent, Value{{"cmd", "echo peer-read-only"}});
  }
  install_hooks();
  // The bridge's own reports show that each hook ran, found no daemon and ended.
  const ReportListener reports;
  run_agent({{"KIVO_TOVIK_HOOK_REPORT", "udp"}, {"KIVO_TOVIK_HOOK_REPORT_ADDR", reports.address()}});
  EXPECT_FALSE(fs::exists(home_ / ".kivo-hooks" / "kivo.sock"));
  const auto result = tool_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->text.find("peer-read-only"), std::string::npos);

  std::vector<std::string> completed;
  for (const HookReport& report : reports.drain()) {
    ASSERT_TRUE(report.event_type.has_value());
    const std::string event = event_name(*report.event_type);
    if (report.stage == "bridge.delivery_result") {
      EXPECT_EQ(report.outcome, "daemon_unavailable") << event;
    }
    if (report.stage != "bridge.complete") continue;
    completed.push_back(event);
    EXPECT_EQ(report.outcome, "no_response") << event;
    // From the bridge's start to its end: no wait for input, connection or answer.
    ASSERT_TRUE(report.duration_us.has_value());
    EXPECT_LT(*report.duration_us, 1'000'000u) << event;
  }
  std::sort(completed.begin(), completed.end());
  const std::vector<std::string> expected =
      agent == Agent::kClaude
          ? std::vector<std::string>{"PostToolUse", "SessionEnd", "SessionStart", "Stop", "UserPromptSubmit"}
          : std::vector<std::string>{"PostToolUse", "PreToolUse", "SessionStart", "Stop", "UserPromptSubmit"};
  EXPECT_EQ(completed, expected);
}

INSTANTIATE_TEST_SUITE_P(Peers, AgentWithoutApplicationTest, ::testing::Values(Agent::kClaude, Agent::kCodex),
                         [](const auto& test_info) {
                           return std::string(test_info.param == Agent::kClaude ? "Claude" : "Codex");
                         });

// Claude Code run interactively in tmux (onboarding, the API key and the folder's trust
// pre-seeded) runs our status line: with an API key Claude Code sends no rate limits, so
// it shows "Tovik quota: unavailable" and the quota probe finds no cache; once the
// bridge's mock run has written the cache, the probe returns both windows.
TEST_F(AgentPeerTest, ClaudeStatusLineRunsInTmux) {
  start_model(Agent::kClaude, Value{{"command", "echo peer-read-only"}, {"description", "Print a word"}});
  install_hooks();
  const std::string key = "sk-peer-test";
  const std::string work = fs::canonical(home_ / "work").string();
  Value state{{"hasCompletedOnboarding", true},
              {"customApiKeyResponses", {{"approved", Value::array({key})}, {"rejected", Value::array()}}},
              {"projects", {{work, {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}}};
  write_file(home_ / ".claude.json", base::json::write(state));

  const std::string claude = murmex_peer_tests::claude_binary().string();
  const std::string socket = (home_ / "tmux.sock").string();
  auto tmux = [&](std::vector<std::string> args) {
    process::Command command{.program = "tmux", .args = {"-S", socket}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env.set("HOME", home_.string()).set("TMUX", "");
    return process::run(command);
  };
  const std::string env = "HOME=" + home_.string() + " ANTHROPIC_BASE_URL=http://127.0.0.1:" + port_ +
                          " ANTHROPIC_API_KEY=" + key +
                          " DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1"
                          " DISABLE_ERROR_REPORTING=1 TERM=xterm-256color";
  auto started = tmux({"new-session", "-d", "-x", "160", "-y", "40", "-c", work, "env " + env + " " + claude});
  ASSERT_TRUE(started.has_value() && started->status.success()) << (started ? started->stderr_data : started.error());
  std::string screen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto captured = tmux({"capture-pane", "-p"});
    if (captured && captured->status.success()) screen = captured->stdout_data;
    if (screen.find("Tovik quota: unavailable") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  (void)tmux({"kill-server"});
  EXPECT_NE(screen.find("Tovik quota: unavailable"), std::string::npos) << screen;

  base::rt::Runtime runtime;
  auto probe = kivo_tovik_agent_claude::quota::ClaudeQuotaProbe::make(home_, base::map_env({}));
  ASSERT_TRUE(probe.has_value());
  auto quota = runtime.block_on(probe->fetch(runtime));
  ASSERT_FALSE(quota.has_value());
  EXPECT_TRUE(quota.error().display().starts_with("read Claude status line quota cache: ")) << quota.error().display();

  process::Command mock{.program = KIVO_HOOK_BRIDGE_BINARY, .args = {"--provider", "claude", "--status-line", "--mock"}};
  mock.env.set("HOME", home_.string());
  auto ran = process::run(mock);
  ASSERT_TRUE(ran.has_value() && ran->status.success());
  quota = runtime.block_on(probe->fetch(runtime));
  ASSERT_TRUE(quota.has_value()) << quota.error().display();
  ASSERT_EQ(quota->windows.size(), 2u);
  EXPECT_EQ(quota->source.text(), "status_line");
}

// After a real run the all-sessions repository lists the session from Claude Code's
// own files (title from the prompt, directory, preview), its history holds prompt and
// answer, and after a resumed run the next refresh reads only the appended bytes.
TEST_F(AgentPeerTest, ClaudeRunIsListedByTheSessionRepository) {
  start_model(Agent::kClaude, Value{{"command", "echo peer-read-only"}, {"description", "Print a word"}});
  install_hooks();
  run_agent();
  base::rt::Runtime runtime;
  auto repository = kivo_tovik_agent_claude::repository::ClaudeJsonlSessionRepository::default_all(runtime, home_);
  ASSERT_NE(repository, nullptr);
  (void)runtime.block_on(repository->refresh());
  auto rows = runtime.block_on(repository->list_sessions({}));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.title, kPrompt);
  EXPECT_EQ(row.working_dir, fs::canonical(home_ / "work").string());
  EXPECT_EQ(row.preview, kFinalText);
  auto history = runtime.block_on(repository->get_history(row.key));
  ASSERT_TRUE(history.has_value()) << history.error().display();
  ASSERT_GE(history->messages.size(), 2u);
  EXPECT_EQ(history->messages.front().text, kPrompt);
  EXPECT_EQ(history->messages.front().role, kivo_tovik_protocol::session_query::MessageRole::kUser);
  EXPECT_EQ(history->messages.back().text, kFinalText);
  ASSERT_TRUE(history->path.has_value());
  const auto before = fs::file_size(*history->path);

  run_agent({}, {"--resume", row.key.session_id});
  const auto grown = fs::file_size(*history->path);
  ASSERT_GT(grown, before);
  const auto stats = runtime.block_on(repository->refresh());
  // What the resumed run appended, up to its last complete line.
  EXPECT_GT(stats.bytes_read, 0u);
  EXPECT_LE(stats.bytes_read, grown - before);
  auto longer = runtime.block_on(repository->get_history(row.key));
  ASSERT_TRUE(longer.has_value());
  EXPECT_GT(longer->messages.size(), history->messages.size());
  EXPECT_TRUE(std::equal(history->messages.begin(), history->messages.end(), longer->messages.begin()));
}

// Which process each agent's hooks name as the agent, the one the daemon then watches
// (a hook shell watched in its place ends the session right after each hook): Claude
// Code's own executable, and for Codex the native codex that its Node launcher runs.
// The same when the hooks' command line goes through `bash -lc` and a wrapper script
// (every case here runs the bridge behind one).
struct WatchCase {
  const char* name;
  Agent agent;
  bool through_login_bash;
};
void PrintTo(const WatchCase& c, std::ostream* out) { *out << c.name; }

class AgentWatchTest : public AgentPeerTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(AgentWatchTest, EveryHookNamesTheAgentProcess) {
  const WatchCase& c = GetParam();
  if (c.agent == Agent::kClaude) {
    start_model(c.agent, Value{{"command", "echo peer-read-only"}, {"description", "Print a word"}});
  } else {
    start_model(c.agent, Value{{"cmd", "echo peer-read-only"}});
  }
  start_host(ask_for_everything);
  if (c.through_login_bash) {
    bridge_dir_ = murmex_peer_tests::write_bridge_in_front(home_ / "bridge", KIVO_HOOK_BRIDGE_BINARY,
                                                           home_ / "hook-input", true)
                      .parent_path();
  }
  install_hooks();
  run_agent();
  ASSERT_TRUE(host_->wait_for_events(has_event<types::StopAssistantMessage>, kSettleLimit));
  ASSERT_TRUE(host_->wait_idle(kSettleLimit));
  const auto exchanges = host_->exchanges();
  ASSERT_FALSE(exchanges.empty());
  const std::string own = fs::read_symlink("/proc/self/exe").string();
  for (const auto& exchange : exchanges) {
    auto envelope = kivo_tovik_protocol::hook::parse_envelope(exchange.envelope);
    ASSERT_TRUE(envelope.has_value());
    SCOPED_TRACE(event_name(envelope->event_type));
    ASSERT_TRUE(envelope->terminal_context.process_id.has_value());
    const fs::path agent = exchange.agent_executable;
    const fs::path parent = exchange.agent_parent_executable;
    if (c.agent == Agent::kClaude) {
      // Claude Code's executable, started by this test.
      EXPECT_EQ(agent, fs::canonical(murmex_peer_tests::claude_binary())) << parent;
      EXPECT_EQ(parent.string(), own) << agent;
    } else {
      EXPECT_EQ(agent.filename(), "codex") << agent << " under " << parent;
      EXPECT_NE(agent, fs::canonical(codex_binary())) << agent;  // not the launcher script
      EXPECT_EQ(parent.filename().string().rfind("node", 0), 0u) << parent;
    }
  }
}

constexpr WatchCase kWatchCases[] = {
    {"Claude", Agent::kClaude, false},
    {"ClaudeThroughLoginBash", Agent::kClaude, true},
    {"Codex", Agent::kCodex, false},
    {"CodexThroughLoginBash", Agent::kCodex, true},
};

INSTANTIATE_TEST_SUITE_P(Peers, AgentWatchTest, ::testing::ValuesIn(kWatchCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// After our uninstall the user's own hook and status line are back and none of ours
// runs: the bridge sends no report at all, the user's Stop hook still runs.
TEST_F(AgentPeerTest, ClaudeUninstallGivesTheUsersHooksBack) {
  start_model(Agent::kClaude, Value{{"command", "echo peer-read-only"}, {"description", "Print a word"}});
  const Value user_status{{"command", "echo mine"}, {"type", "command"}};
  Value user_hook{{"command", "echo ran > \"$HOME/user-stop-ran\""}, {"type", "command"}};
  Value user{{"hooks", {{"Stop", Value::array({Value{{"hooks", Value::array({user_hook})}, {"matcher", "*"}}})}}},
             {"statusLine", user_status}};
  write_file(home_ / ".claude" / "settings.json", base::json::write(user));
  install_hooks();
  auto removed = kivo_tovik_agent_claude::installer::uninstall(claude_target());
  ASSERT_TRUE(removed.has_value()) << removed.error();
  auto settings = base::json::parse(read_file(home_ / ".claude" / "settings.json"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ((*settings)["statusLine"], user_status);
  EXPECT_EQ((*settings)["hooks"]["Stop"], user["hooks"]["Stop"]);

  const ReportListener reports;
  run_agent({{"KIVO_TOVIK_HOOK_REPORT", "udp"}, {"KIVO_TOVIK_HOOK_REPORT_ADDR", reports.address()}});
  EXPECT_TRUE(reports.drain().empty());
  EXPECT_TRUE(fs::exists(home_ / "user-stop-ran"));
}

// Our installer and trust step: Codex runs exactly our seven entries; a user's own hook
// in the same file stays untrusted, so Codex does not run it, and stays in the file.
TEST_F(AgentPeerTest, CodexRunsOnlyTheHooksWeTrusted) {
  start_model(Agent::kCodex, Value{{"cmd", "echo peer-read-only"}});
  start_host(ask_for_everything);
  const Value user_group{{"hooks", Value::array({Value{{"command", "echo ran > \"$HOME/user-stop-ran\""},
                                                       {"type", "command"}}})}};
  write_file(home_ / ".codex" / "hooks.json", base::json::write(Value{{"hooks", {{"Stop", Value::array({user_group})}}}}));
  install_hooks();
  run_agent();
  ASSERT_TRUE(host_->wait_for_events(has_event<types::StopAssistantMessage>, kSettleLimit));
  const auto envelopes = seen();
  expect_whole_envelopes(envelopes, "codex", *host_);
  EXPECT_NE(find_event(envelopes, HookEventType::kStop), nullptr);
  EXPECT_FALSE(fs::exists(home_ / "user-stop-ran"));
  auto hooks = base::json::parse(read_file(home_ / ".codex" / "hooks.json"));
  ASSERT_TRUE(hooks.has_value());
  ASSERT_EQ((*hooks)["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ((*hooks)["hooks"]["Stop"][0], user_group);
}

// The trust step failing (no codex where discovery looks): the file is written, Codex
// trusts none of it, and no hook of ours runs (the bridge sends no report at all).
TEST_F(AgentPeerTest, CodexHooksWithoutTrustDoNotRun) {
  start_model(Agent::kCodex, Value{{"cmd", "echo peer-read-only"}});
  auto trusted = install_codex_hooks("on-request", false);
  ASSERT_FALSE(trusted.has_value());
  EXPECT_EQ(trusted.error(), "Codex capability AppServer has no verified command target");
  EXPECT_TRUE(fs::exists(home_ / ".codex" / "hooks.json"));
  const ReportListener reports;
  run_agent({{"KIVO_TOVIK_HOOK_REPORT", "udp"}, {"KIVO_TOVIK_HOOK_REPORT_ADDR", reports.address()}});
  EXPECT_TRUE(reports.drain().empty());
}

// Offline, with a model provider of its own and no account, the real app server answers
// "account/read" with no account and no OpenAI authentication: quota unavailable.
TEST_F(AgentPeerTest, CodexQuotaProbeAgainstTheRealAppServer) {
  start_model(Agent::kCodex, Value{{"cmd", "echo peer-read-only"}});
  install_hooks();
  kivo_tovik_agent_codex::quota::CodexQuotaProbe probe;
  probe.child = codex_child();
  probe.limits = {kAppServerAnswerLimit, kAppServerAnswerLimit, kAppServerAnswerLimit};
  base::rt::Runtime runtime;
  auto quota = runtime.block_on(probe.fetch(runtime));
  ASSERT_FALSE(quota.has_value());
  EXPECT_EQ(quota.error().kind(), kivo_tovik_protocol::TovikError::Kind::kQuotaUnavailable) << quota.error().display();
}

// After a real `codex exec` the repository lists the run's session from its rollout
// file, titled by its prompt, with prompt and answer in its history.
TEST_F(AgentPeerTest, CodexRunIsListedByTheSessionRepository) {
  start_model(Agent::kCodex, Value{{"cmd", "echo peer-read-only"}});
  install_hooks();
  run_agent();
  base::rt::Runtime runtime;
  namespace repo = kivo_tovik_agent_codex::repository;
  const auto repository = repo::CodexJsonlSessionRepository::with_usage_store(
      {*repo::CodexJsonlRepositoryConfig::default_root(home_), 40}, nullptr);
  runtime.block_on(repository->refresh_from_files(runtime));
  auto rows = runtime.block_on(repository->list_sessions({}));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.title, kPrompt);
  EXPECT_EQ(row.working_dir, (home_ / "work").string());
  auto history = runtime.block_on(repository->get_history(row.key));
  ASSERT_TRUE(history.has_value()) << history.error().display();
  ASSERT_GE(history->messages.size(), 2u);
  // Codex's own context blocks come as user messages too; the prompt is among them.
  EXPECT_TRUE(std::any_of(history->messages.begin(), history->messages.end(), [](const auto& m) {
    return m.role == kivo_tovik_protocol::session_query::MessageRole::kUser && m.text == kPrompt;
  }));
  EXPECT_EQ(history->messages.back().role, kivo_tovik_protocol::session_query::MessageRole::kAssistant);
  EXPECT_EQ(history->messages.back().text, kFinalText);
}

}  // namespace

// Installs the agent tools and enters the namespace before any thread starts.
int main(int argc, char** argv) { return murmex_peer_tests::run_peer_tests(argc, argv); }
