// Opening a URL with its registered handler, without waiting for the handler.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace platform {

// Thread-safe. Error texts never carry the URL (it may hold dictated text).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  [[nodiscard]] virtual base::Status open_url(std::string_view url) = 0;
};

// This machine's opener: xdg-open, started and left to run; its exit is reaped on a
// detached thread.
[[nodiscard]] std::shared_ptr<UrlOpener> system_url_opener();

}  // namespace platform
