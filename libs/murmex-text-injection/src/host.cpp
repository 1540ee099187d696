// The product's host services: steady clock, the stand-in desktop focus layer.
#include "murmex_text_injection/host.h"

#include <thread>

namespace murmex_text_injection {
namespace {

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

class UnsupportedDesktopFocus final : public DesktopFocus {
 public:
  base::Status activate_app(const DesktopAppIdentity&) override { return unsupported(); }
  base::Status frontmost_matches(const DesktopAppIdentity&) override { return unsupported(); }

 private:
  static base::Status unsupported() { return std::unexpected(std::string("Desktop app focus is unsupported on linux")); }
};

}  // namespace

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

DesktopFocus& unsupported_desktop_focus() {
  static UnsupportedDesktopFocus focus;
  return focus;
}

const Host& default_host() {
  static const Host host{};
  return host;
}

}  // namespace murmex_text_injection
