// Expected provider applications, composer focus probes and the frontmost wait.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/delivery/provider_composer.h"

#include "app_lib/app_handle.h"
#include "app_lib/delivery/focused_target.h"
#include "app_lib/delivery/services.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/text.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kProviderComposerLog{"app_lib::delivery"};

std::string summary_of(const platform::FocusedApp& app) {
  return focused_app_summary(FocusedAppProfileContext::from(app));
}
}  // namespace

std::optional<ExpectedProviderApp> ExpectedProviderApp::for_client(std::string_view client_id) {
  if (client_id == "codex_desktop") return ExpectedProviderApp{"codex_desktop", {"com.openai.codex"}, {"chatgpt.exe"}};
  if (client_id == "claude_desktop_code") {
    return ExpectedProviderApp{"claude_desktop_code", {"com.anthropic.claudefordesktop"}, {"claude.exe"}};
  }
  return std::nullopt;
}

bool ExpectedProviderApp::matches(const platform::FocusedApp& app) const {
  auto any_equal = [](const std::vector<std::string>& list, std::string_view value) {
    for (const auto& entry : list) {
      if (base::text::equals_ignore_ascii_case(entry, value)) return true;
    }
    return false;
  };
  auto file_name = [](std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
  };
  if (app.platform_name == "macOS") return app.bundle_id && any_equal(bundle_ids, *app.bundle_id);
  if (app.platform_name == "Windows") return app.executable_path && any_equal(executable_names, file_name(*app.executable_path));
  if (app.platform_name == "Linux") {
    // The application's id (a Wayland app id, a desktop entry's name) is the bundle
    // identifier it was installed under; its program is the executable without ".exe".
    if (app.bundle_id && any_equal(bundle_ids, *app.bundle_id)) return true;
    if (!app.executable_path) return false;
    const auto name = file_name(*app.executable_path);
    for (const auto& exe : executable_names) {
      std::string_view stem = exe;
      if (stem.size() > 4 && base::text::equals_ignore_ascii_case(stem.substr(stem.size() - 4), ".exe")) {
        stem.remove_suffix(4);
      }
      if (base::text::equals_ignore_ascii_case(stem, name)) return true;
    }
    return false;
  }
  return false;
}

std::string_view display_text(ProviderComposerManualSendReason reason) noexcept {
  switch (reason) {
    case ProviderComposerManualSendReason::UnsupportedPlatform: return "platform cannot prove provider composer editable focus";
    case ProviderComposerManualSendReason::ReadinessTimedOut: return "provider composer readiness timed out";
    case ProviderComposerManualSendReason::FocusEvidenceUnavailable: return "provider composer focus evidence is unavailable";
    case ProviderComposerManualSendReason::EditableFocusLost: return "expected provider composer no longer has editable focus";
    case ProviderComposerManualSendReason::ExpectedTextMissing: return "focused provider composer does not contain the expected text";
  }
  return "provider composer focus evidence is unavailable";
}

ComposerObservation current_provider_composer_focus_observation(const ExpectedProviderApp& expected,
                                                                 std::string& observed) {
  auto& focus = *delivery_services().focus;
  auto app = focus.current_app();
  if (!app) {
    if (app.error().unsupported) {
      observed = "unsupported_platform";
      return ComposerUnsupported{};
    }
    observed = "current_app_error=" + app.error().message;
    return ComposerUnavailable{};
  }
  if (!expected.matches(*app)) {
    observed = "unexpected_app " + summary_of(*app);
    return ComposerUnavailable{};
  }
  auto snapshot = focus.current_text_input_focus_with_value();
  if (!snapshot) {
    if (snapshot.error().unsupported) {
      observed = "unsupported_platform";
      return ComposerUnsupported{};
    }
    observed = "error=" + snapshot.error().message;
    kProviderComposerLog.debug("[AgentComposer] editable-focus probe unavailable error={}", snapshot.error().message);
    return ComposerUnavailable{};
  }
  observed = summary_of(snapshot->app) + " focused=" + (snapshot->focused ? "true" : "false") +
             " role=" + (snapshot->role ? *snapshot->role : "-") + " subrole=" +
             (snapshot->subrole ? *snapshot->subrole : "-");
  return *snapshot;
}

bool composer_probe_is_ready(const ComposerObservation& observation, const ExpectedProviderApp& expected,
                             std::string_view text) {
  const auto* snapshot = std::get_if<platform::TextInputFocusSnapshot>(&observation);
  return snapshot && snapshot->focused && expected.matches(snapshot->app) && snapshot->value &&
         *snapshot->value == text;
}

std::variant<FocusedAppProfileContext, ProviderComposerManualSendReason> revalidate_provider_composer_editable_focus(
    const ExpectedProviderApp& expected, std::string_view text) {
  std::string observed = "unavailable";
  auto observation = current_provider_composer_focus_observation(expected, observed);
  using R = ProviderComposerManualSendReason;
  R reason = R::FocusEvidenceUnavailable;
  if (const auto* snapshot = std::get_if<platform::TextInputFocusSnapshot>(&observation)) {
    if (!snapshot->focused || !expected.matches(snapshot->app)) {
      reason = R::EditableFocusLost;
    } else if (snapshot->value && *snapshot->value == text) {
      return FocusedAppProfileContext::from(snapshot->app);
    } else {
      reason = R::ExpectedTextMissing;
    }
  } else if (std::holds_alternative<ComposerUnsupported>(observation)) {
    reason = R::UnsupportedPlatform;
  }
  kProviderComposerLog.warn("[AgentComposer] final provider composer probe failed client_id={} reason={} observed={}",
            expected.client_id, display_text(reason), observed);
  return reason;
}

boost::asio::awaitable<ProviderAppWait> wait_for_provider_app_frontmost(const AppHandle& app,
                                                                       ExpectedProviderApp expected,
                                                                       std::function<bool()> still_wanted) {
  const ExpectedProviderApp wanted = std::move(expected);
  const std::function<bool()> wanted_still = std::move(still_wanted);
  auto& clock = app.runtime().clock();
  const auto started = clock.now();
  std::optional<base::rt::Clock::TimePoint> stable_since;
  std::string observed = "unavailable";
  for (;;) {
    auto front = delivery_services().focus->current_app_excluding_current_process();
    std::optional<FocusedAppProfileContext> candidate;
    if (!front) {
      observed = "error=" + front.error().message;
      kProviderComposerLog.debug("[SessionVoice] provider app frontmost probe unavailable client_id={} error={}", wanted.client_id,
                 front.error().message);
      stable_since.reset();
    } else {
      observed = summary_of(*front);
      if (wanted.matches(*front)) {
        if (!stable_since) stable_since = clock.now();
        if (clock.now() - *stable_since >= kComposerStabilityWindow) candidate = FocusedAppProfileContext::from(*front);
      } else {
        stable_since.reset();
      }
    }
    if (wanted_still && !wanted_still()) co_return ProviderAppNotWanted{};
    if (candidate) {
      kProviderComposerLog.info("[SessionVoice] provider app ready client_id={} observed={}", wanted.client_id, observed);
      co_return ProviderAppReady{*candidate};
    }
    if (clock.now() - started >= kProviderAppWaitLimit) {
      kProviderComposerLog.warn("[SessionVoice] provider app readiness timed out client_id={} observed={}", wanted.client_id, observed);
      co_return ProviderAppTimedOut{};
    }
    co_await base::rt::sleep(clock, std::chrono::milliseconds(100));
  }
}

}  // namespace app_lib::delivery
