/*
 * Builds a tray with three items and checks it through the GTK menu it exposes: the labels in the
 * given order, the enabled flag as both the tray and the widget report it, and the ids handed back
 * on activation. It needs a display, since gtk_init_check fails without one and the test ends
 * there.
 */
#include "desktop/src/platform/tray.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

namespace sc::platform {
namespace {

TEST(Tray, MenuHoldsTheItemsInOrderAndReportsActivations) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::vector<std::string> activated;
  Tray tray({"com.example.Test", "Сорелинд облако", "folder-remote",
             {{"open", "Открыть", true}, {"update_now", "Обновить и перезапустить", false}, {"exit", "Выход", true}},
             [&](std::string_view id) { activated.emplace_back(id); }});
  std::vector<std::string> labels;
  std::vector<GtkMenuItem*> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(tray.menu()));
  for (GList* it = children; it != nullptr; it = it->next) {
    items.push_back(GTK_MENU_ITEM(it->data));
    labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(it->data)));
  }
  // Frees the list nodes alone: the widgets belong to the menu, so the pointers kept in `items`
  // stay usable below.
  g_list_free(children);
  EXPECT_EQ(labels, (std::vector<std::string>{"Открыть", "Обновить и перезапустить", "Выход"}));
  EXPECT_TRUE(tray.enabled("open"));
  EXPECT_FALSE(tray.enabled("update_now"));
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(items[1])));
  tray.set_enabled("update_now", true);
  EXPECT_TRUE(tray.enabled("update_now"));
  for (auto* item : items) gtk_menu_item_activate(item);
  EXPECT_EQ(activated, (std::vector<std::string>{"open", "update_now", "exit"}));
}

}  // namespace
}  // namespace sc::platform
