// "Go to session": a session's route turned into an ordered plan of ways to bring it to
// the front (exact WezTerm pane, exact iTerm2 session, terminal control interface,
// terminal deep link, the agent's desktop deep link, the terminal window), tried in
// order; the deep-link helpers the voice routes share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/session_location/terminal_target_resolver.h"
#include "base/json/codec.h"
#include "kivo_tovik_protocol/hook.h"

namespace app_lib::session_location::activation {

using kivo_tovik_protocol::AgentNavigation;

// One step of a plan.
struct WezTermPane {
  delivery::WezTermIdentity identity;
  friend bool operator==(const WezTermPane&, const WezTermPane&) = default;
};
struct ITerm2Session {
  std::string integration_id;  // "iterm2"
  std::string identity;
  friend bool operator==(const ITerm2Session&, const ITerm2Session&) = default;
};
struct TerminalApi {
  std::string integration_id;  // normalised: "cmux", "tmux" or "wezterm"
  friend bool operator==(const TerminalApi&, const TerminalApi&) = default;
};
struct TerminalDeepLink {
  std::string integration_id;  // as the integration names itself
  std::string deep_link;
  friend bool operator==(const TerminalDeepLink&, const TerminalDeepLink&) = default;
};
struct ProviderNavigation {
  AgentNavigation navigation;
  friend bool operator==(const ProviderNavigation&, const ProviderNavigation&) = default;
};
struct Process {
  friend bool operator==(const Process&, const Process&) = default;
};
using SessionRouteCandidate =
    std::variant<WezTermPane, ITerm2Session, TerminalApi, TerminalDeepLink, ProviderNavigation, Process>;

struct TerminalDeepLinkNavigation {
  std::string integration_id;
  std::string url;
  friend bool operator==(const TerminalDeepLinkNavigation&, const TerminalDeepLinkNavigation&) = default;
};

enum class SessionActivationStatus : std::uint8_t { activated, setup_required, unavailable };
enum class SessionActivationMethod : std::uint8_t { terminal_api, deep_link, process };

// JSON keys in this order, absent ones left out.
struct SessionActivationResult {
  SessionActivationStatus status = SessionActivationStatus::unavailable;
  std::optional<SessionActivationMethod> method{};
  std::optional<std::string> integration_id{};
  std::optional<std::string> display_name{};
  std::optional<std::string> settings_target{};
  friend bool operator==(const SessionActivationResult&, const SessionActivationResult&) = default;
};

constexpr auto json_enum(base::json::Tag<SessionActivationStatus>) {
  using namespace base::json;
  using S = SessionActivationStatus;
  return enumeration<S>("SessionActivationStatus", enumerator(S::activated, "activated"),
                        enumerator(S::setup_required, "setup_required"), enumerator(S::unavailable, "unavailable"));
}
constexpr auto json_enum(base::json::Tag<SessionActivationMethod>) {
  using namespace base::json;
  using M = SessionActivationMethod;
  return enumeration<M>("SessionActivationMethod", enumerator(M::terminal_api, "terminal_api"),
                        enumerator(M::deep_link, "deep_link"), enumerator(M::process, "process"));
}
constexpr auto json_record(base::json::Tag<SessionActivationResult>) {
  using namespace base::json;
  using R = SessionActivationResult;
  return record<R>("SessionActivationResult", field("status", &R::status), field("method", &R::method).skip_if_none(),
                   field("integrationId", &R::integration_id).skip_if_none(),
                   field("displayName", &R::display_name).skip_if_none(),
                   field("settingsTarget", &R::settings_target).skip_if_none());
}

// Reads the route once and builds the plan; empty for an unknown session without
// provider navigation.
[[nodiscard]] std::vector<SessionRouteCandidate> build_session_route_plan(std::string_view provider_key,
                                                                          std::string_view session_id);
// The agent desktop deep link of the session (bare identifier), if the provider has one.
[[nodiscard]] std::optional<AgentNavigation> provider_agent_navigation(std::string_view provider,
                                                                       std::string_view session_id);
// Hands one of our own links ("cmux://", "iterm2://", "codex://", "claude://") to the
// system's URL opener, without waiting for the application; any other scheme is refused
// (logged). The opener waits (bounded) for the desktop's handler, so it runs on the
// blocking pool, never on an async worker. False when refused or when the opener failed.
[[nodiscard]] boost::asio::awaitable<bool> open_deep_link(AppHandle app, std::string url);
[[nodiscard]] SessionActivationResult exhausted_result(const std::optional<std::string>& integration);
[[nodiscard]] boost::asio::awaitable<SessionActivationResult> activate_provider_deep_link_only(
    AppHandle app, std::string provider_key, std::string session_id);
// Opens the plan's first terminal deep link (as open_deep_link); none when there is none
// or it did not open.
[[nodiscard]] boost::asio::awaitable<std::optional<TerminalDeepLinkNavigation>> activate_terminal_deep_link(
    AppHandle app, std::string provider_key, std::string session_id);
// The plan's first terminal deep link, not opened.
[[nodiscard]] std::optional<TerminalDeepLinkNavigation> terminal_deep_link_navigation(std::string_view provider_key,
                                                                                      std::string_view session_id);
void log_activation_failure(std::string_view step, std::string_view provider, std::string_view session,
                            std::string_view error);

// Tries the plan in order; never fails. Tools and desktop activation run on the
// blocking pool.
[[nodiscard]] boost::asio::awaitable<SessionActivationResult> activate(AppHandle app, std::string provider,
                                                                       std::string session_id);

}  // namespace app_lib::session_location::activation
