// The agent desktop applications expected for each client, and the probes that prove
// their composer is frontmost, focused and holding exactly the prefilled text.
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
#include "app_lib/delivery/types.h"
#include "platform/desktop_focus.h"

namespace app_lib::delivery {

enum class ProviderComposerManualSendReason : std::uint8_t {
  UnsupportedPlatform, ReadinessTimedOut, FocusEvidenceUnavailable, EditableFocusLost, ExpectedTextMissing,
};
[[nodiscard]] std::string_view display_text(ProviderComposerManualSendReason reason) noexcept;

struct ComposerUnavailable {};
struct ComposerUnsupported {};
using ComposerObservation = std::variant<platform::TextInputFocusSnapshot, ComposerUnavailable, ComposerUnsupported>;

// One probe; rewrites `observed` with what was seen (for logs).
[[nodiscard]] ComposerObservation current_provider_composer_focus_observation(const ExpectedProviderApp& expected,
                                                                            std::string& observed);
// Focused, matching application, value exactly `text`.
[[nodiscard]] bool composer_probe_is_ready(const ComposerObservation& observation, const ExpectedProviderApp& expected,
                                           std::string_view text);
[[nodiscard]] std::variant<FocusedAppProfileContext, ProviderComposerManualSendReason>
revalidate_provider_composer_editable_focus(const ExpectedProviderApp& expected, std::string_view text);

// Waiting for the provider application to be frontmost.
struct ProviderAppReady {
  FocusedAppProfileContext app;
};
struct ProviderAppTimedOut {};
struct ProviderAppNotWanted {};
using ProviderAppWait = std::variant<ProviderAppReady, ProviderAppTimedOut, ProviderAppNotWanted>;
inline constexpr std::chrono::milliseconds kProviderAppWaitLimit{1500};
inline constexpr std::chrono::milliseconds kComposerStabilityWindow{250};
[[nodiscard]] boost::asio::awaitable<ProviderAppWait> wait_for_provider_app_frontmost(
    const AppHandle& app, ExpectedProviderApp expected, std::function<bool()> still_wanted);

}  // namespace app_lib::delivery
