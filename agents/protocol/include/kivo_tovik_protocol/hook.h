// The hook socket's records: the envelope the bridge sends per hook event, the
// daemon's response, the event kinds, the terminal identity and desktop deep link of
// an agent, the daemon's session snapshot and the diagnostic report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/approval.h"
#include "kivo_tovik_protocol/session.h"
#include "kivo_tovik_protocol/uuid.h"

namespace kivo_tovik_protocol::hook {

enum class HookEventType : std::uint8_t {
  kSessionStart, kUserPromptSubmit, kPreToolUse, kPostToolUse, kStop, kSessionEnd, kSubagentStop,
  kNotification, kPermissionRequest,
};

constexpr auto json_enum(base::json::Tag<HookEventType>) {
  using namespace base::json;
  using E = HookEventType;
  return enumeration<E>("HookEventType", enumerator(E::kSessionStart, "session_start"),
                        enumerator(E::kUserPromptSubmit, "user_prompt_submit"),
                        enumerator(E::kPreToolUse, "pre_tool_use"), enumerator(E::kPostToolUse, "post_tool_use"),
                        enumerator(E::kStop, "stop"), enumerator(E::kSessionEnd, "session_end"),
                        enumerator(E::kSubagentStop, "subagent_stop"), enumerator(E::kNotification, "notification"),
                        enumerator(E::kPermissionRequest, "permission_request"));
}

// The value name, as log lines print it: "SessionStart", "PreToolUse" ...
[[nodiscard]] std::string_view event_type_name(HookEventType type) noexcept;

enum class TerminalIntegrationCapability : std::uint8_t { kDeepLink, kApiIntegration };

constexpr auto json_enum(base::json::Tag<TerminalIntegrationCapability>) {
  using namespace base::json;
  using C = TerminalIntegrationCapability;
  return enumeration<C>("TerminalIntegrationCapability", enumerator(C::kDeepLink, "deep_link"),
                        enumerator(C::kApiIntegration, "api_integration"));
}

// One way to reach the agent's terminal. JSON leaves out an empty capability list
// and an absent link.
struct TerminalIntegration {
  std::string id;
  std::vector<TerminalIntegrationCapability> capabilities;
  std::optional<std::string> deep_link;
  friend bool operator==(const TerminalIntegration&, const TerminalIntegration&) = default;
};

[[nodiscard]] base::Result<TerminalIntegration> json_decode(base::json::Tag<TerminalIntegration>,
                                                            const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const TerminalIntegration& integration);

// Where the agent runs, as far as the bridge could tell. Every field is optional;
// JSON leaves out absent fields, false flags and an empty integration list.
struct TerminalContext {
  std::optional<std::string> platform;
  std::optional<std::uint32_t> process_id;
  std::optional<std::uint32_t> parent_process_id;
  std::optional<std::string> process_name;
  std::optional<std::string> tty;
  std::optional<std::string> current_directory;
  std::optional<std::string> terminal_program;
  std::optional<std::string> terminal_program_version;
  std::optional<std::string> terminal_bundle_id;
  std::optional<std::string> terminal_session_id;
  std::optional<std::string> iterm_session_id;
  std::optional<std::string> wezterm_pane_id;
  std::optional<std::string> wezterm_unix_socket;
  std::optional<std::string> windows_terminal_session_id;
  std::optional<std::string> tmux_session;
  std::optional<std::string> tmux_pane;
  std::optional<std::string> tmux_socket_path;
  std::optional<std::uint32_t> tmux_server_pid;
  std::optional<std::string> tmux_session_id;
  std::optional<std::string> cmux_surface_id;
  std::optional<std::string> cmux_panel_id;
  std::optional<std::string> cmux_tab_id;
  std::optional<std::string> cmux_workspace_id;
  std::optional<std::string> cmux_socket_path;
  std::optional<std::string> ghostty_surface_id;
  bool is_tmux = false;
  bool is_cmux = false;
  std::vector<TerminalIntegration> integrations;

  // No field present, both flags false and no integration.
  [[nodiscard]] bool is_empty() const;
  friend bool operator==(const TerminalContext&, const TerminalContext&) = default;
};

[[nodiscard]] base::Result<TerminalContext> json_decode(base::json::Tag<TerminalContext>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const TerminalContext& context);

enum class NavigationStability : std::uint8_t { kStable, kBestEffort };

constexpr auto json_enum(base::json::Tag<NavigationStability>) {
  using namespace base::json;
  return enumeration<NavigationStability>("NavigationStability", enumerator(NavigationStability::kStable, "stable"),
                                          enumerator(NavigationStability::kBestEffort, "best_effort"));
}

// How to open the agent's desktop client at a session.
struct AgentNavigation {
  std::string client_id;
  std::string deep_link;
  NavigationStability stability = NavigationStability::kStable;
  friend bool operator==(const AgentNavigation&, const AgentNavigation&) = default;
};

constexpr auto json_record(base::json::Tag<AgentNavigation>) {
  using namespace base::json;
  using N = AgentNavigation;
  return record<N>("AgentNavigation", field("client_id", &N::client_id), field("deep_link", &N::deep_link),
                   field("stability", &N::stability));
}

// One hook event from the bridge. `context` is a JSON object (the hook's own fields);
// JSON leaves out an absent tool, an empty terminal context and absent navigation.
struct BridgeEnvelope {
  Uuid id;
  AgentProvider provider;
  std::string session_id;
  HookEventType event_type = HookEventType::kSessionStart;
  std::optional<std::string> tool_name;
  std::optional<base::json::Value> tool_input;
  base::json::Value context = base::json::Value::object();
  TerminalContext terminal_context;
  std::optional<AgentNavigation> agent_navigation;
  bool expects_response = false;
  friend bool operator==(const BridgeEnvelope&, const BridgeEnvelope&) = default;
};

[[nodiscard]] base::Result<BridgeEnvelope> json_decode(base::json::Tag<BridgeEnvelope>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const BridgeEnvelope& envelope);

// The daemon's answer to one envelope.
struct BridgeResponse {
  Uuid id;
  ApprovalDecision decision = ApprovalDecision::kAsk;
  std::optional<std::string> reason;
  std::optional<base::json::Value> updated_input;
  friend bool operator==(const BridgeResponse&, const BridgeResponse&) = default;
};

constexpr auto json_record(base::json::Tag<BridgeResponse>) {
  using namespace base::json;
  using R = BridgeResponse;
  return record<R>("BridgeResponse", field("id", &R::id), field("decision", &R::decision),
                   field("reason", &R::reason).skip_if_none(),
                   field("updated_input", &R::updated_input).skip_if_none());
}

// A read-only copy of a hook session as the daemon holds it; in memory only.
struct SessionSnapshot {
  std::string session_id;
  AgentProvider provider;
  std::optional<std::string> pending_tool_name;
  std::optional<TerminalContext> terminal_context;
  SessionPhase phase = SessionPhase::kIdle;
  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

// Which program sent a report: "bridge", "daemon", or any other text.
struct HookReportSource {
  enum class Kind : std::uint8_t { kBridge, kDaemon, kOther };
  Kind kind = Kind::kDaemon;
  std::string other;
  [[nodiscard]] std::string_view text() const noexcept;
  friend bool operator==(const HookReportSource&, const HookReportSource&) = default;
};

[[nodiscard]] base::Result<HookReportSource> json_decode(base::json::Tag<HookReportSource>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const HookReportSource& source);

inline constexpr std::string_view kHookReportSchema = "kivo.hook.report.v1";

// One diagnostic datagram; every field after `stage` is left out when absent.
struct HookReport {
  std::string schema{kHookReportSchema};
  HookReportSource source;
  std::string stage;
  std::optional<Uuid> envelope_id;
  std::optional<AgentProvider> provider;
  std::optional<std::string> session_id;
  std::optional<HookEventType> event_type;
  std::optional<bool> expects_response;
  std::optional<std::string> tool_name;
  std::optional<std::string> outcome;
  std::optional<std::uint64_t> duration_us;
  std::optional<std::uint64_t> timestamp_unix_ms;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> detail;

  [[nodiscard]] static HookReport make(HookReportSource source, std::string stage);
  friend bool operator==(const HookReport&, const HookReport&) = default;
};

constexpr auto json_record(base::json::Tag<HookReport>) {
  using namespace base::json;
  using R = HookReport;
  return record<R>("HookReport", field("schema", &R::schema), field("source", &R::source),
                   field("stage", &R::stage), field("envelope_id", &R::envelope_id).skip_if_none(),
                   field("provider", &R::provider).skip_if_none(), field("session_id", &R::session_id).skip_if_none(),
                   field("event_type", &R::event_type).skip_if_none(),
                   field("expects_response", &R::expects_response).skip_if_none(),
                   field("tool_name", &R::tool_name).skip_if_none(), field("outcome", &R::outcome).skip_if_none(),
                   field("duration_us", &R::duration_us).skip_if_none(),
                   field("timestamp_unix_ms", &R::timestamp_unix_ms).skip_if_none(),
                   field("process_id", &R::process_id).skip_if_none(), field("detail", &R::detail).skip_if_none());
}

}  // namespace kivo_tovik_protocol::hook

namespace kivo_tovik_protocol {
using hook::AgentNavigation;
using hook::BridgeEnvelope;
using hook::BridgeResponse;
using hook::HookEventType;
using hook::HookReport;
using hook::HookReportSource;
using hook::NavigationStability;
using hook::SessionSnapshot;
using hook::TerminalContext;
using hook::TerminalIntegration;
using hook::TerminalIntegrationCapability;
}  // namespace kivo_tovik_protocol
