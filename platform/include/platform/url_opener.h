// Opening a URL with its registered handler.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace platform {

// How long an open waits for the opener to answer.
inline constexpr std::chrono::milliseconds kUrlOpenBound{2000};

// Thread-safe. open_url blocks up to kUrlOpenBound (twice where the desktop is asked for
// the scheme's handler first): call it on a blocking pool, never on an event loop.
// Error texts never carry the URL (it may hold dictated text).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  [[nodiscard]] virtual base::Status open_url(std::string_view url) = 0;
};

// This machine's opener: fails at once where xdg-mime names no handler for the URL's
// scheme (http, https and file have xdg-open's fallbacks), else runs xdg-open and awaits
// its exit: a non-zero exit fails, and one still running after kUrlOpenBound counts as
// opened and is reaped on a detached thread.
[[nodiscard]] std::shared_ptr<UrlOpener> system_url_opener();

}  // namespace platform
