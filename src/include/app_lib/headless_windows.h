// The window host of a run without a window backend: no windows, no tray.
#pragma once

#include "app_lib/app_handle.h"

namespace app_lib {

// Events to every window reach none and succeed; anything addressed to a label fails
// with "window <label> not found", and the tray with "tray: not available". Thread-safe.
class HeadlessWindowHost final : public WindowHost {
 public:
  [[nodiscard]] base::Status emit_all(std::string_view event, std::string_view payload_json) override;
  [[nodiscard]] base::Status emit_to(std::string_view label, std::string_view event,
                                     std::string_view payload_json) override;
  [[nodiscard]] base::Status show(std::string_view label) override;
  [[nodiscard]] base::Status hide(std::string_view label) override;
  [[nodiscard]] base::Status focus(std::string_view label) override;
  [[nodiscard]] base::Status relabel_tray(std::string_view open_item, std::string_view quit_item) override;
};

}  // namespace app_lib
