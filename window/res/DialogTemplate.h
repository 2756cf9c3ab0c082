// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace res {

// Window and control styles that the template uses, with the values that the
// dialog templates of the original desktop platform give them.
namespace style {
inline constexpr std::uint32_t WS_TABSTOP = 0x00010000;
inline constexpr std::uint32_t WS_GROUP = 0x00020000;
inline constexpr std::uint32_t WS_VSCROLL = 0x00200000;
inline constexpr std::uint32_t WS_BORDER = 0x00800000;

inline constexpr std::uint32_t BS_LEFT = 0x100;
inline constexpr std::uint32_t BS_RIGHT = 0x200;
inline constexpr std::uint32_t BS_CENTER = 0x300;
inline constexpr std::uint32_t BS_TOP = 0x400;
inline constexpr std::uint32_t BS_BOTTOM = 0x800;
inline constexpr std::uint32_t BS_VCENTER = 0xC00;
inline constexpr std::uint32_t BS_MULTILINE = 0x2000;

inline constexpr std::uint32_t LBS_NOTIFY = 0x0001;
inline constexpr std::uint32_t LBS_OWNERDRAWFIXED = 0x0010;
inline constexpr std::uint32_t LBS_HASSTRINGS = 0x0040;
inline constexpr std::uint32_t LBS_NOINTEGRALHEIGHT = 0x0100;

inline constexpr std::uint32_t ES_CENTER = 0x0001;
inline constexpr std::uint32_t ES_AUTOHSCROLL = 0x0080;
inline constexpr std::uint32_t ES_READONLY = 0x0800;

inline constexpr std::uint32_t SS_ICON = 0x0003;
inline constexpr std::uint32_t SS_REALSIZEIMAGE = 0x0800;

inline constexpr std::uint32_t WS_EX_TRANSPARENT = 0x00000020;
}  // namespace style

enum class ControlKind { PushButton, ListBox, GroupBox, StaticText, Edit, StaticIcon };

struct DialogControl {
    int id;                    // -1 for a control without an id
    ControlKind kind;
    std::string_view caption;  // UTF-8; for a static icon, empty (see iconId)
    int x, y, cx, cy;          // dialog units
    std::uint32_t style;
    std::uint32_t exStyle = 0;
    int iconId = 0;            // icon resource of a static icon
    int buddyId = 0;           // for a static text: the field that it names
};

struct DialogTemplate {
    int id;
    std::string_view caption;
    int cx, cy;                // dialog units
    std::string_view fontName;
    int fontPointSize;
    std::vector<DialogControl> controls;  // template order = tab order
};

// Template 102: the main window.
const DialogTemplate& MainDialogTemplate();

}  // namespace res
