// The desktop layer's focus operations: the frontmost application (with or without this
// program), the focused text input, the selected text through a copy keystroke, and the
// plain-text clipboard. Every operation blocks its caller, keeps no state and never
// retries; failures are focus errors.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "murmex_desktop/services.h"
#include "platform/clipboard.h"
#include "platform/desktop_focus.h"
#include "platform/key_events.h"
#include "platform/workspace.h"

namespace murmex_desktop::focus {

using platform::FocusedApp;
using platform::FocusError;
using platform::FocusResult;
using platform::TextInputFocusSnapshot;
using platform::TextSelectionSnapshot;

// The copy keystroke's settling time before the clipboard is read (one wait, no polling).
inline constexpr std::chrono::milliseconds kCopySettle{120};

// The application the workspace describes, as the focus layer reports it.
[[nodiscard]] FocusedApp from_running_application(const platform::RunningApplication& app);

// The owner of the frontmost layer-0 window; without one, the workspace's frontmost
// application. FrontmostUnavailable when neither exists.
[[nodiscard]] FocusResult<FocusedApp> current_app(const DesktopServices& services);
// The same skipping this program's windows; FrontmostUnavailable when the answer would be
// this program.
[[nodiscard]] FocusResult<FocusedApp> current_app_excluding_current_process(const DesktopServices& services);
// The focused accessibility element (role, subrole, whether it is a text input).
[[nodiscard]] FocusResult<TextInputFocusSnapshot> current_text_input_focus(const DesktopServices& services);
// The same with its value; FrontmostUnavailable unless the element belongs to the
// frontmost application.
[[nodiscard]] FocusResult<TextInputFocusSnapshot> current_text_input_focus_with_value(const DesktopServices& services);
// The focused-element rule over `app`, the application in front as the caller found it:
// the element is a text input when its "AXValue" is settable or its role or subrole is a
// text role, never when it is a secure text field (whose value is never read either).
// With `with_value`, FrontmostUnavailable unless the element belongs to `app`.
[[nodiscard]] FocusResult<TextInputFocusSnapshot> text_input_focus_of(FocusedApp app,
                                                                      platform::Accessibility& accessibility,
                                                                      bool with_value);
// Copies the selection with Command-C over a sentinel and gives it untrimmed. The whole
// clipboard content (text, images, anything) is saved first and put back on every path
// after the sentinel was written, a failed write included; a failed restore wins over
// every other outcome. NoSelectedText when the copy left the sentinel, nothing, or white
// space only. Blocks for kCopySettle.
[[nodiscard]] FocusResult<TextSelectionSnapshot> current_text_selection(const DesktopServices& services);
// The same copy for `app` (the application in front) with the platform's copy chord; an
// empty chord copies nothing (NoSelectedText, the clipboard untouched).
[[nodiscard]] FocusResult<TextSelectionSnapshot> copy_selection(const DesktopServices& services, FocusedApp app,
                                                                std::span<const platform::KeyEvent> chord);

// The clipboard's plain text, none when it holds none.
[[nodiscard]] FocusResult<std::optional<std::string>> clipboard_text(const DesktopServices& services);
// Replaces the whole clipboard with the text.
[[nodiscard]] FocusResult<void> set_clipboard_text(const DesktopServices& services, std::string_view text);
// Writes a saved text back, or empties the clipboard for none.
[[nodiscard]] FocusResult<void> restore_clipboard_text(const DesktopServices& services,
                                                       const std::optional<std::string>& saved);

// The focus errors and their display texts.
namespace errors {
[[nodiscard]] FocusError unsupported(std::string_view platform_name);
[[nodiscard]] FocusError unsupported_target(std::string_view target);
[[nodiscard]] FocusError missing_identity(std::string_view platform_name, std::string_view target);
[[nodiscard]] FocusError not_installed(std::string_view target, std::string_view identifier);
[[nodiscard]] FocusError not_running(std::string_view target, std::string_view identifier);
[[nodiscard]] FocusError no_activatable_window(std::string_view target);
[[nodiscard]] FocusError activation_failed(std::string_view target, std::string_view reason);
[[nodiscard]] FocusError frontmost_mismatch(std::string_view expected, std::string_view actual);
[[nodiscard]] FocusError frontmost_unavailable();
[[nodiscard]] FocusError selection_unavailable(std::string_view reason);
[[nodiscard]] FocusError no_selected_text();
}  // namespace errors

}  // namespace murmex_desktop::focus
