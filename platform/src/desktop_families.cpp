// This machine's window list, workspace, accessibility and input synthesis: the X11
// session's where one was installed at start; otherwise (and for accessibility always)
// every call answers that the family is unsupported.
#include <unistd.h>

#include "platform/accessibility.h"
#include "platform/input_synthesis.h"
#include "platform/window_list.h"
#include "platform/workspace.h"
#include "x11/installed.h"

namespace platform {
namespace {

class LinuxWindowList final : public WindowList {
 public:
  base::Result<std::vector<WindowListEntry>> on_screen_windows() override {
    return base::fail("Window list is unsupported on Linux");
  }
};

class LinuxWorkspace final : public Workspace {
 public:
  base::Result<std::optional<RunningApplication>> running_application(std::int32_t) override { return unsupported(); }
  base::Result<std::optional<RunningApplication>> frontmost_application() override { return unsupported(); }
  base::Result<std::vector<RunningApplication>> running_applications() override { return unsupported(); }
  base::Result<std::optional<std::string>> application_url(std::string_view) override { return unsupported(); }
  base::Status open_application(std::string_view, OpenCompletion) override { return unsupported(); }
  std::int32_t current_process_id() const override { return static_cast<std::int32_t>(::getpid()); }

 private:
  static std::unexpected<std::string> unsupported() { return base::fail("Workspace is unsupported on Linux"); }
};

class LinuxAccessibility final : public Accessibility {
 public:
  base::Result<FocusedElementCopy> copy_focused_element() override {
    return base::fail("Accessibility is unsupported on Linux");
  }
};

class LinuxInputSynthesis final : public InputSynthesis {
 public:
  base::Result<std::unique_ptr<InputSynthesisSession>> open() override {
    return base::fail("Input synthesis is unsupported on Linux");
  }
};

}  // namespace

std::shared_ptr<WindowList> system_window_list() {
  if (const auto* x11 = x11::detail::installed_x11_desktop()) return x11->windows;
  return std::make_shared<LinuxWindowList>();
}
std::shared_ptr<Workspace> system_workspace() {
  if (const auto* x11 = x11::detail::installed_x11_desktop()) return x11->workspace;
  return std::make_shared<LinuxWorkspace>();
}
std::shared_ptr<Accessibility> system_accessibility() { return std::make_shared<LinuxAccessibility>(); }
std::shared_ptr<InputSynthesis> system_input_synthesis() {
  if (const auto* x11 = x11::detail::installed_x11_desktop()) return x11->synthesis;  // key posting through XTest
  return std::make_shared<LinuxInputSynthesis>();
}

}  // namespace platform
