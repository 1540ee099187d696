// The agent records read and written from a table of fixtures: exact key order,
// left-out defaults and the reader's error texts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kivo_tovik_protocol/approval.h"
#include "kivo_tovik_protocol/error.h"
#include "kivo_tovik_protocol/hook.h"
#include "kivo_tovik_protocol/pet.h"
#include "kivo_tovik_protocol/quota.h"
#include "kivo_tovik_protocol/session.h"

namespace {

namespace json = base::json;
using namespace kivo_tovik_protocol;

// Decodes, then writes the value compactly; errors come back as "error: <text>".
template <class T>
std::string run(std::string_view text) {
  auto decoded = json::decode<T>(text);
  if (!decoded) return "error: " + decoded.error();
  return json::encode(*decoded);
}

struct Case {
  const char* name;
  std::string (*run)(std::string_view);
  std::string_view input;
  std::string_view expected;
};

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

const Case kCases[] = {
    // Providers.
    {"claude-code reads as claude", run<AgentProvider>, R"("claude-code")", R"("claude")"},
    {"claudecode reads as claude", run<AgentProvider>, R"("claudecode")", R"("claude")"},
    {"capitalised text is custom", run<AgentProvider>, R"("Claude")", R"("Claude")"},
    {"open-code is the JSON of opencode", run<AgentProvider>, R"("open-code")", R"("open-code")"},
    {"opencode JSON is custom", run<AgentProvider>, R"("opencode")", R"("opencode")"},
    {"empty provider is custom", run<AgentProvider>, R"("")", R"("")"},
    {"provider from a number", run<AgentProvider>, "3",
     "error: data did not match any variant of untagged enum AgentProvider"},

    // Pet states and decisions.
    {"thinking reads as busy", run<PetState>, R"("thinking")", R"("busy")"},
    {"celebrate reads as idle", run<PetState>, R"("celebrate")", R"("idle")"},
    {"unknown pet state", run<PetState>, R"("dance")",
     "error: unknown variant `dance`, expected one of `celebrate`, `error`, `idle`, `sleep`, `busy`, `thinking`, "
     "`listening`, `pending`"},
    {"decision", run<ApprovalDecision>, R"("deny")", R"("deny")"},

    // Approval records.
    {"request without questions and input", run<ApprovalRequest>,
     R"({"description":"d","kind":"tool_permission","tool_name":"Bash","session_id":"s","id":"r"})",
     R"({"id":"r","session_id":"s","tool_name":"Bash","kind":"tool_permission","description":"d"})"},
    {"request with questions", run<ApprovalRequest>,
     R"({"id":"r","session_id":"s","tool_name":"Ask","kind":"user_question","tool_input":{"q":1},"questions":[{"question":"Q?","options":[{"label":"a","value":"1"}],"multi_select":true,"required":false}],"description":"d"})",
     R"({"id":"r","session_id":"s","tool_name":"Ask","kind":"user_question","tool_input":{"q":1},"questions":[{"question":"Q?","options":[{"label":"a","value":"1"}],"multi_select":true,"required":false}],"description":"d"})"},

    // Quota records.
    {"window without usage_known has it true", run<quota::QuotaWindow>,
     R"({"id":"5h","title":"Session","kind":"session"})",
     R"({"id":"5h","title":"Session","kind":"session","usage_known":true})"},
    {"window keeps usage_known false and an open kind", run<quota::QuotaWindow>,
     R"({"usage_known":false,"kind":"hourly","title":"t","id":"x","used_percent":1.5,"window_minutes":60})",
     R"({"id":"x","title":"t","kind":"hourly","used_percent":1.5,"window_minutes":60,"usage_known":false})"},
    {"kind in map form", run<quota::QuotaWindow>, R"({"id":"x","title":"t","kind":{"weekly":null}})",
     R"({"id":"x","title":"t","kind":"weekly","usage_known":true})"},
    {"window missing kind", run<quota::QuotaWindow>, R"({"id":"x","title":"t"})", "error: missing field `kind`"},
    {"window kind a number", run<quota::QuotaWindow>, R"({"id":"x","title":"t","kind":1})",
     "error: data did not match any variant of untagged enum QuotaWindowKind"},
    {"window as an array", run<quota::QuotaWindow>, R"(["x","t","daily",null,null,5,null,null,null,null,false])",
     R"({"id":"x","title":"t","kind":"daily","used_tokens":5,"usage_known":false})"},
    {"window array too short", run<quota::QuotaWindow>, R"(["x"])",
     "error: invalid length 1, expected struct QuotaWindow with 11 elements"},
    {"bare snapshot", run<quota::QuotaSnapshot>, R"({"source":"status_line","provider":"claude"})",
     R"({"provider":"claude","source":"status_line"})"},
    {"full snapshot", run<quota::QuotaSnapshot>,
     R"({"provider":"codex","source":"local_cli","updated_at_unix_seconds":-1,"identity":{},"credits":{},"windows":[{"id":"w","title":"W","kind":"weekly","resets_at_unix_seconds":9}],"errors":[{"source":"web_api","message":"m"}]})",
     R"({"provider":"codex","source":"local_cli","updated_at_unix_seconds":-1,"identity":{},"credits":{"has_credits":false,"unlimited":false},"windows":[{"id":"w","title":"W","kind":"weekly","resets_at_unix_seconds":9,"usage_known":true}],"errors":[{"source":"web_api","message":"m"}]})"},
    {"snapshot source a number", run<quota::QuotaSnapshot>, R"({"provider":"claude","source":5})",
     "error: data did not match any variant of untagged enum QuotaSource"},
    {"snapshot repeated key", run<quota::QuotaSnapshot>, R"({"provider":"claude","source":"manual","source":"manual"})",
     "error: duplicate field `source`"},
    {"snapshot from a string", run<quota::QuotaSnapshot>, R"("x")",
     R"(error: invalid type: string "x", expected struct QuotaSnapshot)"},

    // Hook records.
    {"minimal envelope", run<BridgeEnvelope>,
     R"({"event_type":"stop","session_id":"s","provider":"codex","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","session_id":"s","event_type":"stop","context":{},"expects_response":false})"},
    {"full envelope keeps its order", run<BridgeEnvelope>,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"claude","session_id":"s","event_type":"pre_tool_use","tool_name":"Bash","tool_input":{"command":"ls","a":[1]},"context":{"z":1,"cwd":"/w"},"terminal_context":{"tty":"/dev/ttys1","is_tmux":true},"agent_navigation":{"client_id":"c","deep_link":"l","stability":"best_effort"},"expects_response":true,"unknown":0})",
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"claude","session_id":"s","event_type":"pre_tool_use","tool_name":"Bash","tool_input":{"command":"ls","a":[1]},"context":{"z":1,"cwd":"/w"},"terminal_context":{"tty":"/dev/ttys1","is_tmux":true},"agent_navigation":{"client_id":"c","deep_link":"l","stability":"best_effort"},"expects_response":true})"},
    {"present null tool input reads as none", run<BridgeEnvelope>,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","session_id":"s","event_type":"stop","tool_input":null})",
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","session_id":"s","event_type":"stop","context":{},"expects_response":false})"},
    {"repeated context keys keep the last", run<BridgeEnvelope>,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","session_id":"s","event_type":"stop","context":{"a":1,"b":2,"a":3}})",
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","session_id":"s","event_type":"stop","context":{"a":3,"b":2},"expects_response":false})"},
    {"envelope missing session", run<BridgeEnvelope>,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","event_type":"stop"})",
     "error: missing field `session_id`"},
    {"envelope repeated id", run<BridgeEnvelope>,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
     "error: duplicate field `id`"},
    {"envelope from an array of the wrong type", run<BridgeEnvelope>, "true",
     "error: invalid type: boolean `true`, expected struct BridgeEnvelope"},
    {"event type by value name", run<BridgeEnvelope>,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","session_id":"s","event_type":"PreToolUse"})",
     "error: unknown variant `PreToolUse`, expected one of `session_start`, `user_prompt_submit`, `pre_tool_use`, "
     "`post_tool_use`, `stop`, `session_end`, `subagent_stop`, `notification`, `permission_request`"},
    {"terminal context of the wrong type", run<BridgeEnvelope>,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","session_id":"s","event_type":"stop","terminal_context":"x"})",
     R"(error: invalid type: string "x", expected struct TerminalContext)"},
    {"navigation missing its link", run<BridgeEnvelope>,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","session_id":"s","event_type":"stop","agent_navigation":{"client_id":"c","stability":"stable"}})",
     "error: missing field `deep_link`"},
    {"context not a map", run<BridgeEnvelope>,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","session_id":"s","event_type":"stop","context":[1]})",
     "error: invalid type: sequence, expected a map"},
    {"integration of the wrong type", run<TerminalContext>, R"({"integrations":[5]})",
     "error: invalid type: integer `5`, expected struct TerminalIntegration"},
    {"context with one flag", run<TerminalContext>, R"({"is_tmux":true,"is_cmux":false,"integrations":[]})",
     R"({"is_tmux":true})"},
    {"context numbers", run<TerminalContext>, R"({"process_id":4294967296})",
     "error: invalid value: integer `4294967296`, expected u32"},
    {"integration leaves out empty parts", run<TerminalIntegration>, R"({"id":"tmux","capabilities":[]})",
     R"({"id":"tmux"})"},
    {"integration with link", run<TerminalIntegration>,
     R"({"deep_link":"iterm2:///x","capabilities":["deep_link","api_integration"],"id":"iterm2"})",
     R"({"id":"iterm2","capabilities":["deep_link","api_integration"],"deep_link":"iterm2:///x"})"},
    {"response with reason and input", run<BridgeResponse>,
     R"({"updated_input":{"a":1},"reason":"r","decision":"allow","id":"67E55044-10B1-426F-9247-BB680E5FE0C8"})",
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","decision":"allow","reason":"r","updated_input":{"a":1}})"},
    {"response missing decision", run<BridgeResponse>, R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
     "error: missing field `decision`"},
    {"response id not a uuid", run<BridgeResponse>, R"({"id":"x","decision":"ask"})", "error: invalid uuid: "},
    {"report keeps its order", run<HookReport>,
     R"({"stage":"s","source":"bridge","schema":"kivo.hook.report.v1","outcome":"ok","duration_us":1500})",
     R"({"schema":"kivo.hook.report.v1","source":"bridge","stage":"s","outcome":"ok","duration_us":1500})"},
};

TEST(ProtocolRecords, ReadAndWriteTheFixtures) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = c.run(c.input);
    if (c.expected.ends_with(": ") && c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;  // the cause is base::Uuid's own text
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(ProtocolRecords, WritesEnvelopesAndResponsesWithTheirKeysOnly) {
  BridgeEnvelope envelope;
  envelope.id = Uuid(base::Uuid::parse(kId).value());
  envelope.provider = AgentProvider::Kind::kCodex;
  envelope.session_id = "s";
  envelope.event_type = HookEventType::kPreToolUse;
  EXPECT_EQ(json::encode(envelope),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","session_id":"s","event_type":"pre_tool_use","context":{},"expects_response":false})");
  envelope.tool_name = "Bash";
  envelope.tool_input = json::Value(nullptr);  // a present null stays null when written
  EXPECT_EQ(json::encode(envelope),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","provider":"codex","session_id":"s","event_type":"pre_tool_use","tool_name":"Bash","tool_input":null,"context":{},"expects_response":false})");

  BridgeResponse response{envelope.id, ApprovalDecision::kAsk, std::nullopt, std::nullopt};
  EXPECT_EQ(json::encode(response), R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","decision":"ask"})");

  TerminalContext context;
  EXPECT_TRUE(context.is_empty());
  EXPECT_EQ(json::encode(context), "{}");
  context.is_tmux = true;
  EXPECT_FALSE(context.is_empty());
}

TEST(ProtocolRecords, ProviderTextForms) {
  const struct {
    std::string_view text;
    std::string_view display;
    std::string_view wire;
  } cases[] = {
      {"claude-code", "claude", "claude"}, {"claudecode", "claude", "claude"}, {"opencode", "opencode", "open-code"},
      {"openclaw", "openclaw", "open-claw"}, {"open-code", "open-code", "open-code"}, {"hermes", "hermes", "hermes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const AgentProvider p = AgentProvider::parse(c.text);
    EXPECT_EQ(p.display(), c.display);
    EXPECT_EQ(json::encode(p), "\"" + std::string(c.wire) + "\"");
  }
  EXPECT_EQ(AgentProvider::parse("open-code").kind(), AgentProvider::Kind::kCustom);
  EXPECT_EQ(json::decode<AgentProvider>(R"("open-code")").value(), AgentProvider(AgentProvider::Kind::kOpenCode));
  EXPECT_EQ(AgentProvider::parse("x").debug_name(), "Custom(\"x\")");
  EXPECT_NE(AgentProvider::custom("a"), AgentProvider::custom("b"));
}

TEST(ProtocolRecords, QuotaWindowClampsUsedPercent) {
  const auto w = quota::QuotaWindow::make("5h", "Session", {});
  const struct {
    double in, used, remaining;
  } cases[] = {{-5, 0, 100}, {130, 100, 0}, {37.5, 37.5, 62.5}};
  for (const auto& c : cases) {
    const auto got = w.with_used_percent(c.in);
    EXPECT_EQ(got.used_percent, c.used);
    EXPECT_EQ(got.remaining_percent, c.remaining);
    EXPECT_TRUE(got.usage_known);
  }
}

TEST(ProtocolRecords, ErrorDisplayTexts) {
  EXPECT_EQ(TovikError(TovikError::Kind::kTimeout).display(), "timeout");
  EXPECT_EQ(TovikError(TovikError::Kind::kOther, "plain").display(), "plain");
  EXPECT_EQ(TovikError(TovikError::Kind::kIo, "gone").display(), "io error: gone");
  EXPECT_EQ(TovikError::quota_unavailable({}).display(),
            "quota unavailable: the current authentication mode does not expose quota data");
  EXPECT_EQ(session::phase_text(SessionPhase::kWaitingApproval), "waiting_approval");
}

}  // namespace
