// SPDX-License-Identifier: MIT
#include "window/res/PopupMenu.h"

#include "window/res/Resource.h"

namespace res {

const MenuTemplate& LogPopupMenu()
{
    // Built once on the first call. It has one pop-up whose caption is never shown, and each entry
    // with command 0 becomes a separator in CMenu::LoadMenu.
    static const MenuTemplate menu{
        IDR_LOG_MENU,
        {
            {"POP",
             {
                 {ID_LOG_COPY, "複製到剪貼簿"},
                 {ID_LOG_SAVE, "另存新檔 ..."},
                 {0, ""},
                 {ID_LOG_CLEAR, "清除"},
                 {0, ""},
                 {ID_ROUTER_OPEN_PORT, "在路由器上開啟測試通訊埠"},
                 {ID_ROUTER_CLOSE_PORT, "移除路由器上的測試通訊埠"},
                 {0, ""},
                 {ID_CHECK_FROM_OUTSIDE, "從網際網路檢測測試通訊埠"},
                 {ID_SET_CHECK_SERVICE, "設定外部檢測服務…"},
             }},
        }};
    return menu;
}

const MenuTemplate* FindMenuTemplate(int id)
{
    // Only the log menu exists; any other id gives nullptr, and CMenu::LoadMenu then returns
    // false.
    if (id == IDR_LOG_MENU)
        return &LogPopupMenu();
    return nullptr;
}

}  // namespace res
