// Which application has the input focus now, whether it is still the locked one, which
// delivery plan fills it, the summaries of delivery log lines, and which failures keep
// their text for copying.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/types.h"
#include "base/error.h"

namespace app_lib::delivery {

enum class FocusSource : std::uint8_t { TextInput, FrontmostExcludingMurmex };
// "text_input", "frontmost_excluding_murmex".
[[nodiscard]] std::string_view source_name(FocusSource source) noexcept;

struct FocusedAppLookup {
  FocusedAppProfileContext app;
  std::optional<std::string> role{};
  std::optional<std::string> subrole{};
  FocusSource source = FocusSource::TextInput;
  // How the window found pastes, as the focus layer named it; none: the usual chord.
  std::optional<platform::PasteChord> paste_chord{};
};

[[nodiscard]] std::optional<FocusedAppLookup> current_text_input_app_lookup_for_delivery_with_proof(
    bool accept_window_proof);
[[nodiscard]] std::optional<FocusedAppLookup> current_external_app_lookup_for_delivery();
[[nodiscard]] std::optional<FocusedAppLookup> current_focused_app_lookup_for_delivery();

// The same application: equal process ids, identities or executables, or, where no
// process is known (an X11 window that names none), the same window. Errors
// "No focused text input", "Focused text input changed since voice shortcut started".
[[nodiscard]] base::Status verify_locked_focused_delivery_target(const FocusedAppProfileContext& locked,
                                                                 const std::optional<FocusedAppLookup>& current);

// Whether an Enter after the text goes where the dictation meant it: the accessibility
// service names the focused text input (the lookup's source is "text_input"), or the
// window in front is a terminal emulator's, whose prompt takes the line. A target found
// only as the frontmost window (an application off the accessibility bus) shows nothing
// the Enter would submit: it may be a dialog's default button or a form Enter sends.
[[nodiscard]] bool enter_reaches_an_input(const std::optional<FocusedAppLookup>& lookup);

[[nodiscard]] std::optional<DeliveryPlanSelection> delivery_plan_for_current_target(
    const AppHandle& app, const std::optional<DeliveryProfileContext>& profile,
    const std::optional<FocusedAppProfileContext>& focused_app, std::string_view text);

[[nodiscard]] std::string focused_app_summary(const std::optional<FocusedAppProfileContext>& app);
[[nodiscard]] std::string text_preview(std::string_view text);
[[nodiscard]] std::string delivery_step_summary(const DeliveryPlanStep& step);
[[nodiscard]] bool should_stage_failed_delivery_result(std::string_view message);

}  // namespace app_lib::delivery
