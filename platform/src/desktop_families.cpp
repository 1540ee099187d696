// This machine's window list, workspace, accessibility and input synthesis: the X11
// session's where one was installed at start, otherwise every call answers that the
// family is unsupported; accessibility is the session's accessibility bus.
#include <unistd.h>

#include <thread>

#include "platform/accessibility.h"
#include "platform/input_synthesis.h"
#include "platform/window_list.h"
#include "platform/workspace.h"
#include "wayland/installed.h"
#include "x11/installed.h"

namespace platform {
namespace {

// The families without a backend; a Wayland session's reason names the protocol its
// compositor lacks.
class LinuxWindowList final : public WindowList {
 public:
  explicit LinuxWindowList(std::optional<std::string> reason)
      : message_(reason ? std::move(*reason) : "Window list is unsupported on Linux") {}
  base::Result<std::vector<WindowListEntry>> on_screen_windows() override { return base::fail(message_); }

 private:
  std::string message_;
};

class LinuxWorkspace final : public Workspace {
 public:
  explicit LinuxWorkspace(std::optional<std::string> reason)
      : message_(reason ? std::move(*reason) : "Workspace is unsupported on Linux") {}
  base::Result<std::optional<RunningApplication>> running_application(std::int32_t) override { return unsupported(); }
  base::Result<std::optional<RunningApplication>> frontmost_application() override { return unsupported(); }
  base::Result<std::vector<RunningApplication>> running_applications() override { return unsupported(); }
  base::Result<std::optional<std::string>> application_url(std::string_view) override { return unsupported(); }
  base::Status open_application(std::string_view, OpenCompletion) override { return unsupported(); }
  std::int32_t current_process_id() const override { return static_cast<std::int32_t>(::getpid()); }

 private:
  std::unexpected<std::string> unsupported() const { return base::fail(message_); }
  std::string message_;
};

class LinuxInputSynthesis final : public InputSynthesis {
 public:
  explicit LinuxInputSynthesis(std::optional<std::string> reason)
      : message_(reason ? std::move(*reason) : "Input synthesis is unsupported on Linux") {}
  base::Result<std::unique_ptr<InputSynthesisSession>> open() override { return base::fail(message_); }

 private:
  std::string message_;
};

}  // namespace

// The Wayland services the start chose, then the X11 ones, else the failures.
std::shared_ptr<WindowList> system_window_list() {
  if (const auto* wayland = wayland::detail::installed_wayland_desktop(); wayland && wayland->windows) {
    return wayland->windows;
  }
  if (const auto* x11 = x11::detail::installed_x11_desktop()) return x11->windows;
  return std::make_shared<LinuxWindowList>(wayland::detail::wayland_unavailable(wayland::kFocusFamily));
}
std::shared_ptr<Workspace> system_workspace() {
  if (const auto* wayland = wayland::detail::installed_wayland_desktop(); wayland && wayland->workspace) {
    return wayland->workspace;
  }
  if (const auto* x11 = x11::detail::installed_x11_desktop()) return x11->workspace;
  return std::make_shared<LinuxWorkspace>(wayland::detail::wayland_unavailable(wayland::kFocusFamily));
}
// One for the process: it keeps the bus connection and the focus it tracks. Never
// destroyed: its bus threads must not be joined while the process exits. It connects in
// the background at once, so the first question finds the bus and its focus events.
std::shared_ptr<Accessibility> system_accessibility() {
  static const auto* bus = [] {
    auto* made = new std::shared_ptr<Accessibility>(open_accessibility_bus());
    std::thread([a11y = *made] { (void)a11y->availability(); }).detach();
    return made;
  }();
  return *bus;
}
std::shared_ptr<InputSynthesis> system_input_synthesis() {
  if (const auto* wayland = wayland::detail::installed_wayland_desktop(); wayland && wayland->synthesis) {
    return wayland->synthesis;  // the virtual keyboard
  }
  if (const auto* x11 = x11::detail::installed_x11_desktop()) return x11->synthesis;  // key posting through XTest
  return std::make_shared<LinuxInputSynthesis>(wayland::detail::wayland_unavailable(wayland::kKeysFamily));
}

}  // namespace platform
