// Real Wayland peers for tests: a headless sway of the test's own, run as an unprivileged
// user (sway refuses root) with a private runtime directory, programs started inside its
// session as that user, and a foot terminal whose command writes what it receives to a file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "xvfb_fixture.h"

namespace platform::wayland::testing {

using namespace std::chrono_literals;

// A headless sway for one test, stopped (with every program started in it) with the
// object. Its socket is an absolute path, usable as WAYLAND_DISPLAY by this process.
class Sway {
 public:
  struct Options {
    // Lines added to the test's minimal sway configuration.
    std::vector<std::string> config;
    // Whether sway starts XWayland at once (off by default: no X display wanted).
    bool xwayland = false;
  };
  // Fails when sway is not installed, no unprivileged user exists, or sway does not
  // come up within 10 s (the message then ends with its log's last line).
  [[nodiscard]] static base::Result<std::unique_ptr<Sway>> start(const Options& options);
  [[nodiscard]] static base::Result<std::unique_ptr<Sway>> start() { return start(Options{}); }
  ~Sway();
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // The compositor's socket (absolute path) and its runtime directory.
  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] const std::string& runtime_dir() const { return dir_; }
  // Runs swaymsg with `args` against this sway; its standard output, or why it failed.
  [[nodiscard]] base::Result<std::string> swaymsg(const std::vector<std::string>& args) const;
  // Starts `argv` (argv[0] a path or a name on PATH) as sway's user in its session, with
  // `env` ("NAME=value") on top of the session's own; its standard output and error go
  // to `log` when given. The program is stopped with the compositor at the latest.
  [[nodiscard]] base::Result<int> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                                        const std::string& log = "");
  void stop(int pid);
  // Runs `argv` as `spawn` does and waits up to 10 s for it to end; its standard output
  // and error, or why it failed (its last line when it exited non-zero).
  [[nodiscard]] base::Result<std::string> run(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env = {}) const;
  // The X display of sway's XWayland (":1"), as its session's programs see it, open to
  // this process's user too; fails when sway was started without XWayland or it is not
  // up within 10 s.
  [[nodiscard]] base::Result<std::string> x_display() const;
  // The app id of the focused window now (empty: none), from sway's tree.
  [[nodiscard]] std::string focused_app_id() const;
  // Waits up to `bound` for the window of `app_id` to have the focus.
  [[nodiscard]] bool wait_focused(std::string_view app_id, std::chrono::milliseconds bound = 10s) const;
  // A directory the session's user may write and this process read, removed with sway.
  [[nodiscard]] base::Result<std::string> make_dir(std::string_view name) const;

 private:
  Sway() = default;
  [[nodiscard]] std::vector<std::string> session_env(const std::vector<std::string>& env) const;
  int pid_ = -1;
  unsigned uid_ = 0;
  unsigned gid_ = 0;
  std::string dir_;
  std::string display_;
  std::string ipc_;
  std::vector<int> children_;
};

// Whether a missing sway skips the test (outside CI) rather than failing it.
[[nodiscard]] bool skip_without_sway();

// A foot terminal in the session whose command writes every byte it receives to a file
// (no echo, no line editing; Enter arrives as a newline). It has the focus once started.
class TypedText {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<TypedText>> start(Sway& sway, const std::string& app_id = "foot");
  ~TypedText();
  // Everything received so far.
  [[nodiscard]] std::string text() const;
  // Waits up to `bound` for the text to end with `suffix`; the text then (or as it stands
  // at the bound).
  [[nodiscard]] std::string wait_for(std::string_view suffix, std::chrono::milliseconds bound = 10s) const;
  [[nodiscard]] const std::string& app_id() const { return app_id_; }
  // Forgets what was received so far.
  void clear() const;
  // A seat that had no keyboard gains one with the first virtual keyboard, and foot asks
  // for its keyboard only then: keys sent before are lost. Runs `probe` (which types
  // something) until foot receives it, up to 10 s, then clears the text.
  [[nodiscard]] bool await_keyboard(const std::function<void()>& probe) const;

 private:
  TypedText() = default;
  Sway* sway_ = nullptr;
  int pid_ = -1;
  std::string file_;
  std::string app_id_;
};

// The scripted compositor (stub_compositor.cpp) on a socket of its own: a seat and the
// virtual keyboard manager, or only the globals named. Its lines ("bound ...",
// "request <interface>.<request> <args>") come through `peer`; "withdraw <interface>"
// removes a global.
class StubCompositor {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<StubCompositor>> start(const std::vector<std::string>& globals = {});
  ~StubCompositor();
  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] x11::testing::Peer& peer() { return *peer_; }

 private:
  StubCompositor() = default;
  std::string dir_;
  std::string display_;
  std::unique_ptr<x11::testing::Peer> peer_;
};

}  // namespace platform::wayland::testing
