#include "platform/fake/menus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Menu;
using platform::MenuItem;
using platform::TrayClick;
using platform::TrayOptions;
using platform::menu_item;
using platform::menu_separator;
using platform::menu_submenu;
using platform::fake::FakeMenus;

TrayOptions tray_with(Menu menu) {
  TrayOptions o;
  o.tooltip = "Murmex";
  o.menu = std::move(menu);
  return o;
}

TEST(FakeMenus, TrayItemsCanBeRelabelledWhereverTheyAre) {
  FakeMenus m;
  ASSERT_TRUE(m.set_app_menu({menu_submenu("app", "Murmex", {menu_item("about", "About"), menu_separator()})}));
  ASSERT_TRUE(m.create_tray("main", tray_with({menu_item("open", "Open Murmex"), menu_separator(),
                                               menu_item("quit", "Quit")})));
  // Relabelling by locale, as the settings do on a locale change.
  ASSERT_TRUE(m.set_item_text("open", "打开 Murmex"));
  ASSERT_TRUE(m.set_item_text("quit", "退出"));
  ASSERT_TRUE(m.set_item_text("about", "关于"));
  EXPECT_EQ(m.tray("main")->menu[0].text, "打开 Murmex");
  EXPECT_EQ(m.tray("main")->menu[2].text, "退出");
  EXPECT_EQ(m.app_menu()[0].items[0].text, "关于");
  EXPECT_EQ(m.set_item_text("missing", "x").error(), "menu item not found: missing");

  ASSERT_TRUE(m.set_tray_tooltip("main", "Murmex (recording)"));
  ASSERT_TRUE(m.set_tray_icon("main", "\x89PNG"));
  EXPECT_EQ(m.tray("main")->tooltip, "Murmex (recording)");
  EXPECT_EQ(m.tray("main")->icon_png, "\x89PNG");
}

TEST(FakeMenus, RefusesDuplicateIdsAndUnknownTrays) {
  FakeMenus m;
  ASSERT_TRUE(m.create_tray("main", tray_with({menu_item("quit", "Quit")})));
  EXPECT_EQ(m.create_tray("main", tray_with({})).error(), "tray already exists: main");
  EXPECT_EQ(m.set_app_menu({menu_item("quit", "Quit")}).error(), "duplicate menu item id: quit");
  EXPECT_EQ(m.create_tray("other", tray_with({menu_item("a", "A"), menu_item("a", "A")})).error(),
            "duplicate menu item id: a");
  // Replacing a tray's own menu may keep its ids.
  EXPECT_TRUE(m.set_tray_menu("main", {menu_item("quit", "Quit"), menu_item("open", "Open")}));
  const std::string missing = "tray not found: gone";
  EXPECT_EQ(m.set_tray_tooltip("gone", "x").error(), missing);
  EXPECT_EQ(m.set_tray_menu("gone", {}).error(), missing);
  EXPECT_EQ(m.click_tray("gone", TrayClick::Left).error(), missing);
  ASSERT_TRUE(m.remove_tray("main"));
  EXPECT_EQ(m.remove_tray("main").error(), "tray not found: main");
  EXPECT_FALSE(m.item("quit"));
}

TEST(FakeMenus, ClicksReachTheHandlersAndMayCallBackIn) {
  FakeMenus m;
  MenuItem mute = menu_item("mute", "Mute");
  mute.kind = MenuItem::Kind::Check;
  ASSERT_TRUE(m.create_tray("main", tray_with({menu_item("open", "Open"), mute, menu_separator(),
                                               menu_submenu("more", "More", {menu_item("quit", "Quit")})})));
  std::vector<std::string> clicks;
  m.on_menu_click([&](std::string_view id) {
    clicks.emplace_back(id);
    if (id == "quit") {
      EXPECT_TRUE(m.set_item_enabled("open", false));  // re-entrant
    }
  });
  std::vector<TrayClick> tray_clicks;
  m.on_tray_click([&](std::string_view id, TrayClick c) {
    EXPECT_EQ(id, "main");
    tray_clicks.push_back(c);
  });

  ASSERT_TRUE(m.click_item("open"));
  ASSERT_TRUE(m.click_item("mute"));
  EXPECT_TRUE(m.item("mute")->checked);
  ASSERT_TRUE(m.click_item("quit"));
  EXPECT_EQ(m.click_item("open").error(), "menu item disabled: open");
  EXPECT_EQ(m.click_item("more").error(), "menu item not found: more");
  EXPECT_EQ(m.click_item("").error(), "menu item not found: ");
  ASSERT_TRUE(m.click_tray("main", TrayClick::Left));
  ASSERT_TRUE(m.click_tray("main", TrayClick::Double));
  EXPECT_EQ(clicks, (std::vector<std::string>{"open", "mute", "quit"}));
  EXPECT_EQ(tray_clicks, (std::vector<TrayClick>{TrayClick::Left, TrayClick::Double}));
  EXPECT_FALSE(m.set_item_checked("open", true));
}

}  // namespace
