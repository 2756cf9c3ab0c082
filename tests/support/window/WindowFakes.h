// SPDX-License-Identifier: MIT
#pragma once

#include "support/FakePlatform.h"
#include "support/window/FakeDesktop.h"

namespace testing_support {

// The platform of a window: that of a detection run and the desktop.
struct FakeWindowPlatform : FakePlatform {
    FakeDesktop desktop;
    platform::ScopedFake<platform::IDesktop> useDesktop{desktop};
};

}  // namespace testing_support
