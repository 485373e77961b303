// The GTK menu and icon behind the tray, without a tray host. GTK runs on
// this binary's private Xvfb (the environment x11_input_test.cpp sets up).

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gtk/status_icon_tray.h"
#include "platform/linux/gtk/window_icon.h"

namespace quorvel::gtk {
namespace {

using Entries = std::vector<std::shared_ptr<TrayMenuEntry>>;

// The popup menu whose first item carries `first_label`, found the way a
// user meets it: among GTK's windows.
GtkMenuShell* find_menu(const std::string& first_label) {
    GList* windows = gtk_window_list_toplevels();
    GtkMenuShell* found = nullptr;
    for (GList* node = windows; node != nullptr && found == nullptr; node = node->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
        if (child == nullptr || !GTK_IS_MENU(child)) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        if (items != nullptr && GTK_IS_MENU_ITEM(items->data) &&
            first_label == gtk_menu_item_get_label(GTK_MENU_ITEM(items->data))) {
            found = GTK_MENU_SHELL(child);
        }
        g_list_free(items);
    }
    g_list_free(windows);
    return found;
}

std::vector<GtkWidget*> items_of(GtkMenuShell* menu) {
    std::vector<GtkWidget*> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* node = children; node != nullptr; node = node->next) items.push_back(GTK_WIDGET(node->data));
    g_list_free(children);
    return items;
}

class StatusIconTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(gdk_display_get_default(), nullptr) << "GTK has no display";
        ASSERT_TRUE(install_default_window_icon().has_value());
    }
};

TEST_F(StatusIconTrayTest, MenuShowsTheEntriesInOrderAsPlainText) {
    StatusIconTray tray;
    Entries entries;
    for (const char* label : {"Open Quorvel Read", "", "Read selected text  (Ctrl+Alt+R)", "Start at login"}) {
        const std::string text = label;
        if (text.empty()) {
            entries.push_back(*tray.create_separator());
        } else if (text == "Start at login") {
            entries.push_back(*tray.create_check_item("autostart", text, true));
        } else {
            entries.push_back(*tray.create_item("id", text));
        }
    }
    const auto made = tray.create_menu(entries);
    ASSERT_TRUE(made.has_value());

    GtkMenuShell* menu = find_menu("Open Quorvel Read");
    ASSERT_NE(menu, nullptr);
    const auto items = items_of(menu);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[1]));
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[2])), "Read selected text  (Ctrl+Alt+R)");
    EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(items[2])));
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[3]));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[3])));
    for (GtkWidget* item : items) EXPECT_TRUE(gtk_widget_get_sensitive(item));
}

TEST_F(StatusIconTrayTest, AnEntryShowsANewLabelAsPlainTextAndASeparatorRefusesOne) {
    StatusIconTray tray;
    auto open = *tray.create_item("open", "Open (relabel)");
    auto read = *tray.create_item("read_sel", "Read selected text  (Ctrl+Alt+R)");
    auto separator = *tray.create_separator();
    auto menu = tray.create_menu({open, separator, read});
    ASSERT_TRUE(menu.has_value());
    GtkMenuShell* shell = find_menu("Open (relabel)");
    ASSERT_NE(shell, nullptr);
    const auto items = items_of(shell);

    for (const char* label : {"Read selected text", "Read selected text  (Meta+_R)"}) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(read->set_label(label).has_value());
        EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items.at(2))), label);
        EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(items.at(2))));
    }
    EXPECT_FALSE(separator->set_label("Stop reading").has_value());
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items.at(0))), "Open (relabel)");
}

TEST_F(StatusIconTrayTest, ChoicesReachTheHandlerAndTheMarkFollowsOnlyWhatItSets) {
    StatusIconTray tray;
    auto open = *tray.create_item("open", "Open (choices)");
    auto check = *tray.create_check_item("autostart", "Start at login", false);
    auto menu = tray.create_menu({open, *tray.create_separator(), check});
    ASSERT_TRUE(menu.has_value());
    GtkMenuShell* shell = find_menu("Open (choices)");
    ASSERT_NE(shell, nullptr);
    const auto items = items_of(shell);
    GtkCheckMenuItem* mark = GTK_CHECK_MENU_ITEM(items.at(2));

    std::vector<std::string> chosen;
    std::vector<bool> marks_seen;  // the mark while the handler ran
    std::optional<bool> answer;    // what the handler sets; nothing when empty
    TrayIconOptions options{
        .id = "main",
        .image = tray.default_window_icon(),
        .tooltip = "Quorvel Read: Ctrl+Alt+R reads selected text",
        .menu = *menu,
        .menu_on_left_click = false,
        .on_menu_event =
            [&](std::string_view id) {
                chosen.emplace_back(id);
                marks_seen.push_back(gtk_check_menu_item_get_active(mark) != FALSE);
                if (id == "autostart" && answer) {
                    ASSERT_TRUE(check->set_checked(*answer).has_value());
                }
            },
        .on_icon_event = {},
    };
    ASSERT_TRUE(tray.create_tray_icon(std::move(options)).has_value());

    gtk_menu_shell_activate_item(shell, items[0], TRUE);
    EXPECT_EQ(chosen, std::vector<std::string>{"open"});

    struct Step {
        std::optional<bool> answer;
        bool mark_after;
    };
    const Step steps[] = {{std::nullopt, false}, {true, true}, {true, true}, {std::nullopt, true}, {false, false}};
    bool mark_before = false;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.answer ? (*step.answer ? "sets on" : "sets off") : "sets nothing");
        answer = step.answer;
        gtk_menu_shell_activate_item(shell, items[2], TRUE);
        EXPECT_EQ(chosen.back(), "autostart");
        EXPECT_EQ(marks_seen.back(), mark_before);  // GTK's own flip is already undone
        EXPECT_EQ(gtk_check_menu_item_get_active(mark) != FALSE, step.mark_after);
        mark_before = step.mark_after;
    }
    EXPECT_EQ(chosen.size(), 1u + std::size(steps));

    // Setting the mark from outside is not a choice.
    ASSERT_TRUE(check->set_checked(true).has_value());
    EXPECT_TRUE(gtk_check_menu_item_get_active(mark));
    EXPECT_EQ(chosen.size(), 1u + std::size(steps));
}

struct ForeignEntry : TrayMenuEntry {};
struct ForeignImage : TrayImage {};

TEST_F(StatusIconTrayTest, RefusesWhatItDidNotMakeOrWhatIsAlreadyInUse) {
    StatusIconTray tray;
    auto item = *tray.create_item("open", "Open (refusals)");
    EXPECT_FALSE(tray.create_menu({std::make_shared<ForeignEntry>()}).has_value());
    auto menu = tray.create_menu({item});
    ASSERT_TRUE(menu.has_value());
    EXPECT_FALSE(tray.create_menu({item}).has_value());

    TrayIconOptions foreign_image{.id = "main", .image = std::make_shared<ForeignImage>(), .menu = *menu};
    EXPECT_FALSE(tray.create_tray_icon(std::move(foreign_image)).has_value());
    TrayIconOptions first{.id = "main", .image = tray.default_window_icon(), .menu = *menu,
                          .on_menu_event = [](std::string_view) {}};
    ASSERT_TRUE(tray.create_tray_icon(std::move(first)).has_value());
    TrayIconOptions second{.id = "second", .image = tray.default_window_icon(), .menu = *menu,
                           .on_menu_event = [](std::string_view) {}};
    EXPECT_FALSE(tray.create_tray_icon(std::move(second)).has_value());
}

TEST_F(StatusIconTrayTest, DefaultIconIsTheWindowsDefaultIconList) {
    StatusIconTray tray;
    gtk_window_set_default_icon_list(nullptr);
    EXPECT_EQ(tray.default_window_icon(), nullptr);
    ASSERT_TRUE(install_default_window_icon().has_value());
    EXPECT_NE(tray.default_window_icon(), nullptr);
}

}  // namespace
}  // namespace quorvel::gtk
