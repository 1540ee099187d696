// Real accessibility peers for tests: a private session bus with Debian's accessibility
// bus launcher on it (which starts the accessibility bus and the registry daemon), and
// GTK 3 windows (gtk_window.py, python3-gi) spoken to in lines.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process/child.h"

namespace platform::atspi::testing {

using namespace std::chrono_literals;

// Whether a missing launcher or python3-gi skips the test (outside CI) rather than
// failing it.
[[nodiscard]] bool skip_without_accessibility();

class AccessibilityBus {
 public:
  // Starts the session bus and the launcher, and waits (up to 20 s) for "org.a11y.Bus" to
  // hand out the accessibility bus's address. The test process is pointed at this session
  // bus (DBUS_SESSION_BUS_ADDRESS), as are the children it starts afterwards.
  [[nodiscard]] static base::Result<std::unique_ptr<AccessibilityBus>> start();
  // The launcher on a session bus that runs already (a scripted portal's).
  [[nodiscard]] static base::Result<std::unique_ptr<AccessibilityBus>> start_on(const std::string& session_address);
  ~AccessibilityBus();
  [[nodiscard]] const std::string& session_address() const { return session_address_; }
  [[nodiscard]] const std::string& accessibility_address() const { return a11y_address_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  AccessibilityBus() = default;
  std::string dir_;
  std::string session_address_;
  std::string a11y_address_;
  std::optional<base::process::Child> daemon_;
  std::optional<base::process::Child> launcher_;
};

// A session bus on which a scripted "org.a11y.Bus" hands out the address of a bus that
// never answers: its socket takes connections and says nothing.
class WedgedAccessibilityBus {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<WedgedAccessibilityBus>> start();
  ~WedgedAccessibilityBus();

 private:
  WedgedAccessibilityBus() = default;
  std::string dir_;
  int listener_ = -1;
  std::optional<base::process::Child> daemon_;
  std::optional<base::process::Child> service_;
};

// A GTK window of gtk_window.py on the display the environment names ("DISPLAY" or
// "WAYLAND_DISPLAY", with "GDK_BACKEND"), active once started.
class GtkWindow {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<GtkWindow>> start(const std::map<std::string, std::string>& env,
                                                                      const std::string& program_name,
                                                                      const std::string& title = "Accessibility window");
  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] bool has_terminal() const { return terminal_; }
  // Moves the keyboard focus to the widget and waits for GTK to have given it.
  [[nodiscard]] base::Status focus(std::string_view widget);
  // The widget's text as GTK holds it.
  [[nodiscard]] base::Result<std::string> text(std::string_view widget);
  [[nodiscard]] base::Status present();
  // Selects the characters [start, end) of the entry or text view (start = end: none).
  [[nodiscard]] base::Status select(std::string_view widget, int start, int end);
  // Makes the window's process own PRIMARY with the text.
  [[nodiscard]] base::Status own_primary(std::string_view text);
  // The entry's text when Enter was pressed in it, waiting up to `bound`.
  [[nodiscard]] base::Result<std::string> entry_activated(std::chrono::milliseconds bound = 20s);

 private:
  GtkWindow() = default;
  [[nodiscard]] base::Result<std::string> expect(std::string_view prefix, std::chrono::milliseconds bound = 20s);
  std::optional<base::process::Child> child_;
  int pid_ = 0;
  bool terminal_ = false;
};

}  // namespace platform::atspi::testing
