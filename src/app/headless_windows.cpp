// The window host without windows.
#include "app_lib/headless_windows.h"

#include <string>

namespace app_lib {
namespace {
base::Status no_window(std::string_view label) { return base::fail("window " + std::string(label) + " not found"); }
}  // namespace

base::Status HeadlessWindowHost::emit_all(std::string_view, std::string_view) { return {}; }
base::Status HeadlessWindowHost::emit_to(std::string_view label, std::string_view, std::string_view) {
  return no_window(label);
}
base::Status HeadlessWindowHost::show(std::string_view label) { return no_window(label); }
base::Status HeadlessWindowHost::hide(std::string_view label) { return no_window(label); }
base::Status HeadlessWindowHost::focus(std::string_view label) { return no_window(label); }
base::Status HeadlessWindowHost::relabel_tray(std::string_view, std::string_view) {
  return base::fail("tray", "not available");
}

}  // namespace app_lib
