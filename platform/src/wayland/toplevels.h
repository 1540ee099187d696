// The toplevel windows of a Wayland session through wlr-foreign-toplevel-management:
// the activated toplevel as the frontmost application (its app id as the identity, its
// title, a number of our own for the toplevel as its window), activation through the
// protocol's activate request, and the list of toplevels.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/desktop_focus.h"
#include "platform/wayland/desktop.h"
#include "platform/window_list.h"

namespace platform::wayland::detail {

class Connection;

struct Toplevels {
  std::shared_ptr<DesktopFocus> focus;
  std::shared_ptr<WindowList> windows;
};

// Fails naming the protocol when the compositor does not offer it. A withdrawn global
// (or a manager the compositor ends) turns every later call into its failure.
// `activation_bound`: how long an activation waits for the compositor to report the
// toplevel activated. `own_app_ids`: the app ids of this program's windows, never the
// frontmost application other than this program.
[[nodiscard]] base::Result<Toplevels> open_toplevels(std::shared_ptr<Connection> connection,
                                                     std::chrono::milliseconds activation_bound,
                                                     std::vector<std::string> own_app_ids = {});

// The desktop's frontmost window family: `focus` and `windows`, with the options'
// activation bound.
[[nodiscard]] base::Status open_toplevels_family(const std::shared_ptr<Connection>& connection,
                                                 const DesktopOptions& options, Desktop& desktop);

}  // namespace platform::wayland::detail
