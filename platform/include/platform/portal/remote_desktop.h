// Keys and typing through the desktop portal's RemoteDesktop interface, for Wayland
// desktops whose compositor offers no virtual keyboard to clients (GNOME, KDE): one
// session with the keyboard selected, started with the user's consent, each key and
// character sent as a keysym (NotifyKeyboardKeysym). The consent is kept with the
// portal's restore token (persist mode "until revoked") in a file the caller names, so a
// later run asks no consent again.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/error.h"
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
};

// The session's keyboard. Key events are posted in order and each call returns once the
// portal has taken them; a call that stops early releases every key it pressed. When
// the desktop closes the session, calls fail ("keyboard input: the desktop closed the
// remote desktop session"); a kept restore token starts a new session on the next call.
struct RemoteDesktopKeyboard {
  std::shared_ptr<KeyEventPoster> keys;
  // Keys and text only; the session has no pointer.
  std::shared_ptr<InputSynthesis> synthesis;
};

// Connects, and starts the session (the desktop asks for consent unless the kept token
// restores it). Errors: no session bus or portal; a portal without the interface
// ("keyboard input: the desktop portal offers no RemoteDesktop interface on this
// desktop"); the user's refusal; a session without the keyboard.
[[nodiscard]] base::Result<RemoteDesktopKeyboard> open_remote_desktop(RemoteDesktopOptions options);

}  // namespace platform::portal
