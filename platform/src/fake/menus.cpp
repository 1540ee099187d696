// The in-memory menu and tray registry.
#include "platform/fake/menus.h"

#include <set>
#include <utility>

namespace platform::fake {
namespace {

MenuItem* find_in(Menu& menu, std::string_view id) {
  for (auto& item : menu) {
    if (item.kind != MenuItem::Kind::Separator && !item.id.empty() && item.id == id) return &item;
    if (MenuItem* inner = find_in(item.items, id)) return inner;
  }
  return nullptr;
}

// Adds the ids of `menu` to `seen`; returns the first id already there.
std::optional<std::string> collect(const Menu& menu, std::set<std::string, std::less<>>& seen) {
  for (const auto& item : menu) {
    if (item.kind != MenuItem::Kind::Separator && !item.id.empty() && !seen.insert(item.id).second) return item.id;
    if (auto dup = collect(item.items, seen)) return dup;
  }
  return std::nullopt;
}

base::Status tray_not_found(std::string_view id) { return base::fail("tray not found: " + std::string(id)); }
base::Status item_not_found(std::string_view id) { return base::fail("menu item not found: " + std::string(id)); }

}  // namespace

MenuItem* FakeMenus::find_item(std::string_view item_id) {
  if (MenuItem* item = find_in(app_menu_, item_id)) return item;
  for (auto& [id, tray] : trays_) {
    if (MenuItem* item = find_in(tray.menu, item_id)) return item;
  }
  return nullptr;
}

const MenuItem* FakeMenus::find_item(std::string_view item_id) const {
  return const_cast<FakeMenus*>(this)->find_item(item_id);
}

base::Status FakeMenus::check_ids(const Menu& menu, std::string_view replacing_tray, bool replacing_app) const {
  std::set<std::string, std::less<>> seen;
  if (auto dup = collect(menu, seen)) return base::fail("duplicate menu item id: " + *dup);
  if (!replacing_app) {
    if (auto dup = collect(app_menu_, seen)) return base::fail("duplicate menu item id: " + *dup);
  }
  for (const auto& [id, tray] : trays_) {
    if (id == replacing_tray) continue;
    if (auto dup = collect(tray.menu, seen)) return base::fail("duplicate menu item id: " + *dup);
  }
  return {};
}

base::Status FakeMenus::set_app_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  if (auto ok = check_ids(menu, {}, true); !ok) return ok;
  app_menu_ = std::move(menu);
  return {};
}

base::Status FakeMenus::create_tray(std::string_view tray_id, TrayOptions options) {
  std::lock_guard lock(mutex_);
  if (trays_.contains(tray_id)) return base::fail("tray already exists: " + std::string(tray_id));
  if (auto ok = check_ids(options.menu, {}, false); !ok) return ok;
  trays_.emplace(std::string(tray_id), TrayState{std::move(options.icon_png), std::move(options.tooltip),
                                                 std::move(options.menu), options.menu_on_left_click});
  return {};
}

base::Status FakeMenus::remove_tray(std::string_view tray_id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return tray_not_found(tray_id);
  trays_.erase(it);
  return {};
}

base::Status FakeMenus::set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return tray_not_found(tray_id);
  it->second.tooltip = std::string(tooltip);
  return {};
}

base::Status FakeMenus::set_tray_icon(std::string_view tray_id, std::string icon_png) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return tray_not_found(tray_id);
  it->second.icon_png = std::move(icon_png);
  return {};
}

base::Status FakeMenus::set_tray_menu(std::string_view tray_id, Menu menu) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return tray_not_found(tray_id);
  if (auto ok = check_ids(menu, tray_id, false); !ok) return ok;
  it->second.menu = std::move(menu);
  return {};
}

base::Status FakeMenus::set_item_text(std::string_view item_id, std::string_view text) {
  std::lock_guard lock(mutex_);
  MenuItem* item = find_item(item_id);
  if (!item) return item_not_found(item_id);
  item->text = std::string(text);
  return {};
}

base::Status FakeMenus::set_item_enabled(std::string_view item_id, bool enabled) {
  std::lock_guard lock(mutex_);
  MenuItem* item = find_item(item_id);
  if (!item) return item_not_found(item_id);
  item->enabled = enabled;
  return {};
}

base::Status FakeMenus::set_item_checked(std::string_view item_id, bool checked) {
  std::lock_guard lock(mutex_);
  MenuItem* item = find_item(item_id);
  if (!item) return item_not_found(item_id);
  if (item->kind != MenuItem::Kind::Check) return base::fail("menu item is not a check item: " + std::string(item_id));
  item->checked = checked;
  return {};
}

void FakeMenus::on_menu_click(MenuHandler handler) {
  std::lock_guard lock(mutex_);
  menu_handler_ = std::move(handler);
}

void FakeMenus::on_tray_click(TrayHandler handler) {
  std::lock_guard lock(mutex_);
  tray_handler_ = std::move(handler);
}

base::Status FakeMenus::click_item(std::string_view item_id) {
  MenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    MenuItem* item = find_item(item_id);
    if (!item || item->kind == MenuItem::Kind::Submenu) return item_not_found(item_id);
    if (!item->enabled) return base::fail("menu item disabled: " + std::string(item_id));
    if (item->kind == MenuItem::Kind::Check) item->checked = !item->checked;
    handler = menu_handler_;
  }
  if (handler) handler(item_id);
  return {};
}

base::Status FakeMenus::click_tray(std::string_view tray_id, TrayClick click) {
  TrayHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!trays_.contains(tray_id)) return tray_not_found(tray_id);
    handler = tray_handler_;
  }
  if (handler) handler(tray_id, click);
  return {};
}

Menu FakeMenus::app_menu() const {
  std::lock_guard lock(mutex_);
  return app_menu_;
}

std::optional<TrayState> FakeMenus::tray(std::string_view tray_id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

std::optional<MenuItem> FakeMenus::item(std::string_view item_id) const {
  std::lock_guard lock(mutex_);
  const MenuItem* found = find_item(item_id);
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace platform::fake
