// SPDX-License-Identifier: MIT
// Installs a platform for one scope and puts back what was installed before,
// however the scope is left: a failed ASSERT returns early, and must not
// leave the test's platform installed for the tests after it.
#pragma once

#include "platform/platform.h"

class PlatformScope {
public:
    explicit PlatformScope(Platform& p) : before_(installPlatform(&p)) {}
    ~PlatformScope() { installPlatform(before_); }
    PlatformScope(const PlatformScope&) = delete;
    PlatformScope& operator=(const PlatformScope&) = delete;

private:
    Platform* before_;
};
