// The state the X11 services share: the connection and, per family, what lives on the
// connection's thread (grabs, the owned selection). Adapters hold the core by shared
// pointer; the connection (declared last) stops first when the last adapter is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_images.h"
#include "platform/window_list.h"
#include "platform/workspace.h"
#include "platform/x11/desktop.h"
#include "x11/connection.h"

namespace platform::x11::detail {

// A registered shortcut and its passive grab. Connection thread only.
struct Grab {
  std::string text;
  HotkeyChord chord;
  ShortcutHandler handler;
  xcb_keycode_t keycode = 0;
  std::uint16_t mods = 0;
  bool grabbed = false;
  bool down = false;
};

// Presses and releases leave the connection's thread through this queue: handlers may
// call back into the services, which would otherwise wait on their own thread.
class HandlerQueue {
 public:
  HandlerQueue();
  ~HandlerQueue();
  void push(ShortcutHandler handler, std::string text, ShortcutState state);
  // Drops what is queued for `text` and waits for a delivery of it in progress (unless
  // called from a handler), so no handler of an unregistered shortcut runs afterwards.
  void forget(const std::string& text);

 private:
  struct Item {
    ShortcutHandler handler;
    std::string text;
    ShortcutState state;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::optional<std::string> delivering_;
  bool stop_ = false;
  std::thread thread_;
};

// An outgoing incremental transfer of one target to one requestor.
struct OutgoingTransfer {
  xcb_window_t requestor = 0;
  xcb_atom_t property = 0;
  xcb_atom_t type = 0;
  std::string data;
  std::size_t sent = 0;
  std::chrono::steady_clock::time_point deadline;
};

struct Core {
  explicit Core(DesktopOptions o) : options(std::move(o)) {}
  void install_handlers();  // before the connection starts

  DesktopOptions options;
  // Shortcuts (connection thread), and the registered texts for any thread.
  std::vector<Grab> grabs;
  std::mutex texts_mu;
  std::vector<std::string> texts;
  HandlerQueue handlers;
  // The key whose press began the active keyboard grab of one of our grabs, until its
  // release (0: none). Set on the connection thread, read from any.
  std::atomic<xcb_keycode_t> grabbing_key{0};
  // The CLIPBOARD and PRIMARY contents while this program owns them (connection thread).
  std::optional<ClipboardContent> owned;
  std::optional<ClipboardContent> owned_primary;
  // Whether a client asked for the content of our last ownership of each (cleared with
  // each new ownership).
  bool owned_requested = false;
  bool owned_primary_requested = false;
  // The windows keys went to when each ownership began (input focus, active window): only
  // a request from one of their clients counts as the paste, not a clipboard manager's.
  std::vector<xcb_window_t> owned_targets;
  std::vector<xcb_window_t> owned_primary_targets;
  std::vector<OutgoingTransfer> transfers;
  // The properties of our window that conversions given up on still get values in,
  // drained (`in_transfer`: the pieces of an incremental transfer are coming, else the
  // answer still is), and the one of the property names reads go to now (connection
  // thread).
  struct AbandonedConversion {
    xcb_atom_t property;
    bool in_transfer;
  };
  std::vector<AbandonedConversion> abandoned;
  std::size_t selection_property = 0;
  // Counts the events after which the monitors may read differently (RandR changes, the
  // root's work-area, desktop, client-list and resource properties), so the monitor list
  // is read again only then.
  std::atomic<std::uint64_t> display_changes{0};

  std::unique_ptr<Connection> conn;  // last: stops first
};

// Window facts, read on the connection's thread. A property's raw value (at most 64
// KiB; empty when the window has none); WM_CLASS as instance and class; a root property
// that lists windows; the window manager's active window; a window's process (its
// _NET_WM_PID, else the pid of the local client that made it).
std::string property(Connection& conn, xcb_window_t window, xcb_atom_t name, xcb_atom_t type);
std::pair<std::string, std::string> wm_class(Connection& conn, xcb_window_t window);
// The window's title: _NET_WM_NAME, else WM_NAME; none when it has neither.
std::optional<std::string> title_of(Connection& conn, xcb_window_t window);
std::vector<xcb_window_t> windows_property(Connection& conn, std::string_view name);
std::optional<xcb_window_t> active_window(Connection& conn);
std::optional<std::uint32_t> window_pid(Connection& conn, xcb_window_t window);

// The text of a selection other than CLIPBOARD (PRIMARY), as UTF8_STRING or else STRING,
// bounded like a clipboard read; none when its owner refuses both. Connection thread.
base::Result<std::optional<std::string>> read_selection_text(Core& core, std::string_view selection);

// The handlers of each family, called on the connection's thread.
void handle_shortcut_event(Core& core, const xcb_generic_event_t& event);
void regrab_all(Core& core);
void handle_selection_event(Core& core, const xcb_generic_event_t& event);

std::shared_ptr<GlobalShortcuts> make_shortcuts(std::shared_ptr<Core> core);
std::shared_ptr<PhysicalKeyState> make_key_state(std::shared_ptr<Core> core);
std::shared_ptr<KeyEventPoster> make_key_poster(std::shared_ptr<Core> core);
std::shared_ptr<InputSynthesis> make_synthesis(std::shared_ptr<Core> core);
std::shared_ptr<DesktopFocus> make_focus(std::shared_ptr<Core> core);
std::shared_ptr<Clipboard> make_clipboard(std::shared_ptr<Core> core);
std::shared_ptr<WindowList> make_window_list(std::shared_ptr<Core> core);
std::shared_ptr<Workspace> make_workspace(std::shared_ptr<Core> core);
std::shared_ptr<CaptureImages> make_capture_images(std::shared_ptr<Core> core);

// Typing and pointer input through XTest (each waits until the server has handled it).
// Typing maps characters the keyboard lacks onto free keycodes for the call's length.
base::Status type_text(Core& core, std::string_view text);
base::Status click_button(Core& core, MouseButton button, std::uint32_t count);
base::Status scroll_wheel(Core& core, std::int32_t vertical, std::int32_t horizontal);

// The keycode that gives the keysym of a macOS key code, preferring one where it is the
// unshifted symbol; none when no key of the current map gives it (F13 to F20 excepted:
// those keys keep the kernel's key codes on a map without their keysyms).
std::optional<xcb_keycode_t> keycode_of(Connection& conn, std::uint16_t macos_code);

}  // namespace platform::x11::detail
