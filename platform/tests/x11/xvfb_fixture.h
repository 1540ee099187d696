// Real X11 peers for tests: a private Xvfb on a display number it picks itself, a child
// process spoken to in lines (the x11_peer client and window manager), and XTest key
// presses from a connection of the test's own.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::x11::testing {

using namespace std::chrono_literals;

// An Xvfb server for one test, stopped with the object. `start` fails when Xvfb is not
// installed or does not come up within 10 s. With `tcp` it also listens on its TCP port,
// where clients are remote to it (it knows no process of theirs).
class Xvfb {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Xvfb>> start(const std::string& screen = "640x480x24",
                                                                 bool tcp = false);
  ~Xvfb();
  [[nodiscard]] const std::string& display() const { return display_; }
  // The same display over TCP ("localhost:3").
  [[nodiscard]] std::string tcp_display() const { return "localhost" + display_; }

 private:
  Xvfb() = default;
  int pid_ = -1;
  std::string display_;
};

// Whether a missing Xvfb skips the test (outside CI) rather than failing it.
[[nodiscard]] bool skip_without_xvfb();

// Whether xclip, owning CLIPBOARD on `display`, offers `target` within 20 s. xclip drops
// the requests that come while it serves a transfer, so it is asked again until it
// answers, each ask given `ask_bound`; `between` runs between two asks (by default a
// 50 ms pause).
[[nodiscard]] bool xclip_offers(const std::string& display, std::string_view target,
                                std::chrono::milliseconds ask_bound, const std::function<void()>& between = {});

// An Xorg server with the dummy video driver for one test, stopped with the object. Unlike
// Xvfb it has several RandR outputs, DUMMY0 to DUMMY15, each with a CRTC; DUMMY0 is on at
// its first mode and `set_output` switches any of them on with a mode and a place (through
// xrandr). `start` fails when Xorg, its dummy driver or xrandr is not installed, or when the
// server does not come up within 10 s. It has no input devices: the pointer moves by XTest.
class XorgDummy {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<XorgDummy>> start();
  ~XorgDummy();
  [[nodiscard]] const std::string& display() const { return display_; }
  // Shows DUMMY<output> at `width` x `height` (a mode the driver lists) with its top-left
  // corner at (x, y) of the desktop.
  [[nodiscard]] base::Status set_output(int output, std::uint32_t width, std::uint32_t height, std::int32_t x,
                                        std::int32_t y);

 private:
  XorgDummy() = default;
  int pid_ = -1;
  std::string display_;
  std::string dir_;
};

// A child process: lines to its standard input, lines read from its standard output.
// How long a peer's line may take: a bound only a hang exceeds (a client's first line
// took over 5 s on a loaded machine, where it starts, connects and maps its window).
inline constexpr std::chrono::milliseconds kPeerBound{30'000};

class Peer {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Peer>> start(const std::vector<std::string>& args);
  ~Peer();
  void send(std::string_view line);
  // The first line not taken yet that starts with `prefix` (taken now), waiting up to
  // `bound` for it; none when it did not come.
  [[nodiscard]] std::optional<std::string> expect(std::string_view prefix, std::chrono::milliseconds bound = kPeerBound);
  // What followed the prefix of that line.
  [[nodiscard]] std::optional<std::string> expect_value(std::string_view prefix,
                                                        std::chrono::milliseconds bound = kPeerBound);
  // Every line seen so far, taken or not.
  [[nodiscard]] std::vector<std::string> lines() const { return all_; }

 private:
  Peer() = default;
  void read_some(int timeout_ms);
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> pending_;
  std::vector<std::string> all_;
};

// The x11_peer program: a client window of `window_class`, or the window manager.
[[nodiscard]] base::Result<std::unique_ptr<Peer>> start_client(const std::string& display,
                                                               const std::string& window_class,
                                                               const std::string& colour = "");
// The same client window without _NET_WM_PID.
[[nodiscard]] base::Result<std::unique_ptr<Peer>> start_bare_client(const std::string& display,
                                                                    const std::string& window_class);
[[nodiscard]] base::Result<std::unique_ptr<Peer>> start_window_manager(const std::string& display);
// Openbox, a real window manager (its settings are the system's defaults); up once its
// start-up is over.
[[nodiscard]] base::Result<std::unique_ptr<Peer>> start_openbox(const std::string& display);

// Key presses through XTest on a connection of the test's own. Each call returns when
// the server has processed it.
class Keyboard {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Keyboard>> open(const std::string& display);
  ~Keyboard();
  void press(std::uint32_t keysym);
  void release(std::uint32_t keysym);
  [[nodiscard]] xcb_keycode_t keycode(std::uint32_t keysym) const;
  // A keycode that gives no symbol in the current map.
  [[nodiscard]] xcb_keycode_t unused_keycode() const;
  // Puts `keysym` alone on `code` (0: no symbol), as a keyboard map change.
  void remap(xcb_keycode_t code, std::uint32_t keysym);
  void fake(xcb_keycode_t code, bool down);
  // The whole keyboard map, every keysym of every keycode.
  [[nodiscard]] std::vector<std::uint32_t> keymap() const;
  // The keycodes that give no symbol.
  [[nodiscard]] std::vector<xcb_keycode_t> unused_keycodes() const;
  // Moves the pointer to root coordinates.
  void pointer_to(std::int16_t x, std::int16_t y);
  // A mapped top-level window whose WM_CLASS class is `klass` (0: none now), and giving
  // it the input focus.
  [[nodiscard]] xcb_window_t window_of_class(std::string_view klass) const;
  void focus(xcb_window_t window);
  // Asks the window manager to activate the window (a _NET_ACTIVE_WINDOW request, as a
  // pager sends) and waits up to `bound` for the root to name it active.
  [[nodiscard]] bool activate(xcb_window_t window, std::chrono::milliseconds bound = 10s);
  // Whether the window has the property `name`.
  [[nodiscard]] bool has_property(xcb_window_t window, std::string_view name) const;
  // Asks the window manager to minimise the window (ICCCM WM_CHANGE_STATE).
  void iconify(xcb_window_t window);
  // Sets a CARDINAL property of the root window (as a window manager publishes its work
  // areas).
  void set_root_cardinals(std::string_view name, const std::vector<std::uint32_t>& values);
  // Sets the window's _NET_WM_NAME (UTF-8) and WM_NAME (Latin-1); an empty text deletes it.
  void set_titles(xcb_window_t window, std::string_view net_wm_name, std::string_view wm_name);
  // Asks for the window to go below its siblings (the window manager restacks its frame;
  // the focus stays).
  void lower(xcb_window_t window);

 private:
  Keyboard() = default;
  void sync() const;
  xcb_connection_t* c_ = nullptr;
};

// An xterm whose shell writes the first line typed into it to a file; given the input
// focus once it is up.
class TypedLine {
 public:
  [[nodiscard]] static std::unique_ptr<TypedLine> start(const std::string& display, Keyboard& keyboard);
  ~TypedLine();
  // The line once the shell wrote it (none after 10 s).
  [[nodiscard]] std::optional<std::string> line() const;

 private:
  TypedLine() = default;
  std::string dir_;
  std::unique_ptr<Peer> process_;
};

[[nodiscard]] std::string hex(std::string_view bytes);
[[nodiscard]] std::string unhex(std::string_view text);

}  // namespace platform::x11::testing
