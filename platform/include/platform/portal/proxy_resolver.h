// The desktop's proxy settings through the desktop portal's ProxyResolver interface: the
// proxies the desktop would use for a URL, as the user set them in the desktop's own
// settings (which a program started from the desktop does not find in its environment).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::portal {

// Asks the portal's `Lookup` for a URL: the proxies in the desktop's order ("direct://"
// for none, else "http://host:port", "socks://host:port", ...). Connects on first use,
// again after a failed call, and not before 60 s after a failed connect (which answers
// its error at once meanwhile); each answer is bounded by `bound`. Errors: no session bus,
// no portal, a portal without the interface ("proxy settings: the desktop portal offers
// no ProxyResolver interface on this desktop"), or the call's failure. Thread-safe.
class ProxyResolver {
 public:
  explicit ProxyResolver(std::chrono::milliseconds bound = std::chrono::milliseconds(1500));
  ~ProxyResolver();
  ProxyResolver(const ProxyResolver&) = delete;
  ProxyResolver& operator=(const ProxyResolver&) = delete;

  [[nodiscard]] base::Result<std::vector<std::string>> lookup(std::string_view url);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform::portal
