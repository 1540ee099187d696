// The application menu and the status-bar tray items: their contents, labels and the
// clicks the user makes on them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// One menu entry. Ids are unique across the application menu and every tray menu;
// separators have no id and cannot be clicked.
struct MenuItem {
  enum class Kind { Normal, Check, Separator, Submenu };
  Kind kind = Kind::Normal;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;           // Check items only
  std::string accelerator;        // e.g. "CmdOrCtrl+Q"; empty: none
  std::vector<MenuItem> items;    // Submenu items only
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

[[nodiscard]] MenuItem menu_item(std::string id, std::string text);
[[nodiscard]] MenuItem menu_separator();
[[nodiscard]] MenuItem menu_submenu(std::string id, std::string text, std::vector<MenuItem> items);

using Menu = std::vector<MenuItem>;

// A status-bar tray item.
struct TrayOptions {
  std::string icon_png;            // PNG bytes; empty: the application icon
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;  // false: a left click only reports the click
};

enum class TrayClick { Left, Right, Double };

// Menu item clicks, with the item id. Tray clicks, with the tray id and the button.
using MenuHandler = std::function<void(std::string_view item_id)>;
using TrayHandler = std::function<void(std::string_view tray_id, TrayClick click)>;

// Menus and tray items.
//
// Safe from any thread (a backend marshals to the main thread itself). Handlers run on
// the main thread, one at a time, outside any lock of the registry, so they may call back
// into it. Errors: "menu item not found: <id>", "tray not found: <id>", "tray already
// exists: <id>", "duplicate menu item id: <id>"; what the machine has no service for fails
// with an "unsupported" error.
class Menus {
 public:
  virtual ~Menus() = default;

  // Replaces the application menu.
  [[nodiscard]] virtual base::Status set_app_menu(Menu menu) = 0;

  [[nodiscard]] virtual base::Status create_tray(std::string_view tray_id, TrayOptions options) = 0;
  [[nodiscard]] virtual base::Status remove_tray(std::string_view tray_id) = 0;
  [[nodiscard]] virtual base::Status set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) = 0;
  [[nodiscard]] virtual base::Status set_tray_icon(std::string_view tray_id, std::string icon_png) = 0;
  [[nodiscard]] virtual base::Status set_tray_menu(std::string_view tray_id, Menu menu) = 0;

  // Change one item wherever it is (application menu or a tray menu).
  [[nodiscard]] virtual base::Status set_item_text(std::string_view item_id, std::string_view text) = 0;
  [[nodiscard]] virtual base::Status set_item_enabled(std::string_view item_id, bool enabled) = 0;
  [[nodiscard]] virtual base::Status set_item_checked(std::string_view item_id, bool checked) = 0;

  // Install the click handlers (each replaces the last one).
  virtual void on_menu_click(MenuHandler handler) = 0;
  virtual void on_tray_click(TrayHandler handler) = 0;
};

}  // namespace platform
