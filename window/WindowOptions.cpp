// SPDX-License-Identifier: MIT
#include "window/WindowOptions.h"

CWindowOptions CWindowOptions::Parse(const std::vector<std::string_view>& args)
{
    CWindowOptions options;
    // Arguments are scanned in order, and the first help or version flag ends the scan. For
    // example, {"-V", "--help"} gives Version, {"--", "--help"} stays Run, and {"-x"} is skipped
    // and stays Run.
    for (std::string_view arg : args) {
        if (arg == "--")
            break;
        if (arg == "--help" || arg == "-h") {
            options.action = Action::Help;
            break;
        }
        if (arg == "--version" || arg == "-V") {
            options.action = Action::Version;
            break;
        }
    }
    return options;
}

std::string CWindowOptions::HelpText()
{
    // The Chinese and the English text are printed together, with the Chinese first.
    return "用法：velmora [--help | --version]\n"
           "\n"
           "開啟 Velmora 視窗：檢測本機、連外與閘道 IP 位址，並測試內外 IP 對應（路由器的通訊埠轉送）。\n"
           "\n"
           "選項：\n"
           "  -h, --help      顯示此說明後結束\n"
           "  -V, --version   顯示版本後結束\n"
           "其他參數一律忽略。沒有桌面環境時，請改用 velmora-cli。\n"
           "\n"
           "Usage: velmora [--help | --version]\n"
           "Opens the Velmora window, which shows this computer's local, public and gateway IPv4\n"
           "addresses and tests TCP port forwarding. Other arguments are ignored. Without a\n"
           "desktop, use velmora-cli. See velmora(1).\n";
}

std::string CWindowOptions::VersionText()
{
    return std::string("velmora ") + VELMORA_VERSION_TEXT + "\n";
}
