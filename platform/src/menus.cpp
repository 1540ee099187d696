// Builders of menu entries.
#include "platform/menus.h"

#include <utility>

namespace platform {

MenuItem menu_item(std::string id, std::string text) {
  MenuItem item;
  item.id = std::move(id);
  item.text = std::move(text);
  return item;
}

MenuItem menu_separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::Separator;
  return item;
}

MenuItem menu_submenu(std::string id, std::string text, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = MenuItem::Kind::Submenu;
  item.id = std::move(id);
  item.text = std::move(text);
  item.items = std::move(items);
  return item;
}

}  // namespace platform
