// The product's host services: steady clock, the desktop focus adapter.
#include "murmex_text_injection/host.h"

#include <thread>

#include "platform/desktop_focus.h"

namespace murmex_text_injection {
namespace {

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

class PlatformDesktopFocus final : public DesktopFocus {
 public:
  explicit PlatformDesktopFocus(std::shared_ptr<platform::DesktopFocus> focus) : focus_(std::move(focus)) {}
  base::Status activate_app(const DesktopAppIdentity& identity) override {
    auto done = focus_->activate_app(convert(identity));
    if (!done) return std::unexpected(done.error().message);
    return {};
  }
  base::Status frontmost_matches(const DesktopAppIdentity& identity) override {
    auto done = focus_->frontmost_matches(convert(identity));
    if (!done) return std::unexpected(done.error().message);
    return {};
  }
  base::Status activate_terminal_window(std::optional<std::uint32_t> process_id,
                                        const std::optional<std::string>& tty) override {
    auto done = focus_->activate_terminal_window(process_id, tty);
    if (!done) return std::unexpected(done.error().message);
    return {};
  }
  base::Result<std::string> front_window_title() override {
    auto app = focus_->current_app();
    if (!app) return std::unexpected(app.error().message);
    if (!app->window_title) return std::unexpected(std::string("The front window has no title"));
    return *app->window_title;
  }

 private:
  static platform::DesktopAppIdentity convert(const DesktopAppIdentity& identity) {
    return platform::DesktopAppIdentity{.macos_bundle_ids = identity.macos_bundle_ids,
                                        .macos_app_names = identity.macos_app_names,
                                        .windows_exes = identity.windows_exes,
                                        .windows_app_user_model_ids = identity.windows_app_user_model_ids,
                                        .display_name = identity.display_name};
  }
  const std::shared_ptr<platform::DesktopFocus> focus_;
};

}  // namespace

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

std::shared_ptr<DesktopFocus> desktop_focus_over(std::shared_ptr<platform::DesktopFocus> focus) {
  return std::make_shared<PlatformDesktopFocus>(std::move(focus));
}

Host with_desktop_focus(Host host, std::shared_ptr<platform::DesktopFocus> focus) {
  host.desktop_owner = desktop_focus_over(std::move(focus));
  host.desktop = host.desktop_owner.get();
  return host;
}

const Host& default_host() {
  static const Host host{};
  return host;
}

}  // namespace murmex_text_injection
