// An in-memory menu and tray registry for tests: it keeps the
// menus as set and lets tests click items and tray icons.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/menus.h"

namespace platform::fake {

struct TrayState {
  std::string icon_png;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
};

// A working menu registry without a window system. Clicks are delivered on the thread
// of the test that makes them (it plays the main thread). Thread-safe.
class FakeMenus final : public Menus {
 public:
  [[nodiscard]] base::Status set_app_menu(Menu menu) override;
  [[nodiscard]] base::Status create_tray(std::string_view tray_id, TrayOptions options) override;
  [[nodiscard]] base::Status remove_tray(std::string_view tray_id) override;
  [[nodiscard]] base::Status set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) override;
  [[nodiscard]] base::Status set_tray_icon(std::string_view tray_id, std::string icon_png) override;
  [[nodiscard]] base::Status set_tray_menu(std::string_view tray_id, Menu menu) override;
  [[nodiscard]] base::Status set_item_text(std::string_view item_id, std::string_view text) override;
  [[nodiscard]] base::Status set_item_enabled(std::string_view item_id, bool enabled) override;
  [[nodiscard]] base::Status set_item_checked(std::string_view item_id, bool checked) override;
  void on_menu_click(MenuHandler handler) override;
  void on_tray_click(TrayHandler handler) override;

  // Acts as the user choosing an item: fails for an unknown id, a separator, a submenu
  // title or a disabled item ("menu item disabled: <id>"). A check item flips first.
  [[nodiscard]] base::Status click_item(std::string_view item_id);
  // Acts as the user clicking a tray icon.
  [[nodiscard]] base::Status click_tray(std::string_view tray_id, TrayClick click);

  [[nodiscard]] Menu app_menu() const;
  [[nodiscard]] std::optional<TrayState> tray(std::string_view tray_id) const;
  // The item with this id, none when there is none.
  [[nodiscard]] std::optional<MenuItem> item(std::string_view item_id) const;

 private:
  MenuItem* find_item(std::string_view item_id);
  const MenuItem* find_item(std::string_view item_id) const;
  base::Status check_ids(const Menu& menu, std::string_view replacing_tray, bool replacing_app) const;

  mutable std::mutex mutex_;
  Menu app_menu_;
  std::map<std::string, TrayState, std::less<>> trays_;
  MenuHandler menu_handler_;
  TrayHandler tray_handler_;
};

}  // namespace platform::fake
