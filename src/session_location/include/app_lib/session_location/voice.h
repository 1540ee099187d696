// An exact agent session as the target of voice text and replies: the terminal focus
// readiness checks, the preparation that brings the session forward and proves where
// text will land (a SessionDeliveryLease), the revalidation of a lease just before
// delivery, direct injection into a tmux or cmux pane, and the reply command's body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/services.h"
#include "app_lib/delivery/types.h"
#include "app_lib/session_location/terminal_target_resolver.h"
#include "app_lib/shortcut_neighbours/neighbours.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_tovik_core/hooks/session_store.h"
#include "platform/desktop_focus.h"

namespace app_lib::session_location::voice {

using delivery::ExpectedProviderApp;
using delivery::ExpectedTerminalApp;
using delivery::FocusedAppProfileContext;
using delivery::SessionDeliveryLease;
using delivery::SessionVoiceRouteMethod;
using shortcut::SessionVoiceTarget;

namespace readiness {

inline constexpr std::chrono::milliseconds kProbeInterval{100};
inline constexpr std::chrono::milliseconds kStableFor{150};
inline constexpr std::chrono::milliseconds kWaitLimit{1500};

struct InputReady {
  FocusedAppProfileContext app;
};
struct InputTimedOut {};
struct InputNoLongerWanted {};
using TerminalInputWait = std::variant<InputReady, InputTimedOut, InputNoLongerWanted>;

// Probes the focused input of the frontmost application every 100 ms on the runtime's
// clock until `expected` has held a verified input for 150 ms (ready), `still_wanted`
// says no, or 1.5 s passed at a probe without a stable candidate (timed out). Probe
// errors only become the observation.
[[nodiscard]] boost::asio::awaitable<TerminalInputWait> wait_for_terminal_focused_input(
    AppHandle app, ExpectedTerminalApp expected, std::function<bool()> still_wanted);
// Activates the context's terminal application (bundle id, program) on the blocking
// pool; success at once when the context names neither.
[[nodiscard]] boost::asio::awaitable<base::Status> foreground_carrier(AppHandle app, TerminalContext context);
// Appends `text` unless an entry equal to it ignoring ASCII case is there.
void push_unique(std::vector<std::string>& list, std::string_view text);
// "name=... identity=... pid=... executable=...", each missing value "-".
[[nodiscard]] std::string focused_app_summary(const platform::FocusedApp& app);

}  // namespace readiness

// SipHash-1-3 under the zero key over a, 0xFF, b, 0xFF: 16 lower-case hex digits.
[[nodiscard]] std::string route_generation(std::string_view a, std::string_view b);
// Some entry whose id normalises to exactly `id` lists the api_integration capability.
[[nodiscard]] bool integration_is_advertised(const std::vector<kivo_tovik_protocol::TerminalIntegration>& integrations,
                                             std::string_view id);

namespace wezterm_route {
[[nodiscard]] delivery::SessionTerminalMode terminal_delivery_mode(ExpectedTerminalApp expected,
                                                                   delivery::WezTermIdentity identity);
// Checks in order: integration is "wezterm" and enabled, advertised, same identity, same
// route generation; the first failing check's message.
[[nodiscard]] base::Status validate_delivery_route(std::string_view integration_id, bool enabled, bool advertised,
                                                   const std::optional<delivery::WezTermIdentity>& lease_identity,
                                                   const delivery::WezTermIdentity& current_identity,
                                                   std::string_view lease_generation,
                                                   std::string_view current_generation);
}  // namespace wezterm_route

// The lease's completion key and surface generation as the target gives them:
// "configured:<action id>" and "configured" for a configured target, the
// continuation's own for a completion target.
[[nodiscard]] std::string completion_key_of(const SessionVoiceTarget& target);
[[nodiscard]] std::string surface_generation_of(const SessionVoiceTarget& target);

// Brings the session forward through its routes in order and proves where text will
// land; asks `still_wanted` between the slow steps. Never fails.
[[nodiscard]] boost::asio::awaitable<shortcut::SessionVoiceTargetPreparation> prepare_session_voice_target(
    AppHandle app, SessionVoiceTarget target, std::function<bool()> still_wanted);

// Re-checks the lease against the routes and the desktop and brings the target forward
// again: a tmux or cmux target, the verified provider app, or the verified terminal
// input; otherwise the refusal text.
[[nodiscard]] boost::asio::awaitable<delivery::SessionRevalidation> revalidate_session_delivery(
    AppHandle app, SessionDeliveryLease lease);
// Types `text` and Enter into a tmux or cmux target, on the blocking pool;
// "Session delivery injection failed: <cause>".
[[nodiscard]] boost::asio::awaitable<base::Status> inject_direct_session_text(AppHandle app, TuiTarget target,
                                                                             std::string text);
// "iterm2" exactly, and the two GUIDs equal ignoring ASCII case.
[[nodiscard]] bool iterm2_session_identity_matches(std::string_view integration_id, std::string_view expected,
                                                   std::string_view actual);

// The reply command's request (JSON keys provider, sessionId, text).
struct SendAgentSessionReplyRequest {
  std::string provider;
  std::string session_id;
  std::string text;
  // Provider key, trimmed session, trimmed text; "Unsupported Agent reply provider",
  // "Agent reply sessionId is required", "Agent reply text is required".
  [[nodiscard]] base::Result<SendAgentSessionReplyRequest> normalized() const;
  friend bool operator==(const SendAgentSessionReplyRequest&, const SendAgentSessionReplyRequest&) = default;
};
constexpr auto json_record(base::json::Tag<SendAgentSessionReplyRequest>) {
  using namespace base::json;
  using R = SendAgentSessionReplyRequest;
  return record<R>("SendAgentSessionReplyRequest", field("provider", &R::provider),
                   field("sessionId", &R::session_id), field("text", &R::text));
}
// Types the reply and Enter into the session's tmux or cmux pane after its checks.
[[nodiscard]] boost::asio::awaitable<base::Status> send_agent_session_reply(AppHandle app,
                                                                           SendAgentSessionReplyRequest request);

// The refusal of text for a session whose agent is no longer there.
inline constexpr std::string_view kSessionEndedRefusal = "Agent session has ended";
// The refusal of text for a session whose agent runs but does not hold its terminal
// (suspended, behind another job, an editor it started in its place); followed by ": "
// and why. The session stays: once the agent holds its terminal again, text goes in.
inline constexpr std::string_view kAgentNotInForegroundRefusal = "Agent is not in the foreground of its pane";
// Why a focused terminal gets the text without Enter: no agent process is known and
// its terminal cannot be looked at.
inline constexpr std::string_view kNoAgentFactsWithoutEnter =
    "no agent process is known for the session and its terminal cannot be looked at, so the text is typed without "
    "Enter";

// What is known of a session's agent process just before text goes into its terminal:
// the process the hook daemon watches for it, else the hooks' `hook_process` where that
// still runs. A watched agent found exited ends its session in the daemon (announced as
// ended) and answers Ended, as does a session that ended.
enum class AgentLiveness : std::uint8_t { Running, Ended, Unknown };

// The hook daemon's answer for the session under a daemon key ("<provider>:<id>"): the
// session store hands it in when it registers (none where no daemon runs).
struct AgentProcessLookup {
  std::function<boost::asio::awaitable<kivo_tovik_core::hooks::session::WatchedAgent>(std::string key)> ask;
};

// The same with the agent's pid while it runs (the watched one, else the hooks').
struct SessionAgent {
  AgentLiveness liveness = AgentLiveness::Unknown;
  std::optional<std::uint32_t> pid;
};
[[nodiscard]] boost::asio::awaitable<SessionAgent> session_agent(AppHandle app, std::string provider_key,
                                                                 std::string session_id,
                                                                 std::optional<std::uint32_t> hook_process);
// The refusal for a session whose agent ended, or runs without holding its terminal
// (the one at `tty`, a /dev path, where given); none otherwise. Reads /proc on the
// blocking pool.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> agent_terminal_refusal(AppHandle app,
                                                                                        SessionAgent agent,
                                                                                        std::optional<std::string> tty);
[[nodiscard]] boost::asio::awaitable<AgentLiveness> session_agent_liveness(AppHandle app, std::string provider_key,
                                                                           std::string session_id,
                                                                           std::optional<std::uint32_t> hook_process);

// The session's observed entry says it ended.
[[nodiscard]] boost::asio::awaitable<bool> observed_session_ended(AppHandle app, std::string provider_key,
                                                                  std::string session_id);

// Whether the session's pane may still be typed into: refused (the message) for a
// session last observed ended, a tmux target of another server than the hooks named or
// without the context's tty, and a session no longer observed whose pane identity
// cannot be proven; refused with kSessionEndedRefusal when the session's agent exited
// or, with no agent process known to run, its tmux pane (or cmux terminal) is back at a
// shell; refused with kAgentNotInForegroundRefusal and why when its agent runs but does
// not hold the pane's terminal. Runs the tools on the blocking pool.
[[nodiscard]] boost::asio::awaitable<base::Status> check_direct_target_current(AppHandle app, std::string provider_key,
                                                                              std::string session_id,
                                                                              TerminalContext context, TuiTarget target,
                                                                              std::string refusal);

}  // namespace app_lib::session_location::voice
