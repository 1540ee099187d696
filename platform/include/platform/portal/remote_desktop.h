// Keys and typing through the desktop portal's RemoteDesktop interface, for Wayland
// desktops whose compositor offers no virtual keyboard to clients (GNOME, KDE): one
// session with the keyboard selected, started with the user's consent, each key and
// character sent as a keysym (NotifyKeyboardKeysym). The consent is kept with the
// portal's restore token (persist mode "until revoked") in a file the caller names, so a
// later run asks no consent again. Where the portal offers its Clipboard interface (with
// version 2 of RemoteDesktop or later), the same session carries the clipboard, asked for
// before the start and granted with the same consent.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/error.h"
#include "platform/clipboard.h"
#include "platform/input_synthesis.h"
#include "platform/key_events.h"

namespace platform::portal {

struct RemoteDesktopOptions {
  // Where the restore token is kept (written 0600); empty: no token is kept.
  std::filesystem::path restore_token_file{};
  // Bounds of a call the desktop answers by itself, and of the start, which may wait for
  // the user's answer to the desktop's consent dialog.
  std::chrono::milliseconds call_bound{5000};
  std::chrono::milliseconds consent_bound{60000};
  // A clipboard read gives up after this long in all.
  std::chrono::milliseconds clipboard_read_bound{1000};
};

// The message of a portal without the Clipboard interface (or with RemoteDesktop before
// version 2, which has none).
inline constexpr std::string_view kNoClipboardPortal = "clipboard: the desktop portal offers no Clipboard interface";

// The session's keyboard. Key events are posted in order and each call returns once the
// portal has taken them; a call that stops early releases every key it pressed. When
// the desktop closes the session, calls fail ("keyboard input: the desktop closed the
// remote desktop session"); a kept restore token starts a new session on the next call.
struct RemoteDesktopKeyboard {
  std::shared_ptr<KeyEventPoster> keys;
  // Keys and text only; the session has no pointer.
  std::shared_ptr<InputSynthesis> synthesis;
  // The session's clipboard, where the desktop enabled it; null otherwise, and
  // `clipboard_unavailable` says why (kNoClipboardPortal, or "clipboard: the desktop did
  // not enable the clipboard for the remote desktop session"). Its content_requested
  // counts only a reader that asked after the session's next key press following a write
  // (the paste keys), not one that read the new selection at once (a clipboard manager).
  std::shared_ptr<Clipboard> clipboard;
  std::string clipboard_unavailable;
};

// Connects, and starts the session (the desktop asks for consent unless the kept token
// restores it). Errors: no session bus or portal; a portal without the interface
// ("keyboard input: the desktop portal offers no RemoteDesktop interface on this
// desktop"); the user's refusal; a session without the keyboard.
[[nodiscard]] base::Result<RemoteDesktopKeyboard> open_remote_desktop(RemoteDesktopOptions options);

}  // namespace platform::portal
