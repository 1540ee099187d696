// Terminal focus readiness: the expected terminal of a context, the verified-input test
// of one focus snapshot, the stability poll on the runtime clock and the carrier step.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <utility>

#include "app_lib/delivery/focused_target.h"
#include "app_lib/delivery/services.h"
#include "app_lib/session_location/voice.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/text.h"
#include "blocking.h"

namespace app_lib::delivery {

namespace {

std::string_view last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool any_equal(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& entry : list) {
    if (base::text::equals_ignore_ascii_case(entry, value)) return true;
  }
  return false;
}

}  // namespace

std::optional<ExpectedTerminalApp> ExpectedTerminalApp::from_context(const kivo_tovik_protocol::TerminalContext& context) {
  ExpectedTerminalApp expected;
  if (context.terminal_bundle_id) {
    const std::string_view bundle = base::text::trim(*context.terminal_bundle_id);
    if (!bundle.empty()) expected.bundle_ids.emplace_back(bundle);
  }
  if (context.terminal_program) {
    const std::string_view program = base::text::trim(*context.terminal_program);
    if (!program.empty()) expected.executable_names.emplace_back(last_component(program));
  }
  if (context.wezterm_pane_id && !base::text::trim(*context.wezterm_pane_id).empty()) {
    expected.accepts_standard_window = true;
    session_location::voice::readiness::push_unique(expected.bundle_ids, "com.github.wez.wezterm");
    session_location::voice::readiness::push_unique(expected.bundle_ids, "org.wezfurlong.wezterm");  // Linux
    session_location::voice::readiness::push_unique(expected.executable_names, "wezterm-gui");
    session_location::voice::readiness::push_unique(expected.executable_names, "wezterm");
  }
  if (expected.bundle_ids.empty() && expected.executable_names.empty()) return std::nullopt;
  return expected;
}

bool ExpectedTerminalApp::has_verified_input(const platform::TextInputFocusSnapshot& snapshot) const {
  bool matches = snapshot.app.bundle_id && any_equal(bundle_ids, *snapshot.app.bundle_id);
  if (!matches && snapshot.app.executable_path) {
    matches = any_equal(executable_names, last_component(*snapshot.app.executable_path));
  }
  if (!matches) return false;
  if (snapshot.focused) return true;
  return accepts_standard_window && snapshot.role == std::optional<std::string>("AXWindow") &&
         snapshot.subrole == std::optional<std::string>("AXStandardWindow");
}

}  // namespace app_lib::delivery

namespace app_lib::session_location::voice::readiness {
namespace {

constexpr base::log::Target kReadinessLog{"app_lib::session_location::voice::readiness"};

std::string or_dash(const std::optional<std::string>& value) { return value ? *value : "-"; }

}  // namespace

void push_unique(std::vector<std::string>& list, std::string_view text) {
  for (const auto& entry : list) {
    if (base::text::equals_ignore_ascii_case(entry, text)) return;
  }
  list.emplace_back(text);
}

std::string focused_app_summary(const platform::FocusedApp& app) {
  return delivery::focused_app_summary(FocusedAppProfileContext::from(app));
}

boost::asio::awaitable<TerminalInputWait> wait_for_terminal_focused_input(AppHandle app_handle,
                                                                          ExpectedTerminalApp expected_app,
                                                                          std::function<bool()> still_wanted) {
  const AppHandle app = std::move(app_handle);
  const ExpectedTerminalApp expected = std::move(expected_app);
  const std::function<bool()> wanted = std::move(still_wanted);
  auto focus = delivery::delivery_services().focus;
  auto& clock = app.runtime().clock();
  const auto started = clock.now();
  std::optional<base::rt::Clock::TimePoint> stable_since;
  std::string observed = "unavailable";
  for (;;) {
    auto snapshot = focus->current_text_input_focus();
    std::optional<platform::TextInputFocusSnapshot> candidate;
    if (!snapshot) {
      observed = "error=" + snapshot.error().message;
      kReadinessLog.debug("[SessionVoice] terminal focused-input probe unavailable error={}", snapshot.error().message);
      stable_since.reset();
    } else {
      observed = focused_app_summary(snapshot->app) + " focused=" + (snapshot->focused ? "true" : "false") +
                 " role=" + or_dash(snapshot->role) + " subrole=" + or_dash(snapshot->subrole);
      if (expected.has_verified_input(*snapshot)) {
        if (!stable_since) stable_since = clock.now();
        if (clock.now() - *stable_since >= kStableFor) candidate = *snapshot;
      } else {
        stable_since.reset();
      }
    }
    if (wanted && !wanted()) co_return InputNoLongerWanted{};
    if (candidate && expected.has_verified_input(*candidate)) {
      kReadinessLog.info("[SessionVoice] terminal focused input ready observed={}", observed);
      co_return InputReady{FocusedAppProfileContext::from(candidate->app)};
    }
    if (clock.now() - started >= kWaitLimit) {
      kReadinessLog.warn("[SessionVoice] terminal focused-input readiness timed out observed={}", observed);
      co_return InputTimedOut{};
    }
    co_await base::rt::sleep(clock, kProbeInterval);
  }
}

boost::asio::awaitable<base::Status> foreground_carrier(AppHandle app_handle, TerminalContext terminal) {
  const AppHandle app = std::move(app_handle);
  const TerminalContext context = std::move(terminal);
  auto trimmed = [](const std::optional<std::string>& value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    const std::string_view t = base::text::trim(*value);
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
  };
  const auto bundle = trimmed(context.terminal_bundle_id);
  const auto program = trimmed(context.terminal_program);
  if (!bundle && !program) co_return base::Status{};
  platform::DesktopAppIdentity identity;
  if (bundle) identity.macos_bundle_ids.push_back(*bundle);
  if (program) identity.windows_exes.push_back(*program);
  identity.display_name = program ? *program : *bundle;
  auto focus = delivery::delivery_services().focus;
  auto job = [focus, identity]() -> base::Status {
    auto done = focus->activate_app(identity);
    if (!done) return base::fail(done.error().message);
    return base::Status{};
  };
  co_return co_await detail::off_worker(app, "join carrier activation: ", std::move(job));
}

}  // namespace app_lib::session_location::voice::readiness
