// SPDX-License-Identifier: MIT
#include "window/res/DialogTemplate.h"

#include "window/res/Resource.h"

namespace res {

using namespace style;

const DialogTemplate& MainDialogTemplate()
{
    // The window is 320x284 dialog units, and the controls are listed in tab order. Their fields
    // run id, kind, caption, x, y, width, height and style, followed by the optional extended
    // style, icon id and buddy id. Labels without an id use -1 and name their edit through
    // buddyId. For example, the label at (89,210) names IDC_LOCAL_IP at (143,208). The two 69x69
    // buttons sit at y 171 on either side of the result group box. The lower group box at y 239
    // holds the logo and the link labels.
    static const DialogTemplate tmpl{
        IDD_MAIN, "Velmora", 320, 284, "MS Sans Serif", 8,
        {
            {IDC_DETECT, ControlKind::PushButton, "檢測 IP 位址", 7, 171, 69, 69,
             WS_TABSTOP | BS_MULTILINE | BS_CENTER | BS_VCENTER},
            {IDC_LOG, ControlKind::ListBox, "", 7, 7, 306, 155,
             WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS |
                 LBS_NOINTEGRALHEIGHT},
            {IDC_MAPPING_TEST, ControlKind::PushButton, "測試內外 IP 對應", 244, 171, 69, 69,
             WS_TABSTOP | BS_MULTILINE | BS_CENTER | BS_VCENTER, WS_EX_TRANSPARENT},
            {-1, ControlKind::GroupBox, "IP 查詢結果", 83, 168, 155, 71, 0},
            {-1, ControlKind::StaticText, "本機 IP 位址：", 89, 210, 51, 8, WS_GROUP, 0, 0, IDC_LOCAL_IP},
            {-1, ControlKind::StaticText, "連外 IP 位址：", 89, 180, 51, 8, WS_GROUP, 0, 0, IDC_PUBLIC_IP},
            {IDC_LOCAL_IP, ControlKind::Edit, "", 143, 208, 88, 12,
             WS_BORDER | WS_TABSTOP | ES_READONLY | ES_CENTER},
            {IDC_PUBLIC_IP, ControlKind::Edit, "", 143, 177, 88, 12,
             WS_BORDER | WS_TABSTOP | ES_READONLY | ES_CENTER},
            {-1, ControlKind::StaticIcon, "", 22, 244, 20, 20, SS_ICON | SS_REALSIZEIMAGE,
             WS_EX_TRANSPARENT, IDI_LOGO},
            {-1, ControlKind::StaticText, "閘道 IP 位址：", 89, 195, 52, 8, WS_GROUP, 0, 0, IDC_GATEWAY_IP},
            {IDC_GATEWAY_IP, ControlKind::Edit, "", 143, 192, 88, 12,
             WS_BORDER | WS_TABSTOP | ES_READONLY | ES_CENTER},
            {-1, ControlKind::GroupBox, "", 7, 239, 306, 38, 0},
            {-1, ControlKind::StaticText, "本程式由 Quintaro 開發，歡迎自由使用與散布", 85, 250, 169, 10,
             WS_GROUP, WS_EX_TRANSPARENT},
            {IDC_WEB_LINK, ControlKind::StaticText, "www.quintaro.com", 73, 262, 87, 8, WS_GROUP,
             WS_EX_TRANSPARENT},
            {IDC_MAIL_LINK, ControlKind::StaticText, "support@quintaro.com", 170, 262, 87, 8, WS_GROUP,
             WS_EX_TRANSPARENT},
            {-1, ControlKind::StaticText, "測試通訊埠：", 89, 225, 53, 10, WS_GROUP, 0, 0, IDC_PORT},
            {IDC_PORT, ControlKind::Edit, "", 143, 222, 28, 13,
             WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_CENTER},
            {IDC_LOCAL_TEST, ControlKind::PushButton, "本機測試", 174, 221, 56, 15,
             WS_TABSTOP | BS_BOTTOM | BS_CENTER},
        }};
    // The static is built once, on the first call. Its string_view captions point at string
    // literals, so they stay valid for as long as the returned reference does.
    return tmpl;
}

}  // namespace res
