// The clipboard of a Wayland session through the compositor's data-control protocol
// (ext-data-control-v1, else wlr-data-control-unstable-v1): reading every type the
// owner offers, bounded in time and bytes, and owning the selection with a content of
// our own until another client takes it. The primary selection comes with it where the
// protocol carries one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "platform/clipboard.h"
#include "platform/wayland/desktop.h"

namespace platform::wayland::detail {

class Connection;

struct ClipboardBounds {
  // A read gives up after this long in all (an owner that never writes) and past this
  // many bytes in all.
  std::chrono::milliseconds read_bound{1000};
  std::size_t byte_bound = 64u << 20;
};

// The clipboard on the connection's seat. Fails naming both protocols when the compositor
// offers neither, or when it offers no seat. A protocol global withdrawn later turns
// every call into its failure.
[[nodiscard]] base::Result<std::shared_ptr<Clipboard>> open_clipboard(std::shared_ptr<Connection> connection,
                                                                      ClipboardBounds bounds);
// The desktop's clipboard family (`clipboard`), with the options' read bounds.
[[nodiscard]] base::Status open_clipboard_family(const std::shared_ptr<Connection>& connection,
                                                 const DesktopOptions& options, Desktop& desktop);

}  // namespace platform::wayland::detail
