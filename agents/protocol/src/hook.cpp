// JSON of the hook records whose forms leave out false flags, empty lists or an
// empty terminal context; event names and report sources.
#include "kivo_tovik_protocol/hook.h"

#include <array>

#include "record_codec.h"

namespace kivo_tovik_protocol::hook {

namespace {

struct IntegrationFields : TerminalIntegration {};

constexpr auto json_record(base::json::Tag<IntegrationFields>) {
  using namespace base::json;
  using I = TerminalIntegration;
  return record<IntegrationFields>("TerminalIntegration", field("id", &I::id),
                                   field("capabilities", &I::capabilities).defaulted(),
                                   field("deep_link", &I::deep_link).skip_if_none());
}

struct ContextFields : TerminalContext {};

constexpr auto json_record(base::json::Tag<ContextFields>) {
  using namespace base::json;
  using C = TerminalContext;
  return record<ContextFields>(
      "TerminalContext", field("platform", &C::platform).skip_if_none(),
      field("process_id", &C::process_id).skip_if_none(),
      field("parent_process_id", &C::parent_process_id).skip_if_none(),
      field("process_name", &C::process_name).skip_if_none(), field("tty", &C::tty).skip_if_none(),
      field("current_directory", &C::current_directory).skip_if_none(),
      field("terminal_program", &C::terminal_program).skip_if_none(),
      field("terminal_program_version", &C::terminal_program_version).skip_if_none(),
      field("terminal_bundle_id", &C::terminal_bundle_id).skip_if_none(),
      field("terminal_session_id", &C::terminal_session_id).skip_if_none(),
      field("iterm_session_id", &C::iterm_session_id).skip_if_none(),
      field("wezterm_pane_id", &C::wezterm_pane_id).skip_if_none(),
      field("wezterm_unix_socket", &C::wezterm_unix_socket).skip_if_none(),
      field("windows_terminal_session_id", &C::windows_terminal_session_id).skip_if_none(),
      field("tmux_session", &C::tmux_session).skip_if_none(), field("tmux_pane", &C::tmux_pane).skip_if_none(),
      field("tmux_socket_path", &C::tmux_socket_path).skip_if_none(),
      field("tmux_server_pid", &C::tmux_server_pid).skip_if_none(),
      field("tmux_session_id", &C::tmux_session_id).skip_if_none(),
      field("cmux_surface_id", &C::cmux_surface_id).skip_if_none(),
      field("cmux_panel_id", &C::cmux_panel_id).skip_if_none(),
      field("cmux_tab_id", &C::cmux_tab_id).skip_if_none(),
      field("cmux_workspace_id", &C::cmux_workspace_id).skip_if_none(),
      field("cmux_socket_path", &C::cmux_socket_path).skip_if_none(),
      field("ghostty_surface_id", &C::ghostty_surface_id).skip_if_none(),
      field("is_tmux", &C::is_tmux).defaulted(), field("is_cmux", &C::is_cmux).defaulted(),
      field("integrations", &C::integrations).defaulted());
}

struct EnvelopeFields : BridgeEnvelope {};

constexpr auto json_record(base::json::Tag<EnvelopeFields>) {
  using namespace base::json;
  using E = BridgeEnvelope;
  return record<EnvelopeFields>("BridgeEnvelope", field("id", &E::id), field("provider", &E::provider),
                                field("session_id", &E::session_id), field("event_type", &E::event_type),
                                field("tool_name", &E::tool_name).skip_if_none(),
                                field("tool_input", &E::tool_input).skip_if_none(),
                                field("context", &E::context).defaulted(),
                                field("terminal_context", &E::terminal_context).defaulted(),
                                field("agent_navigation", &E::agent_navigation).skip_if_none(),
                                field("expects_response", &E::expects_response).defaulted());
}

}  // namespace

std::string_view event_type_name(HookEventType type) noexcept {
  static constexpr std::array<std::string_view, 9> kNames = {
      "SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",      "Stop",
      "SessionEnd",   "SubagentStop",     "Notification", "PermissionRequest"};
  return kNames[static_cast<std::size_t>(type)];
}

base::Result<TerminalIntegration> json_decode(base::json::Tag<TerminalIntegration>, const base::json::Value& v) {
  return detail::decode_fields<IntegrationFields, TerminalIntegration>(v);
}

base::json::Value json_encode(const TerminalIntegration& integration) {
  base::json::Value out = detail::encode_fields<IntegrationFields>(integration);
  if (integration.capabilities.empty()) detail::erase_key(out, "capabilities");
  return out;
}

bool TerminalContext::is_empty() const {
  return *this == TerminalContext{};
}

base::Result<TerminalContext> json_decode(base::json::Tag<TerminalContext>, const base::json::Value& v) {
  return detail::decode_fields<ContextFields, TerminalContext>(v);
}

base::json::Value json_encode(const TerminalContext& context) {
  base::json::Value out = detail::encode_fields<ContextFields>(context);
  if (!context.is_tmux) detail::erase_key(out, "is_tmux");
  if (!context.is_cmux) detail::erase_key(out, "is_cmux");
  if (context.integrations.empty()) detail::erase_key(out, "integrations");
  return out;
}

base::Result<BridgeEnvelope> json_decode(base::json::Tag<BridgeEnvelope>, const base::json::Value& v) {
  auto decoded = detail::decode_fields<EnvelopeFields, BridgeEnvelope>(v);
  if (!decoded) return decoded;
  if (!decoded->context.is_object()) return base::fail(base::json::invalid_type(decoded->context, "a map"));
  detail::keep_last_of_repeated_keys(decoded->context);
  if (decoded->tool_input) detail::keep_last_of_repeated_keys(*decoded->tool_input);
  return decoded;
}

base::json::Value json_encode(const BridgeEnvelope& envelope) {
  base::json::Value out = detail::encode_fields<EnvelopeFields>(envelope);
  if (envelope.terminal_context.is_empty()) detail::erase_key(out, "terminal_context");
  return out;
}

std::string_view HookReportSource::text() const noexcept {
  switch (kind) {
    case Kind::kBridge: return "bridge";
    case Kind::kDaemon: return "daemon";
    case Kind::kOther: break;
  }
  return other;
}

base::Result<HookReportSource> json_decode(base::json::Tag<HookReportSource>, const base::json::Value& v) {
  const auto* text = v.get_ptr<const std::string*>();
  if (text == nullptr) return base::fail(std::string("data did not match any variant of untagged enum HookReportSource"));
  if (*text == "bridge") return HookReportSource{HookReportSource::Kind::kBridge, {}};
  if (*text == "daemon") return HookReportSource{HookReportSource::Kind::kDaemon, {}};
  return HookReportSource{HookReportSource::Kind::kOther, *text};
}

base::json::Value json_encode(const HookReportSource& source) { return std::string(source.text()); }

HookReport HookReport::make(HookReportSource source, std::string stage) {
  HookReport report;
  report.source = std::move(source);
  report.stage = std::move(stage);
  return report;
}

}  // namespace kivo_tovik_protocol::hook
