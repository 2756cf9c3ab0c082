// SPDX-License-Identifier: MIT
#pragma once

// Resource numbers of the program: dialog, menu, icons, cursor, strings and the
// control ids of the main window.
namespace res {

enum : int {
    IDR_MAINFRAME = 128,        // application icon; also the detect button's icon
    IDD_MAIN = 102,             // the main window's dialog template
    IDS_SOCKETS_INIT_FAILED = 103,
    IDI_LOGO = 152,             // the maker's logo
    IDC_HAND = 153,             // hand cursor over the link labels
    IDI_LOCAL_TEST = 154,       // circular check mark
    IDI_MAPPING_TEST = 155,     // firewall with an IP tag
    IDR_LOG_MENU = 156,         // the log's pop-up menu

    IDC_DETECT = 1004,
    IDC_MAPPING_TEST = 1005,
    IDC_LOG = 1007,
    IDC_LOCAL_IP = 1019,
    IDC_GATEWAY_IP = 1020,
    IDC_PUBLIC_IP = 1042,
    IDC_WEB_LINK = 1045,
    IDC_MAIL_LINK = 1046,
    IDC_PORT = 1047,
    IDC_LOCAL_TEST = 1048,

    ID_LOG_COPY = 32775,
    ID_LOG_SAVE = 32776,
    ID_LOG_CLEAR = 32777,
    ID_ROUTER_OPEN_PORT = 32778,
    ID_ROUTER_CLOSE_PORT = 32779,
    ID_CHECK_FROM_OUTSIDE = 32780,
    ID_SET_CHECK_SERVICE = 32781,
};

}  // namespace res
