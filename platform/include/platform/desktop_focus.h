// The desktop focus layer: the frontmost application, the accessibility snapshot of the
// focused element, and activation of an application by its identity.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/key_events.h"

namespace platform {

// The keys that paste into a window, and whether that paste inserts the primary
// selection (X11's PRIMARY, which an xterm's Shift+Insert reads) rather than the clipboard.
struct PasteChord {
  std::vector<KeyEvent> keys;
  bool takes_primary = false;
  friend bool operator==(const PasteChord&, const PasteChord&) = default;
};

// The frontmost (or focused) application.
struct FocusedApp {
  std::string platform_name;  // "macOS", "Windows", "Linux"
  std::optional<std::string> bundle_id{};
  std::optional<std::string> executable_path{};
  std::string display_name{};
  std::optional<std::uint32_t> process_id{};
  // The window in front, where the platform names windows (an X11 window id, the number
  // of a Wayland toplevel).
  std::optional<std::uint32_t> window_id{};
  // The title of that window, where the platform reports it (an X11 window's
  // _NET_WM_NAME, else WM_NAME; a Wayland toplevel's title).
  std::optional<std::string> window_title{};
  // How that window pastes, where the platform's usual chord (Command+V) is not it: on
  // X11 by the window's class (terminal emulators have chords of their own).
  std::optional<PasteChord> paste_chord{};
  friend bool operator==(const FocusedApp&, const FocusedApp&) = default;
};

// Accessibility focus of the frontmost application.
struct TextInputFocusSnapshot {
  FocusedApp app{};
  std::optional<std::uint32_t> process_id{};
  bool focused = false;  // a text input has the focus
  std::optional<std::string> role{};
  std::optional<std::string> subrole{};
  std::optional<std::string> value{};  // only filled by the with-value probe
  friend bool operator==(const TextInputFocusSnapshot&, const TextInputFocusSnapshot&) = default;
};

// A captured selection: the text exactly as the copy left it on the clipboard, and the
// application that was in front before the copy.
struct TextSelectionSnapshot {
  std::string text;
  FocusedApp app{};
  friend bool operator==(const TextSelectionSnapshot&, const TextSelectionSnapshot&) = default;
};

// An error of the focus layer: its display text, and whether it says that desktop focus
// is unsupported on this platform ("Desktop app focus is unsupported on <platform>").
struct FocusError {
  bool unsupported = false;
  std::string message;
};
template <class T>
using FocusResult = std::expected<T, FocusError>;

[[nodiscard]] FocusError unsupported_focus_error(std::string_view platform_name);

// The identity of an application for activation.
struct DesktopAppIdentity {
  std::vector<std::string> macos_bundle_ids{};
  std::vector<std::string> macos_app_names{};
  std::vector<std::string> windows_exes{};
  std::vector<std::string> windows_app_user_model_ids{};
  std::string display_name{};
  friend bool operator==(const DesktopAppIdentity&, const DesktopAppIdentity&) = default;
  // First non-blank of display name, bundle id, app name, exe, app-model id; else "Target app".
  [[nodiscard]] std::string label() const;
};

// What an activation or a frontmost check reports: the bundle identifier through which
// the target was opened or found in front (for logs).
struct FocusOutcome {
  std::string identity;
};

// The focus services. Every call is synchronous and may block briefly on system
// services; implementations are thread-safe.
class DesktopFocus {
 public:
  virtual ~DesktopFocus() = default;
  [[nodiscard]] virtual FocusResult<FocusedApp> current_app() = 0;
  [[nodiscard]] virtual FocusResult<FocusedApp> current_app_excluding_current_process() = 0;
  // The snapshot without the element's value.
  [[nodiscard]] virtual FocusResult<TextInputFocusSnapshot> current_text_input_focus() = 0;
  [[nodiscard]] virtual FocusResult<TextInputFocusSnapshot> current_text_input_focus_with_value() = 0;
  // The frontmost application's selected text. Where the system's copy keystroke is
  // harmless (macOS) it is copied through the clipboard, which holds its earlier content
  // again afterwards, and blocks for the copy's settling time; on Linux it is read
  // without a key sent (the accessibility bus, PRIMARY).
  [[nodiscard]] virtual FocusResult<TextSelectionSnapshot> current_text_selection() = 0;
  // The text a window of the frontmost application holds selected where the desktop keeps
  // selections apart from the clipboard (X11's PRIMARY); none where it keeps none, or when
  // another application owns it. Read bounded in time and bytes like the clipboard.
  [[nodiscard]] virtual FocusResult<std::optional<std::string>> frontmost_selection_text() { return std::nullopt; }
  [[nodiscard]] virtual FocusResult<FocusOutcome> activate_app(const DesktopAppIdentity& identity) = 0;
  // Whether the identity's application is the frontmost one.
  [[nodiscard]] virtual FocusResult<FocusOutcome> frontmost_matches(const DesktopAppIdentity& identity) = 0;
  // The id of this program's process, as the snapshots report process ids.
  [[nodiscard]] virtual std::uint32_t current_process_id() const = 0;
  // Activates the window of the terminal that runs a session: the window whose process
  // is `process_id` or the nearest of its ancestors (with `tty` instead, the session on
  // that terminal device). Where the platform names no window's process, it fails.
  [[nodiscard]] virtual FocusResult<FocusOutcome> activate_terminal_window(std::optional<std::uint32_t> process_id,
                                                                           const std::optional<std::string>& tty) {
    (void)process_id;
    (void)tty;
    return std::unexpected(FocusError{false, "Terminal windows by process are unavailable on this desktop"});
  }
};

// This machine's focus layer. Linux has no accessibility facts to offer (focused text
// input, role, bundle identity), so every call answers "Desktop app focus is unsupported
// on Linux".
[[nodiscard]] std::shared_ptr<DesktopFocus> system_desktop_focus();

}  // namespace platform
