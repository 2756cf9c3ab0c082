// SPDX-License-Identifier: MIT
// The reference for velmora-cli's figures: a Qt Core program that starts its
// application object, prints a version line and exits. It is linked against
// velmora-cli's libraries, so that loading them counts on both sides.
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    std::fputs("cli_bare_core " VELMORA_VERSION_TEXT "\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
