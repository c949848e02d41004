#pragma once

#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <optional>

// A death test whose child works in the parent's simulated root: the child
// ends without destructors, so only the parent makes the root and removes it.
class DeathTestRoot {
public:
    DeathTestRoot()
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!::testing::internal::InDeathTestChild())
            m_root.emplace();
    }

private:
    std::optional<SimRootGuard> m_root;
};
