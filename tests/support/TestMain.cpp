// SPDX-License-Identifier: MIT
// Every test program runs with a real application object: the window's tests
// with a QApplication on the offscreen platform, the others with Qt Core's.
#include "support/FakeRouterClient.h"

#ifdef VELMORA_TEST_WIDGETS
#include <QApplication>
using Application = QApplication;
#else
#include <QCoreApplication>
using Application = QCoreApplication;
#endif
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("VELMORA_SOURCE_DIR", VELMORA_TEST_SOURCE_DIR, 0);
    setenv("VELMORA_BINARY_DIR", VELMORA_TEST_BINARY_DIR, 0);
    Application application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // A detection run asks the router; unless a test puts its own client in
    // place, no UPnP or NAT-PMP question leaves this machine.
    testing_support::FakeRouterClient noRouter;
    platform::ScopedFake<platform::IRouterClient> useNoRouter(noRouter);
    return RUN_ALL_TESTS();
}
