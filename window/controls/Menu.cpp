// SPDX-License-Identifier: MIT
#include "window/controls/Menu.h"

#include "window/res/PopupMenu.h"

#include <QAction>
#include <QMenu>

namespace {

// Passes the view's explicit length, so the view need not end with a null character.
QString Utf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

CMenu::CMenu() = default;

CMenu::~CMenu() = default;

bool CMenu::LoadMenu(int id)
{
    // An unknown id returns before anything changes, so a menu loaded earlier stays in place.
    const res::MenuTemplate* tmpl = res::FindMenuTemplate(id);
    if (!tmpl)
        return false;
    // The menu is built locally and moved into m_menu only when complete. Moving it in destroys
    // any earlier menu and every QMenu pointer that GetSubMenu handed out for it.
    auto menu = std::make_unique<QMenu>();
    for (const res::MenuPopup& popup : tmpl->popups) {
        QMenu* sub = menu->addMenu(Utf8(popup.caption));
        for (const res::MenuItem& item : popup.items) {
            // Command 0 marks a separator, so no action ever stores 0, which CommandId uses to
            // mean none.
            if (item.command == 0) {
                sub->addSeparator();
                continue;
            }
            QAction* action = sub->addAction(Utf8(item.text));
            action->setData(item.command);
        }
    }
    m_menu = std::move(menu);
    return true;
}

QMenu* CMenu::GetSubMenu(int index) const
{
    // Indexes count the top-level actions, one per pop-up. The log menu has one pop-up, so only
    // index 0 gives a menu. The pop-up it returns stays owned by m_menu.
    if (!m_menu || index < 0 || index >= m_menu->actions().size())
        return nullptr;
    return m_menu->actions().at(index)->menu();
}

int CMenu::CommandId(const QAction* item)
{
    // An action with no int data, such as a separator, reads as 0.
    return item ? item->data().toInt() : 0;
}
