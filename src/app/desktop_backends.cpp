// The choice of desktop backends at start and the global shortcuts' start-up entry.
#include "app_lib/desktop_backends.h"

#include <mutex>
#include <optional>
#include <utility>

#include "app_lib/run.h"
#include "app_lib/startup_service.h"
#include "murmex_desktop/system_input.h"
#include "platform/unavailable_services.h"
#include "platform/x11/desktop.h"

namespace app_lib {
namespace {

namespace si = shortcut::system_input;
using startup_service::StartupServiceStatus;

constexpr std::string_view kEntryId = "global_shortcuts";
constexpr std::string_view kEntryLabel = "Global Shortcuts";

base::Result<platform::x11::HotkeyChord> parse_hotkey(std::string_view text) {
  auto parsed = si::parse_system_shortcut(text);
  if (!parsed) return std::unexpected(parsed.error());
  platform::x11::HotkeyChord chord;
  for (auto m : parsed->modifiers) chord.modifiers.push_back(si::modifier_keycode(m));
  if (parsed->key) chord.key = si::keycode_of(*parsed->key);
  return chord;
}

// Registrations pass through; a refused one marks the start-up entry failed with the
// refusal, once the application is there to show it.
class ReportingShortcuts final : public platform::GlobalShortcuts {
 public:
  explicit ReportingShortcuts(std::shared_ptr<platform::GlobalShortcuts> inner) : inner_(std::move(inner)) {}

  void attach(const AppHandle& app) {
    std::lock_guard lock(mu_);
    app_ = app;
  }
  void detach() {
    std::lock_guard lock(mu_);
    app_.reset();
  }

  base::Status register_shortcut(std::string_view shortcut, platform::ShortcutHandler handler) override {
    auto registered = inner_->register_shortcut(shortcut, std::move(handler));
    if (!registered) {
      std::optional<AppHandle> app;
      {
        std::lock_guard lock(mu_);
        app = app_;
      }
      if (app) startup_service::mark(*app, kEntryId, kEntryLabel, StartupServiceStatus::failed, registered.error());
    }
    return registered;
  }
  base::Status unregister_shortcut(std::string_view shortcut) override { return inner_->unregister_shortcut(shortcut); }
  bool is_registered(std::string_view shortcut) const override { return inner_->is_registered(shortcut); }
  std::vector<std::string> registered() const override { return inner_->registered(); }

 private:
  std::shared_ptr<platform::GlobalShortcuts> inner_;
  std::mutex mu_;
  std::optional<AppHandle> app_;
};

}  // namespace

DesktopBackends choose_desktop_backends(const char* display, const char* wayland_display) {
  auto desktop = display && *display
                     ? platform::x11::open_desktop({.display = display, .parse_hotkey = parse_hotkey})
                     : base::Result<platform::x11::Desktop>(base::fail("no X display named (DISPLAY is not set)"));
  if (desktop) {
    auto message = "X11 display " + desktop->display_name;
    return {desktop->shortcuts, desktop->key_state, true, std::move(message), std::move(*desktop)};
  }
  const auto reason = platform::x11::unavailable_reason(desktop.error(), wayland_display);
  auto shortcuts = std::make_shared<platform::UnavailableGlobalShortcuts>(reason);
  std::string message = shortcuts->message();
  return {std::move(shortcuts), std::make_shared<platform::UnavailableKeyState>(reason), false, std::move(message),
          std::nullopt};
}

void register_global_shortcuts_entry(AppOptions& options, DesktopBackends& backends) {
  auto reporting = std::make_shared<ReportingShortcuts>(backends.shortcuts);
  backends.shortcuts = reporting;
  options.modules.emplace_back([reporting, x11 = backends.x11, message = backends.message](const AppHandle& handle) {
    startup_service::mark(handle, kEntryId, kEntryLabel,
                          x11 ? StartupServiceStatus::ready : StartupServiceStatus::failed, message);
    reporting->attach(handle);
    handle.state<ExitHooks>().add("global_shortcuts_entry", [reporting](const AppHandle&) { reporting->detach(); });
  });
}

}  // namespace app_lib
