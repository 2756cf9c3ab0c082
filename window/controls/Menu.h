// SPDX-License-Identifier: MIT
#pragma once

#include <QPoint>
#include <memory>

class QAction;
class QMenu;

// A menu built from a menu resource; it lives as long as this object. Each item
// carries its command id.
class CMenu {
public:
    CMenu();
    ~CMenu();
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    // Builds menu resource `id`; false when there is no such menu.
    bool LoadMenu(int id);
    // The pop-up at `index` of the loaded menu, or nullptr.
    QMenu* GetSubMenu(int index) const;

    // The command id of a menu item; 0 for none.
    static int CommandId(const QAction* item);

private:
    std::unique_ptr<QMenu> m_menu;
};
