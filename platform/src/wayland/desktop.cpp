// The Wayland desktop: one connection, the families its compositor offers, and the
// desktop installed for the system_* factories.
#include "platform/wayland/desktop.h"

#include <mutex>
#include <optional>
#include <utility>

#include "wayland/clipboard.h"
#include "wayland/connection.h"
#include "wayland/families.h"
#include "wayland/installed.h"
#include "wayland/toplevels.h"

namespace platform::wayland {
namespace detail {
namespace {

std::mutex installed_mu;
std::optional<Desktop> installed;

// The macOS key codes of the modifiers (Command, Shift, Caps Lock, Option, Control, Fn).
bool is_modifier_code(std::uint16_t code) { return code >= 54 && code <= 63; }

class AnnouncingKeys final : public KeyEventPoster {
 public:
  AnnouncingKeys(std::shared_ptr<KeyEventPoster> keys, std::shared_ptr<Clipboard> clipboard)
      : keys_(std::move(keys)), clipboard_(std::move(clipboard)) {}
  std::optional<std::size_t> post_each(std::span<const KeyEvent> events) override {
    announce(events);
    return keys_->post_each(events);
  }
  std::optional<std::size_t> post_all_or_none(std::span<const KeyEvent> events) override {
    announce(events);
    return keys_->post_all_or_none(events);
  }
  std::string failure_cause() const override { return keys_->failure_cause(); }

 private:
  void announce(std::span<const KeyEvent> events) {
    for (const auto& e : events) {
      if (e.down && !is_modifier_code(e.code)) return clipboard_->paste_keys_going_out();
    }
  }
  std::shared_ptr<KeyEventPoster> keys_;
  std::shared_ptr<Clipboard> clipboard_;
};

}  // namespace

std::string missing_protocol(std::string_view family, std::string_view interface, std::string_view protocol) {
  return std::string(family) + ": the compositor offers no " + std::string(interface) + " (" + std::string(protocol) +
         ")";
}

std::string withdrawn_protocol(std::string_view family, std::string_view interface) {
  return std::string(family) + ": the compositor withdrew " + std::string(interface);
}

const Desktop* installed_wayland_desktop() {
  std::lock_guard lock(installed_mu);
  return installed ? &*installed : nullptr;
}

std::optional<std::string> wayland_unavailable(std::string_view family) {
  std::lock_guard lock(installed_mu);
  if (!installed) return std::nullopt;
  const auto it = installed->unavailable.find(family);
  if (it == installed->unavailable.end()) return std::nullopt;
  return it->second;
}

}  // namespace detail

base::Result<Desktop> open_desktop(DesktopOptions options) {
  auto conn = detail::Connection::open(options.display);
  if (!conn) return std::unexpected(conn.error());
  Desktop desktop;
  desktop.display_name = (*conn)->display_name();
  // One line a family: its name and its opener.
  const std::pair<std::string_view, detail::FamilyOpener> families[] = {
      {kKeysFamily, &detail::open_virtual_keyboard},
      {kClipboardFamily, &detail::open_clipboard_family},
      {kFocusFamily, &detail::open_toplevels_family},
  };
  for (const auto& [family, open] : families) {
    if (auto opened = open(*conn, options, desktop); !opened) desktop.unavailable.emplace(family, opened.error());
  }
  if (desktop.keys && desktop.clipboard) desktop.keys = announcing_key_presses(desktop.keys, desktop.clipboard);
  return desktop;
}

std::shared_ptr<KeyEventPoster> announcing_key_presses(std::shared_ptr<KeyEventPoster> keys,
                                                      std::shared_ptr<Clipboard> clipboard) {
  if (!keys || !clipboard) return keys;
  return std::make_shared<detail::AnnouncingKeys>(std::move(keys), std::move(clipboard));
}

}  // namespace platform::wayland

namespace platform {

void install_system_wayland_desktop(const wayland::Desktop& desktop) {
  std::lock_guard lock(wayland::detail::installed_mu);
  wayland::detail::installed = desktop;
}

}  // namespace platform
