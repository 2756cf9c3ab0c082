// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>
#include <vector>

namespace res {

struct MenuItem {
    int command;            // 0 for a separator
    std::string_view text;  // UTF-8
};

struct MenuPopup {
    std::string_view caption;  // UTF-8; never shown for a pop-up menu
    std::vector<MenuItem> items;
};

struct MenuTemplate {
    int id;
    std::vector<MenuPopup> popups;
};

// Menu 156: the log's pop-up menu.
const MenuTemplate& LogPopupMenu();

// The menu resource with the given id, or nullptr.
const MenuTemplate* FindMenuTemplate(int id);

}  // namespace res
